#include "core/http_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <exception>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/file_batch.hpp"
#include "core/http_client_transport.hpp"
#include "core/runtime.hpp"

namespace security {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// What copy_to gathers before each write on the blocking pool.
constexpr std::size_t kCopyBatch = 256 * 1024;

}  // namespace

namespace detail {

// A request as it goes on the wire.
struct Outgoing {
  std::string method;
  std::string target;           // origin form: path and query
  std::vector<Header> headers;  // complete, Host first
  std::string body;
  wiping::String secret_body;  // sent instead of `body` when not empty
  std::optional<UploadFile> upload;

  std::span<const char> body_bytes() const {
    if (!secret_body.empty()) return {secret_body.data(), secret_body.size()};
    return {body.data(), body.size()};
  }
};

// Where a connection leads: connections are shared only between requests to the same origin.
struct Origin {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

struct Deadlines {
  Deadline connect;  // resolve, connect and handshake
  Deadline request;  // everything, body reading included
};

// Ends the concurrent body write once the answer's head is in: a server may answer (and close)
// before it has read the whole body. A write that fails on the network leaves the head read
// running, since the answer may already be on its way; any other write failure ends both.
struct StopWritingOnHead {
  asio::cancellation_type_t operator()(std::exception_ptr write_error) const {
    if (!write_error) return asio::cancellation_type::none;
    try {
      std::rethrow_exception(write_error);
    } catch (const TransportError&) {
      return asio::cancellation_type::none;
    } catch (...) {
      return asio::cancellation_type::terminal;
    }
  }
  asio::cancellation_type_t operator()(std::exception_ptr, bool) const {
    return asio::cancellation_type::terminal;
  }
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

[[noreturn]] void fail_protocol(std::string_view step, const boost::system::error_code& error) {
  throw TransportError(std::string(step), std::make_exception_ptr(errors::Error(error.message())));
}

// An HTTP/1.1 connection over a transport, carrying one exchange at a time. Everything that
// touches the transport runs on the connection's strand: the transport's timers, the TLS engine
// and the concurrent body write and head read share its state.
class Connection {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Connection(Strand strand, std::unique_ptr<Transport> transport, Origin origin)
      : strand_(std::move(strand)),
        context_(&asio::query(strand_, asio::execution::context)),
        transport_(std::move(transport)),
        origin_(std::move(origin)) {}

  const Strand& strand() const { return strand_; }
  asio::execution_context* context() const { return context_; }
  const Origin& origin() const { return origin_; }

  // Connects to `endpoint` unless the connection is already open (`endpoint` empty), sends the
  // request and reads the answer's head. Runs on the strand.
  asio::awaitable<Head> exchange(std::optional<Endpoint> endpoint,
                                 std::shared_ptr<const Outgoing> outgoing, Deadlines deadlines) {
    if (endpoint) co_await transport_->connect(*endpoint, deadlines.connect);
    outgoing_ = std::move(outgoing);
    deadline_ = deadlines.request;
    written_before_ = transport_->bytes_written();
    request_sent_ = false;
    closing_ =
        std::any_of(outgoing_->headers.begin(), outgoing_->headers.end(),
                    [](const Header& h) { return equal_ignoring_case(h.name, "connection"); });
    const std::string head_text = serialize_head();
    co_await transport_->write(head_text, deadline_);
    if (!outgoing_->upload && outgoing_->body_bytes().empty()) {
      request_sent_ = true;
      co_await read_head();
      outgoing_.reset();
      co_return head();
    }
    auto [order, write_error, head_error, head_read] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand_, write_body(), asio::deferred),
            asio::co_spawn(strand_, read_head(), asio::deferred))
            .async_wait(StopWritingOnHead(), asio::use_awaitable);
    if (head_error) {
      if (write_error && order[0] == 0) std::rethrow_exception(write_error);
      std::rethrow_exception(head_error);
    }
    // The request is out: a kept connection does not hold its body (which may be a credential)
    // until its next exchange.
    outgoing_.reset();
    co_return head();
  }

  // True when the last exchange failed before a byte of its request had been written.
  bool nothing_sent() const { return transport_->bytes_written() == written_before_; }

  // True when the exchange is over and the connection may carry the next one: the whole request
  // went out, the whole answer came in with nothing after it, and neither side asked to close.
  bool reusable() const {
    if (!request_sent_ || closing_ || !parser_ || !parser_->is_done() || !input_.empty()) {
      return false;
    }
    const unsigned status = parser_->get().result_int();
    return status >= 200 && parser_->keep_alive();
  }

  // Completes the answer from bytes already received, without waiting for more, and discards
  // its body; answers reusable(). Not while an operation runs.
  bool finish_received() {
    if (!parser_ || !request_sent_) return false;
    std::array<char, 4096> scratch;
    auto& body = parser_->get().body();
    while (!parser_->is_done() && !input_.empty()) {
      boost::system::error_code error;
      body.data = scratch.data();
      body.size = scratch.size();
      const std::size_t used = parser_->put(asio::buffer(input_), error);
      input_.erase(0, used);
      body.data = nullptr;
      body.size = 0;
      if (error == http::error::need_buffer) continue;
      if (error || used == 0) break;
    }
    return reusable();
  }

  // See Transport::idle_and_open.
  bool idle_and_open() { return transport_->idle_and_open(); }

  // Reads the next piece of the body; 0 at its end. Any executor.
  asio::awaitable<std::size_t> read_some(std::span<char> buffer, Deadline deadline) {
    co_return co_await runtime::run_on(strand_, read_piece(buffer, deadline));
  }

 private:
  std::string serialize_head() const {
    std::string text = outgoing_->method + " " + outgoing_->target + " HTTP/1.1\r\n";
    for (const Header& header : outgoing_->headers) {
      text += header.name + ": " + header.value + "\r\n";
    }
    text += "\r\n";
    return text;
  }

  asio::awaitable<void> write_body() {
    if (!outgoing_->upload) {
      co_await transport_->write(outgoing_->body_bytes(), deadline_);
      request_sent_ = true;
      co_return;
    }
    const UploadFile upload = *outgoing_->upload;
    std::array<char, 4096> piece;
    for (std::uint64_t offset = 0; offset < upload.size;) {
      const std::size_t want = std::min<std::uint64_t>(piece.size(), upload.size - offset);
      const ssize_t got = ::pread(upload.fd, piece.data(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        throw errors::Error("read upload file", std::make_exception_ptr(errors::last_os_error()));
      }
      if (got == 0) throw errors::Error("upload file shorter than its declared size");
      co_await transport_->write(std::span<const char>(piece.data(), static_cast<std::size_t>(got)),
                                 deadline_);
      offset += static_cast<std::uint64_t>(got);
    }
    request_sent_ = true;
  }

  // Reads more input; false at the end of the stream. The bytes go straight into `input_`, so an
  // answer that carries a credential leaves no copy in a coroutine frame.
  asio::awaitable<bool> fill(Deadline deadline) {
    constexpr std::size_t kPiece = 16384;
    const std::size_t held = input_.size();
    input_.resize(held + kPiece);
    std::size_t got = 0;
    try {
      got = co_await transport_->read_some(std::span<char>(input_.data() + held, kPiece), deadline);
    } catch (...) {
      input_.resize(held);
      throw;
    }
    input_.resize(held + got);
    co_return got > 0;
  }

  // Reads heads until a final one; interim 1xx heads (but a protocol switch) are skipped.
  asio::awaitable<bool> read_head() {
    while (true) {
      parser_.emplace();
      parser_->body_limit(boost::none);  // callers cap what they read
      parser_->skip(outgoing_->method == "HEAD");
      while (!parser_->is_header_done()) {
        boost::system::error_code error = http::error::need_more;
        std::size_t used = 0;
        if (!input_.empty()) {
          error = {};
          used = parser_->put(asio::buffer(input_), error);
          input_.erase(0, used);
        }
        if (error && error != http::error::need_more) fail_protocol("read response head", error);
        if (parser_->is_header_done() || (!error && used > 0)) continue;
        if (!co_await fill(deadline_)) {
          throw TransportError("read response head",
                               std::make_exception_ptr(errors::Error("connection closed")));
        }
      }
      const unsigned status = parser_->get().result_int();
      if (status >= 200 || status == 101 || status < 100) co_return true;
    }
  }

  Head head() const {
    const auto& message = parser_->get();
    Head head;
    head.status = message.result_int();
    for (const auto& field : message) {
      head.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    if (const auto length = parser_->content_length()) head.content_length = *length;
    return head;
  }

  asio::awaitable<std::size_t> read_piece(std::span<char> buffer, Deadline deadline) {
    auto& body = parser_->get().body();
    while (!parser_->is_done()) {
      boost::system::error_code error = http::error::need_more;
      std::size_t used = 0;
      if (!input_.empty()) {
        error = {};
        body.data = buffer.data();
        body.size = buffer.size();
        used = parser_->put(asio::buffer(input_), error);
        input_.erase(0, used);
      }
      const std::size_t got = body.data == nullptr ? 0 : buffer.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (error == http::error::need_buffer) error = {};  // the caller's buffer is full
      if (error && error != http::error::need_more) fail_protocol("read response body", error);
      if (got > 0) co_return got;
      if (parser_->is_done() || (!error && used > 0)) continue;
      if (!co_await fill(deadline)) {
        // The end of the stream ends a body without a length, and is an error for any other.
        parser_->put_eof(error);
        if (error) fail_protocol("read response body", error);
      }
    }
    co_return 0;
  }

  Strand strand_;
  asio::execution_context* context_;  // of the strand: the connection's sockets live there
  std::unique_ptr<Transport> transport_;
  Origin origin_;
  std::shared_ptr<const Outgoing> outgoing_;  // of the current exchange
  Deadline deadline_{};
  std::uint64_t written_before_ = 0;  // the transport's bytes written when the exchange began
  bool request_sent_ = false;         // the whole request of the exchange went out
  bool closing_ = false;              // the request carried its own Connection header
  // Received, not yet parsed. Answers may carry credentials: the buffer is wiped when it grows or
  // goes away (one per connection, rarely reallocated).
  wiping::String input_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

// The idle connections of one client, for reuse by its next requests to the same origin. At
// most kIdleConnections are kept, none longer than kIdleLimit, each bound to the io_context whose
// sockets it uses: a connection is handed only to a request running on that context, and the
// context's PoolRegistry drops its connections when the context shuts down, before their sockets
// would outlive it. Any thread may call any member.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Long enough to carry a worker's requests from one poll or heartbeat to the next, and well
  // below the 30 s after which the coordinator closes a connection that sends nothing, so that
  // the server does not close one just as a request goes out on it.
  static constexpr std::chrono::seconds kIdleLimit{20};
  static constexpr std::size_t kIdleConnections = 4;

  // The most recently used idle connection to `origin` on `context` that is still open, or null.
  std::unique_ptr<Connection> take(const Origin& origin, asio::execution_context& context);
  // Keeps `connection` (whose exchange is over and reusable) for the next request.
  void give_back(std::unique_ptr<Connection> connection);
  // Drops every connection bound to `context`.
  void forget(const asio::execution_context* context);

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  std::mutex mutex_;
  std::vector<Idle> idle_;  // guarded by mutex_; oldest first
};

// One per io_context: the pools holding connections of that context, emptied of them when the
// context shuts down.
class PoolRegistry final : public asio::execution_context::service {
 public:
  using key_type = PoolRegistry;
  static inline asio::execution_context::id id;

  explicit PoolRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void enrol(const std::shared_ptr<Pool>& pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [&](const std::weak_ptr<Pool>& known) {
      const std::shared_ptr<Pool> alive = known.lock();
      return !alive || alive == pool;
    });
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Pool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const std::weak_ptr<Pool>& known : pools) {
      if (const std::shared_ptr<Pool> pool = known.lock()) pool->forget(&context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Pool>> pools_;  // guarded by mutex_
};

std::unique_ptr<Connection> Pool::take(const Origin& origin, asio::execution_context& context) {
  std::vector<Idle> closing;  // closed once the lock is given back
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= kIdleLimit) {
        closing.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    while (!found) {
      const auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& idle) {
        return idle.connection->origin() == origin && idle.connection->context() == &context;
      });
      if (it == idle_.rend()) break;
      Idle candidate = std::move(*it);
      idle_.erase(std::next(it).base());
      // A peer that closed the connection while it was idle is noticed here, before anything
      // is written onto it.
      if (candidate.connection->idle_and_open()) {
        found = std::move(candidate.connection);
      } else {
        closing.push_back(std::move(candidate));
      }
    }
  }
  return found;
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  asio::execution_context& context = *connection->context();
  std::vector<Idle> closing;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(connection), std::chrono::steady_clock::now()});
    while (idle_.size() > kIdleConnections) {
      closing.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
  }
  asio::use_service<PoolRegistry>(context).enrol(shared_from_this());
}

void Pool::forget(const asio::execution_context* context) {
  std::vector<Idle> closing;
  std::lock_guard lock(mutex_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (it->connection->context() == context) {
      closing.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

struct ClientState {
  ClientSettings settings;
  // Trust anchors are read when the first TLS connection needs them: a client that only speaks
  // plain HTTP never parses the system trust store. A client given extra trust anchors reads them
  // when it is built, so that an unreadable file is refused then.
  mutable std::mutex tls_mutex;
  mutable std::shared_ptr<TlsContext> tls;  // guarded by tls_mutex

  std::shared_ptr<TlsContext> tls_context() const {
    std::lock_guard lock(tls_mutex);
    if (!tls) tls = make_tls_context(settings.extra_trust_anchors);
    return tls;
  }
  // Shared by every copy of the client, and by the answers it gave until their bodies are read.
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
};

}  // namespace detail

namespace {

using detail::equal_ignoring_case;

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header value must not end the header line early (no request smuggling through a value).
bool is_field_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
  });
}

struct Target {
  detail::Endpoint endpoint;
  bool tls = false;
  std::string host_header;
  std::string path_and_query;
};

Target target_of(const boost::urls::url& url) {
  Target target;
  const std::string_view scheme = url.scheme();
  if (scheme != "http" && scheme != "https") throw errors::Error("unsupported URL scheme");
  target.tls = scheme == "https";
  const std::uint16_t default_port = target.tls ? 443 : 80;

  detail::Endpoint& endpoint = target.endpoint;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      endpoint.host = url.host_address();
      endpoint.address_literal = true;
      break;
    case boost::urls::host_type::name:
      endpoint.host = url.host_name();
      if (!is_host_name(endpoint.host)) throw errors::Error("invalid URL host");
      break;
    default:
      throw errors::Error("URL has no host");
  }
  endpoint.port = default_port;
  if (url.has_port() && !url.port().empty()) {
    std::uint32_t port = 0;
    for (char c : url.port()) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) throw errors::Error("invalid port number");
    }
    endpoint.port = static_cast<std::uint16_t>(port);
  }

  target.host_header = url.host_type() == boost::urls::host_type::ipv6
                           ? fmt::format("[{}]", endpoint.host)
                           : endpoint.host;
  if (endpoint.port != default_port) target.host_header += fmt::format(":{}", endpoint.port);
  target.path_and_query = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    target.path_and_query += "?";
    target.path_and_query += url.encoded_query();
  }
  return target;
}

// The request as it goes on the wire: Host first, the caller's headers in their order, and the
// body's length where a body is sent (in the caller's place for it, else last).
detail::Outgoing outgoing_of(Request&& request, const std::string& host_header) {
  if (!is_token(request.method)) throw errors::Error("invalid request method");
  detail::Outgoing outgoing;
  outgoing.method = std::move(request.method);
  const bool secret = !request.secret_body.empty();
  const bool has_body = request.upload || !request.body.empty() || secret ||
                        outgoing.method == "POST" || outgoing.method == "PUT" ||
                        outgoing.method == "PATCH";
  const std::uint64_t length = request.upload ? request.upload->size
                               : secret       ? request.secret_body.size()
                                              : request.body.size();

  outgoing.headers.push_back(Header{"Host", host_header});
  bool length_sent = false;
  for (Header& header : request.headers) {
    if (!is_token(header.name) || !is_field_value(header.value) ||
        equal_ignoring_case(header.name, "host") ||
        equal_ignoring_case(header.name, "transfer-encoding")) {
      throw errors::Error("invalid request header");
    }
    if (equal_ignoring_case(header.name, "content-length")) {
      if (!has_body || length_sent) continue;
      header.value = std::to_string(length);
      length_sent = true;
    }
    outgoing.headers.push_back(std::move(header));
  }
  if (has_body && !length_sent)
    outgoing.headers.push_back(Header{"Content-Length", std::to_string(length)});
  if (request.upload) {
    outgoing.upload = request.upload;
  } else {
    if (secret) {
      outgoing.secret_body = std::move(request.secret_body);
    } else {
      outgoing.body = std::move(request.body);
    }
  }
  return outgoing;
}

}  // namespace

// --- Head ---

std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (equal_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::size_t Head::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const Header& h) { return equal_ignoring_case(h.name, name); }));
}

// --- Answer ---

Answer::Answer() = default;
Answer::Answer(Head head, std::unique_ptr<detail::Connection> connection, Deadline deadline,
               std::shared_ptr<detail::Pool> pool)
    : head_(std::move(head)),
      connection_(std::move(connection)),
      deadline_(deadline),
      pool_(std::move(pool)) {}
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&& other) noexcept {
  if (this != &other) {
    release();
    head_ = std::move(other.head_);
    connection_ = std::move(other.connection_);
    deadline_ = other.deadline_;
    pool_ = std::move(other.pool_);
  }
  return *this;
}
Answer::~Answer() { release(); }

void Answer::release() noexcept {
  if (!connection_) return;
  std::unique_ptr<detail::Connection> connection = std::move(connection_);
  try {
    // A body left unread that has already arrived whole does not cost the connection.
    if (pool_ && connection->finish_received()) pool_->give_back(std::move(connection));
  } catch (...) {
    // Without the pool the connection is merely closed.
  }
}

asio::awaitable<std::size_t> Answer::read_some(std::span<char> buffer,
                                               std::optional<Deadline> piece_deadline) {
  if (!connection_) co_return 0;
  const Deadline deadline = piece_deadline ? std::min(*piece_deadline, deadline_) : deadline_;
  std::size_t got = 0;
  try {
    got = co_await connection_->read_some(buffer, deadline);
  } catch (...) {
    // A connection that failed (or was cancelled) mid-answer never carries another request.
    connection_.reset();
    throw;
  }
  if (got == 0) release();  // the body is complete: the connection may serve the next request
  co_return got;
}

asio::awaitable<wiping::String> Answer::read_secret(std::size_t limit) {
  constexpr std::size_t kPiece = 16384;
  wiping::String body;
  // A declared length is room enough for the whole body; the read that finds its end, or a body
  // without one, makes the buffer grow, and the allocator wipes what it leaves.
  if (head_.content_length && *head_.content_length <= limit) {
    body.reserve(static_cast<std::size_t>(*head_.content_length));
  }
  while (true) {
    const std::size_t held = body.size();
    if (body.capacity() == held) body.reserve(held + kPiece);
    const std::size_t room = body.capacity() - held;
    body.resize(held + room);
    const std::size_t got = co_await read_some(std::span<char>(body.data() + held, room));
    body.resize(held + got);
    if (got == 0) break;
    if (held + got > limit) throw ResponseTooLarge();
  }
  co_return body;
}

asio::awaitable<std::string> Answer::read_all(std::size_t limit) {
  std::string body;
  std::array<char, 16384> piece;
  while (true) {
    const std::size_t got = co_await read_some(piece);
    if (got == 0) break;
    if (got > limit - body.size()) throw ResponseTooLarge();
    body.append(piece.data(), got);
  }
  co_return body;
}

asio::awaitable<std::uint64_t> Answer::copy_to(
    int fd, std::uint64_t limit, std::function<void(std::string_view)> each,
    std::optional<std::chrono::milliseconds> piece_limit) {
  file_batch::Batch batch(fd, kCopyBatch);
  std::uint64_t total = 0;
  std::exception_ptr failure;
  try {
    while (true) {
      const std::span<char> room = batch.room();
      std::optional<Deadline> piece;
      if (piece_limit) piece = std::chrono::steady_clock::now() + *piece_limit;
      const std::size_t got = co_await read_some(room, piece);
      if (got == 0) break;
      if (got > limit - total) throw ResponseTooLarge();
      total += got;
      if (each) each(std::string_view(room.data(), got));
      co_await batch.add(got);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // What arrived before a failure is written first, and a failure to write it comes first.
  co_await batch.flush();
  if (failure) std::rethrow_exception(failure);
  co_return total;
}

// --- Client ---

Client::Client(std::shared_ptr<const detail::ClientState> state) : state_(std::move(state)) {}

asio::awaitable<Answer> Client::start(Request request) const {
  Target target = target_of(request.url);
  // Read before the time limits start, which are the request's own.
  std::shared_ptr<detail::TlsContext> tls = target.tls ? state_->tls_context() : nullptr;

  const auto started = std::chrono::steady_clock::now();
  detail::Deadlines deadlines;
  deadlines.request = started + request.time_limit.value_or(state_->settings.request_limit);
  deadlines.connect = std::min(started + state_->settings.connect_limit, deadlines.request);

  auto outgoing =
      std::make_shared<detail::Outgoing>(outgoing_of(std::move(request), target.host_header));
  outgoing->target = std::move(target.path_and_query);
  detail::Origin origin{target.tls, target.endpoint.host, target.endpoint.port};

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  std::unique_ptr<detail::Connection> connection = state_->pool->take(origin, context);
  if (connection) {
    // A request is written again, once, on a new connection only when the reused one failed
    // before a byte of it was written: the peer had closed it while it was idle, and nothing of
    // the request can have reached the server (over TLS at most part of its first record, which
    // nobody can read). Once anything went out it is never resent, and a passed time limit is
    // final: the second attempt keeps the first one's deadlines.
    try {
      Head head = co_await runtime::run_on(connection->strand(),
                                           connection->exchange(std::nullopt, outgoing, deadlines));
      co_return Answer(std::move(head), std::move(connection), deadlines.request, state_->pool);
    } catch (const Timeout&) {
      throw;
    } catch (const TransportError&) {
      if (!connection->nothing_sent()) throw;
    }
    connection.reset();
  }

  const auto strand = asio::make_strand(executor);
  std::unique_ptr<detail::Transport> transport =
      tls ? detail::make_tls_transport(strand, std::move(tls)) : detail::make_tcp_transport(strand);
  connection =
      std::make_unique<detail::Connection>(strand, std::move(transport), std::move(origin));
  Head head = co_await runtime::run_on(
      strand, connection->exchange(std::move(target.endpoint), std::move(outgoing), deadlines));
  co_return Answer(std::move(head), std::move(connection), deadlines.request, state_->pool);
}

asio::awaitable<Response> Client::send(Request request, std::size_t limit) const {
  Answer answer = co_await start(std::move(request));
  Response response;
  response.body = co_await answer.read_all(limit);
  response.head = answer.head();
  co_return response;
}

Client client() { return client(ClientSettings()); }

Client client(const ClientSettings& settings) {
  auto state = std::make_shared<detail::ClientState>();
  state->settings = settings;
  if (!settings.extra_trust_anchors.empty()) {
    errors::with_context("build HTTP client", [&] { state->tls_context(); });
  }
  return Client(std::move(state));
}

Request json_request(std::string method, boost::urls::url url, std::string body,
                     std::vector<Header> headers) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.push_back(Header{"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

Request secret_json_request(std::string method, boost::urls::url url, wiping::String body,
                            std::vector<Header> headers) {
  Request request =
      json_request(std::move(method), std::move(url), std::string(), std::move(headers));
  request.secret_body = std::move(body);
  return request;
}

}  // namespace security
