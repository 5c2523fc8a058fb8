// The upkeep that reaping requests run first is skipped until something can be due; these cases
// walk the clock to the second before and the second of each rule's moment and read the outcome
// through the job routes, with a manual clock.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "coordinator/coordinator.hpp"
#include "coordinator/upkeep.hpp"
#include "core/sqlite.hpp"
#include "job_fixture.hpp"

namespace {

using job_fixture::Fixture;
using job_fixture::kNow;

constexpr const char* kJob = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f70";
constexpr const char* kOther = "11111111-1111-4111-8111-111111111111";
constexpr const char* kPreviewKind = "media.image-preview.v1";
constexpr const char* kTranscodeKind = "media.video-transcode.v1";

class UpkeepClock : public ::testing::Test {
 protected:
  explicit UpkeepClock(std::uint64_t retention = 3600)
      : f({{"node-a", {"sha256", kPreviewKind, kTranscodeKind}}},
          [retention](config::CoordinatorConfig& config) {
            config.retention_seconds = retention;
          }) {}

  void heartbeat() {
    const std::string beat =
        R"({"node_id":"node-a","label":"a","capabilities":["sha256"],"version":"1","slots":4,)"
        R"("active_jobs":[],"sync_cursor":0})";
    ASSERT_EQ(f.request("POST", "/v1/nodes/heartbeat", f.node("node-a"), beat).status, 200);
  }

  // The job's status as the read route shows it, or "gone".
  std::string status(const std::string& id) {
    const coordinator::Response answer = f.request("GET", "/v1/jobs/" + id, f.producer());
    if (answer.status == 404) return "gone";
    return std::string(boost::json::parse(answer.body).at("status").as_string());
  }

  // The moment the upkeep runs again at the earliest.
  std::int64_t moment() const { return *f.value<std::int64_t>("SELECT at FROM temp.upkeep_due"); }

  Fixture f;
};

TEST_F(UpkeepClock, LeaseExpiresAtTheExactMoment) {
  heartbeat();
  const std::string submit =
      R"({"id":")" + std::string(kJob) + R"(","kind":"sha256","payload":{"text":"abc"}})";
  ASSERT_EQ(f.request("POST", "/v1/jobs", f.producer(), submit).status, 202);
  ASSERT_EQ(
      f.request("POST", "/v1/nodes/claim", f.node("node-a"), R"({"node_id":"node-a"})").status,
      200);
  const std::int64_t lease_end = *f.value<std::int64_t>("SELECT lease_until FROM jobs");
  EXPECT_EQ(lease_end, kNow + 180);
  EXPECT_EQ(moment(), lease_end);

  f.set_now(lease_end - 1);
  EXPECT_EQ(status(kJob), "running");
  f.set_now(lease_end);
  EXPECT_EQ(status(kJob), "queued");
  EXPECT_EQ(*f.value<std::int64_t>("SELECT attempts FROM jobs"), 1);
}

TEST_F(UpkeepClock, ALeaseShortenedByAnyWriteIsStillExpiredOnTime) {
  f.job({.id = kJob,
         .status = "running",
         .node_id = "node-a",
         .claim_id = "c1",
         .lease_until = kNow + 1000,
         .attempts = 1});
  EXPECT_EQ(status(kJob), "running");
  EXPECT_EQ(moment(), kNow + 1000);
  // Written behind the routes' back: the clock follows the column.
  f.execute("UPDATE jobs SET lease_until=?1", kNow + 5);
  EXPECT_EQ(moment(), kNow + 5);
  f.set_now(kNow + 4);
  EXPECT_EQ(status(kJob), "running");
  f.set_now(kNow + 5);
  EXPECT_EQ(status(kJob), "queued");
}

TEST_F(UpkeepClock, VanishedMediaNodeLeaseIsCutOnceItsNodeIsSilentOver30Seconds) {
  heartbeat();
  f.job({.id = kJob,
         .kind = kTranscodeKind,
         .status = "running",
         .node_id = "node-a",
         .claim_id = "c1",
         .lease_until = kNow + 1000,
         .attempts = 1});
  EXPECT_EQ(status(kJob), "running");
  EXPECT_EQ(moment(), kNow + 31);

  // 29 and 30 seconds of silence keep the lease.
  for (std::int64_t silent : {29, 30}) {
    f.set_now(kNow + silent);
    EXPECT_EQ(status(kJob), "running") << silent;
    EXPECT_EQ(*f.value<std::int64_t>("SELECT lease_until FROM jobs"), kNow + 1000) << silent;
  }
  f.set_now(kNow + 31);
  EXPECT_EQ(status(kJob), "queued");
  EXPECT_EQ(*f.value<std::int64_t>("SELECT COUNT(*) FROM media_failed_nodes"), 1);
}

TEST_F(UpkeepClock, LatePreviewFailsAtTheExactMoment) {
  EXPECT_EQ(status(kOther), "gone");  // a full pass: nothing is due any more
  f.job({.id = kJob, .kind = kPreviewKind, .created = kNow});
  EXPECT_EQ(moment(), kNow + 11);
  f.set_now(kNow + 10);
  EXPECT_EQ(status(kJob), "queued");
  f.set_now(kNow + 11);
  EXPECT_EQ(status(kJob), "failed");
  EXPECT_EQ(*f.value<std::string>("SELECT error FROM jobs"), "preview dispatch deadline exceeded");
}

TEST_F(UpkeepClock, JobPastRetentionIsDeletedAtTheExactMoment) {
  heartbeat();
  const std::string submit =
      R"({"id":")" + std::string(kJob) + R"(","kind":"sha256","payload":{"text":"abc"}})";
  ASSERT_EQ(f.request("POST", "/v1/jobs", f.producer(), submit).status, 202);
  const coordinator::Response claim =
      f.request("POST", "/v1/nodes/claim", f.node("node-a"), R"({"node_id":"node-a"})");
  ASSERT_EQ(claim.status, 200);
  const std::string claim_id(boost::json::parse(claim.body).at("job").at("claim_id").as_string());
  f.set_now(kNow + 7);
  const std::string report = R"({"node_id":"node-a","job_id":")" + std::string(kJob) +
                             R"(","claim_id":")" + claim_id + R"(","result":{"ok":1}})";
  ASSERT_EQ(f.request("POST", "/v1/nodes/complete", f.node("node-a"), report).status, 200);
  // Retention 3600 s: the job goes once it is older than that. The ended lease's moment passes
  // first and leaves the retention's.
  EXPECT_LE(moment(), kNow + 7 + 3601);
  f.set_now(kNow + 180);
  EXPECT_EQ(status(kJob), "completed");
  EXPECT_EQ(moment(), kNow + 7 + 3601);

  f.set_now(kNow + 7 + 3600);
  EXPECT_EQ(status(kJob), "completed");
  f.set_now(kNow + 7 + 3601);
  EXPECT_EQ(status(kJob), "gone");
}

TEST_F(UpkeepClock, RolledBackWorkLeavesTheUpkeepDue) {
  // A kind the node does not offer: claims find nothing to run.
  f.job({.id = kJob,
         .kind = "text_stats",
         .status = "running",
         .node_id = "node-a",
         .claim_id = "c1",
         .lease_until = kNow + 100,
         .attempts = 1});
  EXPECT_EQ(status(kJob), "running");
  f.db([](sqlite::Database& db) {
    sqlite::Transaction transaction(db);
    db.execute("UPDATE jobs SET lease_until=?1", kNow - 5);
    // Not committed: the moment returns with the row.
  });
  EXPECT_EQ(moment(), kNow + 100);
  // A claim with nothing to run rolls back its upkeep: the lease expiry is redone next time.
  f.set_now(kNow + 100);
  heartbeat();
  EXPECT_EQ(
      f.request("POST", "/v1/nodes/claim", f.node("node-a"), R"({"node_id":"node-a"})").status,
      200);
  EXPECT_EQ(status(kJob), "queued");
}

}  // namespace

namespace {

// The metrics upkeep's rules through the status view, with a storage node configured.
class MetricsUpkeepClock : public ::testing::Test {
 protected:
  Fixture f{{{"store", {"metrics.store.v1"}}},
            [](config::CoordinatorConfig& config) { config.metrics_storage_node = "store"; }};

  void look() const {
    ASSERT_EQ(f.request("GET", "/v1/status", Fixture::bearer(f.setup.observer_token)).status, 200);
  }
  std::string job_status() const {
    return f.value<std::string>("SELECT status FROM jobs").value_or("gone");
  }
  std::int64_t moment() const { return *f.value<std::int64_t>("SELECT at FROM temp.upkeep_due"); }
  std::size_t shown_samples() const {
    const coordinator::Response answer =
        f.request("GET", "/v1/status", Fixture::bearer(f.setup.observer_token));
    return boost::json::parse(answer.body)
        .at("nodes")
        .at(0)
        .at("metrics")
        .at("samples")
        .as_array()
        .size();
  }
};

TEST_F(MetricsUpkeepClock, AFailedStorageJobReturnsOnTime) {
  look();
  f.job(
      {.id = kJob, .kind = "metrics.store.v1", .status = "failed", .payload = "{\"samples\":[]}"});
  EXPECT_EQ(moment(), kNow + 60);
  f.set_now(kNow + 59);
  look();
  EXPECT_EQ(job_status(), "failed");
  f.set_now(kNow + 60);
  look();
  EXPECT_EQ(job_status(), "queued");
  // Open for an hour: dropped.
  f.set_now(kNow + 3600);
  look();
  EXPECT_EQ(job_status(), "queued");
  f.set_now(kNow + 3601);
  look();
  EXPECT_EQ(job_status(), "gone");
}

TEST_F(MetricsUpkeepClock, DirtySamplesAreQueuedAMinuteAfterTheLastBatchAndShownForAnHour) {
  look();
  f.execute("UPDATE metrics_storage_state SET last_queued=?1", kNow - 10);
  const std::int64_t minute = kNow - kNow % 60;
  f.execute("INSERT INTO metric_samples(node_id,minute,observed)VALUES('store',?1,?2)", minute,
            kNow);
  EXPECT_EQ(moment(), kNow + 50);
  f.set_now(kNow + 49);
  look();
  EXPECT_EQ(job_status(), "gone");
  f.set_now(kNow + 50);
  look();
  EXPECT_EQ(job_status(), "queued");
  f.execute("UPDATE jobs SET status='completed',updated=?1", kNow + 50);

  // A sample past its hour is no longer shown, whether or not a pass has deleted it yet.
  f.set_now(minute + 3599);
  EXPECT_EQ(shown_samples(), 1u);
  f.set_now(minute + 3600);
  EXPECT_EQ(shown_samples(), 0u);
}

}  // namespace

namespace {

// A retention longer than the range of times keeps every finished job: its cut-off is the
// earliest time, never a time wrapped round into the future.
class UnboundedRetention : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(UnboundedRetention, KeepsEveryFinishedJob) {
  const Fixture f({{"node-a", {"sha256"}}},
                  [](config::CoordinatorConfig& config) { config.retention_seconds = GetParam(); });
  f.job({.id = kJob, .status = "completed", .created = kNow - 10, .result = "{}"});
  f.db([&](sqlite::Database& db) {
    db.execute("UPDATE temp.upkeep_due SET at=?1", std::numeric_limits<std::int64_t>::min());
    coordinator::reap(f.state, db);
  });
  EXPECT_EQ(*f.value<std::int64_t>("SELECT COUNT(*) FROM jobs"), 1);
}

INSTANTIATE_TEST_SUITE_P(PastTheSignedRange, UnboundedRetention,
                         ::testing::Values(std::uint64_t{std::numeric_limits<std::int64_t>::max()},
                                           std::uint64_t{std::numeric_limits<std::int64_t>::max()} +
                                               1,
                                           std::numeric_limits<std::uint64_t>::max() - 5,
                                           std::numeric_limits<std::uint64_t>::max()));

}  // namespace
