#include "node/node_control_privileged.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_dir.hpp"

namespace {

using node_control::HelperOperation;
using node_control::PrivilegedHost;
using node_control::PrivilegedResult;
using node_restart_protocol::ControlFailure;

constexpr std::int64_t kPrivilegedNow = 1'800'000'000;

class PrivilegedTest : public ::testing::Test {
 protected:
  PrivilegedHost host() const {
    PrivilegedHost host;
    host.paths = stand_ins_.paths();
    host.clock = &clock_;
    // A fixed image path makes the arguments expected for the setup step predictable.
    host.running_image = [] { return std::string("/proc/4242/exe"); };
    return host;
  }

  PrivilegedResult run(HelperOperation operation, std::string_view credential,
                       std::int64_t deadline = kPrivilegedNow + 60) {
    return runtime_.block_on(node_control::run_privileged(operation, credential, deadline, host()));
  }
  PrivilegedResult run(HelperOperation operation, std::string_view credential,
                       std::int64_t deadline, PrivilegedHost given) {
    return runtime_.block_on(
        node_control::run_privileged(operation, credential, deadline, std::move(given)));
  }

  runtime::Runtime runtime_;
  timekeeping::ManualClock clock_{kPrivilegedNow};
  support::PlatformStandIns stand_ins_;
};

// The limit is the deadline minus the present time, held between 1 and 30: 31 seconds left give
// 30, 12 give 12, and 0 or -5 give 1. It does not judge expiry, which run_privileged checks
// itself.
TEST(PrivilegedTimeLimit, IsTheTimeLeftBetweenOneAndThirtySeconds) {
  using std::chrono::seconds;
  EXPECT_EQ(node_control::privileged_time_limit(kPrivilegedNow + 600, kPrivilegedNow), seconds(30));
  EXPECT_EQ(node_control::privileged_time_limit(kPrivilegedNow + 31, kPrivilegedNow), seconds(30));
  EXPECT_EQ(node_control::privileged_time_limit(kPrivilegedNow + 12, kPrivilegedNow), seconds(12));
  EXPECT_EQ(node_control::privileged_time_limit(kPrivilegedNow + 1, kPrivilegedNow), seconds(1));
  EXPECT_EQ(node_control::privileged_time_limit(kPrivilegedNow, kPrivilegedNow), seconds(1));
  EXPECT_EQ(node_control::privileged_time_limit(kPrivilegedNow - 5, kPrivilegedNow), seconds(1));
}

TEST_F(PrivilegedTest, RestartWithACredentialWritesThePasswordLine) {
  stand_ins_.script_sudo("run");
  EXPECT_EQ(run(HelperOperation::restart, "pass word"), PrivilegedResult::done());
  const std::string sudo = stand_ins_.paths().sudo.string();
  const std::string shutdown = stand_ins_.paths().shutdown.string();
  // `-S` makes sudo read the password from its input, `-k` makes it ignore cached credentials, and
  // the empty `-p` suppresses the prompt text.
  EXPECT_EQ(stand_ins_.sudo_argv(),
            (std::vector<std::string>{sudo, "-k", "-p", "", "-S", "--", shutdown, "-r", "now"}));
  // The match is exact, so nothing from the caller's environment reaches sudo.
  EXPECT_EQ(stand_ins_.sudo_environment(),
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"}));
  // The password travels as one line of input and so stays out of the argument list, which other
  // processes may read.
  EXPECT_EQ(stand_ins_.sudo_input(), "pass word\n");
  EXPECT_EQ(stand_ins_.shutdown_argv(), (std::vector<std::string>{shutdown, "-r", "now"}));
}

// An empty credential selects `-n`, with which sudo fails instead of waiting for a password, and
// nothing is written to its input.
TEST_F(PrivilegedTest, PrepareWithoutACredentialAsksSudoNotToPrompt) {
  EXPECT_EQ(run(HelperOperation::prepare, ""), PrivilegedResult::done());
  EXPECT_EQ(stand_ins_.sudo_argv(),
            (std::vector<std::string>{stand_ins_.paths().sudo.string(), "-k", "-p", "", "-n", "--",
                                      "/proc/4242/exe", "node-boot-setup"}));
  EXPECT_EQ(stand_ins_.sudo_input(), "");
  EXPECT_TRUE(stand_ins_.shutdown_argv().empty());
}

TEST_F(PrivilegedTest, ExitStatusOneIsSudoDenied) {
  stand_ins_.script_sudo("1");
  EXPECT_EQ(run(HelperOperation::prepare, "wrong"),
            PrivilegedResult::failed(ControlFailure::sudo_denied));
}

TEST_F(PrivilegedTest, ASleeperIsKilledWithNothingLeft) {
  stand_ins_.script_sudo("sleep");
  // One second left: the time limit is one second.
  EXPECT_EQ(run(HelperOperation::restart, "secret", kPrivilegedNow + 1),
            PrivilegedResult::not_finished());
  const int sleeper = stand_ins_.sudo_sleeper();
  // Stops here if no process id was recorded, since the next check would then say nothing about
  // the sleeper.
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(support::process_ends(sleeper));
  EXPECT_EQ(stand_ins_.sudo_input(), "secret\n");
}

// A deadline equal to the present second has already expired, although the time limit alone would
// still allow one second.
TEST_F(PrivilegedTest, ExpiredDeadlineStartsNothing) {
  EXPECT_EQ(run(HelperOperation::restart, "", kPrivilegedNow),
            PrivilegedResult::failed(ControlFailure::command_expired));
  EXPECT_TRUE(stand_ins_.sudo_argv().empty());
}

TEST_F(PrivilegedTest, InspectRunsNothing) {
  EXPECT_EQ(run(HelperOperation::inspect, ""),
            PrivilegedResult::failed(ControlFailure::preflight_failed));
  EXPECT_TRUE(stand_ins_.sudo_argv().empty());
}

TEST_F(PrivilegedTest, UntrustedProgramsAreRefused) {
  support::TempDir temporary;
  PrivilegedHost untrusted_sudo = host();
  // The script would exit with 0 if it ran, so the failure must come from a check before the
  // start. The code tells which program was refused: sudo_denied for sudo, os_command_failed for
  // shutdown.
  untrusted_sudo.paths.sudo = support::write_script(temporary.file("sudo"), "exit 0\n");
  EXPECT_EQ(run(HelperOperation::restart, "", kPrivilegedNow + 60, untrusted_sudo),
            PrivilegedResult::failed(ControlFailure::sudo_denied));

  PrivilegedHost untrusted_shutdown = host();
  untrusted_shutdown.paths.shutdown = support::write_script(temporary.file("shutdown"), "exit 0\n");
  EXPECT_EQ(run(HelperOperation::restart, "", kPrivilegedNow + 60, untrusted_shutdown),
            PrivilegedResult::failed(ControlFailure::os_command_failed));
  EXPECT_TRUE(stand_ins_.sudo_argv().empty());
}

TEST_F(PrivilegedTest, AnImageThatCannotBeTrustedRunsNothing) {
  PrivilegedHost swapped = host();
  // The exception does not reach the caller but becomes a failed result.
  swapped.running_image = []() -> std::string {
    throw errors::fixed_message("running executable changed");
  };
  EXPECT_EQ(run(HelperOperation::prepare, "", kPrivilegedNow + 60, swapped),
            PrivilegedResult::failed(ControlFailure::os_command_failed));
  EXPECT_TRUE(stand_ins_.sudo_argv().empty());

  // Without a stand-in the program's own image is named through the kernel's reference.
  PrivilegedHost own = host();
  own.running_image = nullptr;
  EXPECT_EQ(run(HelperOperation::prepare, "", kPrivilegedNow + 60, own), PrivilegedResult::done());
  // Index 6 follows sudo and its five options, `--` included. The path names this process by
  // number because `/proc/self` would mean whichever process opens it, here sudo or its child.
  EXPECT_EQ(stand_ins_.sudo_argv().at(6), "/proc/" + std::to_string(::getpid()) + "/exe");
}

}  // namespace
