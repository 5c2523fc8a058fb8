/*
 * Serves one local control request from start to finish: run parses the id and owns the password
 * buffer, and serve does the rest. serve reads the request file, checks that it is fresh, connects
 * to the socket, checks the peer's account and only then exchanges frames: hello out, password in,
 * answer out. carry_out sits between the last two frames and turns the request into either a
 * preflight or a privileged action. Socket steps go through bounded, which gives each a deadline
 * on one strand. An error after the id is parsed surfaces as one fixed message.
 */
#include "node/node_control_helper.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <utility>

#include "core/codec.hpp"
#include "core/config_file.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/wiping.hpp"
#include "node/node_control_host.hpp"
#include "platform/socket_peer.hpp"

namespace node_control_helper {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Strand = asio::strand<asio::any_io_executor>;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t kLengthBytes = 4;

// Runs one socket step on the strand, ended by `deadline` when it has not finished by then.
template <class T>
asio::awaitable<T> bounded(Strand strand, SteadyTime deadline, asio::awaitable<T> step) {
  // The socket in serve is built on this same strand, so the step and its timer never run at the
  // same moment on two threads.
  runtime::Raced<T, void> raced =
      co_await runtime::race(strand, std::move(step), runtime::wait_until(deadline));
  if (!raced.first_won()) throw errors::fixed_message("control helper peer timed out");
  if constexpr (std::is_void_v<T>) {
    raced.first.take();
  } else {
    co_return std::move(raced.first.take());
  }
}

asio::awaitable<void> write_frame(Socket& socket, std::string_view payload) {
  // The length goes out most significant byte first: a payload of 300 bytes gets the prefix 0, 0,
  // 1, 44, since 300 is 1 * 256 + 44.
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<unsigned char, kLengthBytes> prefix = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  // These buffers only point at the prefix and the payload. The prefix lives in this coroutine's
  // frame, but the caller must keep the payload alive until the write completes.
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(prefix), asio::buffer(payload)};
  co_await asio::async_write(socket, buffers, asio::use_awaitable);
}

asio::awaitable<std::uint32_t> read_length(Socket& socket) {
  std::array<unsigned char, kLengthBytes> prefix{};
  co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
  // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of 128
  // or more would be shifted into the sign bit.
  co_return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
      (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

asio::awaitable<void> read_exactly(Socket& socket, std::span<char> into) {
  // A zero length is a valid frame and stands for an empty password.
  if (into.empty()) co_return;
  co_await asio::async_read(socket, asio::buffer(into.data(), into.size()), asio::use_awaitable);
}

// The path is taken by value so that the coroutine owns its text while it is suspended.
asio::awaitable<void> connect(Socket& socket, std::string path) {
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
}

HelperRequest read_request(const std::filesystem::path& path) {
  const security::File file = security::private_file(path);
  // The size check and the read both use the one opened file rather than looking the path up
  // twice.
  if (file.size() > kMaxRequestBytes) throw errors::fixed_message("control request too large");
  // One byte past the limit: a file that grew after the size check fails to decode.
  const std::string text = security::read_at_most(file, kMaxRequestBytes + 1);
  return json::from_text<HelperRequest>(text);
}

void check_fresh(const HelperRequest& request, const codec::Uuid& id, const HelperHost& host) {
  const auto refuse = [] {
    throw errors::fixed_message("control helper request expired or boot changed");
  };
  // Ids are compared as parsed bytes, not as text. This ties the file to the id the helper was
  // started with, so a file left by another request is refused.
  if (codec::parse_uuid(request.id).bytes != id.bytes) refuse();
  const std::int64_t now = host.clock->now_unix();
  if (request.expires_at <= now) refuse();
  // With now at 1000, an expiry from 1001 to 1300 passes, while 1000 and 1301 are both refused.
  if (request.expires_at > now + kMaxRequestWindowSeconds) refuse();
  if (node_control::boot_id(host.paths.boot_id) != request.boot_id) refuse();
}

// These are the same three bytes that acceptable_credential refuses in the worker's own command
// path.
bool forbidden_credential_byte(char byte) { return byte == '\0' || byte == '\n' || byte == '\r'; }

asio::awaitable<HelperAnswer> carry_out(const HelperRequest& request, const std::string& credential,
                                        const std::filesystem::path& home,
                                        const node_bootstrap::ConfigurationDecoder& decode,
                                        const HelperHost& host) {
  HelperAnswer answer;
  // An inspect request returns here without using the password, although serve has already read
  // that frame.
  if (request.operation == HelperOperation::inspect) {
    const std::filesystem::path configuration = home / kConfigurationFile;
    const node_bootstrap::InstalledConfiguration installed = co_await runtime::blocking(
        [&configuration, &decode] { return decode(config::read_configuration(configuration)); });
    node_bootstrap::Running running{.node_id = installed.node_id,
                                    .database = installed.database,
                                    .token_file = installed.token_file};
    if (host.inspect) {
      answer.preflight = co_await host.inspect(std::move(running), request.active_jobs);
    } else {
      answer.preflight =
          co_await node_bootstrap::inspect(std::move(running), request.active_jobs, decode);
    }
    answer.ok = true;
    co_return answer;
  }
  node_control::PrivilegedHost privileged;
  privileged.paths = host.paths;
  privileged.clock = host.clock;
  privileged.running_image = host.running_image;
  const node_control::PrivilegedResult result = co_await node_control::run_privileged(
      request.operation, credential, request.expires_at, std::move(privileged));
  // Only done gives ok. A failed result also carries its failure code, while not_finished leaves
  // ok false with no error, which is how the peer can tell the two apart.
  answer.ok = result.kind == node_control::PrivilegedResult::Kind::done;
  if (result.kind == node_control::PrivilegedResult::Kind::failed) answer.error = result.failure;
  co_return answer;
}

// Every step after the request id check; `credential` is the caller's buffer, wiped by it.
asio::awaitable<void> serve(const codec::Uuid& id,
                            const node_bootstrap::ConfigurationDecoder& decode,
                            const HelperHost& host, std::string& credential) {
  const std::filesystem::path home =
      host.home ? *host.home : std::filesystem::path(node_control::account_home());
  const std::filesystem::path state = home / kStateDirectory;
  node_control::private_directory(state);
  const HelperRequest request =
      co_await runtime::blocking([&state] { return read_request(state / kRequestFile); });
  // Checked before the socket is opened, so a stale or foreign request never reaches the peer.
  check_fresh(request, id, host);
  // Parsing the nonce here also rejects one that is no UUID before any connection is made. Both
  // values are sent as re-encoded text, not as the file spelled them.
  const HelperHello hello{codec::to_string(codec::parse_uuid(request.id)),
                          codec::to_string(codec::parse_uuid(request.nonce))};

  // The peer gets until the request expires to take the first frame and send the password.
  const std::int64_t left = request.expires_at - host.clock->now_unix();
  // The wall-clock expiry becomes a steady deadline once: an expiry of 1060 read at 1015 leaves 45
  // seconds, and a later clock change does not move it. The connection and both opening frames
  // share this one deadline.
  const SteadyTime expiry = std::chrono::steady_clock::now() + std::chrono::seconds(left);
  const Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  Socket socket(strand);
  co_await bounded<void>(strand, expiry, connect(socket, (state / kSocketFile).native()));
  const std::optional<std::uint32_t> peer = socket_peer::peer_uid(socket.native_handle());
  if (!peer || *peer != ::geteuid()) throw errors::fixed_message("control owner account mismatch");

  const std::string first = json::to_text(hello);
  co_await bounded<void>(strand, expiry, write_frame(socket, first));
  const std::uint32_t length = co_await bounded<std::uint32_t>(strand, expiry, read_length(socket));
  // The peer chooses the length, so it is checked before the buffer is sized. The limit equals the
  // capacity reserved in run, so the assign below does not reallocate.
  if (length > kMaxCredentialBytes) throw errors::fixed_message("private credential too large");
  credential.assign(length, '\0');
  co_await bounded<void>(strand, expiry, read_exactly(socket, std::span<char>(credential)));
  for (const char byte : credential) {
    if (forbidden_credential_byte(byte)) throw errors::fixed_message("invalid private credential");
  }

  const HelperAnswer answer = co_await carry_out(request, credential, home, decode, host);
  // A restart that outlived its limit is still answered: the answer has a bound of its own.
  const std::string last = json::to_text(answer);
  const SteadyTime answer_deadline = std::chrono::steady_clock::now() + host.answer_limit;
  co_await bounded<void>(strand, answer_deadline, write_frame(socket, last));
  socket.shutdown(Socket::shutdown_send);
}

}  // namespace

asio::awaitable<int> run(std::string request_id, node_bootstrap::ConfigurationDecoder decode,
                         HelperHost host) {
  // The only failure reported with its own text; every later one is the single fixed error.
  const codec::Uuid id = codec::parse_uuid(request_id);
  // Room for the longest password up front, so that reading one never leaves a copy behind.
  std::string credential;
  credential.reserve(kMaxCredentialBytes);
  // Declared after credential and therefore destroyed before it, while the buffer still exists.
  const wiping::Wipes wiped(credential);
  bool served = true;
  try {
    co_await serve(id, decode, host, credential);
  } catch (...) {
    served = false;
  }
  // Thrown outside the handler, once the caught error is gone, so none of its detail reaches the
  // caller.
  if (!served) throw errors::fixed_message("fixed node control helper could not complete");
  co_return 0;
}

asio::awaitable<int> run(std::string request_id, node_bootstrap::ConfigurationDecoder decode) {
  // Named first: g++ 12 destroys a temporary aggregate written into a co_await twice.
  HelperHost host;
  co_return co_await run(std::move(request_id), std::move(decode), std::move(host));
}

}  // namespace node_control_helper
