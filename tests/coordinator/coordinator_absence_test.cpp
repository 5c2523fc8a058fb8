// The coordinator's own absence (a stop and a restart, a step of its wall clock, a sleep) is not
// charged to its workers: through the real router on a real database, with time on a manual
// clock, a worker that heartbeats again keeps every job it holds and its completions are stored,
// while a worker that died at the same moment loses its jobs within a term, as it would have
// without the absence.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_top.hpp"
#include "coordinator/http_message.hpp"
#include "coordinator/lease_reaping.hpp"
#include "coordinator/router.hpp"
#include "coordinator/status.hpp"
#include "coordinator/upkeep.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "job_fixture.hpp"
#include "protocol/job_protocol.hpp"
#include "support/coordinator_setup.hpp"
#include "support/stored_artifacts.hpp"

namespace coordinator_absence {

using namespace std::chrono_literals;
using coordinator::Response;
using job_fixture::kNow;

constexpr const char* kTranscode = "media.video-transcode.v1";
constexpr const char* kPreview = "media.image-preview.v1";
constexpr const char* kCommand = "render.command";
const std::vector<std::string> kKinds = {kTranscode, kPreview, kCommand};

// How the coordinator was away.
enum class Away { kStopped, kStepped };

struct Absence {
  std::string name;
  Away how;
  std::int64_t seconds;  // down for, or how far the wall clock stepped
  std::uint64_t lease_seconds;
};

void PrintTo(const Absence& absence, std::ostream* out) { *out << absence.name; }

// The jobs a node holds at the absence, leased as a claim leaves them.
struct Held {
  std::string transcode, command, last_attempt, preview;
  std::vector<std::string> claims;  // in the same order
  std::vector<std::string> jobs() const { return {transcode, command, last_attempt, preview}; }
};

class CoordinatorAbsence : public ::testing::TestWithParam<Absence> {
 protected:
  CoordinatorAbsence() : clock(kNow) {}

  void open() {
    state.reset();
    config::CoordinatorConfig config = setup.record();
    for (auto& [id, access] : config.nodes) access.capabilities = kKinds;
    config.lease_seconds = GetParam().lease_seconds;
    config.max_attempts = 3;
    state.emplace(coordinator::Coordinator::open(std::move(config), clock));
  }

  Response request(const std::string& method, const std::string& path, const std::string& token,
                   std::string body = {}) {
    coordinator::Request request;
    request.method = method;
    request.path = path;
    request.headers.add("Authorization", "Bearer " + token);
    request.headers.add("Content-Type", "application/json");
    request.body.assign(body);
    request.peer_address = "127.0.0.1";
    const coordinator::Match match = coordinator::match(request.method, request.path);
    coordinator::Router router = coordinator::router(*state);
    return router.dispatch(match.route, request, match);
  }

  void heartbeat(const std::string& node, const Held& held) {
    Heartbeat beat{node, node, kKinds, "0.7.13", 8, held.claims, 0, std::nullopt};
    const Response answer =
        request("POST", "/v1/nodes/heartbeat", setup.node_tokens.at(node), json::to_text(beat));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  Response complete(const std::string& node, const std::string& job, const std::string& claim,
                    boost::json::value result) {
    const Completion report{node, job, claim, std::move(result), std::nullopt};
    return request("POST", "/v1/nodes/complete", setup.node_tokens.at(node), json::to_text(report));
  }

  // A job running on `node`, claimed now with a lease of a full term.
  std::string running(const std::string& node, const std::string& kind, std::int64_t attempts,
                      std::vector<std::string>& claims) {
    const std::string id = codec::new_uuid_v4();
    const std::string claim = codec::new_uuid_v4();
    const std::int64_t now = clock.now_unix();
    state->db([&](sqlite::Database& db) {
      db.execute(
          "INSERT INTO jobs(id,kind,payload,payload_hash,status,node_id,claim_id,lease_until,"
          "attempts,created,updated)VALUES(?1,?2,'{}','','running',?3,?4,?5,?6,?7,?7)",
          id, kind, node, claim, now + static_cast<std::int64_t>(GetParam().lease_seconds),
          attempts, now - 2);
    });
    claims.push_back(claim);
    return id;
  }

  Held hold(const std::string& node) {
    Held held;
    held.transcode = running(node, kTranscode, 1, held.claims);
    held.command = running(node, kCommand, 1, held.claims);
    held.last_attempt = running(node, kCommand, 3, held.claims);
    held.preview = running(node, kPreview, 1, held.claims);
    return held;
  }

  // status/node/attempts/error of a job.
  std::string row(const std::string& id) {
    return *state->db([&](sqlite::Database& db) {
      return db.query_value<std::string>(
          "SELECT status||'/'||COALESCE(node_id,'-')||'/'||attempts||'/'||COALESCE(error,'-') "
          "FROM jobs WHERE id=?1",
          id);
    });
  }

  support::CoordinatorSetup setup{{"node-a", "node-b"}};
  timekeeping::ManualClock clock;
  std::optional<coordinator::Coordinator> state;
};

TEST_P(CoordinatorAbsence, ALiveWorkerKeepsItsJobsAndADeadOneLosesThemWithinATerm) {
  const Absence& absence = GetParam();
  const auto term = static_cast<std::int64_t>(absence.lease_seconds);
  open();
  // Both nodes were heard before they were given their jobs.
  heartbeat("node-a", {});
  heartbeat("node-b", {});
  const Held live = hold("node-a");
  const Held dead = hold("node-b");
  // The live worker's transcode has uploaded its output.
  const ArtifactDescriptor output = support::store_artifact(
      *state, "output", live.claims[0], {live.transcode, live.claims[0], "node-a"}, "mp4 bytes",
      "video/mp4", kNow);
  heartbeat("node-a", live);
  heartbeat("node-b", dead);
  clock.advance(4s);

  if (absence.how == Away::kStopped) {
    state.reset();
    clock.advance(std::chrono::seconds(absence.seconds));
    open();
  } else {
    clock.set_unix(clock.now_unix() + absence.seconds);
  }
  const std::int64_t back = clock.now_unix();

  // Right after it, before any heartbeat: the transcode and the preview complete.
  const Response transcoded =
      complete("node-a", live.transcode, live.claims[0],
               boost::json::object{{"output_artifact", json::to_value(output)}});
  EXPECT_EQ(transcoded.status, 200) << transcoded.body;
  const Response previewed =
      complete("node-a", live.preview, live.claims[3], boost::json::object{{"width", 64}});
  EXPECT_EQ(previewed.status, 200) << previewed.body;

  // The live worker heartbeats every 8 s for more than a term; the dead one never again.
  Held still = live;
  still.claims = {live.claims[1], live.claims[2]};
  while (clock.now_unix() <= back + term) {
    clock.advance(8s);
    heartbeat("node-a", still);
  }
  EXPECT_EQ(complete("node-a", live.command, live.claims[1], boost::json::object{{"ok", 1}}).status,
            200);
  EXPECT_EQ(
      complete("node-a", live.last_attempt, live.claims[2], boost::json::object{{"ok", 1}}).status,
      200);
  EXPECT_EQ(row(live.transcode), "completed/node-a/1/-");
  EXPECT_EQ(row(live.command), "completed/node-a/1/-");
  EXPECT_EQ(row(live.last_attempt), "completed/node-a/3/-");
  EXPECT_EQ(row(live.preview), "completed/node-a/1/-");
  EXPECT_EQ(*state->db([](sqlite::Database& db) {
    return db.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM media_failed_nodes WHERE node_id='node-a'");
  }),
            0);

  // By then, a term after the return at most, the dead worker's jobs went back to the queue, or
  // failed on their last attempt.
  EXPECT_EQ(row(dead.transcode), "queued/-/1/-");
  EXPECT_EQ(row(dead.command), "queued/-/1/-");
  EXPECT_EQ(row(dead.last_attempt), "failed/-/3/lease expired after maximum attempts");
  EXPECT_EQ(row(dead.preview), "failed/-/1/preview dispatch deadline exceeded");
}

INSTANTIATE_TEST_SUITE_P(
    Absences, CoordinatorAbsence,
    ::testing::Values(Absence{"RestartAfter40s", Away::kStopped, 40, 180},
                      Absence{"RestartAfter200sWith30sLeases", Away::kStopped, 200, 30},
                      Absence{"StepForward60s", Away::kStepped, 60, 180},
                      Absence{"StepForward3600s", Away::kStepped, 3600, 180},
                      Absence{"StepBack3600s", Away::kStepped, -3600, 180}),
    [](const ::testing::TestParamInfo<Absence>& info) { return info.param.name; });

}  // namespace coordinator_absence

namespace coordinator_absence {

// A coordinator on a manual clock with one running job of node-a, for the rules of a step.
class WallClockSteps : public ::testing::Test {
 protected:
  WallClockSteps() : fixture({{"node-a", kKinds}}) {
    fixture.heartbeat_row("node-a", kKinds, 8, kNow);
    fixture.job({.id = kJob,
                 .kind = kCommand,
                 .status = "running",
                 .node_id = "node-a",
                 .claim_id = "c1",
                 .lease_until = kNow + 100,
                 .attempts = 1});
  }

  // The live times as the upkeep reads them: lease end, heartbeat, both from now.
  std::string from_now() {
    return fixture.db([&](sqlite::Database& db) {
      coordinator::reap(fixture.state, db);
      const std::int64_t now = fixture.now();
      return std::to_string(*db.query_value<std::int64_t>("SELECT lease_until FROM jobs") - now) +
             "/" +
             std::to_string(*db.query_value<std::int64_t>("SELECT last_seen FROM nodes") - now);
    });
  }

  static constexpr const char* kJob = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f70";
  job_fixture::Fixture fixture;
};

TEST_F(WallClockSteps, AStepOfMoreThanTwoSecondsMovesTheLiveTimesAndAnyLessNothing) {
  struct Case {
    std::int64_t step;
    std::string after;  // lease end and heartbeat from now, after the step
  };
  const std::vector<Case> cases = {{2, "98/-2"},  {-2, "102/2"},    {3, "100/0"},
                                   {-3, "100/0"}, {86400, "100/0"}, {-86400, "100/0"}};
  for (const Case& c : cases) {
    // Back to the start: a step of its own, taken before the rows are set again.
    fixture.clock.set_unix(kNow);
    from_now();
    fixture.execute("UPDATE jobs SET lease_until=?1", kNow + 100);
    fixture.execute("UPDATE nodes SET last_seen=?1", kNow);
    ASSERT_EQ(from_now(), "100/0") << c.step;
    fixture.clock.set_unix(kNow + c.step);
    EXPECT_EQ(from_now(), c.after) << c.step;
  }
}

TEST_F(WallClockSteps, SmallStepsAddUpAndTimePassingIsNoStep) {
  fixture.clock.set_unix(kNow + 2);
  EXPECT_EQ(from_now(), "98/-2");
  fixture.clock.set_unix(kNow + 4);
  EXPECT_EQ(from_now(), "100/0");
  fixture.clock.advance(std::chrono::seconds(50));
  EXPECT_EQ(from_now(), "50/-50");
}

// The step is taken in the transaction that moves the times: rolled back, it is taken again.
TEST_F(WallClockSteps, AStepRolledBackWithItsTransactionIsTakenAgain) {
  fixture.clock.set_unix(kNow + 600);
  fixture.db([&](sqlite::Database& db) {
    sqlite::Savepoint request(db, "request");
    EXPECT_TRUE(coordinator::lease_reaping::follow_clock(fixture.state, db));
    EXPECT_FALSE(coordinator::lease_reaping::follow_clock(fixture.state, db));
    request.rollback();
  });
  EXPECT_EQ(*fixture.value<std::int64_t>("SELECT lease_until FROM jobs"), kNow + 100);
  EXPECT_EQ(from_now(), "100/0");
}

// A restart keeps the jobs but not the look of the node: it counts as online, and may claim, only
// once it is truly heard again.
TEST(CoordinatorRestart, ANodeIsOnlineOnlyOnceHeardAgainWhileItsJobsAreKept) {
  support::CoordinatorSetup setup{{"node-a"}};
  timekeeping::ManualClock clock(kNow);
  auto open = [&] {
    config::CoordinatorConfig config = setup.record();
    config.nodes.at("node-a").capabilities = kKinds;
    return coordinator::Coordinator::open(std::move(config), clock);
  };
  {
    const coordinator::Coordinator state = open();
    state.db([&](sqlite::Database& db) {
      db.execute("INSERT INTO nodes VALUES('node-a','',?1,?2,'',8,1,0)", kNow,
                 json::to_text(kKinds));
      db.execute(
          "INSERT INTO jobs(id,kind,payload,payload_hash,status,node_id,claim_id,lease_until,"
          "attempts,created,updated)VALUES('j','media.video-transcode.v1','{}','','running',"
          "'node-a','c1',?1,1,?2,?2)",
          kNow + 180, kNow);
    });
  }
  clock.advance(std::chrono::seconds(40));
  const coordinator::Coordinator state = open();
  coordinator::Headers observer;
  observer.add("Authorization", "Bearer " + setup.observer_token);
  const Response status = coordinator::status(state, observer);
  ASSERT_EQ(status.status, 200);
  const boost::json::value node = boost::json::parse(status.body).at("nodes").at(0);
  EXPECT_EQ(node.at("online"), false);
  EXPECT_EQ(node.at("last_seen"), boost::json::value(coordinator::iso(kNow)));
  EXPECT_EQ(*state.db([](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT status||'/'||lease_until FROM jobs WHERE id='j'");
  }),
            "running/" + std::to_string(kNow + 40 + 180));
}

}  // namespace coordinator_absence
