/*
 * Runs a single root action through sudo as a child process and reduces the way it ended to a
 * PrivilegedResult. Control first passes a row of checks on the deadline, sudo, the operation and
 * the program to run; the first that fails returns its code before a child exists. After that the
 * argument vector, environment, input and time limit are gathered into one command, which is
 * awaited. The clock is read twice, for the expiry check and again for the limit, so time spent on
 * the checks counts against the child.
 */
#include "node/node_control_privileged.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "node/node_control_host.hpp"

namespace node_control {
namespace {

using node_restart_protocol::ControlFailure;

constexpr std::int64_t kMinLimitSeconds = 1;
constexpr std::int64_t kMaxLimitSeconds = 30;
// The line end that tells sudo -S the password is complete.
constexpr std::string_view kLineEnd = "\n";

// Turns the throwing check into a yes or no, so that run_privileged can pick a failure code for
// each program.
bool trusted(const std::filesystem::path& program) {
  try {
    trusted_root_program(program);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::chrono::seconds privileged_time_limit(std::int64_t deadline, std::int64_t now) {
  // For a deadline of 100, now = 95 gives 5 seconds, now = 40 leaves 60 and is cut to 30, and now
  // = 100 leaves 0 and is raised to 1.
  const std::int64_t left = deadline > now ? deadline - now : 0;
  return std::chrono::seconds(std::clamp(left, kMinLimitSeconds, kMaxLimitSeconds));
}

std::vector<std::string> privileged_argv(HelperOperation operation, bool with_credential,
                                         const platform_paths::Paths& paths,
                                         const std::string& image) {
  // With -k beside a command sudo ignores cached credentials, so an earlier login cannot stand in
  // for the password. -n makes sudo fail instead of asking, and -- ends its options.
  std::vector<std::string> argv = {paths.sudo.native(),           "-k", "-p", "",
                                   with_credential ? "-S" : "-n", "--"};
  if (operation == HelperOperation::restart) {
    argv.insert(argv.end(), {paths.shutdown.native(), "-r", "now"});
  } else {
    // Every operation but restart lands here, inspect too, which is why run_privileged turns
    // inspect away before it builds the vector.
    argv.insert(argv.end(), {image, std::string(kBootSetupMode)});
  }
  return argv;
}

boost::asio::awaitable<PrivilegedResult> run_privileged(HelperOperation operation,
                                                        std::string_view credential,
                                                        std::int64_t deadline,
                                                        PrivilegedHost host) {
  const timekeeping::Clock& clock = *host.clock;
  if (clock.now_unix() >= deadline)
    co_return PrivilegedResult::failed(ControlFailure::command_expired);
  // This comes before the look at the operation, so inspect with an untrusted sudo reports
  // sudo_denied, not preflight_failed.
  if (!trusted(host.paths.sudo)) co_return PrivilegedResult::failed(ControlFailure::sudo_denied);
  if (operation == HelperOperation::inspect) {
    co_return PrivilegedResult::failed(ControlFailure::preflight_failed);
  }
  if (operation == HelperOperation::restart && !trusted(host.paths.shutdown)) {
    co_return PrivilegedResult::failed(ControlFailure::os_command_failed);
  }
  // Stays empty for restart, where privileged_argv does not use it.
  std::string image;
  if (operation == HelperOperation::prepare) {
    try {
      image = host.running_image ? host.running_image() : own_running_image();
    } catch (const std::exception&) {
      co_return PrivilegedResult::failed(ControlFailure::os_command_failed);
    }
  }

  process::Command command;
  command.argv = privileged_argv(operation, !credential.empty(), host.paths, image);
  command.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
  if (credential.empty()) {
    // An empty input: standard input is a pipe closed at once.
    command.input.emplace();
  } else {
    // Both parts are views, so the credential's buffer must stay valid until the await below has
    // ended.
    command.secret_input = std::vector<std::string_view>{credential, kLineEnd};
  }
  // The limit is set from the time the child starts; the process layer counts it from there.
  command.timeout = privileged_time_limit(deadline, clock.now_unix());

  std::optional<process::Result> result;
  try {
    // The system_error handler must stay ahead of the one for its base std::exception; otherwise a
    // cancellation would come back as os_command_failed.
    result = co_await process::run(std::move(command));
  } catch (const boost::system::system_error&) {
    // A cancelled caller: the child is killed already; the cancellation goes on up.
    throw;
  } catch (const std::exception&) {
    co_return PrivilegedResult::failed(ControlFailure::os_command_failed);
  }
  if (result->ending != process::Ending::exited) co_return PrivilegedResult::not_finished();
  // sudo passes on the exit status of the command it ran, so this code also covers an action that
  // started and then failed.
  if (!result->succeeded()) co_return PrivilegedResult::failed(ControlFailure::sudo_denied);
  co_return PrivilegedResult::done();
}

}  // namespace node_control
