// The two root actions of an operator command, restarting the host and installing the worker's
// boot service, run through sudo with a fixed argument vector and the one-time account password
// on standard input. Uses the platform layer (the fixed paths of sudo and shutdown) and core's
// process layer.
//
// The credential is borrowed: it is written to sudo straight from the caller's buffer, never
// placed in an argument or the environment, and never copied; the caller keeps it alive and
// unchanged until run_privileged returns, then wipes it. Nothing is printed; the outcome is the
// result.
//
// run_privileged runs inside the caller's task; any number may run at once, each owning its child.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "node/node_restart_protocol.hpp"
#include "platform/platform_paths.hpp"

namespace node_control {

// What a node-control request asks for. The request file may also spell it as the one-key object
// ({"inspect":null}).
enum class HelperOperation { inspect, prepare, restart };
VELNOR_WIRE_ENUM(HelperOperation, "inspect", "prepare", "restart")
VELNOR_WIRE_ENUM_OBJECT_FORM(HelperOperation)

// The mode that installs the worker's boot service, run as root.
inline constexpr std::string_view kBootSetupMode = "node-boot-setup";

// How a privileged action ended.
struct PrivilegedResult {
  enum class Kind {
    done,          // the command exited with status 0
    not_finished,  // the time limit passed first; the command was killed
    failed,        // see failure
  };
  Kind kind = Kind::failed;
  node_restart_protocol::ControlFailure failure =
      node_restart_protocol::ControlFailure::os_command_failed;

  static PrivilegedResult done() { return {Kind::done}; }
  static PrivilegedResult not_finished() { return {Kind::not_finished}; }
  static PrivilegedResult failed(node_restart_protocol::ControlFailure code) {
    return {Kind::failed, code};
  }
  friend bool operator==(const PrivilegedResult&, const PrivilegedResult&) = default;
};

// What run_privileged takes from the host; tests give stand-ins.
struct PrivilegedHost {
  platform_paths::Paths paths = platform_paths::Paths::system();
  const timekeeping::Clock* clock = &timekeeping::system_clock();
  // The path by which root may run this program's own image; throws when there is none to trust.
  std::function<std::string()> running_image;
};

// The time limit of an action started at `now` for `deadline` (unix seconds): the time left,
// raised to 1 second and lowered to 30.
std::chrono::seconds privileged_time_limit(std::int64_t deadline, std::int64_t now);

// The argument vector of sudo for `operation`: sudo -k -p "" (-S with a credential, -n without)
// -- and the action. For prepare, `image` is the program's own image.
std::vector<std::string> privileged_argv(HelperOperation operation, bool with_credential,
                                         const platform_paths::Paths& paths,
                                         const std::string& image);

// Runs `operation` as root through sudo with `credential` and the deadline `deadline` (unix
// seconds). Fails with command_expired at or past the deadline (nothing starts), sudo_denied for
// an untrusted sudo or a non-zero exit, os_command_failed for an untrusted shutdown, an image that
// cannot be trusted, or a failure to start, feed or wait for the child, preflight_failed for
// inspect.
boost::asio::awaitable<PrivilegedResult> run_privileged(HelperOperation operation,
                                                        std::string_view credential,
                                                        std::int64_t deadline,
                                                        PrivilegedHost host = {});

}  // namespace node_control
