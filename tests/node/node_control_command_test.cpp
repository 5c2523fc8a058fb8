#include "node/node_control_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "node/node_control_host.hpp"
#include "support/errors.hpp"
#include "support/escaped_secret.hpp"
#include "support/heap_watch.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_dir.hpp"
#include "support/wiped_blocks.hpp"

namespace {

using node_control::Controller;
using node_control::Journal;
using node_restart_protocol::CommandMetadata;
using node_restart_protocol::ControlFailure;
using node_restart_protocol::ControlPreflight;
using support::LoopbackServer;
using support::ReceivedRequest;
using support::ScriptedReply;

// The clock starts here and moves only when a test moves it, so expiries written as kNow plus some
// seconds are exact.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kBootUuid = "0f6c7a54-9d1e-4b8a-a2c3-5e6f70819203";

// The request line's path of a received request.
std::string path_of(const ReceivedRequest& request) {
  // The path lies between the first two spaces: for "POST /a HTTP/1.1" start is 5, the next space
  // is at 7, and the two characters "/a" are returned.
  const auto start = request.head.find(' ') + 1;
  return request.head.substr(start, request.head.find(' ', start) - start);
}

ControlPreflight eligible_preflight() {
  ControlPreflight preflight;
  preflight.platform = wire::Platform::linux_;
  preflight.persistence = wire::Persistence::systemd_system;
  preflight.filevault = wire::FileVaultState::not_applicable;
  preflight.sudo = wire::SudoAccess::passwordless;
  return preflight;
}

// A scripted coordinator: an answer per route, the grant echoing the command unless replaced.
class ScriptedCoordinator {
 public:
  ScriptedCoordinator()
      : server_([this](const ReceivedRequest& request) { return reply(request); }) {}

  // Replaces any earlier answer for the path and stays in force for every later request to it, so
  // a test that changes the command must script the claim again.
  void set(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::string url() const { return server_.url("/"); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::vector<std::string> paths() const {
    std::vector<std::string> paths;
    for (const ReceivedRequest& request : requests()) paths.push_back(path_of(request));
    return paths;
  }
  // Gives the first matching request's body, even when later runs sent more to the same path, and
  // an empty string when the path was never requested.
  std::string body(const std::string& path) const {
    for (const ReceivedRequest& request : requests()) {
      if (path_of(request) == path) return request.body;
    }
    return "";
  }

 private:
  // A route without a script answers with a valid acknowledgement, so arm, poll and complete
  // succeed by default and a test scripts only the claim and the step it wants to fail.
  ScriptedReply reply(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    const auto found = replies_.find(path_of(request));
    if (found != replies_.end()) return found->second;
    return LoopbackServer::answer(200, R"({"ok":true})");
  }

  std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  // Declared last so that the mutex and the replies exist before the server can call back into
  // reply, and outlive it on destruction.
  LoopbackServer server_;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, with the optional
    // members empty.
    if (::geteuid() != 0) GTEST_SKIP() << "the sudo stand-in is installed by root";
    stand_ins_.emplace();
    { std::ofstream(stand_ins_->paths().boot_id) << kBootUuid << "\n"; }
    // Read through the production function rather than set to kBootUuid, so the command expects
    // the identity in the form execute_command compares.
    boot_ = node_control::boot_id(stand_ins_->paths().boot_id);
    journal_.emplace(
        Journal::open(node_control::journal_path(dir_.file("worker.sqlite3")), clock_));
    host_.clock = &clock_;
    host_.paths = stand_ins_->paths();
    host_.running_image = [] { return std::string("/proc/4242/exe"); };
    // Hands out a copy of preflight_ as it is at the time of the call, so a test can change the
    // host's condition between runs without installing a new callback.
    host_.inspect = [this](std::uint32_t active) -> boost::asio::awaitable<ControlPreflight> {
      ControlPreflight preflight = preflight_;
      preflight.active_jobs = active;
      co_return preflight;
    };
    host_.drain_check = std::chrono::milliseconds(1);
    // Fresh identifiers that grant() echoes back; a test that changes command_ afterwards must
    // build its grant after the change.
    command_.command_id = codec::new_uuid_v4();
    command_.claim_id = codec::new_uuid_v4();
    command_.expected_boot_id = boot_;
    command_.expires_at = kNow + 120;
    // The command has to be in the journal before it can be consumed, so tests that take a new
    // command_id call remember again.
    ASSERT_TRUE(journal_->remember(command_));
  }

  void TearDown() override {
    // The flag must be set before the join or the loop never ends. Joining here also stops the
    // thread before the controller it uses is destroyed, and a std::thread destroyed while
    // joinable would terminate the process.
    drainer_stop_ = true;
    if (drainer_.joinable()) drainer_.join();
  }

  // An absent password is sent as an explicit null, not left out. The expiry is a parameter so
  // that a test can make it differ from the command's by a second.
  std::string grant(std::optional<std::string> password, std::int64_t expires_at) const {
    boost::json::object object;
    object["command_id"] = command_.command_id;
    object["claim_id"] = command_.claim_id;
    if (password) {
      object["sudo_password"] = *password;
    } else {
      object["sudo_password"] = nullptr;
    }
    object["expires_at"] = expires_at;
    return boost::json::serialize(object);
  }
  void script_grant(std::optional<std::string> password) {
    coordinator_.set("/v1/nodes/control/claim",
                     LoopbackServer::answer(200, grant(std::move(password), command_.expires_at)));
  }

  // Reports an idle worker over and over, so a pending command becomes drained.
  void keep_drained() {
    // Repeats the report because the moment the command becomes pending is not known to the test.
    // Call it once per test at most: assigning to a thread that is still joinable terminates the
    // process.
    drainer_ = std::thread([this] {
      while (!drainer_stop_) {
        controller_.activity(0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // Blocks until the run ends and returns nullopt on success. The link is moved into the run, so
  // each call builds a new one from the coordinator's current address.
  std::optional<ControlFailure> execute() {
    node_control::CoordinatorLink link{security::client(), security::parse_url(coordinator_.url()),
                                       "node-token"};
    return runtime_.block_on(node_control::execute_command(command_, "node-a", std::move(link),
                                                           controller_, *journal_, boot_, host_));
  }

  runtime::Runtime runtime_;
  timekeeping::ManualClock clock_{kNow};
  support::TempDir dir_;
  std::optional<support::PlatformStandIns> stand_ins_;
  std::optional<Journal> journal_;
  std::string boot_;
  Controller controller_;
  node_control::ControlHost host_;
  ControlPreflight preflight_ = eligible_preflight();
  CommandMetadata command_;
  ScriptedCoordinator coordinator_;
  std::thread drainer_;
  // Atomic because the test thread writes it while the drainer thread reads it.
  std::atomic<bool> drainer_stop_{false};
};

TEST_F(CommandTest, ACommandOutsideItsWindowSendsNothing) {
  // An expiry equal to the present already counts as expired, and one 301 seconds ahead is refused
  // as too distant, with the same failure as one in the past.
  for (const std::int64_t expires : {kNow, kNow - 1, kNow + 301}) {
    command_.expires_at = expires;
    EXPECT_EQ(execute(), ControlFailure::command_expired) << expires;
  }
  // The expiry is put back inside the window, so the foreign boot identity is the only thing left
  // to refuse.
  command_.expires_at = kNow + 60;
  command_.expected_boot_id = std::string(64, 'b');
  EXPECT_EQ(execute(), ControlFailure::command_expired);
  EXPECT_TRUE(coordinator_.requests().empty());
}

TEST_F(CommandTest, AHostNotEligibleSendsNothing) {
  preflight_.blockers.push_back(wire::ControlBlocker::sudo_unavailable);
  EXPECT_EQ(execute(), ControlFailure::preflight_failed);
  EXPECT_TRUE(coordinator_.requests().empty());
}

TEST_F(CommandTest, ClaimsArmsReportsExecutingAndRestartsWithThePassword) {
  script_grant("secret pass");
  keep_drained();
  EXPECT_EQ(execute(), std::nullopt);

  // The order matters: the arm must follow the claim, and the executing report must follow the
  // arm.
  EXPECT_EQ(coordinator_.paths(),
            (std::vector<std::string>{"/v1/nodes/control/claim", "/v1/nodes/control/arm",
                                      "/v1/nodes/control/complete"}));
  // The three requests share this run of members. Bodies are compared as text, so a change in
  // member order fails the test even where the JSON means the same.
  const std::string ids = R"("command_id":")" + command_.command_id + R"(","claim_id":")" +
                          command_.claim_id + R"(","boot_id":")" + boot_ + R"(")";
  EXPECT_EQ(coordinator_.body("/v1/nodes/control/claim"), R"({"node_id":"node-a",)" + ids + "}");
  EXPECT_EQ(coordinator_.body("/v1/nodes/control/arm"),
            R"({"node_id":"node-a",)" + ids + R"(,"preflight":)" +
                json::to_text(eligible_preflight()) + "}");
  EXPECT_EQ(coordinator_.body("/v1/nodes/control/complete"),
            R"({"node_id":"node-a",)" + ids + R"(,"state":"executing","error_code":null})");
  const std::string head = coordinator_.requests().front().head;
  EXPECT_NE(head.find("Authorization: Bearer node-token\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;

  const std::vector<std::string> argv = stand_ins_->sudo_argv();
  // Here -k makes sudo ignore cached credentials, the empty -p silences the prompt, and -S reads
  // the password from standard input, which keeps it out of the argument list. The host is
  // passwordless, so it is the password in the grant that selects -S.
  const std::vector<std::string> expected = {
      stand_ins_->paths().sudo.native(),     "-k", "-p", "", "-S", "--",
      stand_ins_->paths().shutdown.native(), "-r", "now"};
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(stand_ins_->sudo_input(), "secret pass\n");
  // The command was consumed once.
  EXPECT_EQ(support::error_of([&] { journal_->consume(command_.command_id); }),
            "operator command already consumed");
  // A successful run leaves its command pending in the controller, which is why looping tests
  // release it themselves.
  ASSERT_TRUE(controller_.pending());
  EXPECT_EQ(controller_.pending()->command_id, command_.command_id);
}

// The tree the claimed grant is decoded through holds the password as a text of its own: it is
// wiped before the tree is freed.
TEST_F(CommandTest, TheClaimedPasswordIsWipedFromTheParseTree) {
  // At 114 characters the text is too long for a string's inline storage, so it needs a heap
  // block; with the terminating byte that is the 115 counted below.
  const std::string password = "Sudo-Password-" + std::string(100, 's');
  script_grant(password);
  keep_drained();
  support::WipedBlocks watch;
  EXPECT_EQ(execute(), std::nullopt);
  EXPECT_EQ(stand_ins_->sudo_input(), password + "\n");
  // Requires at least one block of that size to have been seen, since a dirty count of zero alone
  // would also hold if nothing had been observed.
  EXPECT_GE(watch.count(password.size() + 1), 1u) << "parse tree";
  EXPECT_EQ(watch.dirty(), 0u);
}

TEST_F(CommandTest, CredentialsAreCheckedBeforeAnythingElse) {
  struct Case {
    std::optional<std::string> password;
    wire::SudoAccess sudo;
    std::optional<ControlFailure> result;
    std::string sudo_option;  // "-S" or "-n" when sudo ran
  };
  // The length limit is inclusive: 1024 bytes pass and 1025 fail. Line feed, carriage return and
  // NUL are refused inside a password, and the NUL case gives its length of 9 because the literal
  // would otherwise end after "pass". An empty password counts as none, which suffices only for
  // passwordless sudo.
  const std::vector<Case> cases = {
      {std::string(1024, 'p'), wire::SudoAccess::password_required, std::nullopt, "-S"},
      {std::string(1025, 'p'), wire::SudoAccess::password_required,
       ControlFailure::credential_missing, ""},
      {std::string("pass\nword"), wire::SudoAccess::password_required,
       ControlFailure::credential_missing, ""},
      {std::string("pass\rword"), wire::SudoAccess::password_required,
       ControlFailure::credential_missing, ""},
      {std::string("pass\0word", 9), wire::SudoAccess::password_required,
       ControlFailure::credential_missing, ""},
      {std::nullopt, wire::SudoAccess::passwordless, std::nullopt, "-n"},
      {std::string(), wire::SudoAccess::passwordless, std::nullopt, "-n"},
      {std::nullopt, wire::SudoAccess::password_required, ControlFailure::credential_missing, ""},
  };
  keep_drained();
  for (const Case& c : cases) {
    // The server's log grows across cases, so each case counts from where the previous one ended.
    const std::size_t before = coordinator_.requests().size();
    // Removes the previous case's record; otherwise a case in which sudo must not run would find
    // the old file.
    std::filesystem::remove(stand_ins_->root() / "records" / "sudo.argv");
    // A successful case consumes its command, so every case gets a new one, journaled and set
    // before the grant that echoes it is built.
    command_.command_id = codec::new_uuid_v4();
    ASSERT_TRUE(journal_->remember(command_));
    preflight_.sudo = c.sudo;
    script_grant(c.password);
    EXPECT_EQ(execute(), c.result) << (c.password ? c.password->size() : 0);
    const std::size_t sent = coordinator_.requests().size() - before;
    if (c.result) {
      EXPECT_EQ(sent, 1U) << "only the claim";
      EXPECT_FALSE(std::filesystem::exists(stand_ins_->root() / "records" / "sudo.argv"));
    } else {
      EXPECT_EQ(sent, 3U);
      // Index 4 follows the sudo path, -k, -p and the empty prompt.
      EXPECT_EQ(stand_ins_->sudo_argv().at(4), c.sudo_option);
    }
    controller_.release(command_.command_id);
  }
}

TEST_F(CommandTest, AGrantMustEchoTheCommand) {
  struct Case {
    std::string name;
    std::string reply;
  };
  // A difference of one second either way is enough to refuse the grant: the expiry must be equal,
  // not merely no later. The three-element array stops before the expiry.
  const std::vector<Case> cases = {
      {"expiry one second later", grant("pw", command_.expires_at + 1)},
      {"expiry one second earlier", grant("pw", command_.expires_at - 1)},
      {"another command", R"({"command_id":")" + codec::new_uuid_v4() + R"(","claim_id":")" +
                              command_.claim_id + R"(","sudo_password":"pw","expires_at":)" +
                              std::to_string(command_.expires_at) + "}"},
      {"an unknown member", R"({"command_id":")" + command_.command_id + R"(","claim_id":")" +
                                command_.claim_id + R"(","expires_at":)" +
                                std::to_string(command_.expires_at) + R"(,"extra":1})"},
      {"three elements",
       R"([")" + command_.command_id + R"(",")" + command_.claim_id + R"(",null])"},
  };
  // The same command serves all cases and the final success, because a refused grant fails before
  // the journal consumes anything.
  for (const Case& c : cases) {
    coordinator_.set("/v1/nodes/control/claim", LoopbackServer::answer(200, c.reply));
    EXPECT_EQ(execute(), ControlFailure::arm_unconfirmed) << c.name;
  }
  // The array form in field order is a grant like any other.
  coordinator_.set(
      "/v1/nodes/control/claim",
      LoopbackServer::answer(200, R"([")" + command_.command_id + R"(",")" + command_.claim_id +
                                      R"(",null,)" + std::to_string(command_.expires_at) + "]"));
  keep_drained();
  EXPECT_EQ(execute(), std::nullopt);
}

TEST_F(CommandTest, AWorkerNeverDrainedFailsOnceTheCommandExpires) {
  script_grant(std::nullopt);
  // The clock passes the expiry once the command is pending; nobody reports the worker idle.
  std::thread expire([this] {
    while (!controller_.pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock_.set_unix(command_.expires_at);
  });
  EXPECT_EQ(execute(), ControlFailure::drain_timeout);
  expire.join();
  EXPECT_EQ(coordinator_.paths(), std::vector<std::string>{"/v1/nodes/control/claim"});
}

TEST_F(CommandTest, ALongDrainRefreshesTheControlReportBeforeTheArm) {
  struct Case {
    std::chrono::seconds drain;
    std::vector<std::string> paths;
  };
  // The threshold is five seconds: a drain of 4 goes straight to the arm, one of 5 sends a single
  // poll first. The clock is not reset between cases, and the 9 seconds in total stay well within
  // the command's 120.
  const std::vector<Case> cases = {
      {std::chrono::seconds(4),
       {"/v1/nodes/control/claim", "/v1/nodes/control/arm", "/v1/nodes/control/complete"}},
      {std::chrono::seconds(5),
       {"/v1/nodes/control/claim", "/v1/nodes/control/poll", "/v1/nodes/control/arm",
        "/v1/nodes/control/complete"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = coordinator_.requests().size();
    command_.command_id = codec::new_uuid_v4();
    ASSERT_TRUE(journal_->remember(command_));
    script_grant(std::nullopt);
    // The worker drains `c.drain` after the command became pending, by the run's clock.
    std::thread drain([this, &c] {
      while (!controller_.pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The clock moves before the idle report, so the full delay has passed by the time the run
      // can see the worker drained.
      clock_.advance(c.drain);
      controller_.activity(0, 0);
    });
    EXPECT_EQ(execute(), std::nullopt) << c.drain.count();
    drain.join();
    const std::vector<std::string> all = coordinator_.paths();
    // Drops the paths of earlier cases, leaving only those this run sent.
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.paths)
        << c.drain.count();
    // Without the release, the next drain thread would find the old command pending and advance
    // the clock before the new run had begun to wait.
    controller_.release(command_.command_id);
  }
  // The report is the arm's preflight, sent as the polling task sends it.
  EXPECT_EQ(coordinator_.body("/v1/nodes/control/poll"),
            R"({"node_id":"node-a","boot_id":")" + boot_ + R"(","preflight":)" +
                json::to_text(eligible_preflight()) + "}");
}

TEST_F(CommandTest, AnArmWithoutAcknowledgementFails) {
  script_grant(std::nullopt);
  keep_drained();
  // Only a successful status with an object whose ok is the boolean true counts: the string
  // "true", a bare true and an array are refused, and so is a correct body under status 500 or
  // 302.
  const std::vector<ScriptedReply> replies = {
      LoopbackServer::answer(200, R"({"ok":false})"),
      LoopbackServer::answer(200, R"({"ok":"true"})"),
      LoopbackServer::answer(200, R"([true])"),
      LoopbackServer::answer(200, R"(true)"),
      LoopbackServer::answer(200, R"({})"),
      LoopbackServer::answer(200, ""),
      LoopbackServer::answer(500, R"({"ok":true})"),
      LoopbackServer::answer(302, R"({"ok":true})"),
  };
  for (const ScriptedReply& reply : replies) {
    coordinator_.set("/v1/nodes/control/arm", reply);
    EXPECT_EQ(execute(), ControlFailure::arm_unconfirmed) << reply.pieces.front();
    controller_.release(command_.command_id);
  }
  // Nothing was consumed or reported executing.
  EXPECT_NO_THROW(journal_->consume(command_.command_id));
}

TEST_F(CommandTest, RepliesUpTo32768BytesAreRead) {
  keep_drained();
  const std::string base = grant(std::nullopt, command_.expires_at);
  // Trailing blanks leave the JSON's meaning unchanged, so length is all that separates the two
  // replies. The size must not be below the base's, or the unsigned subtraction wraps.
  const auto padded = [&](std::size_t size) { return base + std::string(size - base.size(), ' '); };
  coordinator_.set("/v1/nodes/control/claim", LoopbackServer::answer(200, padded(32769)));
  EXPECT_EQ(execute(), ControlFailure::arm_unconfirmed);
  coordinator_.set("/v1/nodes/control/claim", LoopbackServer::answer(200, padded(32768)));
  EXPECT_EQ(execute(), std::nullopt);
}

TEST_F(CommandTest, AFailingRestartIsAFailure) {
  script_grant("wrong");
  keep_drained();
  stand_ins_->script_sudo("1");
  EXPECT_EQ(execute(), ControlFailure::sudo_denied);
  // The coordinator was told executing before sudo ran.
  EXPECT_EQ(coordinator_.paths().back(), "/v1/nodes/control/complete");
}

TEST_F(CommandTest, ARestartThatOutlivesItsLimitIsAFailure) {
  command_.expires_at = kNow + 1;  // a one-second limit
  script_grant("pw");
  keep_drained();
  // The manual clock stands still here, so the one second has to run out in real time for the run
  // to return.
  stand_ins_->script_sudo("sleep");
  EXPECT_EQ(execute(), ControlFailure::os_command_failed);
}

TEST_F(CommandTest, AnExecutingReportWithoutAcknowledgementFails) {
  script_grant(std::nullopt);
  keep_drained();
  coordinator_.set("/v1/nodes/control/complete", LoopbackServer::answer(409, "{}"));
  EXPECT_EQ(execute(), ControlFailure::arm_unconfirmed);
  EXPECT_FALSE(std::filesystem::exists(stand_ins_->root() / "records" / "sudo.argv"));
}

TEST_F(CommandTest, ABootOtherThanTheRunsIsNotArmed) {
  script_grant(std::nullopt);
  keep_drained();
  // The kernel's boot identity is no longer the one the polling run started with.
  std::ofstream(stand_ins_->paths().boot_id) << "1f6c7a54-9d1e-4b8a-a2c3-5e6f70819203\n";
  EXPECT_EQ(execute(), ControlFailure::boot_changed);
  EXPECT_EQ(coordinator_.paths(), std::vector<std::string>{"/v1/nodes/control/claim"});
}

TEST_F(CommandTest, APreparationThatIsNotDoneFailsThePreflight) {
  preflight_.platform = wire::Platform::macos;
  preflight_.filevault = wire::FileVaultState::disabled;
  preflight_.persistence = wire::Persistence::launch_agent;
  preflight_.boot_setup_supported = true;
  // This blocker alone does not stop the claim when the command asks for preparation, unlike the
  // sudo blocker in the earlier test.
  preflight_.blockers = {wire::ControlBlocker::boot_startup_not_ready};
  command_.prepare_boot_startup = true;
  script_grant("pw");
  stand_ins_->script_sudo("1");
  // No drainer is running yet, so this also shows that preparation comes before the wait for the
  // worker to go idle.
  EXPECT_EQ(execute(), ControlFailure::preflight_failed);
  EXPECT_EQ(stand_ins_->sudo_argv().at(7), "node-boot-setup");
  EXPECT_EQ(stand_ins_->sudo_argv().at(6), "/proc/4242/exe");
  // Prepared, the host must then show the boot service without blockers.
  stand_ins_->script_sudo("0");
  keep_drained();
  EXPECT_EQ(execute(), ControlFailure::preflight_failed);
  EXPECT_EQ(coordinator_.paths().back(), "/v1/nodes/control/claim");
}

TEST_F(CommandTest, ThePreflightAddsAnUnreadableBootIdentity) {
  std::filesystem::remove(stand_ins_->paths().boot_id);
  ControlPreflight preflight =
      runtime_.block_on(node_control::control_preflight(host_, controller_));
  EXPECT_EQ(preflight.blockers,
            std::vector<wire::ControlBlocker>{wire::ControlBlocker::boot_identity_unavailable});
  // The inspection already names the blocker this time, and it must not be listed twice.
  preflight_.blockers = {wire::ControlBlocker::boot_identity_unavailable};
  preflight = runtime_.block_on(node_control::control_preflight(host_, controller_));
  EXPECT_EQ(preflight.blockers.size(), 1U);
  // Forty reported jobs come out as 32, the most a preflight states.
  controller_.activity(0, 40);
  EXPECT_EQ(runtime_.block_on(node_control::control_preflight(host_, controller_)).active_jobs,
            32U);
}

TEST(Acknowledgement, IsAnObjectWhoseOkIsTrue) {
  EXPECT_TRUE(node_control::acknowledged(R"({"ok":true})"));
  // Surrounding blanks and other members are accepted; a numeric 1, a truncated object or an empty
  // reply is not.
  EXPECT_TRUE(node_control::acknowledged(R"( {"other":1,"ok":true} )"));
  for (const std::string_view reply :
       {R"({"ok":false})", R"({"ok":1})", R"([])", R"(null)", "", R"({"ok":true)", R"("ok")"}) {
    EXPECT_FALSE(node_control::acknowledged(reply)) << reply;
  }
}

}  // namespace

namespace {

// A grant that carries the sudo password leaves no copy of it in freed memory, whatever becomes
// of it: cut off after the password, an unknown or a repeated key after it, a grant that does not
// echo the command, and a grant run to the end.
TEST_F(CommandTest, ClaimedPasswordsLeaveNoCopy) {
  struct Case {
    std::string name;
    // In this text @ stands for the expiry and # for the command's claim_id, both filled in once
    // the case's command exists.
    std::string after;  // what follows the password in the grant
    bool echoes;        // the grant's expiry is the command's
    std::optional<ControlFailure> result;
  };
  // Each failing case has one flaw, placed after the password so that it has already been read
  // when the grant is refused. The repeated claim_id carries the correct value, so the repetition
  // itself is what is wrong.
  const std::vector<Case> cases = {
      {"cut", "", true, ControlFailure::arm_unconfirmed},
      {"unknown key", R"(,"extra":1,"expires_at":@})", true, ControlFailure::arm_unconfirmed},
      {"repeated key", R"(,"claim_id":"#","expires_at":@})", true, ControlFailure::arm_unconfirmed},
      {"another expiry", R"(,"expires_at":@})", false, ControlFailure::arm_unconfirmed},
      {"run", R"(,"expires_at":@})", true, std::nullopt},
  };
  keep_drained();
  for (const Case& c : cases) {
    for (const support::EscapedSecret& secret : support::escaped_secrets()) {
      SCOPED_TRACE(c.name + ", " + std::to_string(secret.decoded().size()) + " bytes");
      command_.command_id = codec::new_uuid_v4();
      ASSERT_TRUE(journal_->remember(command_));
      std::string reply = R"({"command_id":")" + command_.command_id + R"(","claim_id":")" +
                          command_.claim_id + R"(","sudo_password":")" + secret.sent() + "\"" +
                          c.after;
      const std::string expires = std::to_string(command_.expires_at + (c.echoes ? 0 : 1));
      // The cut case has no placeholder and is sent as it stands, ending at the password's closing
      // quote.
      if (const std::size_t at = reply.find('@'); at != std::string::npos) {
        reply.replace(at, 1, expires);
      }
      if (const std::size_t at = reply.find('#'); at != std::string::npos) {
        reply.replace(at, 1, command_.claim_id);
      }
      coordinator_.set("/v1/nodes/control/claim", LoopbackServer::answer(200, reply));
      const std::string needle = secret.needle();
      std::size_t sightings = 0;
      std::size_t dirty = 0;
      std::optional<ControlFailure> result;
      {
        // The watches cover the run alone. Results are copied out before the scope ends because
        // the checks below, such as reading back sudo's input, make copies of the password
        // themselves.
        support::WipedBlocks wiped;
        support::HeapWatch watch(needle);
        result = execute();
        sightings = watch.sightings();
        dirty = wiped.dirty();
      }
      EXPECT_EQ(sightings, 0u);
      EXPECT_EQ(dirty, 0u);
      EXPECT_EQ(result, c.result);
      if (!c.result) {
        EXPECT_EQ(stand_ins_->sudo_input(), secret.decoded() + "\n");
      }
      controller_.release(command_.command_id);
    }
  }
}

}  // namespace
