// Operator restart commands through the real router with a manual clock: the restart request and
// its refusals, the control status, the node's poll, claim, arm and completion, the expiry and boot
// change rules, and the upkeep that runs them in reaping and in the maintenance tick.
#include "coordinator/node_restart_control.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "coordinator/maintenance.hpp"
#include "core/build_constants.hpp"
#include "core/sqlite.hpp"
#include "job_fixture.hpp"
#include "support/files.hpp"

namespace {

using job_fixture::Fixture;
using job_fixture::kNow;

// Refusals with status 400, 409, 429 and 503 share this one body, so the tests tell the reasons
// apart by the status code and by what the tables hold afterwards. The 422 answers to bodies that
// do not decode are not compared with it.
constexpr const char* kRestartRefusal = R"({"error":"worker restart unavailable or changed"})";
// Both ids are in canonical lower-case form; the same id in upper case is refused with 400. The
// second id serves where a test needs another command beside the first.
constexpr const char* kCommand = "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001";
constexpr const char* kOtherCommand = "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c002";

// A boot id is 64 lower-case characters: the tests send 63, 65 and upper-case ones as malformed.
// Going from kBoot to kNewBoot stands for a reboot of the node.
const std::string kBoot(64, 'a');
const std::string kNewBoot(64, 'b');

// The text is compact and its members keep this order because tests compare it byte for byte with
// the stored preflight and with the status answer. One test also overwrites five characters at
// offset 13, where the platform value starts. `blockers` is inserted as raw JSON, so it must be a
// complete array. The defaults describe a node that may be restarted without a password.
std::string linux_preflight(const std::string& sudo = "passwordless", int active_jobs = 0,
                            const std::string& blockers = "[]",
                            const std::string& persistence = "systemd_system") {
  return R"({"platform":"linux","persistence":")" + persistence +
         R"(","filevault":"not_applicable","sudo":")" + sudo +
         R"(","boot_setup_supported":false,"active_jobs":)" + std::to_string(active_jobs) +
         R"(,"blockers":)" + blockers + "}";
}

// Sudo and the job count are fixed at values that permit a restart, so persistence, FileVault and
// the blockers decide the outcome of a macOS case.
std::string macos_preflight(const std::string& persistence, const std::string& filevault,
                            const std::string& blockers = "[]") {
  return R"({"platform":"macos","persistence":")" + persistence + R"(","filevault":")" + filevault +
         R"(","sudo":"passwordless","boot_setup_supported":true,"active_jobs":0,"blockers":)" +
         blockers + "}";
}

// `members` as a JSON object.
std::string object_of(const std::string& members) { return fmt::format("{{{}}}", members); }

// A restart request body; `password` is JSON (a string literal or null), or empty to leave it out.
std::string request_body(const std::string& command_id, const std::string& boot_id = kBoot,
                         const std::string& action = "restart", bool prepare = false,
                         const std::string& password = "", const std::string& node = "node-a",
                         const std::string& confirm = "node-a") {
  // The values go in without escaping, which lets a test send malformed ids as they are. Both node
  // arguments default to node-a; a test that aims at another node must change both, or the
  // confirmation check refuses the request with 400.
  std::string body = R"({"command_id":")" + command_id + R"(","node_id":")" + node +
                     R"(","expected_boot_id":")" + boot_id + R"(","action":")" + action +
                     R"(","prepare_boot_startup":)" + (prepare ? "true" : "false") +
                     R"(,"confirm_node_id":")" + confirm + "\"";
  // The check is on the C++ string, not on the JSON value: an empty string omits the member, while
  // a string of two quote characters sends an empty password, which the coordinator refuses.
  if (!password.empty()) body += R"(,"sudo_password":)" + password;
  return body + "}";
}

// Drives a command through its life by real requests: heartbeat and poll make the node eligible,
// restart queues, then claim, arm and complete move the command on. The clock moves only by
// set_now(), and a heartbeat counts for thirty seconds, so a test that jumps ahead must call
// heartbeat() again before it polls. Where the routes would not allow a state, tests write the
// tables directly.
class RestartControl : public ::testing::Test {
 protected:
  // Two nodes are configured so that tests can set one against the other, for instance a token of
  // node-b used on a command of node-a. The flag is captured by value in the configuration
  // callback.
  explicit RestartControl(bool with_vault = true)
      : f({{"node-a", {"sha256"}}, {"node-b", {"sha256"}}},
          [with_vault](config::CoordinatorConfig& config) {
            // The maintenance test relies on this value: it expects a node's report to be gone
            // 7201 seconds after it was observed.
            config.retention_seconds = 7200;
            if (!with_vault) return;
            // The key file lies in the directory of the fixture's database, so each fixture uses
            // the key that belongs to its own database path.
            const std::filesystem::path key =
                std::filesystem::path(config.database).parent_path() / "vault.key";
            support::write_private_file(key, std::string(32, 'k'));
            config.postgres_vault_key_file = key;
          }) {}

  // Without `at` the heartbeat is dated at the manual clock's present moment; a test passes an
  // earlier time to make the node look offline. Tests that want the upkeep of the heartbeat route
  // send a request to that route instead.
  void heartbeat(const std::string& node = "node-a", std::optional<std::int64_t> at = {}) {
    f.heartbeat_row(node, {"sha256"}, 4, at.value_or(f.now()));
  }

  // The token and the node id in the body come from the same argument, so they agree. The test of
  // foreign tokens therefore builds its bodies itself.
  coordinator::Response poll(const std::string& boot = kBoot,
                             const std::string& preflight = linux_preflight(),
                             const std::string& node = "node-a") {
    return f.request("POST", "/v1/nodes/control/poll", f.node(node),
                     R"({"node_id":")" + node + R"(","boot_id":")" + boot + R"(","preflight":)" +
                         preflight + "}");
  }

  coordinator::Response restart(const std::string& body) {
    return f.request("POST", "/v1/node-control/restart", f.producer(), body);
  }

  // A node that is online and has reported `preflight` for kBoot.
  void ready(const std::string& preflight = linux_preflight(), const std::string& node = "node-a") {
    // The heartbeat has to come first, since a poll from a node whose heartbeat is missing or too
    // old is refused. A failed ASSERT here leaves only this helper, and the calling test runs on.
    heartbeat(node);
    ASSERT_EQ(poll(kBoot, preflight, node).status, 200);
  }

  // Queues a command and returns its claim id.
  std::string queue(const std::string& command_id = kCommand, const std::string& action = "restart",
                    const std::string& password = "") {
    // EXPECT is used because ASSERT cannot return from a function with a result. If the request is
    // refused, the caller gets an empty claim id, unless a row with this id was there before.
    const coordinator::Response answer =
        restart(request_body(command_id, kBoot, action, false, password));
    EXPECT_EQ(answer.status, 202) << answer.body;
    return claim_id(command_id);
  }

  // Read from the table because the answer to the operator carries no claim id; the node learns it
  // from its poll.
  std::string claim_id(const std::string& command_id = kCommand) {
    return f
        .value<std::string>("SELECT claim_id FROM node_restart_commands WHERE id=?1", command_id)
        .value_or("");
  }

  // Gives the members without the braces, so that callers can append a preflight, a state or a
  // deliberately repeated key before object_of() closes the object.
  std::string ids(const std::string& claim, const std::string& command_id = kCommand,
                  const std::string& boot = kBoot, const std::string& node = "node-a") {
    return R"("node_id":")" + node + R"(","command_id":")" + command_id + R"(","claim_id":")" +
           claim + R"(","boot_id":")" + boot + "\"";
  }

  // The password is handed out in the answer's wiped body alone; it is returned here as text.
  coordinator::Response claim(const std::string& claim, const std::string& command_id = kCommand,
                              const std::string& boot = kBoot) {
    return job_fixture::readable(f.request("POST", "/v1/nodes/control/claim", f.node("node-a"),
                                           object_of(ids(claim, command_id, boot))));
  }

  // The preflight sent here is a new one, separate from the one reported by poll(). Tests can thus
  // let a host become unfit between the claim and the arming.
  coordinator::Response arm(const std::string& claim,
                            const std::string& preflight = linux_preflight(),
                            const std::string& command_id = kCommand) {
    return f.request("POST", "/v1/nodes/control/arm", f.node("node-a"),
                     object_of(ids(claim, command_id) + R"(,"preflight":)" + preflight));
  }

  // `tail` is the state member and, when wanted, the error code member.
  coordinator::Response complete(const std::string& claim, const std::string& tail,
                                 const std::string& command_id = kCommand) {
    return f.request("POST", "/v1/nodes/control/complete", f.node("node-a"),
                     object_of(ids(claim, command_id) + "," + tail));
  }

  // "none" stands for a missing row, so a lost command shows up as a wrong status and not as an
  // empty optional.
  std::string status_of(const std::string& command_id = kCommand) {
    return f.value<std::string>("SELECT status FROM node_restart_commands WHERE id=?1", command_id)
        .value_or("none");
  }
  // std::nullopt means that the row exists with a null code; a missing row fails the expectation
  // inside.
  std::optional<std::string> error_of(const std::string& command_id = kCommand) {
    return f.db([&](sqlite::Database& db) {
      sqlite::Statement row =
          db.prepare("SELECT error_code FROM node_restart_commands WHERE id=?1");
      EXPECT_TRUE(row.query(command_id));
      return row.column<std::optional<std::string>>(0);
    });
  }
  // Looks only at whether the column is null. The row must exist, as the result is dereferenced
  // unchecked.
  bool has_credential(const std::string& command_id = kCommand) {
    return *f.value<bool>("SELECT credential IS NOT NULL FROM node_restart_commands WHERE id=?1",
                          command_id);
  }

  // Walks a command to executing.
  std::string executing(const std::string& action = "restart") {
    // The order is forced: arm refuses a command that is still queued, and the executing state
    // needs an armed one. All four steps happen at the same clock time, so the expiry remains 300
    // seconds after the call.
    const std::string id = queue(kCommand, action);
    EXPECT_EQ(claim(id).status, 200);
    EXPECT_EQ(arm(id).status, 200);
    EXPECT_EQ(complete(id, R"("state":"executing")").status, 200);
    EXPECT_EQ(status_of(), "executing");
    return id;
  }

  boost::json::value control_status() {
    const coordinator::Response answer = f.request("GET", "/v1/node-control/status", f.producer());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body);
  }

  Fixture f;
};

// TEST_F builds its fixture with the default constructor, so the variant without a vault key needs
// a class of its own.
class RestartControlWithoutVault : public RestartControl {
 protected:
  RestartControlWithoutVault() : RestartControl(false) {}
};

TEST_F(RestartControl, QueuesARequestOnceAndRecognisesItsRepetition) {
  ready();
  const std::string body = request_body(kCommand);
  const coordinator::Response first = restart(body);
  ASSERT_EQ(first.status, 202) << first.body;
  // The whole body is compared, which fixes the member order, the lifetime of 300 seconds and the
  // times as ISO text. It also shows that the claim id is not given to the operator.
  EXPECT_EQ(first.body, R"({"command":{"command_id":")" + std::string(kCommand) +
                            R"(","action":"restart","prepare_boot_startup":false,)"
                            R"("status":"queued","created_at":")" +
                            coordinator::iso(kNow) + R"(","expires_at":")" +
                            coordinator::iso(kNow + 300) + R"(","error_code":null}})");
  EXPECT_FALSE(has_credential());
  // The action is stored as JSON text, quotes included. Rows that other tests insert by hand must
  // therefore write '"restart"' with its quotes.
  EXPECT_EQ(*f.value<std::string>("SELECT action FROM node_restart_commands"), R"("restart")");
  EXPECT_EQ(*f.value<std::int64_t>("SELECT expires-created FROM node_restart_commands"), 300);

  // The same body under the same id answers 200 in place of 202 and repeats the first answer, so
  // an operator's client can send it again after a lost reply.
  const coordinator::Response again = restart(body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);

  // Any changed field is another request under a used id.
  for (const std::string& changed :
       {request_body(kCommand, kBoot, "force_restart"),
        request_body(kCommand, kBoot, "restart", true),
        request_body(kCommand, kBoot, "restart", false, R"("secret")"),
        request_body(kCommand, kBoot, "restart", false, "null") + ""}) {
    const coordinator::Response answer = restart(changed);
    if (changed == request_body(kCommand, kBoot, "restart", false, "null")) {
      // An explicit null is the same request as a missing password.
      EXPECT_EQ(answer.status, 200) << changed;
      continue;
    }
    // The id is bound to its first request: a different action, boot preparation or password under
    // it is refused, and the stored command stays as it was for the repetition below.
    EXPECT_EQ(answer.status, 409) << changed;
    EXPECT_EQ(answer.body, kRestartRefusal);
  }

  // A repetition is recognised before the node's state is looked at, and shows the later status.
  heartbeat("node-a", f.now() - 100);
  // By now the report is 300 seconds old and the heartbeat 400, both beyond the thirty-second
  // limit, and the command has just expired. The 200 below can therefore come only from
  // recognising the repetition.
  f.set_now(kNow + 300);
  const coordinator::Response late = restart(body);
  EXPECT_EQ(late.status, 200);
  EXPECT_NE(late.body.find(R"("status":"expired")"), std::string::npos);
  EXPECT_NE(late.body.find(R"("error_code":"command_expired")"), std::string::npos);
}

TEST_F(RestartControl, RefusesMalformedRequestsBeforeTheDatabase) {
  ready();
  // A command past its expiry shows whether maintain() ran: checks before the database leave it.
  ASSERT_EQ(restart(request_body(kOtherCommand)).status, 202);
  f.set_now(kNow + 300);
  heartbeat();
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string upper(64, 'A');
  const std::vector<Case> cases = {
      {"command id not canonical", request_body("0B3C1B2E-6D1F-4BB2-9A51-2A51A0B2C001")},
      {"boot id upper case", request_body(kCommand, upper)},
      {"boot id short", request_body(kCommand, std::string(63, 'a'))},
      {"confirmation differs",
       request_body(kCommand, kBoot, "restart", false, "", "node-a", "node-b")},
      {"node not configured",
       request_body(kCommand, kBoot, "restart", false, "", "node-x", "node-x")},
      {"empty password", request_body(kCommand, kBoot, "restart", false, R"("")")},
      {"password too long", request_body(kCommand, kBoot, "restart", false,
                                         fmt::format(R"("{}")", std::string(1025, 'p')))},
      {"tab in password", request_body(kCommand, kBoot, "restart", false, R"("a\tb")")},
      {"DEL in password", request_body(kCommand, kBoot, "restart", false, R"("a\u007fb")")},
      {"C1 control in password", request_body(kCommand, kBoot, "restart", false, R"("a\u0085b")")},
  };
  for (const Case& c : cases) {
    const coordinator::Response answer = restart(c.body);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body, kRestartRefusal) << c.name;
  }
  // Still queued although its expiry has come: none of the refused requests reached the upkeep
  // that would have expired it.
  EXPECT_EQ(status_of(kOtherCommand), "queued");

  // Passwords at the limit and with letters beyond ASCII are fine.
  ASSERT_EQ(poll().status, 200);
  // 1024 characters are accepted where 1025 were refused above. The request can succeed only
  // because the earlier command has expired by now, as a node may have one open command at a time.
  // The poll before it renews the report, which was 300 seconds old.
  EXPECT_EQ(restart(request_body(kCommand, kBoot, "restart", false,
                                 fmt::format(R"("{}")", std::string(1024, 'p'))))
                .status,
            202);
  EXPECT_EQ(status_of(kOtherCommand), "expired");
}

TEST_F(RestartControl, RefusesWhatTheNodeStateDoesNotAllow) {
  // No report at all.
  heartbeat();
  // The node is online but has never polled, so there is no boot id or preflight to judge the
  // request by.
  EXPECT_EQ(restart(request_body(kCommand)).status, 409);
  ASSERT_EQ(poll().status, 200);
  // The node has booted since the operator looked.
  EXPECT_EQ(restart(request_body(kCommand, kNewBoot)).status, 409);
  // Not eligible: 409 comes before the missing password.
  ASSERT_EQ(poll(kBoot, linux_preflight("password_required", 0, "[]", "manual")).status, 200);
  // This report has two obstacles, no boot service and a password that was not sent. The 409 shows
  // that eligibility is decided first.
  EXPECT_EQ(restart(request_body(kCommand)).status, 409);
  // With a boot service in place only the missing password is left, and the status changes to 400.
  ASSERT_EQ(poll(kBoot, linux_preflight("password_required")).status, 200);
  EXPECT_EQ(restart(request_body(kCommand)).status, 400);
  // Prepared boot start-up lets a node without a boot service through.
  ASSERT_EQ(
      poll(kBoot, macos_preflight("launch_agent", "disabled", R"(["boot_startup_not_ready"])"))
          .status,
      200);
  // The same report is refused without prepared boot start-up and accepted with it, so the flag
  // alone makes the difference.
  EXPECT_EQ(restart(request_body(kCommand)).status, 409);
  EXPECT_EQ(restart(request_body(kCommand, kBoot, "restart", true)).status, 202);
  EXPECT_EQ(status_of(), "queued");
  // One open command per node.
  EXPECT_EQ(restart(request_body(kOtherCommand, kBoot, "restart", true)).status, 409);
  // One row for the whole test: the refusals, before and after the accepted request, wrote
  // nothing.
  EXPECT_EQ(*f.value<std::int64_t>("SELECT COUNT(*) FROM node_restart_commands"), 1);
}

TEST_F(RestartControl, AReportIsFreshForThirtySecondsAndNotFromTheFuture) {
  ready();
  // The report was observed at kNow, so it is exactly 30 seconds old here and still counts; one
  // second later it is too old. The heartbeat is renewed at both moments to keep the node online.
  f.set_now(kNow + 30);
  heartbeat();
  EXPECT_EQ(restart(request_body(kCommand)).status, 202);

  f.set_now(kNow + 31);
  heartbeat();
  EXPECT_EQ(restart(request_body(kOtherCommand)).status, 409);

  // A report dated one second ahead of the clock.
  f.execute("UPDATE node_restart_commands SET status='completed'");
  f.execute("UPDATE node_control_reports SET observed=?1", f.now() + 1);
  EXPECT_EQ(restart(request_body(kOtherCommand)).status, 409);
  // The same report dated at the present second is accepted, so the future date was the only
  // reason for the refusal before.
  f.execute("UPDATE node_control_reports SET observed=?1", f.now());
  EXPECT_EQ(restart(request_body(kOtherCommand)).status, 202);
}

TEST_F(RestartControl, ANodeIsOnlineWhileItsHeartbeatIsThirtySecondsOldAtMost) {
  heartbeat("node-a", kNow - 30);
  EXPECT_EQ(poll().status, 200);
  EXPECT_EQ(*f.value<std::string>("SELECT boot_id FROM node_control_reports"), kBoot);

  // The late poll carries the new boot id on purpose: finding the old one in the table afterwards
  // proves that a refused poll stores nothing.
  heartbeat("node-a", kNow - 31);
  const coordinator::Response late = poll(kNewBoot);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, kRestartRefusal);
  EXPECT_EQ(*f.value<std::string>("SELECT boot_id FROM node_control_reports"), kBoot);
}

TEST_F(RestartControl, PollRefusesMalformedReportsAndHandsOutTheOldestCommand) {
  heartbeat();
  // Covers a boot id in upper case, one too short and one too long, then a job count of 33 and a
  // blocker named twice. All are refused for their values, before a report is written.
  for (const auto& [boot, preflight] : std::vector<std::pair<std::string, std::string>>{
           {std::string(64, 'A'), linux_preflight()},
           {std::string(63, 'a'), linux_preflight()},
           {std::string(65, 'a'), linux_preflight()},
           {kBoot, linux_preflight("passwordless", 33)},
           {kBoot,
            linux_preflight("passwordless", 0, R"(["sudo_unavailable","sudo_unavailable"])")},
       }) {
    const coordinator::Response answer = poll(boot, preflight);
    EXPECT_EQ(answer.status, 400) << boot << preflight;
    EXPECT_EQ(answer.body, kRestartRefusal);
  }
  EXPECT_FALSE(f.value<std::string>("SELECT boot_id FROM node_control_reports"));

  const coordinator::Response empty = poll();
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"command":null})");
  // The accepted preflight is stored as the compact text that linux_preflight() builds.
  EXPECT_EQ(*f.value<std::string>("SELECT preflight FROM node_control_reports"), linux_preflight());

  const std::string first = queue(kCommand, "force_restart");
  // A second queued command of the same boot, created a second later (written behind the
  // routes' back: the route keeps one open command per node).
  f.execute(
      "INSERT INTO node_restart_commands VALUES(?1,'node-a','c','\"restart\"',0,?2,'queued',"
      "x'00',NULL,?3,?4,?4,NULL)",
      kOtherCommand, kBoot, kNow + 301, kNow + 1);
  const coordinator::Response answer = poll();
  ASSERT_EQ(answer.status, 200);
  // The earlier created command is handed out, not the one inserted last. The node receives the
  // expiry as a number of seconds, where the operator's answer has ISO text.
  EXPECT_EQ(answer.body, R"({"command":{"command_id":")" + std::string(kCommand) +
                             R"(","claim_id":")" + first +
                             R"(","action":"force_restart","prepare_boot_startup":false,)"
                             R"("expected_boot_id":")" +
                             kBoot + R"(","expires_at":)" + std::to_string(kNow + 300) + "}}");
  // Polling only announces the command. It stays queued until the node claims it, so a lost poll
  // answer costs nothing.
  EXPECT_EQ(status_of(), "queued");

  // Once expired, it is no longer handed out.
  f.set_now(kNow + 300);
  // The first heartbeat is 300 seconds old, so it must be renewed or the poll would be refused.
  // The second command runs until kNow + 301 and is therefore still open for one second.
  heartbeat();
  const coordinator::Response later = poll();
  EXPECT_NE(later.body.find(kOtherCommand), std::string::npos) << later.body;
  EXPECT_EQ(status_of(), "expired");
}

TEST_F(RestartControl, NodeRoutesServeOnlyTheNodeTheTokenBelongsTo) {
  ready();
  const std::string claim = queue();
  const std::string other_node =
      R"({"node_id":"node-b","boot_id":")" + kBoot + R"(","preflight":)" + linux_preflight() + "}";
  const std::string unknown_node =
      R"({"node_id":"node-x","boot_id":")" + kBoot + R"(","preflight":)" + linux_preflight() + "}";
  // A configured node and an unknown one get the same answer when the token is node-a's, so the
  // reply does not reveal which names exist.
  for (const std::string& body : {other_node, unknown_node}) {
    const coordinator::Response answer =
        f.request("POST", "/v1/nodes/control/poll", f.node("node-a"), body);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, R"({"error":"unauthorized"})");
  }
  const coordinator::Response foreign =
      f.request("POST", "/v1/nodes/control/claim", f.node("node-b"),
                object_of(ids(claim, kCommand, kBoot, "node-b")));
  // node-b presents its own token but the command belongs to node-a.
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(f.request("POST", "/v1/nodes/control/claim", f.node("node-a"),
                      object_of(ids(claim, kCommand, kBoot, "node-x")))
                .status,
            401);
}

TEST_F(RestartControl, ClaimHandsThePasswordOutOnce) {
  ready(linux_preflight("password_required"));
  // The password has a letter beyond ASCII, a space and an escaped quote, so the exact comparison
  // after the claim checks storing and JSON escaping in both directions.
  const std::string id = queue(kCommand, "restart", R"("pä ss\"word")");
  EXPECT_TRUE(has_credential());
  // The password is stored sealed only.
  const auto sealed =
      f.value<std::vector<std::byte>>("SELECT credential FROM node_restart_commands");
  ASSERT_TRUE(sealed);
  // The search is for "word", a plain part of the password that JSON escaping would leave
  // unchanged; it would be found if the text were stored as it is.
  const std::string sealed_text(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  EXPECT_EQ(sealed_text.find("word"), std::string::npos);

  // Malformed ids are refused with 400, other ids with 409.
  EXPECT_EQ(claim(id, kCommand, std::string(64, 'A')).status, 400);
  EXPECT_EQ(claim("0B3C1B2E-6D1F-4BB2-9A51-2A51A0B2C001").status, 400);
  EXPECT_EQ(claim(id, kOtherCommand).status, 409);
  EXPECT_EQ(claim(kOtherCommand).status, 409);
  EXPECT_EQ(claim(id, kCommand, kNewBoot).status, 409);

  const coordinator::Response first = claim(id);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"command_id":")" + std::string(kCommand) + R"(","claim_id":")" + id +
                            R"(","sudo_password":"pä ss\"word","expires_at":)" +
                            std::to_string(kNow + 300) + "}");
  EXPECT_EQ(status_of(), "claimed");
  // The claim removes the stored password in the course of handing it out. A node that loses this
  // answer cannot fetch it again, as the next claim shows.
  EXPECT_FALSE(has_credential());

  const coordinator::Response second = claim(id);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, kRestartRefusal);
}

TEST_F(RestartControl, ACommandWithoutPasswordIsClaimedWithNull) {
  ready();
  const std::string id = queue();
  const coordinator::Response answer = claim(id);
  ASSERT_EQ(answer.status, 200);
  // The member is present with null, not left out, so the node can tell that no password was
  // given.
  EXPECT_NE(answer.body.find(R"("sudo_password":null)"), std::string::npos);
}

TEST_F(RestartControl, OfTwoClaimsAtOnceOneGetsThePassword) {
  ready(linux_preflight("password_required"));
  const std::string id = queue(kCommand, "restart", R"("hunter2")");
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves. The reads below wait until both threads have been joined.
  std::vector<coordinator::Response> answers(2);
  {
    std::vector<std::thread> claims;
    for (auto& answer : answers) claims.emplace_back([&] { answer = claim(id); });
    for (auto& thread : claims) thread.join();
  }
  int granted = 0;
  for (const auto& answer : answers) {
    if (answer.status == 200) {
      ++granted;
      EXPECT_NE(answer.body.find("hunter2"), std::string::npos);
    } else {
      EXPECT_EQ(answer.status, 409);
      EXPECT_EQ(answer.body.find("hunter2"), std::string::npos);
    }
  }
  // Which thread wins is open, but there must be exactly one. If the check of the status and its
  // change were not one indivisible step, both claims could see a queued command and hand out the
  // password twice.
  EXPECT_EQ(granted, 1);
}

TEST_F(RestartControl, ArmRefusesHostsUnfitForAnUnattendedRestart) {
  ready();
  const std::string id = queue();
  // Still queued: never claimed.
  EXPECT_EQ(arm(id).status, 409);
  ASSERT_EQ(claim(id).status, 200);

  struct Case {
    const char* name;
    std::string preflight;
  };
  // The report from ready() permits a restart, so each refusal here comes from the preflight sent
  // with the arm request. Each case departs from a fit host by one trait or is of a platform that
  // is not accepted.
  const std::vector<Case> refused = {
      {"a blocker", linux_preflight("passwordless", 0, R"(["filevault_state_unknown"])")},
      {"boot start-up not ready",
       linux_preflight("passwordless", 0, R"(["boot_startup_not_ready"])")},
      {"sudo unavailable", linux_preflight("unavailable")},
      {"no boot service", linux_preflight("passwordless", 0, "[]", "manual")},
      {"FileVault enabled", macos_preflight("launch_daemon", "enabled")},
      {"launch agent", macos_preflight("launch_agent", "disabled")},
      {"a running job reported", linux_preflight("passwordless", 1)},
      {"windows", R"({"platform":"windows","persistence":"windows_login_task",)"
                  R"("filevault":"not_applicable","sudo":"passwordless","boot_setup_supported":)"
                  R"(true,"active_jobs":0,"blockers":[]})"},
  };
  for (const Case& c : refused) {
    const coordinator::Response answer = arm(id, c.preflight);
    EXPECT_EQ(answer.status, 409) << c.name;
    EXPECT_EQ(answer.body, kRestartRefusal) << c.name;
    // A refusal leaves the command claimed, so the node may try again once the host is fit, and
    // the next case starts from the same state.
    EXPECT_EQ(status_of(), "claimed") << c.name;
  }
  // A running job in the coordinator's own table.
  f.job({.id = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f70",
         .status = "running",
         .node_id = "node-a",
         .claim_id = "c1",
         .lease_until = kNow + 1000,
         .attempts = 1});
  // The preflight reports no active jobs, so the refusal rests on the coordinator's own record of
  // a running job.
  EXPECT_EQ(arm(id).status, 409);
  // Without this the recorded job would refuse the arming below as well.
  f.execute("DELETE FROM jobs");

  // The fit macOS case: a launch daemon with FileVault disabled. Each of the two macOS refusals
  // above differs from it in one value.
  EXPECT_EQ(arm(id, macos_preflight("launch_daemon", "disabled")).status, 200);
  EXPECT_EQ(status_of(), "armed");
  // Arming again is fine.
  const coordinator::Response again = arm(id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"ok":true})");
  EXPECT_EQ(status_of(), "armed");
}

TEST_F(RestartControl, AForcedRestartIsArmedWithJobsRunning) {
  ready();
  const std::string id = queue(kCommand, "force_restart");
  ASSERT_EQ(claim(id).status, 200);
  f.job({.id = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f70",
         .status = "running",
         .node_id = "node-a",
         .claim_id = "c1",
         .lease_until = kNow + 1000,
         .attempts = 1});
  // Jobs run according to both sources here, the reported count and the jobs table. For an
  // ordinary restart either one alone leads to a refusal.
  EXPECT_EQ(arm(id, linux_preflight("passwordless", 1)).status, 200);
  EXPECT_EQ(status_of(), "armed");
}

TEST_F(RestartControl, CompletionStatesAndCodesMustAgreeBeforeTheDatabase) {
  ready();
  const std::string id = queue();
  ASSERT_EQ(claim(id).status, 200);
  // Past its expiry: a completion refused before the database leaves it for maintain().
  f.set_now(kNow + 300);
  // The state and the code must fit together: executing admits no code, and failed needs one,
  // where null counts the same as a missing member.
  for (const std::string& tail :
       {std::string(R"("state":"executing","error_code":"sudo_denied")"),
        std::string(R"("state":"failed","error_code":null)"), std::string(R"("state":"failed")")}) {
    const coordinator::Response answer = complete(id, tail);
    EXPECT_EQ(answer.status, 400) << tail;
    EXPECT_EQ(answer.body, kRestartRefusal);
    EXPECT_EQ(status_of(), "claimed") << tail;
  }
  // A failure after expiry is acknowledged and changes nothing.
  const coordinator::Response late = complete(id, R"("state":"failed","error_code":"sudo_denied")");
  // The answer is 200 so that a late node can stop reporting. The upkeep has expired the command
  // first, and its command_expired code is not replaced by the node's sudo_denied.
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, R"({"ok":true})");
  EXPECT_EQ(status_of(), "expired");
  EXPECT_EQ(error_of(), "command_expired");
}

TEST_F(RestartControl, CompletionExecutingNeedsAnArmedCommand) {
  ready();
  const std::string id = queue();
  ASSERT_EQ(claim(id).status, 200);
  // The command is claimed but not armed, so the host checks made by arm cannot be skipped. The
  // explicit null code is allowed with executing and is not the cause of the refusal.
  EXPECT_EQ(complete(id, R"("state":"executing","error_code":null)").status, 409);
  ASSERT_EQ(arm(id).status, 200);
  EXPECT_EQ(complete(id, R"("state":"executing")").status, 200);
  EXPECT_EQ(status_of(), "executing");
  // Reporting executing a second time is accepted without effect, so a node may repeat it after a
  // lost answer.
  EXPECT_EQ(complete(id, R"("state":"executing")").status, 200);
  EXPECT_EQ(status_of(), "executing");
}

TEST_F(RestartControl, AFailureStoresTheBareCodeOnce) {
  for (const std::string reached : {"queued", "claimed", "armed", "executing"}) {
    SCOPED_TRACE(reached);
    // Each round uses the same command id, and a request with the id of a finished command would
    // be taken for its repetition and not queue a new one.
    f.execute("DELETE FROM node_restart_commands");
    ready();
    const std::string id = queue();
    // The conditions build on each other: for "armed" the claim and the arming run, for
    // "executing" all three steps, and for "queued" none.
    if (reached != "queued") {
      ASSERT_EQ(claim(id).status, 200);
    }
    if (reached == "armed" || reached == "executing") {
      ASSERT_EQ(arm(id).status, 200);
    }
    if (reached == "executing") {
      ASSERT_EQ(complete(id, R"("state":"executing")").status, 200);
    }
    ASSERT_EQ(status_of(), reached);
    EXPECT_EQ(complete(id, R"("state":"failed","error_code":"sudo_denied")").status, 200);
    EXPECT_EQ(status_of(), "failed");
    // The code is stored without JSON quotes, unlike the action column.
    EXPECT_EQ(error_of(), "sudo_denied");
    // The second report names another code, written in the one-key object form of an enumeration.
    // It is acknowledged, but the first code stays.
    EXPECT_EQ(complete(id, R"("state":"failed","error_code":{"drain_timeout":null})").status, 200);
    EXPECT_EQ(error_of(), "sudo_denied");
  }
}

TEST_F(RestartControl, CompletionsOfAnotherCommandAreRefused) {
  ready();
  const std::string id = queue();
  ASSERT_EQ(claim(id).status, 200);
  ASSERT_EQ(arm(id).status, 200);
  f.execute(
      "INSERT INTO node_restart_commands VALUES(?1,'node-b','11111111-1111-4111-8111-111111111111',"
      "'\"restart\"',0,?2,'armed',x'00',NULL,?3,?4,?4,NULL)",
      kOtherCommand, kBoot, kNow + 300, kNow);
  // The request pairs a valid claim id with the id of node-b's command, and the next one pairs the
  // right command with node-b's claim id. Both commands are armed, so only the mismatch can be the
  // reason for the refusal.
  EXPECT_EQ(complete(id, R"("state":"executing")", kOtherCommand).status, 409);
  EXPECT_EQ(complete("11111111-1111-4111-8111-111111111111", R"("state":"executing")").status, 409);
  EXPECT_EQ(status_of(), "armed");
}

TEST_F(RestartControl, ExpiryAndTheBootChangeRule) {
  ready();
  executing();
  // At its expiry an executing command becomes unconfirmed, its error code untouched.
  f.set_now(kNow + 300);
  heartbeat();
  // The poll sends the unchanged boot id, so the change to unconfirmed comes from the expiry
  // alone.
  EXPECT_EQ(poll().status, 200);
  EXPECT_EQ(status_of(), "unconfirmed");
  EXPECT_EQ(error_of(), std::nullopt);
  // Within the hour a new boot confirms it.
  f.set_now(kNow + 3600);
  heartbeat();
  // Every step of the command took place at kNow, so 3600 seconds later is the last moment at
  // which a new boot still confirms it. The 300 seconds until the expiry do not end that chance.
  EXPECT_EQ(poll(kNewBoot).status, 200);
  EXPECT_EQ(status_of(), "completed");
  EXPECT_EQ(error_of(), std::nullopt);
}

TEST_F(RestartControl, ANewBootAfterTheHourIsNoConfirmation) {
  ready();
  executing();
  f.set_now(kNow + 3601);
  heartbeat();
  EXPECT_EQ(poll(kBoot).status, 200);
  EXPECT_EQ(status_of(), "unconfirmed");
  // The command became unconfirmed in this same second, yet the new boot no longer confirms it.
  // The hour is thus not counted from that change but from earlier in the command's life.
  EXPECT_EQ(poll(kNewBoot).status, 200);
  EXPECT_EQ(status_of(), "failed");
  EXPECT_EQ(error_of(), "boot_changed");
}

TEST_F(RestartControl, ANewBootFailsCommandsNotUnderWayAndTheSameBootChangesNothing) {
  ready();
  const std::string id = queue(kCommand, "restart");
  ASSERT_EQ(claim(id).status, 200);
  // Moving the clock by ten seconds makes a rewritten row visible: `updated` must stay at kNow
  // after the poll with the same boot and become kNow + 10 after the new one.
  f.set_now(kNow + 10);
  heartbeat();
  EXPECT_EQ(poll(kBoot).status, 200);
  EXPECT_EQ(status_of(), "claimed");
  EXPECT_EQ(*f.value<std::int64_t>("SELECT updated FROM node_restart_commands"), kNow);
  EXPECT_EQ(poll(kNewBoot).status, 200);
  // A claimed command has not reached executing, so the reboot cannot be its result and it fails
  // in place of being completed.
  EXPECT_EQ(status_of(), "failed");
  EXPECT_EQ(error_of(), "boot_changed");
  EXPECT_EQ(*f.value<std::int64_t>("SELECT updated FROM node_restart_commands"), kNow + 10);
}

TEST_F(RestartControl, ACommandExpiresAtItsExpiry) {
  ready();
  const std::string id = queue();
  f.set_now(kNow + 299);
  heartbeat();
  ASSERT_EQ(poll().status, 200);
  // The limit is inclusive: created at kNow, the command is unusable from kNow + 300 on, not one
  // second later. The heartbeat is one second old, so the node still counts as online.
  f.set_now(kNow + 300);
  // fresh_command() refuses what maintain() has not expired yet; maintain() runs first.
  EXPECT_EQ(claim(id).status, 409);
  EXPECT_EQ(status_of(), "expired");
  EXPECT_EQ(error_of(), "command_expired");
}

TEST_F(RestartControl, ReapingAndTheMaintenanceTickRunTheUpkeep) {
  ready();
  queue();
  f.set_now(kNow + 300);
  // The heartbeat route reaps first.
  const std::string beat =
      R"({"node_id":"node-b","label":"b","capabilities":["sha256"],"version":"1","slots":4,)"
      R"("active_jobs":[],"sync_cursor":0})";
  // The heartbeat comes from node-b while the command belongs to node-a: the upkeep covers the
  // commands of every node, not only those of the caller.
  ASSERT_EQ(f.request("POST", "/v1/nodes/heartbeat", f.node("node-b"), beat).status, 200);
  EXPECT_EQ(status_of(), "expired");

  // The maintenance tick: an executing command becomes unconfirmed and an old report goes.
  f.set_now(kNow + 400);
  heartbeat();
  ASSERT_EQ(poll().status, 200);
  ASSERT_EQ(restart(request_body(kOtherCommand)).status, 202);
  const std::string id = claim_id(kOtherCommand);
  ASSERT_EQ(claim(id, kOtherCommand).status, 200);
  ASSERT_EQ(arm(id, linux_preflight(), kOtherCommand).status, 200);
  ASSERT_EQ(complete(id, R"("state":"executing")", kOtherCommand).status, 200);
  // The second command was created at kNow + 400, so it expires exactly now. No request is sent,
  // which leaves the tick as the only thing that can change its status.
  f.set_now(kNow + 700);
  coordinator::maintenance_tick(f.state);
  EXPECT_EQ(status_of(kOtherCommand), "unconfirmed");
  // The report was observed at kNow + 400 and is 300 seconds old, well within the retention of
  // 7200 seconds.
  EXPECT_TRUE(f.value<std::string>("SELECT boot_id FROM node_control_reports"));
  // One second more than the retention after the report was observed. The report goes while both
  // commands stay, as the count below shows.
  f.set_now(kNow + 400 + 7201);
  coordinator::maintenance_tick(f.state);
  EXPECT_FALSE(f.value<std::string>("SELECT boot_id FROM node_control_reports"));
  EXPECT_EQ(*f.value<std::int64_t>("SELECT COUNT(*) FROM node_restart_commands"), 2);
}

TEST_F(RestartControl, ReapingExpiresACommandOnTimeWhateverWroteIt) {
  // The reaping upkeep is skipped until something can be due; a command written behind the
  // routes' back still moves that moment.
  f.execute(
      "INSERT INTO node_restart_commands VALUES(?1,'node-a','c','\"restart\"',0,?2,'armed',"
      "x'00',NULL,?3,?4,?4,NULL)",
      kCommand, kBoot, kNow + 50, kNow - 250);
  const std::string beat =
      R"({"node_id":"node-b","label":"b","capabilities":["sha256"],"version":"1","slots":4,)"
      R"("active_jobs":[],"sync_cursor":0})";
  ASSERT_EQ(f.request("POST", "/v1/nodes/heartbeat", f.node("node-b"), beat).status, 200);
  // The command has 50 seconds left. The three heartbeats, at 0, 49 and 50 seconds, come from
  // node-b, so no request in this test concerns the command itself.
  EXPECT_EQ(status_of(), "armed");
  f.set_now(kNow + 49);
  ASSERT_EQ(f.request("POST", "/v1/nodes/heartbeat", f.node("node-b"), beat).status, 200);
  EXPECT_EQ(status_of(), "armed");
  // One second after the last check the expiry is reached. If the upkeep waited for a moment
  // computed without this row, the command would still be armed here.
  f.set_now(kNow + 50);
  ASSERT_EQ(f.request("POST", "/v1/nodes/heartbeat", f.node("node-b"), beat).status, 200);
  EXPECT_EQ(status_of(), "expired");
}

TEST_F(RestartControl, RefusesNewCommandsOnceTheTableHolds65536Rows) {
  ready();
  // node-b needs a report of its own because the last accepted command goes to it; node-a has an
  // open command by then.
  ready(linux_preflight(), "node-b");
  // 65534 finished commands of earlier days.
  f.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<65534) "
      "INSERT INTO node_restart_commands SELECT 'old-'||i,'node-a','c','\"restart\"',0,?1,"
      "'completed',x'00',NULL,1000,700,700,NULL FROM n",
      kBoot);
  // The 65535th row.
  EXPECT_EQ(restart(request_body(kCommand)).status, 202);
  // The 65536th row is still accepted: the table held 65535.
  EXPECT_EQ(
      restart(request_body(kOtherCommand, kBoot, "restart", false, "", "node-b", "node-b")).status,
      202);
  // Closes node-a's command so that the rule of one open command cannot refuse the next request.
  // The 429 then comes from the row count: 65534 + 1 + 1 = 65536, finished rows included.
  f.execute("UPDATE node_restart_commands SET status='completed' WHERE id=?1", kCommand);
  const coordinator::Response full = restart(request_body("0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c003"));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, kRestartRefusal);
  // Nothing is ever deleted.
  EXPECT_EQ(*f.value<std::int64_t>("SELECT COUNT(*) FROM node_restart_commands"), 65536);
  // A year is far beyond the retention of 7200 seconds, yet the tick removes no command. The limit
  // is therefore reached for good unless rows are deleted by other means.
  f.set_now(kNow + 365 * 86400);
  coordinator::maintenance_tick(f.state);
  EXPECT_EQ(*f.value<std::int64_t>("SELECT COUNT(*) FROM node_restart_commands"), 65536);
}

TEST_F(RestartControl, StatusShowsEveryConfiguredNode) {
  // Not configured: never listed.
  heartbeat("node-z");
  boost::json::value empty = control_status();
  // Both configured nodes appear before either has been heard from, each with all members present
  // and null in place of what is unknown.
  EXPECT_EQ(boost::json::serialize(empty),
            R"({"nodes":[{"node_id":"node-a","online":false,"boot_id":null,"preflight":null,)"
            R"("observed_at":null,"command":null},{"node_id":"node-b","online":false,)"
            R"("boot_id":null,"preflight":null,"observed_at":null,"command":null}]})");

  ready();
  ASSERT_EQ(restart(request_body(kCommand)).status, 202);
  boost::json::value shown = control_status();
  const boost::json::object& a = shown.at("nodes").at(0).as_object();
  EXPECT_EQ(a.at("online"), true);
  EXPECT_EQ(a.at("boot_id"), kBoot.c_str());
  // The stored text is returned as a JSON object within the answer, not as a string, so it can be
  // serialized and compared again.
  EXPECT_EQ(boost::json::serialize(a.at("preflight")), linux_preflight());
  EXPECT_EQ(a.at("observed_at"), coordinator::iso(kNow).c_str());
  EXPECT_EQ(a.at("command").at("status"), "queued");

  // A report 31 seconds old: offline, but still shown.
  f.set_now(kNow + 31);
  // The heartbeat is renewed and only the report has aged. Together with the reverse case below
  // this shows that online needs both to be recent.
  heartbeat();
  shown = control_status();
  EXPECT_EQ(shown.at("nodes").at(0).at("online"), false);
  EXPECT_EQ(shown.at("nodes").at(0).at("boot_id"), kBoot.c_str());
  // A recent poll but an old heartbeat.
  heartbeat("node-a", f.now() - 31);
  f.execute("UPDATE node_control_reports SET observed=?1", f.now());
  EXPECT_EQ(control_status().at("nodes").at(0).at("online"), false);
  // A stored preflight that no longer decodes is null; online is not affected.
  heartbeat();
  // '{}' is valid JSON but has none of the members of a preflight. One unreadable row must not
  // make the whole status answer fail.
  f.execute("UPDATE node_control_reports SET preflight='{}'");
  shown = control_status();
  EXPECT_EQ(shown.at("nodes").at(0).at("online"), true);
  EXPECT_TRUE(shown.at("nodes").at(0).at("preflight").is_null());

  // Two commands in the same second: the later row is shown, after its expiry as expired.
  f.execute(
      "INSERT INTO node_restart_commands VALUES(?1,'node-a','c','\"force_restart\"',1,?2,"
      "'queued',x'00',NULL,?3,?4,?4,NULL)",
      kOtherCommand, kBoot, kNow + 300, kNow);
  // The inserted row has the same creation second as the first command, so only the order of
  // insertion can decide between them. Both expire at this moment.
  f.set_now(kNow + 300);
  const boost::json::value command = control_status().at("nodes").at(0).at("command");
  EXPECT_EQ(command.at("command_id"), kOtherCommand);
  EXPECT_EQ(command.at("status"), "expired");
  EXPECT_EQ(command.at("error_code"), "command_expired");
  EXPECT_EQ(command.at("prepare_boot_startup"), true);
  EXPECT_EQ(command.at("action"), "force_restart");
}

TEST_F(RestartControl, OperatorRoutesNeedTheProducerToken) {
  EXPECT_EQ(f.request("GET", "/v1/node-control/status", f.node("node-a")).status, 401);
  EXPECT_EQ(f.request("POST", "/v1/node-control/restart", f.node("node-a"), request_body(kCommand))
                .status,
            401);
}

TEST_F(RestartControlWithoutVault, EveryRestartIsUnavailable) {
  ready();
  // Both bodies are refused, with and without a password: a missing vault key rules out every
  // restart request, not only those that have something to seal.
  for (const std::string& body :
       {request_body(kCommand), request_body(kCommand, kBoot, "restart", false, R"("pw")")}) {
    const coordinator::Response answer = restart(body);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, kRestartRefusal);
  }
  EXPECT_EQ(*f.value<std::int64_t>("SELECT COUNT(*) FROM node_restart_commands"), 0);
}

TEST_F(RestartControlWithoutVault, ASealedCredentialCannotBeClaimed) {
  ready();
  const std::string id = "22222222-2222-4222-8222-222222222222";
  f.execute(
      "INSERT INTO node_restart_commands VALUES(?1,'node-a',?2,'\"restart\"',0,?3,'queued',"
      "x'00',x'0102030405',?4,?5,?5,NULL)",
      kCommand, id, kBoot, kNow + 300, kNow);
  // The row was inserted by hand because the restart route queues nothing without a vault key. The
  // five bytes of its credential need not be a real sealed password, as there is no key to open
  // them with.
  const coordinator::Response answer = claim(id);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, kRestartRefusal);
  // The refused claim changes nothing: the command stays queued and keeps its credential, so it is
  // not used up by a claim that could not deliver the password.
  EXPECT_EQ(status_of(), "queued");
  EXPECT_TRUE(has_credential());
  // A command without credential is still claimed.
  f.execute("UPDATE node_restart_commands SET credential=NULL");
  // Claiming needs the vault only to open a credential, so the same row without one is handed out.
  EXPECT_EQ(claim(id).status, 200);
}

TEST_F(RestartControl, ACredentialThatDoesNotOpenStaysQueued) {
  ready();
  const std::string id = "22222222-2222-4222-8222-222222222222";
  f.execute(
      "INSERT INTO node_restart_commands VALUES(?1,'node-a',?2,'\"restart\"',0,?3,'queued',"
      "x'00',x'0102030405',?4,?5,?5,NULL)",
      kCommand, id, kBoot, kNow + 300, kNow);
  // Here the vault key is configured, but the five bytes were not sealed with it. The node gets
  // the 503 and not a null password, which it could mistake for a command that needs none.
  EXPECT_EQ(claim(id).status, 503);
  EXPECT_EQ(status_of(), "queued");
  EXPECT_TRUE(has_credential());
}

TEST_F(RestartControl, DatabaseFailuresAre500AndChecksBeforeTheDatabaseStill400) {
  ready();
  const std::string id = queue();
  // Dropping the table makes the statements on it fail. This comes after queue(), so that claim,
  // arm and complete still send well-formed ids and get as far as the database.
  f.execute("DROP TABLE node_restart_commands");
  const std::string unavailable = R"({"error":"database unavailable"})";
  EXPECT_EQ(restart(request_body(kOtherCommand)).body, unavailable);
  EXPECT_EQ(poll().body, unavailable);
  EXPECT_EQ(claim(id).body, unavailable);
  EXPECT_EQ(arm(id).body, unavailable);
  EXPECT_EQ(complete(id, R"("state":"executing")").body, unavailable);
  EXPECT_EQ(f.request("GET", "/v1/node-control/status", f.producer()).body, unavailable);
  // Checks that need no database answer as before.
  EXPECT_EQ(restart(request_body(kOtherCommand, std::string(64, 'A'))).body, kRestartRefusal);
  // These bodies are refused for their content although the table is gone, which proves that the
  // checks run before any access to it.
  EXPECT_EQ(poll(std::string(63, 'a')).body, kRestartRefusal);
  const coordinator::Response disagree = complete(id, R"("state":"failed")");
  EXPECT_EQ(disagree.status, 400);
  EXPECT_EQ(disagree.body, kRestartRefusal);
}

TEST_F(RestartControl, BodiesAreReadStrictlyInTheirObjectAndArrayForms) {
  heartbeat();
  // A poll whose preflight is in its array form, with enumerations in their one-key object form.
  const std::string array_preflight =
      R"(["linux",{"systemd_linger":null},"not_applicable","passwordless",false,0,[]])";
  ASSERT_EQ(poll(kBoot, array_preflight).status, 200);
  // The values were sent by position, in the order of the object's members, and are stored in the
  // object form with plain names. What is stored does not depend on the form the node used.
  EXPECT_EQ(*f.value<std::string>("SELECT preflight FROM node_control_reports"),
            linux_preflight("passwordless", 0, "[]", "systemd_linger"));
  // The restart request as an array of its seven values.
  const coordinator::Response queued =
      restart(R"([")" + std::string(kCommand) + R"(","node-a",")" + kBoot +
              R"(",{"force_restart":null},false,"node-a",null])");
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(*f.value<std::string>("SELECT action FROM node_restart_commands"),
            R"("force_restart")");

  struct Case {
    const char* name;
    std::string path;
    std::string body;
  };
  // The refused bodies carry the real claim id, so the repeated key, the extra key or the unknown
  // code is the only thing wrong with them.
  const std::string claim = claim_id();
  const std::vector<Case> refused = {
      {"preflight without blockers", "/v1/nodes/control/poll",
       R"({"node_id":"node-a","boot_id":")" + kBoot +
           R"(","preflight":{"platform":"linux","persistence":"manual","filevault":)"
           R"("not_applicable","sudo":"unavailable","boot_setup_supported":false,"active_jobs":0}})"},
      {"preflight of eight elements", "/v1/nodes/control/poll",
       R"({"node_id":"node-a","boot_id":")" + kBoot +
           R"(","preflight":["linux","manual","not_applicable","unavailable",false,0,[],1]})"},
      {"unknown platform", "/v1/nodes/control/poll",
       R"({"node_id":"node-a","boot_id":")" + kBoot + R"(","preflight":)" +
           linux_preflight().replace(13, 5, "amiga") + "}"},
      {"repeated key", "/v1/nodes/control/claim",
       object_of(ids(claim) + R"(,"boot_id":")" + kBoot + "\"")},
      {"unknown key", "/v1/nodes/control/claim", object_of(ids(claim) + R"(,"extra":1)")},
      {"unknown failure code", "/v1/nodes/control/complete",
       object_of(ids(claim) + R"(,"state":"failed","error_code":"tired")")},
  };
  for (const Case& c : refused) {
    const coordinator::Response answer = f.request("POST", c.path, f.node("node-a"), c.body);
    // A body that does not decode gets 422, while one that decodes but holds a forbidden value
    // gets 400 in the tests above.
    EXPECT_EQ(answer.status, 422) << c.name << ": " << answer.body;
  }
  // The refused polls came from an online node with its own token, and still the earlier report is
  // unchanged.
  EXPECT_EQ(*f.value<std::string>("SELECT preflight FROM node_control_reports"),
            linux_preflight("passwordless", 0, "[]", "systemd_linger"));
}

TEST(RestartLabels, AssociatedDataNamesCommandNodeAndClaim) {
  // The lengths are pinned so that a change to either label is noticed here, even where the code
  // that uses it would still compile.
  EXPECT_EQ(build::kRestartIntentLabel.size(), 29u);
  EXPECT_EQ(build::kRestartCredentialLabel.size(), 22u);
  // The label, command id, node id and claim id are joined by colons in this order. Sealing and
  // opening a credential must use the same text, so another order or separator would leave stored
  // credentials unreadable.
  EXPECT_EQ(coordinator::node_restart_control::aad("c", "n", "k"),
            std::string(build::kRestartCredentialLabel) + ":c:n:k");
}

}  // namespace
