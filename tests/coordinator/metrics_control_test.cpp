#include "coordinator/metrics_control.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "coordinator/upkeep.hpp"
#include "coordinator/upkeep_clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "job_fixture.hpp"
#include "telemetry/metric_batch.hpp"

namespace {

namespace metrics_control = coordinator::metrics_control;
using job_fixture::Fixture;
using job_fixture::kNow;

// kNow + 25 lies in the minute that starts at 1699999980.
constexpr std::int64_t kMinute = 1699999980;
constexpr std::int64_t kDay = 86400;

class MetricsControlTest : public ::testing::Test {
 protected:
  Fixture fixture{{{"node-a", {"sha256"}}}};

  std::string sample(const std::string& node_id) const {
    return fixture
        .value<std::string>(
            "SELECT minute||'|'||observed||'|'||completed_jobs||'|'||failed_jobs||'|'||dirty "
            "FROM metric_samples WHERE node_id=?1",
            node_id)
        .value_or("none");
  }

  std::string storage() const {
    return *fixture.value<std::string>(
        "SELECT COALESCE(last_ack,'-')||'|'||stored_samples||'|'||COALESCE(last_error,'-') FROM "
        "metrics_storage_state");
  }
};

TEST(MetricsMinute, RoundsDownTowardsMinusInfinity) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0}, {59, 0}, {60, 60}, {61, 60}, {kNow + 25, kMinute}, {-1, -60}, {-60, -60}, {-61, -120},
  };
  for (const auto& [now, minute] : cases) {
    EXPECT_EQ(metrics_control::minute_of(now), minute) << now;
  }
}

TEST_F(MetricsControlTest, CompletionsAddUpInTheMinutesSample) {
  // A shipped sample of the same minute is marked for shipping again; only a new row takes the
  // observation time.
  fixture.execute(
      "INSERT INTO metric_samples(node_id,minute,observed,completed_jobs,failed_jobs,dirty)"
      "VALUES('node-a',?1,0,4,1,0)",
      kMinute);
  fixture.db([&](sqlite::Database& db) {
    metrics_control::record_completion(db, "node-a", false, kNow + 25);
    metrics_control::record_completion(db, "node-a", true, kNow + 30);
    metrics_control::record_completion(db, "node-b", true, kNow + 35);
  });
  EXPECT_EQ(sample("node-a"), "1699999980|0|5|2|1");
  EXPECT_EQ(sample("node-b"), "1699999980|1700000035|0|1|1");
}

TEST_F(MetricsControlTest, CompletionsKeepOnlyTheLastHour) {
  fixture.execute(
      "INSERT INTO metric_samples(node_id,minute,observed)VALUES('kept',?1,0),('gone',?2,0)",
      kMinute - 3540, kMinute - 3600);
  fixture.db([&](sqlite::Database& db) {
    metrics_control::record_completion(db, "node-a", false, kNow + 25);
  });
  EXPECT_NE(sample("kept"), "none");
  EXPECT_EQ(sample("gone"), "none");
}

TEST(MetricsReceipt, StoredSamplesAreANonNegativeInteger) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"stored_samples":3})", 3},
      {R"({"stored_samples":0})", 0},
      {R"({"stored_samples":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
      {R"({"stored_samples":-1})", std::nullopt},
      {R"({"stored_samples":3.0})", std::nullopt},
      {R"({"stored_samples":"3"})", std::nullopt},
      {R"({"stored_samples":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([3])", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(metrics_control::stored_samples(boost::json::parse(text)), expected) << text;
  }
}

TEST_F(MetricsControlTest, FinishRecordsTheStoragesAnswer) {
  auto finish = [&](std::optional<boost::json::value> result, bool failed, std::int64_t now) {
    fixture.db([&](sqlite::Database& db) { metrics_control::finish(db, result, failed, now); });
  };
  finish(boost::json::parse(R"({"stored_samples":3})"), false, kNow);
  EXPECT_EQ(storage(), "1700000000|3|-");

  // A failure marks the storage unavailable and keeps the last acknowledgement.
  finish(std::nullopt, true, kNow + 1);
  EXPECT_EQ(storage(), "1700000000|3|storage_unavailable");

  // A batch holds at most 256 samples: a larger count is acknowledged without adding any.
  finish(boost::json::parse(R"({"stored_samples":257})"), false, kNow + 2);
  EXPECT_EQ(storage(), "1700000002|3|-");
  finish(boost::json::parse(R"({"stored_samples":256})"), false, kNow + 3);
  EXPECT_EQ(storage(), "1700000003|259|-");
}

// A coordinator whose storage node "store" takes the metrics jobs.
class MetricsMaintainTest : public ::testing::Test {
 protected:
  Fixture fixture{{{"store", {"metrics.store.v1"}}, {"node-a", {"sha256"}}},
                  [](config::CoordinatorConfig& config) { config.metrics_storage_node = "store"; }};

  void maintain() const {
    try {
      fixture.db([&](sqlite::Database& db) { metrics_control::maintain(fixture.state, db); });
    } catch (const std::exception& error) {
      ADD_FAILURE() << errors::full_chain(error);
    }
  }

  // Five nodes' samples for each of the last 60 minutes: 300 dirty samples.
  void fill_hour() const {
    fixture.execute(
        "WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM m WHERE i<59), "
        "n(j) AS (SELECT 0 UNION ALL SELECT j+1 FROM n WHERE j<4) "
        "INSERT INTO metric_samples(node_id,minute,observed,active_jobs,completed_jobs,"
        "failed_jobs,cpu,memory) SELECT 'n'||j,?1+i*60,?2,1,2,3,CASE WHEN j=0 THEN NULL ELSE 12.5 "
        "END,50 FROM m,n",
        kMinute - 3540, kNow);
  }

  // id|status|payload of the metrics jobs, in order of creation.
  std::vector<std::string> jobs() const {
    return fixture.db([](sqlite::Database& db) {
      return db
          .prepare(
              "SELECT id||'|'||status||'|'||payload FROM jobs WHERE kind='metrics.store.v1' "
              "ORDER BY seq")
          .rows<std::string>();
    });
  }

  std::int64_t count(std::string_view sql) const { return *fixture.value<std::int64_t>(sql); }

  static boost::json::array samples_of(const std::string& job) {
    return boost::json::parse(job.substr(job.find('{'))).at("samples").as_array();
  }

  // Replaces the coordinator with one of the same database and `config`.
  void reopen(const std::function<void(config::CoordinatorConfig&)>& adjust) {
    { coordinator::Coordinator closing = std::move(fixture.state); }
    config::CoordinatorConfig config = fixture.setup.record();
    config.nodes.at("store").capabilities = {"metrics.store.v1"};
    config.nodes.at("node-a").capabilities = {"sha256"};
    adjust(config);
    fixture.state = coordinator::Coordinator::open(std::move(config), fixture.clock);
  }
};

TEST_F(MetricsMaintainTest, QueuesTheOldestDirtySamplesOneJobAtATime) {
  fill_hour();
  maintain();
  std::vector<std::string> queued = jobs();
  ASSERT_EQ(queued.size(), 1u);
  const boost::json::array first = samples_of(queued[0]);
  ASSERT_EQ(first.size(), 256u);
  // By minute, then node: 51 whole minutes and the first node of the next.
  EXPECT_EQ(boost::json::serialize(first[0]),
            fmt::format(R"({{"node_id":"n0","minute":{},"active_jobs":1,"completed_jobs":2,)"
                        R"("failed_jobs":3,"cpu_percent":null,"memory_percent":5E1}})",
                        kMinute - 3540));
  EXPECT_EQ(first[255].at("node_id"), "n0");
  EXPECT_EQ(first[255].at("minute"), kMinute - 3540 + 51 * 60);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_samples WHERE dirty=1"), 44);
  EXPECT_EQ(count("SELECT last_queued FROM metrics_storage_state"), kNow);
  const std::string id = queued[0].substr(0, queued[0].find('|'));
  EXPECT_EQ(*fixture.value<std::string>("SELECT payload_hash FROM jobs WHERE id=?1", id),
            codec::hex_digest(crypto::sha256(queued[0].substr(queued[0].find('{')))));

  // One open job at a time; once it is done, the next waits for the minute since the last.
  fixture.set_now(kNow + 30);
  maintain();
  EXPECT_EQ(jobs().size(), 1u);
  fixture.execute("UPDATE jobs SET status='completed',updated=?1", kNow + 30);
  fixture.set_now(kNow + 59);
  maintain();
  EXPECT_EQ(jobs().size(), 1u);
  fixture.set_now(kNow + 60);
  maintain();
  queued = jobs();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(samples_of(queued[1]).size(), 44u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_samples WHERE dirty=1"), 0);
  // However long after the last: a new sample waits while that job is open.
  fixture.db([&](sqlite::Database& db) {
    metrics_control::record_completion(db, "node-a", false, kNow + 60);
  });
  fixture.set_now(kNow + 300);
  maintain();
  EXPECT_EQ(jobs().size(), 2u);
}

TEST_F(MetricsMaintainTest, AFailedJobReturnsAfterAMinuteWithItsIdAndPayload) {
  fill_hour();
  maintain();
  const std::string queued = jobs().at(0);
  fixture.execute(
      "UPDATE jobs SET status='failed',error='storage_unavailable',attempts=1,updated=?1",
      kNow + 10);
  fixture.set_now(kNow + 69);
  maintain();
  EXPECT_EQ(jobs(), std::vector<std::string>{queued.substr(0, queued.find('|')) + "|failed|" +
                                             queued.substr(queued.find('{'))});
  fixture.set_now(kNow + 70);
  maintain();
  EXPECT_EQ(jobs(), std::vector<std::string>{queued});
  EXPECT_EQ(
      *fixture.value<std::string>("SELECT attempts||'|'||updated||'|'||COALESCE(error,'-')||'|'||"
                                  "COALESCE(node_id,'-') FROM jobs"),
      fmt::format("1|{}|-|-", kNow + 70));
}

TEST_F(MetricsMaintainTest, AnHourOldOpenJobIsDroppedAndEverySampleSentAgain) {
  fill_hour();
  maintain();
  ASSERT_EQ(jobs().size(), 1u);
  // Samples of the current minute keep arriving meanwhile.
  fixture.set_now(kNow + 3600);
  maintain();
  EXPECT_EQ(jobs().size(), 1u);
  fixture.set_now(kNow + 3601);
  fixture.db([&](sqlite::Database& db) {
    metrics_control::record_completion(db, "node-a", false, kNow + 3601);
  });
  fixture.execute("UPDATE metric_samples SET dirty=0");
  maintain();
  // The old job is gone; every sample of the last hour is dirty again and a new job carries them.
  const std::vector<std::string> queued = jobs();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_samples"),
            count("SELECT COUNT(*) FROM metric_samples WHERE dirty=1") +
                static_cast<std::int64_t>(samples_of(queued[0]).size()));
  EXPECT_EQ(*fixture.value<std::int64_t>("SELECT COUNT(*) FROM metric_samples WHERE minute<?1",
                                         metrics_control::minute_of(kNow + 3601) - 3540),
            0);
}

TEST_F(MetricsMaintainTest, CompletedJobsAreDroppedAnHourAfterTheyEnded) {
  maintain();
  fixture.job({.id = "done",
               .kind = "metrics.store.v1",
               .status = "completed",
               .created = kNow - 7200,
               .updated = kNow - 3600});
  fixture.job({.id = "older",
               .kind = "metrics.store.v1",
               .status = "completed",
               .created = kNow - 7200,
               .updated = kNow - 3601});
  maintain();
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id='done'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id='older'"), 0);
}

TEST_F(MetricsMaintainTest, RemovingTheStorageNodeDiscardsItsJobsAndState) {
  fill_hour();
  maintain();
  fixture.db([&](sqlite::Database& db) {
    metrics_control::finish(db, boost::json::parse(R"({"stored_samples":256})"), false, kNow);
  });
  ASSERT_EQ(jobs().size(), 1u);
  reopen([](config::CoordinatorConfig& config) {
    config.metrics_storage_node.reset();
    config.nodes.at("store").capabilities = {"sha256"};
  });
  maintain();
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_samples WHERE dirty=0"), 0);
  EXPECT_EQ(*fixture.value<std::string>(
                "SELECT COALESCE(node_id,'-')||'|'||COALESCE(last_ack,'-')||'|'||stored_samples||"
                "'|'||last_queued FROM metrics_storage_state"),
            "-|-|0|0");
  const boost::json::object summary = fixture.db(
      [&](sqlite::Database& db) { return metrics_control::storage_summary(fixture.state, db); });
  EXPECT_EQ(boost::json::serialize(summary),
            R"({"node_id":null,"configured":false,"status":"unconfigured","last_ack_at":null,)"
            R"("stored_samples":0,"queued_batches":0,"last_error":null})");
  // Nothing is queued without a storage node.
  fixture.set_now(kNow + 600);
  maintain();
  EXPECT_TRUE(jobs().empty());
}

TEST_F(MetricsMaintainTest, StorageStatusFollowsTheNodeAndItsReceipts) {
  const auto status = [&] {
    return std::string(fixture
                           .db([&](sqlite::Database& db) {
                             return metrics_control::storage_summary(fixture.state, db);
                           })
                           .at("status")
                           .as_string());
  };
  EXPECT_EQ(status(), "awaiting_worker");
  fixture.heartbeat_row("store", {"metrics.store.v1"}, 1, kNow);
  EXPECT_EQ(status(), "pending");
  fixture.db([&](sqlite::Database& db) {
    metrics_control::finish(db, boost::json::parse(R"({"stored_samples":1})"), false, kNow);
  });
  EXPECT_EQ(status(), "healthy");
  fixture.set_now(kNow + 30);
  fixture.heartbeat_row("store", {"metrics.store.v1"}, 1, kNow + 30);
  fixture.set_now(kNow + 181);
  fixture.heartbeat_row("store", {"metrics.store.v1"}, 1, kNow + 181);
  EXPECT_EQ(status(), "pending");
  fixture.db([&](sqlite::Database& db) { metrics_control::finish(db, std::nullopt, true, kNow); });
  EXPECT_EQ(status(), "error");
}

TEST_F(MetricsMaintainTest, ANodeWithoutSamplesShowsNone) {
  const boost::json::object summary = fixture.db(
      [&](sqlite::Database& db) { return metrics_control::node_summary(db, "node-a", kNow); });
  EXPECT_EQ(boost::json::serialize(summary), R"({"latest":null,"samples":[]})");
}

// A batch queued after the clock went back a day holds only samples whose minute has come: the
// storage node refuses a whole batch holding one dated ahead of its clock. The samples kept from
// before the step wait for their minute, and are sent then.
TEST_F(MetricsMaintainTest, ABatchHoldsOnlyMinutesThatHaveCome) {
  fill_hour();
  const std::int64_t back = kNow - kDay;
  fixture.step_clock(back);
  fixture.db(
      [&](sqlite::Database& db) { metrics_control::record_completion(db, "node-a", false, back); });
  maintain();
  const std::vector<std::string> queued = jobs();
  ASSERT_EQ(queued.size(), 1u);
  const std::string payload = queued[0].substr(queued[0].find('{'));
  EXPECT_EQ(boost::json::serialize(samples_of(queued[0])),
            fmt::format(R"([{{"node_id":"node-a","minute":{},"active_jobs":0,"completed_jobs":1,)"
                        R"("failed_jobs":0,"cpu_percent":null,"memory_percent":null}}])",
                        metrics_control::minute_of(back)));
  EXPECT_NO_THROW(metrics::Batch::read_json(payload).validate(back));
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_samples WHERE dirty=1"), 300);

  // Meanwhile the requests' upkeep does not run its full pass for them: nothing is due until the
  // first of their minutes.
  fixture.execute("UPDATE jobs SET status='completed',updated=?1", back);
  fixture.db([&](sqlite::Database& db) {
    coordinator::reap(fixture.state, db);
    EXPECT_FALSE(coordinator::upkeep_clock::due(db, back + 1800));
    EXPECT_TRUE(coordinator::upkeep_clock::due(db, kMinute - 3540));
  });

  // Once their minutes have come, they go out in order.
  fixture.set_now(kNow);
  maintain();
  const std::string next = *fixture.value<std::string>(
      "SELECT payload FROM jobs WHERE kind='metrics.store.v1' AND status='queued'");
  const metrics::Batch batch = metrics::Batch::read_json(next);
  ASSERT_EQ(batch.samples.size(), 256u);
  EXPECT_EQ(batch.samples[0].minute, kMinute - 3540);
  EXPECT_NO_THROW(batch.validate(kNow));
}

// No statement of the metrics upkeep reads a whole table of jobs or samples.
TEST_F(MetricsMaintainTest, TheUpkeepReadsNoWholeTable) {
  std::set<std::string> seen;
  fixture.db([&](sqlite::Database& db) {
    db.observe_statements([&](std::string_view sql) { seen.emplace(sql); });
  });
  fill_hour();
  maintain();
  fixture.execute("UPDATE jobs SET status='failed',updated=?1", kNow);
  fixture.set_now(kNow + 3601);
  maintain();
  fixture.db([](sqlite::Database& db) { db.observe_statements({}); });
  std::size_t planned = 0;
  fixture.db([&](sqlite::Database& db) {
    for (const std::string& sql : seen) {
      if (sql.find("metric") == std::string::npos) continue;
      ++planned;
      sqlite::Statement plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
      while (plan.step()) {
        const std::string detail = plan.column<std::string>(3);
        // Marking every sample dirty again touches every row by design.
        if (sql.starts_with("UPDATE metric_samples SET dirty=1")) continue;
        EXPECT_FALSE(detail.starts_with("SCAN jobs") || detail.starts_with("SCAN metric_samples"))
            << detail << "\n  in: " << sql;
      }
    }
  });
  EXPECT_GE(planned, 8u);
}

}  // namespace

// The pacing of the shipping when the clock goes back, in a namespace of its own so that the
// release tree's batches compile it beside the other coordinator tests.
namespace metrics_pacing {

namespace metrics_control = coordinator::metrics_control;
using job_fixture::kNow;

class MetricsPacingTest : public MetricsMaintainTest,
                          public ::testing::WithParamInterface<job_fixture::ClockSetBack> {
 protected:
  static constexpr std::int64_t kBack = kNow - kDay;

  // Sets the clock back a day; the pacing follows.
  void step_back() { GetParam().set_back(fixture, kBack); }

  void complete_at(std::int64_t now) const {
    fixture.db([&](sqlite::Database& db) {
      metrics_control::record_completion(db, "node-a", false, now);
    });
  }

  std::string status() const {
    return std::string(fixture
                           .db([&](sqlite::Database& db) {
                             return metrics_control::storage_summary(fixture.state, db);
                           })
                           .at("status")
                           .as_string());
  }
};

// The batch after the clock went back is queued a minute after the last one, as at any other
// time, and an acknowledgement shows the storage healthy for 180 s of the new clock.
TEST_P(MetricsPacingTest, TheNextBatchWaitsForTheSpacingAlone) {
  complete_at(kNow);
  maintain();
  ASSERT_EQ(jobs().size(), 1u);
  fixture.execute("UPDATE jobs SET status='completed',updated=?1", kNow);
  fixture.db([&](sqlite::Database& db) {
    metrics_control::finish(db, boost::json::parse(R"({"stored_samples":1})"), false, kNow);
  });

  step_back();
  complete_at(kBack);
  fixture.set_now(kBack + 59);
  maintain();
  EXPECT_EQ(jobs().size(), 1u);
  fixture.set_now(kBack + 60);
  maintain();
  const std::vector<std::string> queued = jobs();
  ASSERT_EQ(queued.size(), 2u);
  const boost::json::array samples = samples_of(queued[1]);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].at("minute"), metrics_control::minute_of(kBack));

  fixture.heartbeat_row("store", {"metrics.store.v1"}, 1, kBack + 180);
  fixture.set_now(kBack + 180);
  EXPECT_EQ(status(), "healthy");
  fixture.set_now(kBack + 181);
  EXPECT_EQ(status(), "pending");
}

// A batch that failed before the clock went back returns a minute after its failure, and goes an
// hour after it was made, both on the new clock.
TEST_P(MetricsPacingTest, AFailedBatchKeepsItsRetryAndItsHour) {
  complete_at(kNow);
  maintain();
  ASSERT_EQ(jobs().size(), 1u);
  fixture.execute(
      "UPDATE jobs SET status='failed',error='storage_unavailable',attempts=1,updated=?1", kNow);
  const std::string batch = *fixture.value<std::string>("SELECT id FROM jobs");
  const auto batch_status = [&] {
    return fixture.value<std::string>("SELECT status FROM jobs WHERE id=?1", batch)
        .value_or("gone");
  };

  step_back();
  fixture.set_now(kBack + 59);
  maintain();
  EXPECT_EQ(batch_status(), "failed");
  fixture.set_now(kBack + 60);
  maintain();
  EXPECT_EQ(batch_status(), "queued");
  fixture.set_now(kBack + 3600);
  maintain();
  EXPECT_EQ(batch_status(), "queued");
  fixture.set_now(kBack + 3601);
  maintain();
  EXPECT_EQ(batch_status(), "gone");
}

// The clock set back a day while the coordinator runs, or while it was stopped.
INSTANTIATE_TEST_SUITE_P(ClockSetBack, MetricsPacingTest,
                         ::testing::ValuesIn(job_fixture::clock_set_backs()),
                         job_fixture::clock_set_back_name);

}  // namespace metrics_pacing
