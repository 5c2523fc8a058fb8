// The node control helper mode: carries out one operator node-control request (inspect, prepare
// the boot service, restart) that the desktop application wrote into the account's private state
// directory, talking to the application over the Unix socket beside it.
//
// The request file must be the account's private file and fresh for this boot; the socket's
// listener must run as the same account (its peer credentials are checked before a byte is sent).
// Three frames, each a 4-byte big-endian length and that many bytes: {id, nonce} out, the one-time
// password in, the answer out. The password is wiped on every way out once read. The connection,
// the first frame and the wait for the password are bounded by the request's expiry, the answer by
// a few seconds of its own, so a silent peer never holds the helper.
//
// Uses core, the platform layer (peer credentials) and the node modules it names. One run serves
// one request; it runs as a coroutine on the process runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "node/node_bootstrap.hpp"
#include "node/node_control_privileged.hpp"
#include "node/node_restart_protocol.hpp"
#include "platform/platform_paths.hpp"

namespace node_control_helper {

// What a request asks of the helper.
using node_control::HelperOperation;

// Largest request file, largest password frame, and the longest validity of a request ahead.
inline constexpr std::uint64_t kMaxRequestBytes = 4096;
inline constexpr std::uint32_t kMaxCredentialBytes = 1024;
inline constexpr std::int64_t kMaxRequestWindowSeconds = 300;
// How long the answer may take to be written.
inline constexpr std::chrono::seconds kAnswerLimit{5};

// Below the account's home: the state directory, and the request file, the socket and the worker
// configuration.
inline constexpr std::string_view kStateDirectory = ".local/state/velnor-tarvel";
inline constexpr std::string_view kRequestFile = "node-control.request.json";
inline constexpr std::string_view kSocketFile = "node-control.sock";
inline constexpr std::string_view kConfigurationFile = ".config/velnor-tarvel/worker.toml";

// The request file, written by the desktop application.
struct HelperRequest {
  std::string id;     // a UUID; equals the --request argument
  std::string nonce;  // a UUID, returned in the first frame
  HelperOperation operation = HelperOperation::inspect;
  std::int64_t expires_at = 0;  // unix seconds; also the deadline of a privileged action
  std::string boot_id;          // the boot identity the request was made for
  std::uint32_t active_jobs = 0;
};
BOOST_DESCRIBE_STRUCT(HelperRequest, (), (id, nonce, operation, expires_at, boot_id, active_jobs))

// The first frame.
struct HelperHello {
  std::string id;
  std::string nonce;
};
BOOST_DESCRIBE_STRUCT(HelperHello, (), (id, nonce))

// The last frame.
struct HelperAnswer {
  bool ok = false;
  std::optional<node_restart_protocol::ControlFailure> error;
  std::optional<node_restart_protocol::ControlPreflight> preflight;
};
BOOST_DESCRIBE_STRUCT(HelperAnswer, (), (ok, error, preflight))

// What the helper takes from the host; tests give stand-ins.
struct HelperHost {
  const timekeeping::Clock* clock = &timekeeping::system_clock();
  // sudo, shutdown and the kernel's boot-id file.
  platform_paths::Paths paths = platform_paths::Paths::system();
  // The account's home (the effective user's, from the password database, when unset).
  std::optional<std::filesystem::path> home;
  // The path by which root may run this program's image (own_running_image when unset).
  std::function<std::string()> running_image;
  // The boot facts for an inspect request (node_bootstrap::inspect when unset).
  std::function<boost::asio::awaitable<node_restart_protocol::ControlPreflight>(
      node_bootstrap::Running, std::uint32_t)>
      inspect;
  std::chrono::steady_clock::duration answer_limit = kAnswerLimit;
};

// Serves the request `request_id`, reading worker.toml with `decode` for an inspect request;
// returns status 0 once the answer was sent. Throws the UUID parser's error for a request id that
// is no UUID, else "fixed node control helper could not complete" for any failure.
boost::asio::awaitable<int> run(std::string request_id, node_bootstrap::ConfigurationDecoder decode,
                                HelperHost host);
// run on this machine's own host.
boost::asio::awaitable<int> run(std::string request_id,
                                node_bootstrap::ConfigurationDecoder decode);

}  // namespace node_control_helper
