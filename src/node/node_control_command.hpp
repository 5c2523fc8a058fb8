// The worker's side of one operator restart command: claim it from the coordinator with its
// one-time sudo password, make the worker stop taking work, prepare the boot service when asked,
// wait until the worker is drained, arm the command with a fresh preflight, consume it in the
// journal, report it executing and restart the host through sudo. Also the completion report and
// the worker's restart preflight, which the polling task uses too.
//
// Every exchange with the coordinator is a POST with the node token, a 5-second limit, a 2xx
// status and a reply of at most 32768 bytes. The sudo password lives in one buffer owned by
// execute_command and is overwritten with zeros on every way out of it; every reply body is wiped
// the same way once read.
//
// Uses core, the platform layer and the node modules it names (controller, journal, host facts,
// privileged runner, boot-service inspection). execute_command runs inside the polling task, one
// command at a time; the others may run on any executor at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/wiping.hpp"
#include "node/node_bootstrap.hpp"
#include "node/node_control.hpp"
#include "node/node_control_journal.hpp"
#include "node/node_control_privileged.hpp"
#include "node/node_restart_protocol.hpp"
#include "platform/platform_paths.hpp"

namespace node_control {

// Largest reply of a node-control exchange, its time limit, and the longest sudo password.
inline constexpr std::size_t kMaxControlReplyBytes = 32768;
inline constexpr std::chrono::seconds kControlTimeLimit{5};
inline constexpr std::size_t kMaxCredentialBytes = 1024;

// A refusal of the coordinator: an answer outside 2xx. Callers that must tell a final refusal from
// a passing fault read the status.
class ControlRefused : public errors::Error {
 public:
  explicit ControlRefused(unsigned status)
      : errors::Error("operator control request unavailable"), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

// The coordinator as one node speaks to it.
struct CoordinatorLink {
  security::Client client;
  // The coordinator's base URL; the routes are resolved against it.
  boost::urls::url base;
  std::string token;
};

// What the command code takes from the host; tests give stand-ins.
struct ControlHost {
  const timekeeping::Clock* clock = &timekeeping::system_clock();
  // sudo, shutdown and the kernel's boot-id file.
  platform_paths::Paths paths = platform_paths::Paths::system();
  // The path by which root may run this program's image (own_running_image when unset).
  std::function<std::string()> running_image;
  // The boot facts of a preflight for `active_jobs` active claims (node_bootstrap::inspect with
  // the worker's configuration when unset).
  std::function<boost::asio::awaitable<node_restart_protocol::ControlPreflight>(std::uint32_t)>
      inspect;
  // What the boot facts are read with when `inspect` is unset.
  node_bootstrap::Running running;
  node_bootstrap::ConfigurationDecoder decode;
  // How often the drain is checked.
  std::chrono::milliseconds drain_check{100};

  // The privileged runner's view of this host.
  PrivilegedHost privileged() const;
};

// The control routes, relative to the coordinator's base URL.
inline constexpr std::string_view kPollPath = "v1/nodes/control/poll";
inline constexpr std::string_view kClaimPath = "v1/nodes/control/claim";
inline constexpr std::string_view kArmPath = "v1/nodes/control/arm";
inline constexpr std::string_view kCompletePath = "v1/nodes/control/complete";

// POSTs `body` to `path` (resolved against the base URL) and returns the reply body, read into
// memory that is wiped when freed (a claim reply carries the sudo password). Fails with
// ControlRefused for a status outside 2xx, "operator control response too large" for a body over
// 32768 bytes, or the transport's error.
boost::asio::awaitable<wiping::String> control_exchange(const CoordinatorLink& link,
                                                        std::string_view path, std::string body);

// True when `reply` is a JSON object whose member "ok" is true.
bool acknowledged(std::string_view reply);

// Reports the command's state to the coordinator; succeeds once the coordinator acknowledged
// ("operator command acknowledgment missing" otherwise, or the exchange's error).
boost::asio::awaitable<void> complete_command(
    const CoordinatorLink& link, std::string node_id, std::string command_id, std::string claim_id,
    std::string boot_id, wire::CommandState state,
    std::optional<node_restart_protocol::ControlFailure> error_code);

// The worker's preflight: the boot facts for the controller's active count, with
// boot_identity_unavailable added when the boot identity cannot be read.
boost::asio::awaitable<node_restart_protocol::ControlPreflight> control_preflight(
    const ControlHost& host, const Controller& controller);

// Carries out `command` (already remembered in `journal`) for the boot `boot_id`: none once the
// restart has been handed to sudo and sudo ran it, else the failure code. A run that outlasted a
// polling period before it arms first refreshes the node's control report with a poll, as the
// coordinator arms only on a recent one. The journal is borrowed for the call.
boost::asio::awaitable<std::optional<node_restart_protocol::ControlFailure>> execute_command(
    node_restart_protocol::CommandMetadata command, std::string node_id, CoordinatorLink link,
    Controller controller, Journal& journal, std::string boot_id, const ControlHost& host);

}  // namespace node_control
