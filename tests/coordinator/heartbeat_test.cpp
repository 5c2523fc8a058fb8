/*
 * Posts heartbeats to /v1/nodes/heartbeat and checks both the answer and what the store holds
 * afterwards. A test builds its JSON with beat_body, sends it through beat under the token of a
 * chosen node, then reads the nodes, jobs or metric_samples rows back with SQL. The clock is the
 * fixture's: it starts at kNow (1700000000) and moves only when a test calls set_now, so expected
 * times are exact numbers. Jobs, leases and old samples are put in place before the heartbeat that
 * should act on them.
 */
#include "coordinator/heartbeat.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "job_fixture.hpp"

namespace {

using coordinator::Response;
using job_fixture::Fixture;
using job_fixture::kNow;

// The kinds node-a is set up with. media.image-preview.v1 must stay out of this list: a case below
// names it as a capability and expects 400.
const std::vector<std::string> kGranted = {"sha256", "text_stats", "media.video-transcode.v1",
                                           "media.video-poster.v1"};

// A heartbeat body: the fields of a valid heartbeat of node-a, with `replace` put in place of the
// named members (raw JSON texts).
std::string beat_body(const std::vector<std::pair<std::string, std::string>>& replace = {},
                      const std::string& node_id = "node-a") {
  // Together these values must form a heartbeat that answers 200, because a case changes one
  // member and blames the resulting status on it.
  std::vector<std::pair<std::string, std::string>> members = {
      {"node_id", "\"" + node_id + "\""},
      {"label", "\"studio\""},
      {"capabilities", R"(["sha256","text_stats"])"},
      {"version", "\"0.7.13\""},
      {"slots", "2"},
      {"active_jobs", "[]"},
      {"sync_cursor", "7"},
      {"telemetry", R"({"cpu_percent":12.5,"memory_percent":40})"},
  };
  // A known key is overwritten where it stands and an unknown one is appended, which is how the
  // "extra" case sends a member the request does not have. If a key is given twice, the last value
  // wins.
  for (const auto& [key, value] : replace) {
    bool found = false;
    for (auto& member : members) {
      if (member.first == key) member.second = value, found = true;
    }
    if (!found) members.emplace_back(key, value);
  }
  std::string body = "{";
  for (const auto& [key, value] : members) {
    // The marker <absent> drops the member altogether, which differs from sending null.
    if (value == "<absent>") continue;
    // The body already holds "{", so a size above 1 means a member has been written. Testing the
    // text instead of an index keeps the commas right when the first member is absent.
    if (body.size() > 1) body += ",";
    body += "\"" + key + "\":" + value;
  }
  return body + "}";
}

// Nothing is escaped, so the text must hold no quotes, backslashes or control characters.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Repeats one item, so the length limits are tested with duplicates: 32 times "sha256" is still an
// accepted list. A count of 0 gives "[]".
std::string list_of(std::size_t count, const std::string& item) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    out += quoted(item);
  }
  return out + "]";
}

// GoogleTest builds a new object for each test, so every test starts with its own fixture and no
// rows from another.
class HeartbeatTest : public ::testing::Test {
 protected:
  // The 120 seconds set here are the lease_seconds of the answer and the length of a renewed
  // lease; the expected values below depend on it.
  HeartbeatTest()
      : fixture({{"node-a", kGranted}, {"node-b", {"sha256"}}},
                [](config::CoordinatorConfig& config) { config.lease_seconds = 120; }) {}

  // The token's node and the node named in the body are chosen separately, so a test can make them
  // disagree.
  Response beat(const std::string& body, const std::string& token_of = "node-a") const {
    return fixture.request("POST", "/v1/nodes/heartbeat", fixture.node(token_of), body);
  }

  Fixture fixture;
};

TEST_F(HeartbeatTest, BoundsOfTheBody) {
  struct Case {
    std::string key;
    std::string value;
    int status;
  };
  const std::string kind80(80, 'k');
  // Two kinds of refusal are told apart. A value of the wrong type or an unknown member answers
  // 422: -1, 2.0 or 4294967296 (2^32) for slots. A value that can be read but is out of bounds
  // answers 400: 0 or 33 for slots, and 9223372036854775808 (2^63) for sync_cursor, one above the
  // largest signed 64-bit number.
  const std::vector<Case> cases = {
      {"label", quoted(std::string(120, 'l')), 200},
      {"label", quoted(std::string(121, 'l')), 400},
      {"label", quoted(""), 200},
      {"version", quoted(""), 200},
      {"version", quoted(std::string(100, 'v')), 200},
      {"version", quoted(std::string(101, 'v')), 400},
      {"slots", "1", 200},
      {"slots", "32", 200},
      {"slots", "0", 400},
      {"slots", "33", 400},
      {"slots", "-1", 422},
      {"slots", "4294967296", 422},
      {"slots", "2.0", 422},
      {"capabilities", list_of(32, "sha256"), 200},
      {"capabilities", list_of(33, "sha256"), 400},
      {"capabilities", "[]", 200},
      {"capabilities", R"(["sha256","media.image-preview.v1"])", 400},
      {"capabilities", R"(["sha256","SHA256"])", 400},
      {"active_jobs", list_of(32, "c"), 200},
      {"active_jobs", list_of(33, "c"), 400},
      {"sync_cursor", "9223372036854775807", 200},
      {"sync_cursor", "9223372036854775808", 400},
      {"sync_cursor", "-1", 422},
      {"telemetry", "<absent>", 200},
      {"telemetry", "null", 200},
      {"telemetry", "{}", 200},
      {"telemetry", R"({"cpu_percent":null})", 200},
      {"telemetry", R"({"cpu_percent":100,"memory_percent":0})", 200},
      {"telemetry", R"({"cpu_percent":100.5})", 400},
      {"telemetry", R"({"memory_percent":-1})", 400},
      {"telemetry", R"({"cpu_percent":1,"gpu_percent":1})", 422},
      {"telemetry", R"({"cpu_percent":"1"})", 422},
      {"extra", "1", 422},
  };
  for (const Case& test : cases) {
    // All cases share one store, so a heartbeat accepted earlier must not change the status of a
    // later one.
    Response answer = beat(beat_body({{test.key, test.value}}));
    EXPECT_EQ(answer.status, test.status) << test.key << " = " << test.value.substr(0, 40);
    if (test.status == 400) {
      EXPECT_EQ(answer.body, R"({"error":"invalid heartbeat"})");
    }
  }
}

TEST_F(HeartbeatTest, OnlyTheNamedNodesOwnTokenMayReport) {
  // node-c is not set up in the fixture and node-b is, yet both answer 401 to node-a's token, so
  // the status does not tell which nodes exist.
  EXPECT_EQ(beat(beat_body({}, "node-c"), "node-a").status, 401);
  EXPECT_EQ(beat(beat_body({}, "node-b"), "node-a").status, 401);
  Response refused =
      fixture.request("POST", "/v1/nodes/heartbeat", fixture.producer(), beat_body());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
  // An invalid body of the wrong node is refused for the token, not the bounds.
  EXPECT_EQ(beat(beat_body({{"slots", "0"}}, "node-b"), "node-a").status, 401);
  // A refused heartbeat must not leave a node row behind.
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT COUNT(*) FROM nodes"), 0);
}

TEST_F(HeartbeatTest, WritesTheNodeRowAndAnswersTheLeaseLength) {
  fixture.heartbeat_row("node-a", kGranted, 2, kNow);
  fixture.job({.id = "v1",
               .kind = "media.video-transcode.v1",
               .status = "running",
               .node_id = "node-a",
               .claim_id = "c1",
               .lease_until = kNow + 60});
  fixture.job({.id = "v2",
               .kind = "media.video-poster.v1",
               .status = "running",
               .node_id = "node-a",
               .claim_id = "c2",
               .lease_until = kNow + 60});
  fixture.job({.id = "m",
               .kind = "metrics.store.v1",
               .status = "running",
               .node_id = "node-a",
               .claim_id = "c3",
               .lease_until = kNow + 60});
  fixture.job({.id = "b",
               .status = "running",
               .node_id = "node-b",
               .claim_id = "c4",
               .lease_until = kNow + 60});

  // The body lists one claim that no job has, while node-a holds three running jobs: two media
  // jobs and one metrics.store.v1. The row must show 2, so the stored number is not the length of
  // the list sent. The repeated capability is stored as it came.
  Response answer = beat(beat_body({{"capabilities", R"(["text_stats","sha256","text_stats"])"},
                                    {"active_jobs", R"(["c9"])"},
                                    {"sync_cursor", "9223372036854775807"}}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true,"lease_seconds":120,"worker_health_reporting":true,)"
                         R"("worker_capacity_reporting":true,"node_control_reporting":true,)"
                         R"("mongo_provisioning_reporting":true,"worker_event_reporting":true})");
  // In SQLite, joining with || yields NULL if one part is NULL, so this comparison also requires
  // every column to be set.
  EXPECT_EQ(fixture.value<std::string>(
                "SELECT id||'|'||label||'|'||last_seen||'|'||capabilities||'|'||version||'|'||"
                "slots||'|'||active_jobs||'|'||sync_cursor FROM nodes"),
            R"(node-a|studio|1700000000|["text_stats","sha256","text_stats"]|0.7.13|2|2|)"
            "9223372036854775807");

  // A later heartbeat replaces every column.
  fixture.set_now(kNow + 8);
  // The raw string R"("")" is the JSON text "", an empty string. active_jobs still reads 2
  // afterwards, although this body lists no claims and no capabilities.
  ASSERT_EQ(beat(beat_body({{"label", R"("")"},
                            {"capabilities", "[]"},
                            {"version", R"("")"},
                            {"slots", "32"},
                            {"sync_cursor", "0"}}))
                .status,
            200);
  EXPECT_EQ(fixture.value<std::string>(
                "SELECT id||'|'||label||'|'||last_seen||'|'||capabilities||'|'||version||'|'||"
                "slots||'|'||active_jobs||'|'||sync_cursor FROM nodes"),
            "node-a||1700000008|[]||32|2|0");
}

TEST_F(HeartbeatTest, RenewsOnlyLiveLeasesOfThisNode) {
  const std::int64_t old_lease = kNow + 20;
  fixture.heartbeat_row("node-a", kGranted, 2, kNow);
  fixture.heartbeat_row("node-b", {"sha256"}, 1, kNow);
  fixture.job({.id = "live",
               .status = "running",
               .node_id = "node-a",
               .claim_id = "c-live",
               .lease_until = old_lease});
  fixture.job({.id = "video",
               .kind = "media.video-transcode.v1",
               .status = "running",
               .node_id = "node-a",
               .claim_id = "c-video",
               .lease_until = old_lease});
  // This lease ends at kNow + 5, exactly the time of the heartbeat below: a lease whose end equals
  // the present already counts as ended.
  fixture.job({.id = "ended",
               .status = "running",
               .node_id = "node-a",
               .claim_id = "c-ended",
               .lease_until = kNow + 5});
  fixture.job({.id = "foreign",
               .status = "running",
               .node_id = "node-b",
               .claim_id = "c-foreign",
               .lease_until = old_lease});
  fixture.job({.id = "done",
               .status = "completed",
               .node_id = "node-a",
               .claim_id = "c-done",
               .lease_until = old_lease});
  fixture.job({.id = "unlisted",
               .status = "running",
               .node_id = "node-a",
               .claim_id = "c-unlisted",
               .lease_until = old_lease});

  // Renewal counts from the heartbeat, not from the old end: 1700000005 + 120 = 1700000125, where
  // the old lease ended at 1700000020. The list also repeats c-live and names the unknown claim x;
  // neither spoils the request.
  fixture.set_now(kNow + 5);
  ASSERT_EQ(
      beat(beat_body({{"active_jobs",
                       R"(["c-live","c-video","c-ended","c-foreign","c-done","c-live","x"])"}}))
          .status,
      200);
  // The updated column shows whether a row was touched at all: renewed jobs carry 1700000005, the
  // others keep 1700000000.
  auto row = [&](const std::string& id) {
    return fixture.value<std::string>(
        "SELECT status||'|'||COALESCE(lease_until,'-')||'|'||updated FROM jobs WHERE id=?1", id);
  };
  EXPECT_EQ(row("live"), "running|1700000125|1700000005");
  EXPECT_EQ(row("video"), "running|1700000125|1700000005");
  EXPECT_EQ(row("foreign"), "running|1700000020|1700000000");
  EXPECT_EQ(row("done"), "completed|1700000020|1700000000");
  EXPECT_EQ(row("unlisted"), "running|1700000020|1700000000");
  // A lease that has ended is never revived (reaping may take the job back meanwhile).
  EXPECT_NE(
      fixture.value<std::int64_t>("SELECT COALESCE(lease_until,0) FROM jobs WHERE id='ended'"),
      kNow + 125);
}

TEST_F(HeartbeatTest, RecordsTheMinutesMetricSample) {
  fixture.set_now(kNow + 25);  // 1700000025: minute 1699999980
  // The sample's minute is 1699999980, so these two rows lie 59 and 60 minutes before it. The
  // first is kept and the second removed, which puts the limit exactly at 3600 seconds.
  fixture.execute(
      "INSERT INTO metric_samples(node_id,minute,observed,dirty)VALUES('node-b',?1,0,0),"
      "('node-b',?2,0,0)",
      1699999980 - 3540, 1699999980 - 3600);
  fixture.job({.id = "r",
               .status = "running",
               .node_id = "node-a",
               .claim_id = "c",
               .lease_until = kNow + 60});
  ASSERT_EQ(beat(beat_body()).status, 200);
  EXPECT_EQ(fixture.value<std::string>("SELECT minute||'|'||observed||'|'||active_jobs||'|'||"
                                       "cpu||'|'||memory||'|'||dirty FROM metric_samples WHERE "
                                       "node_id='node-a'"),
            "1699999980|1700000025|1|12.5|40.0|1");
  // Samples older than the hour are gone, for every node.
  EXPECT_EQ(
      fixture.value<std::int64_t>("SELECT COUNT(*) FROM metric_samples WHERE node_id='node-b'"), 1);

  // 1700000035 is still in the minute that began at 1699999980 and ends at 1700000040, so the
  // existing sample is replaced rather than a second one added. Null telemetry clears the earlier
  // 12.5 and 40 instead of keeping them.
  fixture.set_now(kNow + 35);
  ASSERT_EQ(beat(beat_body({{"telemetry", "null"}})).status, 200);
  EXPECT_EQ(fixture.value<std::string>("SELECT observed||'|'||(cpu IS NULL)||'|'||(memory IS NULL) "
                                       "FROM metric_samples WHERE node_id='node-a'"),
            "1700000035|1|1");
}

TEST_F(HeartbeatTest, AFailureLeavesNoTrace) {
  fixture.job({.id = "live",
               .status = "running",
               .node_id = "node-a",
               .claim_id = "c-live",
               .lease_until = kNow + 20});
  // Without this table the sample cannot be stored, so the heartbeat fails partway. The node row
  // and the lease renewal belong to the same unit of work and must be absent too: the lease stays
  // at kNow + 20.
  fixture.execute("DROP TABLE metric_samples");
  Response answer = beat(beat_body({{"active_jobs", R"(["c-live"])"}}));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"database unavailable"})");
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT COUNT(*) FROM nodes"), 0);
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT lease_until FROM jobs WHERE id='live'"), kNow + 20);
  // The store itself stays usable.
  EXPECT_TRUE(fixture.state.database_usable());
}

}  // namespace
