// The coordinator's own absence (a stop and a restart, a step of its wall clock, a sleep) is not
// charged to its workers: through the real router on a real database, with time on a manual
// clock, a worker that heartbeats again keeps every job it holds and its completions are stored,
// while a worker that died at the same moment loses its jobs within a term, as it would have
// without the absence.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_top.hpp"
#include "coordinator/http_message.hpp"
#include "coordinator/lease_reaping.hpp"
#include "coordinator/maintenance.hpp"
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
  // A group whose every request fails rolls back, the step its start took included.
  EXPECT_THROW(
      fixture.state.write([](sqlite::Database&) { throw coordinator::ApiError(409, "refused"); }),
      coordinator::ApiError);
  sqlite::Database file =
      sqlite::Database::open(fixture.setup.record().database, sqlite::OpenMode::kReadOnly);
  EXPECT_EQ(*file.query_value<std::int64_t>("SELECT lease_until FROM jobs"), kNow + 100);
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

namespace coordinator_absence {

// A manual clock whose wall reading steps by `step` seconds at its n-th reading after arm(), as
// an operator's date or a machine waking from sleep may land anywhere in a group's work.
class SteppingClock final : public timekeeping::Clock {
 public:
  explicit SteppingClock(std::int64_t now) : manual_(now) {}

  std::int64_t now_unix() const override {
    if (++readings_ == at_.load()) manual_.set_unix(manual_.now_unix() + step_.load());
    return manual_.now_unix();
  }
  std::chrono::steady_clock::time_point now_steady() const override { return manual_.now_steady(); }

  // Steps at the n-th reading from now; 0 never.
  void arm(int n, std::int64_t step) {
    step_ = step;
    readings_ = 0;
    at_ = n;
  }
  int readings() const { return readings_.load(); }
  timekeeping::ManualClock& manual() { return manual_; }

 private:
  mutable timekeeping::ManualClock manual_;
  mutable std::atomic<int> readings_{0};
  std::atomic<int> at_{0};
  std::atomic<std::int64_t> step_{0};
};

enum class Group { kHeartbeat, kClaim, kCompletion, kSubmission };

constexpr std::int64_t kTerm = 60;

// One coordinator on a stepping clock: node-a, heard now, holds a first and a last attempt, and a
// command job waits in the queue.
struct SteppedGroup {
  explicit SteppedGroup(SteppingClock& clock)
      : clock(clock), fixture({{"node-a", kKinds}}, clock, [](config::CoordinatorConfig& config) {
          config.lease_seconds = kTerm;
          config.max_attempts = 3;
        }) {
    beat({});
    const std::int64_t now = clock.now_unix();
    for (const auto& [id, claim, attempts] :
         {std::tuple{kFirst, "c-first", 1}, std::tuple{kLast, "c-last", 3}}) {
      fixture.job({.id = id,
                   .kind = kCommand,
                   .status = "running",
                   .created = now,
                   .node_id = "node-a",
                   .claim_id = claim,
                   .lease_until = now + kTerm,
                   .attempts = attempts});
    }
    fixture.job({.id = kQueued, .kind = kCommand, .created = now});
    clock.manual().advance(10s);
  }

  Response beat(std::vector<std::string> claims) {
    const Heartbeat heartbeat{"node-a", "node-a",          kKinds, "0.7.13",
                              8,        std::move(claims), 0,      std::nullopt};
    return fixture.request("POST", "/v1/nodes/heartbeat", fixture.node("node-a"),
                           json::to_text(heartbeat));
  }
  Response complete(const std::string& job, const std::string& claim) {
    const Completion report{"node-a", job, claim, boost::json::object{{"ok", 1}}, std::nullopt};
    return fixture.request("POST", "/v1/nodes/complete", fixture.node("node-a"),
                           json::to_text(report));
  }

  // The group under test; answers its status.
  int run(Group group) {
    const Response answer = [&] {
      switch (group) {
        case Group::kHeartbeat:
          return beat({"c-first", "c-last"});
        case Group::kClaim:
          return fixture.request("POST", "/v1/nodes/claim", fixture.node("node-a"),
                                 R"({"node_id":"node-a"})");
        case Group::kCompletion:
          return complete(kFirst, "c-first");
        case Group::kSubmission:
          break;
      }
      return fixture.request(
          "POST", "/v1/jobs", fixture.producer(),
          R"({"id":")" + codec::new_uuid_v4() + R"(","kind":"render.command","payload":{}})");
    }();
    last_body = answer.body;
    return answer.status;
  }
  std::string last_body;

  static constexpr const char* kFirst = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f71";
  static constexpr const char* kLast = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f72";
  static constexpr const char* kQueued = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f73";
  SteppingClock& clock;
  job_fixture::Fixture fixture;
};

// Whatever reading of the clock a step lands on inside a group, the group judges its live work
// on one clock: no live completion is refused, no lease moves twice or ends more than a term
// after now, no heartbeat is stored ahead of the clock, and no job is requeued or failed.
TEST(StepInsideAGroup, EveryReadingOfTheClockJudgesLiveWorkAlike) {
  const std::vector<std::pair<Group, const char*>> groups = {{Group::kHeartbeat, "heartbeat"},
                                                             {Group::kClaim, "claim"},
                                                             {Group::kCompletion, "completion"},
                                                             {Group::kSubmission, "submission"}};
  for (const auto& [group, name] : groups) {
    // How many times a group of this kind reads the wall clock: the step lands on each of them.
    int readings = 0;
    {
      SteppingClock clock(kNow);
      SteppedGroup probe(clock);
      clock.arm(0, 0);
      ASSERT_LT(probe.run(group), 300) << name << ": " << probe.last_body;
      readings = clock.readings();
    }
    ASSERT_GT(readings, 0) << name;
    for (const std::int64_t step : {60, -60, 3600, -3600}) {
      for (int n = 1; n <= readings; ++n) {
        const std::string trace = std::string(name) + ", step " + std::to_string(step) +
                                  " at reading " + std::to_string(n) + " of " +
                                  std::to_string(readings);
        SteppingClock clock(kNow);
        SteppedGroup at(clock);
        clock.arm(n, step);
        EXPECT_LT(at.run(group), 300) << trace;
        clock.arm(0, 0);
        // The next group takes whatever the step left pending; then the times are read on the
        // clock as it now reads.
        ASSERT_EQ(at.beat({}).status, 200) << trace;
        const std::int64_t now = clock.now_unix();
        EXPECT_EQ(at.fixture.value<std::int64_t>(
                      "SELECT COUNT(*) FROM jobs WHERE status='running' AND (lease_until<=?1 OR "
                      "lease_until>?1+?2)",
                      now, kTerm),
                  0)
            << trace;
        EXPECT_LE(*at.fixture.value<std::int64_t>("SELECT last_seen FROM nodes"), now) << trace;
        // The worker heartbeats and completes what it holds.
        ASSERT_EQ(at.beat({"c-first", "c-last"}).status, 200) << trace;
        if (group != Group::kCompletion) {
          EXPECT_EQ(at.complete(SteppedGroup::kFirst, "c-first").status, 200) << trace;
        }
        EXPECT_EQ(at.complete(SteppedGroup::kLast, "c-last").status, 200) << trace;
        EXPECT_EQ(at.fixture.value<std::string>(
                      "SELECT group_concat(status||'/'||attempts||'/'||COALESCE(error,'-'),' ') "
                      "FROM (SELECT * FROM jobs WHERE id IN (?1,?2,?3) ORDER BY id)",
                      SteppedGroup::kFirst, SteppedGroup::kLast, SteppedGroup::kQueued),
                  group == Group::kClaim ? "completed/1/- completed/3/- running/1/-"
                                         : "completed/1/- completed/3/- queued/0/-")
            << trace;
      }
    }
  }
}

}  // namespace coordinator_absence

namespace coordinator_absence {

// A coordinator whose maintenance runs on a manual clock: every simulated second the watch beats
// and the tick runs, node-a heartbeats every 8 s with the claims it holds, node-b never again.
class Running {
 public:
  explicit Running(std::uint64_t lease_seconds) : lease_seconds_(lease_seconds) { open(); }

  void open() {
    state.reset();
    config::CoordinatorConfig config = setup.record();
    for (auto& [id, access] : config.nodes) access.capabilities = kKinds;
    config.lease_seconds = lease_seconds_;
    config.max_attempts = 3;
    state.emplace(coordinator::Coordinator::open(std::move(config), clock));
    state->clock().watch();
  }

  Response request(const std::string& path, const std::string& node, std::string body) {
    coordinator::Request request;
    request.method = "POST";
    request.path = path;
    request.headers.add("Authorization", "Bearer " + setup.node_tokens.at(node));
    request.headers.add("Content-Type", "application/json");
    request.body.assign(body);
    request.peer_address = "127.0.0.1";
    const coordinator::Match match = coordinator::match(request.method, request.path);
    return coordinator::router(*state).dispatch(match.route, request, match);
  }
  Response beat(const std::string& node, std::vector<std::string> claims) {
    const Heartbeat heartbeat{node, node, kKinds, "0.7.13", 8, std::move(claims), 0, std::nullopt};
    return request("/v1/nodes/heartbeat", node, json::to_text(heartbeat));
  }
  Response complete(const std::string& node, const std::string& job, const std::string& claim) {
    const Completion report{node, job, claim, boost::json::object{{"ok", 1}}, std::nullopt};
    return request("/v1/nodes/complete", node, json::to_text(report));
  }

  // A command job running on `node` under `claim`, leased a full term from now.
  void hold(const std::string& node, const std::string& job, const std::string& claim) {
    const std::int64_t now = clock.now_unix();
    state->db([&](sqlite::Database& db) {
      db.execute(
          "INSERT INTO jobs(id,kind,payload,payload_hash,status,node_id,claim_id,lease_until,"
          "attempts,created,updated)VALUES(?1,?2,'{}','','running',?3,?4,?5,1,?6,?6)",
          job, kCommand, node, claim, now + static_cast<std::int64_t>(lease_seconds_), now);
    });
  }

  // Both nodes heard now; node-a runs `live` jobs (kLiveJob under claim "a1", kLiveJob2 under
  // "a2"), node-b runs kDeadJob under "b1".
  void hand_out(int live) {
    ASSERT_EQ(beat("node-a", {}).status, 200);
    ASSERT_EQ(beat("node-b", {}).status, 200);
    hold("node-a", kLiveJob, "a1");
    if (live > 1) hold("node-a", kLiveJob2, "a2");
    hold("node-b", kDeadJob, "b1");
  }

  // Lets `seconds` of running time pass, one second at a time.
  void run_for(int seconds, const std::vector<std::string>& live_claims) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1s);
      state->clock().beat();
      coordinator::maintenance_tick(*state);
      if (++ticks_ % 8 == 0) {
        ASSERT_EQ(beat("node-a", live_claims).status, 200);
      }
      if (!requeued_at && status(kDeadJob) == "queued") requeued_at = clock.now_unix();
    }
  }

  std::string status(const std::string& job) {
    // Any reaping request would do; the status route does not change anything.
    state->db([&](sqlite::Database& db) { coordinator::reap(*state, db); });
    return *state->db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT status FROM jobs WHERE id=?1", job);
    });
  }
  std::string row(const std::string& job) {
    return *state->db([&](sqlite::Database& db) {
      return db.query_value<std::string>(
          "SELECT status||'/'||attempts||'/'||COALESCE(error,'-') FROM jobs WHERE id=?1", job);
    });
  }

  static constexpr const char* kLiveJob = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f81";
  static constexpr const char* kLiveJob2 = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f82";
  static constexpr const char* kDeadJob = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f83";

  support::CoordinatorSetup setup{{"node-a", "node-b"}};
  timekeeping::ManualClock clock{kNow};
  std::optional<coordinator::Coordinator> state;
  std::optional<std::int64_t> requeued_at;

 private:
  std::uint64_t lease_seconds_;
  int ticks_ = 0;
};

struct Pause {
  std::string name;
  std::chrono::seconds length;
  bool watch_first;  // the watch notices the pause before a request arrives
};

void PrintTo(const Pause& pause, std::ostream* out) { *out << pause.name; }

class CoordinatorPause : public ::testing::TestWithParam<Pause> {};

// A pause of the process is time the coordinator was away: a live worker keeps every job, and one
// that died before the pause loses its jobs within a term of the return.
TEST_P(CoordinatorPause, ALiveWorkerKeepsItsJobsAndADeadOneLosesThemWithinATerm) {
  const Pause& pause = GetParam();
  constexpr std::int64_t kLease = 30;
  Running coordinator(kLease);
  coordinator.hand_out(2);
  coordinator.run_for(20, {"a1", "a2"});
  const auto lease = [&] {
    return *coordinator.state->db([](sqlite::Database& db) {
      return db.query_value<std::int64_t>("SELECT lease_until FROM jobs WHERE id=?1",
                                          Running::kLiveJob);
    });
  };
  const std::int64_t lease_before = lease();

  // Nothing of the process runs: no beat, no tick, no request.
  coordinator.clock.advance(pause.length);
  const std::int64_t back = coordinator.clock.now_unix();
  if (pause.watch_first) coordinator.state->clock().beat();
  EXPECT_EQ(coordinator.complete("node-a", Running::kLiveJob, "a1").status, 200);
  if (pause.length <= coordinator::presence::kPauseSeconds) {
    EXPECT_EQ(lease(), lease_before) << "a pause under the threshold moves nothing";
  }
  coordinator.run_for(static_cast<int>(kLease) + 10, {"a2"});
  EXPECT_EQ(coordinator.complete("node-a", Running::kLiveJob2, "a2").status, 200);
  EXPECT_EQ(coordinator.row(Running::kLiveJob), "completed/1/-");
  EXPECT_EQ(coordinator.row(Running::kLiveJob2), "completed/1/-");
  EXPECT_EQ(coordinator.row(Running::kDeadJob), "queued/1/-");
  ASSERT_TRUE(coordinator.requeued_at);
  EXPECT_LE(*coordinator.requeued_at, back + kLease);
}

INSTANTIATE_TEST_SUITE_P(Pauses, CoordinatorPause,
                         ::testing::Values(Pause{"Of60sNoticedByTheWatch", 60s, true},
                                           Pause{"Of60sNoticedByARequest", 60s, false},
                                           Pause{"Of300s", 300s, false},
                                           Pause{"UnderTheThreshold", 4s, false}),
                         [](const ::testing::TestParamInfo<Pause>& info) {
                           return info.param.name;
                         });

// A coordinator restarted more often than a lease lasts keeps the term it watched: the jobs of a
// worker killed before the first restart go back to the queue a term after its last heartbeat plus
// the time the coordinator was down, while a live worker keeps its jobs through every restart.
TEST(CoordinatorRestartLoop, ADeadWorkersJobsGoBackATermAfterItsLastHeartbeatPlusTheTimeDown) {
  constexpr std::int64_t kLease = 180;
  Running coordinator(kLease);
  coordinator.hand_out(1);
  const std::int64_t last_heard = coordinator.clock.now_unix();

  // Every 20 s for 3 minutes: 15 s up, 5 s down.
  constexpr int kRestarts = 9;
  constexpr std::int64_t kDown = 5;
  for (int i = 0; i < kRestarts; ++i) {
    coordinator.run_for(15, {"a1"});
    coordinator.state.reset();
    coordinator.clock.advance(std::chrono::seconds(kDown));
    coordinator.open();
    ASSERT_EQ(coordinator.beat("node-a", {"a1"}).status, 200);
  }
  EXPECT_FALSE(coordinator.requeued_at) << "gone back before a term of presence";
  coordinator.run_for(90, {"a1"});
  const std::int64_t due = last_heard + kLease + kRestarts * kDown;
  ASSERT_TRUE(coordinator.requeued_at);
  EXPECT_GE(*coordinator.requeued_at, due);
  // Each restart may charge the workers up to the moment alive's spacing of the time down.
  EXPECT_LE(*coordinator.requeued_at, due + kRestarts * coordinator::presence::kAliveSeconds);
  EXPECT_EQ(coordinator.complete("node-a", Running::kLiveJob, "a1").status, 200);
  EXPECT_EQ(coordinator.row(Running::kLiveJob), "completed/1/-");
}

// A stop with the clock set meanwhile: the leases keep the time they had left, however the clock
// moved, and a node is shown online only once heard again.
TEST(CoordinatorRestartLoop, AStopWithTheClockSetMeanwhileCostsNoLeaseAnyOfItsTerm) {
  for (const std::int64_t set_by : {-3600, -86400, 86400}) {
    constexpr std::int64_t kLease = 60;
    Running coordinator(kLease);
    coordinator.hand_out(1);
    coordinator.run_for(20, {"a1"});
    coordinator.state.reset();
    coordinator.clock.advance(30s);
    coordinator.clock.set_unix(coordinator.clock.now_unix() + set_by);
    coordinator.open();
    const std::int64_t back = coordinator.clock.now_unix();
    coordinator::Headers observer;
    observer.add("Authorization", "Bearer " + coordinator.setup.observer_token);
    const boost::json::value status =
        boost::json::parse(coordinator::status(*coordinator.state, observer).body);
    for (const boost::json::value& node : status.at("nodes").as_array()) {
      EXPECT_EQ(node.at("online"), false) << set_by;
    }
    // node-b's lease had 60 - 20 s left at the stop, and may be given back the few seconds since
    // the last moment alive was kept.
    const std::int64_t left = *coordinator.state->db([](sqlite::Database& db) {
      return db.query_value<std::int64_t>("SELECT lease_until FROM jobs WHERE id=?1",
                                          Running::kDeadJob);
    }) - back;
    EXPECT_GE(left, kLease - 20) << set_by;
    EXPECT_LE(left, kLease - 20 + coordinator::presence::kAliveSeconds) << set_by;
    coordinator.run_for(static_cast<int>(kLease), {"a1"});
    EXPECT_EQ(coordinator.complete("node-a", Running::kLiveJob, "a1").status, 200) << set_by;
    EXPECT_EQ(coordinator.row(Running::kLiveJob), "completed/1/-") << set_by;
    ASSERT_TRUE(coordinator.requeued_at) << set_by;
    EXPECT_LE(*coordinator.requeued_at, back + left) << set_by;
  }
}

}  // namespace coordinator_absence
