// The worker's HTTP/1.1 client, over TCP and TLS.
//
// A connection is opened by resolving, connecting over TCP and, for https, a TLS handshake with
// SNI and host-name verification against the system trust store. It is kept alive: once a request
// went out whole and its answer came in whole without either side asking to close, the connection
// waits in the client's pool (at most 4, each at most 20 s) for the next request to the same
// origin. A kept connection that the peer closed meanwhile is noticed before anything is written
// onto it and replaced; a request is sent a second time only when its connection failed before a
// byte of it went out. Copies of a Client share one pool; a new client starts with an empty one.
// The client sends the request,
// reads the answer's head and hands the answer over; the caller reads the body piece by piece or
// whole, always under a size cap of its own. Redirects are never followed: a 3xx is an answer like
// any other. Setting up the connection is bounded by 10 s and the whole request, body reading
// included, by 15 s unless the request sets its own limit. Interim 1xx heads are skipped.
//
// Failures are exceptions: TransportError (Timeout for a passed time limit) for the connection,
// TLS and protocol, ResponseTooLarge when a body passes its cap, errors::Error for a request that
// cannot be sent (a URL without a host, an unreadable upload file).
//
// Thread safety: a Client is a handle; copies may be used from any thread at once, and their pool
// is locked inside. A kept connection is reused only by requests running on the io_context it was
// opened on, and is closed when that context shuts down. An Answer belongs to the coroutine that
// received it and is used by one coroutine at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/wiping.hpp"

namespace security {

namespace detail {
struct ClientState;
class Connection;
class Pool;
}  // namespace detail

using Deadline = std::chrono::steady_clock::time_point;

// A failure to connect, to complete TLS, to send the request or to read the answer.
class TransportError : public errors::Error {
 public:
  using errors::Error::Error;
};

// A connection or request time limit passed.
class Timeout : public TransportError {
 public:
  using TransportError::TransportError;
};

// An answer body is longer than the caller's cap.
class ResponseTooLarge : public errors::Error {
 public:
  ResponseTooLarge() : errors::Error("response too large") {}
};

struct Header {
  std::string name;
  std::string value;
};

// A request body streamed from an open file: `size` bytes from offset 0, read in pieces of at
// most 4096 bytes. The descriptor stays the caller's and must stay open until the answer's head has
// been read.
struct UploadFile {
  int fd = -1;
  std::uint64_t size = 0;
};

struct Request {
  std::string method = "GET";
  boost::urls::url url;  // http or https; user info and fragment are not sent
  // Sent in this order after Host. Content-Length is the client's: it is sent for requests with a
  // body and for POST, PUT and PATCH, in its place here when given, else last. Host,
  // Transfer-Encoding and values with line breaks are refused ("invalid request header").
  std::vector<Header> headers;
  std::string body;                                     // sent unless `upload` is set
  // A body that carries a credential, sent instead of `body` when not empty; its buffer is wiped
  // when freed.
  wiping::String secret_body;
  std::optional<UploadFile> upload;                     // a file body instead of `body`
  std::optional<std::chrono::milliseconds> time_limit;  // replaces the client's 15 s
};

// The status line and headers of an answer.
struct Head {
  unsigned status = 0;
  std::vector<Header> headers;  // as received, in order
  std::optional<std::uint64_t> content_length;

  // The value of the first header named `name` (any case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // How many headers are named `name` (any case).
  std::size_t count(std::string_view name) const;
};

// A complete answer with its body.
struct Response {
  Head head;
  std::string body;
};

// An answer whose body has not been read yet. Reading the body to its end, or dropping the answer
// when the rest of the body has already arrived, hands the connection back to the client's pool;
// dropping it earlier closes the connection.
class Answer {
 public:
  Answer();
  Answer(Head head, std::unique_ptr<detail::Connection> connection, Deadline deadline,
         std::shared_ptr<detail::Pool> pool);
  Answer(Answer&&) noexcept;
  Answer& operator=(Answer&&) noexcept;
  ~Answer();

  const Head& head() const { return head_; }
  unsigned status() const { return head_.status; }

  // Reads the next piece of the body into `buffer` (not empty); 0 at its end. The request's time
  // limit applies, and `piece_deadline` too when it is given.
  boost::asio::awaitable<std::size_t> read_some(std::span<char> buffer,
                                                std::optional<Deadline> piece_deadline = {});
  // Reads the rest of the body; ResponseTooLarge as soon as it passes `limit` bytes.
  boost::asio::awaitable<std::string> read_all(std::size_t limit);
  // The same for a body that may carry a credential: read straight into a buffer that is wiped
  // when it grows or is freed.
  boost::asio::awaitable<wiping::String> read_secret(std::size_t limit);
  // Appends the rest of the body to the open file `fd`; ResponseTooLarge as soon as it passes
  // `limit` bytes (nothing of the piece that passes it is written). `each`, when given, sees every
  // piece before it is written (a digest, say) and may throw to stop the copy; `piece_limit`, when
  // given, bounds the wait for each piece beside the request's time limit. Returns the bytes
  // written. The writes run on the blocking pool of the process runtime, in batches; what arrived
  // before a failure is written before it is reported, so a write failure among it comes first.
  boost::asio::awaitable<std::uint64_t> copy_to(
      int fd, std::uint64_t limit, std::function<void(std::string_view)> each = {},
      std::optional<std::chrono::milliseconds> piece_limit = {});

 private:
  // Gives the connection back to the pool when its exchange is complete, else closes it.
  void release() noexcept;

  Head head_;
  std::unique_ptr<detail::Connection> connection_;
  Deadline deadline_{};
  std::shared_ptr<detail::Pool> pool_;
};

struct ClientSettings {
  std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds request_limit{std::chrono::seconds(15)};
  // A PEM file of trust anchors added to the system store. Only tests set it.
  std::filesystem::path extra_trust_anchors;
};

class Client {
 public:
  explicit Client(std::shared_ptr<const detail::ClientState> state);

  // Sends `request` and reads the answer's head; the body is left to the caller.
  boost::asio::awaitable<Answer> start(Request request) const;
  // Sends `request` and reads the whole answer; ResponseTooLarge for a body over `limit` bytes.
  boost::asio::awaitable<Response> send(Request request, std::size_t limit) const;

 private:
  std::shared_ptr<const detail::ClientState> state_;
};

// The worker's client: no redirects, 10 s to connect, 15 s per request, the system trust store,
// which is read when the first TLS connection needs it.
Client client();
// A client with other limits or extra trust anchors (tests). Extra trust anchors are read here:
// "build HTTP client" over the failure when they cannot be.
Client client(const ClientSettings& settings);

// A request with a JSON body: `headers`, then Content-Type application/json.
Request json_request(std::string method, boost::urls::url url, std::string body,
                     std::vector<Header> headers = {});
// The same with a body that carries a credential (sent from `secret_body`).
Request secret_json_request(std::string method, boost::urls::url url, wiping::String body,
                            std::vector<Header> headers = {});

}  // namespace security
