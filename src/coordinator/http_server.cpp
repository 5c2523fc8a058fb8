#include "coordinator/http_server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "coordinator/body_reader.hpp"
#include "coordinator/connection_deadline.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/request_body.hpp"
#include "coordinator/route_permits.hpp"
#include "coordinator/router.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"

namespace coordinator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

static_assert(HttpServer::kHandlersInFlight < runtime::kBlockingThreads,
              "handlers must leave pool threads to the maintenance task and answer files");
static_assert(HttpServer::kHandlersPerRoute < HttpServer::kHandlersInFlight &&
                  HttpServer::kHandlersPerRoute <= kPermitsPerGroup,
              "one route's handlers must leave slots to the others");
// Pieces in which answer files are sent.
constexpr std::size_t kFileChunk = 256 * 1024;
// How long, and how much, a connection closed with an unread body is drained, so that the client
// reads the answer before it sees the close.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// The largest body a handler that never blocks decodes on the connection's thread; a larger one
// is decoded on the blocking pool like any other.
constexpr std::size_t kInlineBody = 64 * 1024;
// A request whose body reached this size hands the freed memory back to the system once it is
// answered: the allocator otherwise keeps the pages of the body and its decoded forms for good.
constexpr std::size_t kGiveBackAfter = 4 * 1024 * 1024;

// One accepted connection. Its socket and deadline are touched only on the connection's strand.
//
// Connections are ended by failing their socket operations, never by cancelling their coroutine:
// a coroutine cancelled while it waits for the blocking pool would throw out of the pool.
struct Connection {
  explicit Connection(tcp::socket accepted)
      : socket(std::move(accepted)), deadline(socket), strand(socket.get_executor()) {}
  tcp::socket socket;
  ConnectionDeadline deadline;
  asio::any_io_executor strand;
  // Waiting for a request head (read by the acceptor when it looks for a connection to close).
  std::atomic<bool> idle{true};
  // Chosen to be closed to make room for a new connection; guarded by the server's mutex.
  bool evicted = false;
  // The last request's body was left (partly) unread.
  bool unread_body = false;
};

asio::ip::address address_of(const config::SocketAddress& address) {
  if (address.family == config::SocketAddress::Family::v4) {
    return asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{
        address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
  return asio::ip::make_address_v6(bytes);
}

[[noreturn]] void throw_os(const error_code& error) {
  if (error.category() == boost::system::system_category()) throw errors::OsError(error.value());
  throw errors::Error(error.message());
}

// Accept failures that concern one connection or a passing shortage, not the listener.
bool transient_accept_failure(const error_code& error) {
  switch (error.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return error.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Splits the request target into the path as sent and the query.
void split_target(std::string_view target, Request& request) {
  if (!target.starts_with('/')) {
    // The absolute form ("http://host/path") names the path after the authority.
    if (auto absolute = boost::urls::parse_absolute_uri(target)) {
      std::string_view path = absolute->encoded_path();
      request.path = path.empty() ? "/" : std::string(path);
      request.query = std::string(absolute->encoded_query());
      return;
    }
    request.path = std::string(target);
    return;
  }
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
}

std::size_t read_file_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw errors::last_os_error();
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void copy_headers(const Response& response, http::fields& out) {
  for (const Header& field : response.headers.fields()) out.insert(field.name, field.value);
}

// Writes what `serializer` has until `done()` holds or the body needs its next piece; each write
// must make progress within `idle`, so a long answer to a reading client is never cut off.
template <class Serializer, class Done>
asio::awaitable<void> write_while_moving(Connection& connection, Serializer& serializer,
                                         std::chrono::milliseconds idle, Done done) {
  while (!done()) {
    connection.deadline.arm(idle);
    auto [failure, written] = co_await http::async_write_some(connection.socket, serializer,
                                                              asio::as_tuple(asio::use_awaitable));
    connection.deadline.disarm();
    if (failure == http::error::need_buffer) co_return;
    if (failure) throw boost::system::system_error(failure);
  }
}

// Sends an answer whose body is a file, in pieces read on the blocking pool.
asio::awaitable<void> write_file(Connection& connection, Response& response, unsigned version,
                                 bool keep_alive, std::chrono::milliseconds idle) {
  FileBody& file = *response.file;
  http::response<http::buffer_body> out(static_cast<http::status>(response.status), version);
  copy_headers(response, out);
  out.keep_alive(keep_alive);
  out.content_length(file.size);
  out.body().data = nullptr;
  out.body().more = true;
  http::response_serializer<http::buffer_body> serializer(out);
  serializer.split(true);
  co_await write_while_moving(connection, serializer, idle,
                              [&serializer] { return serializer.is_header_done(); });
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.size)));
  std::uint64_t offset = 0;
  const int fd = file.file.fd();
  while (offset < file.size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), file.size - offset));
    auto read = [&chunk, fd, want, offset] { return read_file_at(fd, chunk.data(), want, offset); };
    const std::size_t got = co_await runtime::blocking(read);
    // A file that shrank cannot complete the announced length: the connection must end.
    if (got == 0) throw errors::fixed_message("answer file ended early");
    out.body().data = chunk.data();
    out.body().size = got;
    out.body().more = true;
    co_await write_while_moving(connection, serializer, idle,
                                [&serializer] { return serializer.is_done(); });
    offset += got;
  }
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = false;
  co_await write_while_moving(connection, serializer, idle,
                              [&serializer] { return serializer.is_done(); });
}

// Copies from a file to a duplicate of a connection's socket, which is non-blocking (the
// duplicate shares that with the original).
class SocketCopy final : public KernelCopy {
 public:
  explicit SocketCopy(int socket) : socket_(socket) {}
  SocketCopy(const SocketCopy&) = delete;
  SocketCopy& operator=(const SocketCopy&) = delete;
  ~SocketCopy() override { ::close(socket_); }

  std::optional<std::size_t> copy(int file, std::uint64_t& offset, std::size_t count) override {
    // A copy to a socket the client has closed raises SIGPIPE, which sendfile cannot be told to
    // leave out: this thread holds it back for the call and takes it if it came. It may come with
    // a partial count too, when the connection broke in the middle of the copy.
    sigset_t broken_pipe;
    sigset_t previous;
    ::sigemptyset(&broken_pipe);
    ::sigaddset(&broken_pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &broken_pipe, &previous);
    off_t position = static_cast<off_t>(offset);
    ssize_t moved;
    do {
      moved = ::sendfile(socket_, file, &position, count);
    } while (moved < 0 && errno == EINTR);
    const int code = errno;
    sigset_t pending;
    // Held back before, a pending SIGPIPE may be someone else's: it is left alone.
    if (!::sigismember(&previous, SIGPIPE) && ::sigpending(&pending) == 0 &&
        ::sigismember(&pending, SIGPIPE)) {
      const timespec now{};
      ::sigtimedwait(&broken_pipe, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (moved >= 0) {
      offset = static_cast<std::uint64_t>(position);
      return static_cast<std::size_t>(moved);
    }
    if (code == EAGAIN || code == EWOULDBLOCK) return std::nullopt;
    throw errors::OsError(code);
  }

 private:
  int socket_;
};

// The connection's socket for a body that the kernel copies from its file. The socket is made
// non-blocking for the copies; the server's own operations on it are asynchronous either way.
class SocketSink final : public BodySink {
 public:
  SocketSink(Connection& connection, std::chrono::milliseconds idle)
      : connection_(connection), idle_(idle) {}

  std::shared_ptr<KernelCopy> kernel_copy() override {
    error_code failure;
    connection_.socket.native_non_blocking(true, failure);
    if (failure) throw_os(failure);
    const int duplicate = ::fcntl(connection_.socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) throw errors::OsError(errno);
    return std::make_shared<SocketCopy>(duplicate);
  }

  asio::awaitable<bool> writable(std::chrono::steady_clock::duration limit) override {
    connection_.deadline.arm(std::min<std::chrono::steady_clock::duration>(limit, idle_));
    auto [failure] = co_await connection_.socket.async_wait(tcp::socket::wait_write,
                                                            asio::as_tuple(asio::use_awaitable));
    connection_.deadline.disarm();
    co_return !failure;
  }

 private:
  Connection& connection_;
  std::chrono::milliseconds idle_;
};

// Sends an answer whose body is produced while it goes out: by the kernel's copy when the body
// and the socket allow it, else in pieces. A body that ends short of its announced length fails
// the write, so that the connection closes unfinished.
asio::awaitable<void> write_stream(Connection& connection, Response& response, unsigned version,
                                   bool keep_alive, const ServerOptions& options) {
  const std::chrono::milliseconds idle = options.write_idle;
  BodySource& source = *response.stream;
  source.start(connection.strand);
  http::response<http::buffer_body> out(static_cast<http::status>(response.status), version);
  copy_headers(response, out);
  out.keep_alive(keep_alive);
  // A handler that names the length itself keeps its place among the fields.
  if (response.headers.find("content-length") == nullptr) out.content_length(source.size());
  out.body().data = nullptr;
  out.body().more = true;
  http::response_serializer<http::buffer_body> serializer(out);
  serializer.split(true);
  co_await write_while_moving(connection, serializer, idle,
                              [&serializer] { return serializer.is_header_done(); });
  if (options.kernel_copy) {
    SocketSink sink(connection, idle);
    const bool sent = co_await source.send_to(sink);
    // The body went whole and the message is complete on the wire.
    if (sent) co_return;
  }
  std::uint64_t sent = 0;
  for (;;) {
    std::optional<std::string> piece = co_await source.next();
    if (!piece) break;
    if (piece->size() > source.size() - sent) throw errors::fixed_message("answer body too long");
    out.body().data = piece->data();
    out.body().size = piece->size();
    out.body().more = true;
    co_await write_while_moving(connection, serializer, idle,
                                [&serializer] { return serializer.is_done(); });
    sent += piece->size();
  }
  if (sent != source.size()) throw errors::fixed_message("answer body ended early");
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = false;
  co_await write_while_moving(connection, serializer, idle,
                              [&serializer] { return serializer.is_done(); });
}

using SecretStringBody =
    http::basic_string_body<char, std::char_traits<char>, wiping::Allocator<char>>;

// Sends an answer whose body is the text `body`.
template <class Body>
asio::awaitable<void> write_whole(Connection& connection, const Response& response,
                                  typename Body::value_type body, unsigned version, bool keep_alive,
                                  std::chrono::milliseconds idle) {
  http::response<Body> out(static_cast<http::status>(response.status), version);
  copy_headers(response, out);
  out.keep_alive(keep_alive);
  out.body() = std::move(body);
  out.prepare_payload();
  http::response_serializer<Body> serializer(out);
  co_await write_while_moving(connection, serializer, idle,
                              [&serializer] { return serializer.is_done(); });
}

asio::awaitable<void> write_response(Connection& connection, Response& response, unsigned version,
                                     bool keep_alive, const ServerOptions& options) {
  const std::chrono::milliseconds idle = options.write_idle;
  if (response.stream) {
    co_await write_stream(connection, response, version, keep_alive, options);
    co_return;
  }
  if (response.file) {
    co_await write_file(connection, response, version, keep_alive, idle);
    co_return;
  }
  if (!response.secret_body.empty()) {
    // The answer's text is written from, and freed with, the buffer that wipes it.
    co_await write_whole<SecretStringBody>(connection, response, std::move(response.secret_body),
                                           version, keep_alive, idle);
    co_return;
  }
  co_await write_whole<http::string_body>(connection, response, std::move(response.body), version,
                                          keep_alive, idle);
}

// Whether the request's Transfer-Encoding names a coding this server does not implement: the only
// one it reads is "chunked", alone. Anything else ("gzip, chunked", or "identity" beside a
// Content-Length) would have the body framed otherwise than the client meant.
bool unsupported_coding(const http::request_parser<http::empty_body>& parser) {
  const auto& head = parser.get();
  if (head.find(http::field::transfer_encoding) == head.end()) return false;
  std::size_t codings = 0;
  bool chunked = false;
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    for (const auto& coding : http::token_list(field->value())) {
      ++codings;
      if (beast::iequals(coding, "chunked")) chunked = true;
    }
  }
  return codings != 1 || !chunked;
}

// A staged write queued for its group. It owns itself from the moment it is queued until its
// outcome reaches the request's executor, so that the committer never sees it go away; it keeps
// the server's state (and with it the router's copy of the coordinator state) alive as long.
class AwaitedWrite final : public GroupedWrite {
 public:
  AwaitedWrite(std::function<void(sqlite::Database&)> work, std::shared_ptr<const void> keep)
      : work_(std::move(work)), keep_(std::move(keep)) {}

  void run(sqlite::Database& db) override { work_(db); }

  void finished() noexcept override {
    // The last touch of the committer: from here the object lives in the posted handler.
    asio::any_io_executor target = executor_;
    asio::post(target, [self = std::move(self_)]() mutable {
      std::unique_ptr<Resume> resume = std::move(self->resume_);
      std::exception_ptr failure = self->failure();
      self.reset();
      (*resume)(Ended{std::move(failure)});
    });
  }

  // Queues the write and resumes the calling coroutine with its failure (null on success).
  static asio::awaitable<std::exception_ptr> run_grouped(
      const Coordinator& state, std::function<void(sqlite::Database&)> work,
      std::shared_ptr<const void> keep) {
    auto write = std::make_shared<AwaitedWrite>(std::move(work), std::move(keep));
    write->executor_ = co_await asio::this_coro::executor;
    auto initiate = [&state, &write](auto handler) {
      write->resume_ = std::make_unique<ResumeWith<decltype(handler)>>(std::move(handler));
      AwaitedWrite& queued = *write;
      queued.self_ = std::move(write);
      state.enqueue_write(queued, true);
    };
    Ended ended = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Ended)>(
        initiate, asio::use_awaitable);
    co_return std::move(ended.failure);
  }

 private:
  std::function<void(sqlite::Database&)> work_;
  std::shared_ptr<const void> keep_;
  std::shared_ptr<AwaitedWrite> self_;
  asio::any_io_executor executor_;
  // The outcome, wrapped so that the coroutine receives a failure rather than rethrowing it.
  struct Ended {
    std::exception_ptr failure;
  };
  // The waiting coroutine's completion handler, whatever its type.
  struct Resume {
    virtual ~Resume() = default;
    virtual void operator()(Ended ended) = 0;
  };
  template <class Handler>
  struct ResumeWith final : Resume {
    explicit ResumeWith(Handler h) : handler(std::move(h)) {}
    void operator()(Ended ended) override { std::move(handler)(std::move(ended)); }
    Handler handler;
  };
  std::unique_ptr<Resume> resume_;
};

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::any_io_executor io, Router routes, const ServerOptions& limits)
      : executor(io),
        acceptor_strand(asio::make_strand(io)),
        acceptor(acceptor_strand),
        router(std::move(routes)),
        options(limits),
        grace(limits.grace),
        drain_strand(asio::make_strand(io)),
        all_gone(drain_strand, asio::steady_timer::time_point::max()) {
    for (auto& group : permits) group = std::make_unique<Permits>(kPermitsPerGroup);
    for (auto& group : running) group = std::make_unique<Permits>(HttpServer::kHandlersPerRoute);
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> acceptor_strand;
  tcp::acceptor acceptor;  // used on acceptor_strand once serving
  Router router;
  std::array<std::unique_ptr<Permits>, kPermitGroups> permits;
  // Handlers on the blocking pool, per route and across routes.
  std::array<std::unique_ptr<Permits>, kPermitGroups> running;
  Permits handlers{HttpServer::kHandlersInFlight};
  ServerOptions options;
  std::chrono::milliseconds grace;

  // Set once the grace period has run out: requests still waiting for a permit are dropped.
  std::atomic<bool> forced{false};
  std::mutex mutex;
  bool stopping = false;                                      // guarded by mutex
  std::uint64_t next_id = 0;                                  // guarded by mutex
  std::map<std::uint64_t, std::shared_ptr<Connection>> open;  // guarded by mutex
  // Stopping has begun and no connection is left; guarded by mutex, never unset.
  bool gone = false;
  // Where serving waits for `gone`, used on drain_strand only. Once `gone` is set the timer is
  // made due: a wait already begun ends, and one begun later ends at once, so neither can miss
  // the last connection's end (a one-off notice would be lost between two waits).
  asio::strand<asio::any_io_executor> drain_strand;
  asio::steady_timer all_gone;

  bool is_gone() {
    std::lock_guard lock(mutex);
    return gone;
  }

  // Sets `gone` and wakes serving's wait; the caller holds mutex.
  void mark_gone() {
    if (gone) return;
    gone = true;
    asio::post(drain_strand, [self = shared_from_this()] {
      self->all_gone.expires_after(std::chrono::steady_clock::duration::zero());
    });
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Registers a connection; null when the server is stopping or full (the socket is then
  // closed). At the cap, the oldest connection waiting for a request head is closed instead, so
  // that idle clients cannot keep out one with a request.
  std::optional<std::uint64_t> admit(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> evict;
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(mutex);
      if (stopping) return std::nullopt;
      std::size_t leaving = 0;
      for (auto& [other_id, other] : open) leaving += other->evicted ? 1 : 0;
      if (open.size() - leaving >= options.max_connections) {
        // Ids grow with accept order: the first idle one found is the oldest.
        for (auto& [other_id, other] : open) {
          if (!other->evicted && other->idle) {
            evict = other;
            break;
          }
        }
        if (!evict) return std::nullopt;
        evict->evicted = true;
      }
      id = next_id++;
      open.emplace(*id, connection);
    }
    if (evict) {
      asio::post(evict->strand, [evict] {
        error_code ignored;
        evict->socket.cancel(ignored);
        evict->socket.shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
    return id;
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    open.erase(id);
    if (stopping && open.empty()) mark_gone();
  }

  void stop() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      for (auto& [id, connection] : open) connections.push_back(connection);
      if (open.empty()) mark_gone();
    }
    asio::post(acceptor_strand, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor.close(ignored);
    });
    // Idle keep-alive connections end now; busy ones end after their answer.
    for (auto& connection : connections) {
      asio::post(connection->strand, [connection] {
        if (!connection->idle) return;
        error_code ignored;
        connection->socket.cancel(ignored);
      });
    }
  }

  // Ends every connection still open: its socket operations fail from now on. A request waiting
  // for a permit or its handler notices at its next socket operation.
  void close_all() {
    forced = true;
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, connection] : open) connections.push_back(connection);
    }
    for (auto& connection : connections) {
      asio::post(connection->strand, [connection] {
        error_code ignored;
        connection->socket.cancel(ignored);
        connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<Connection> connection);
  // Reads a request head within the head deadline, counting the whole head against the limit.
  asio::awaitable<error_code> read_head(Connection& connection, ReadBuffer& buffer,
                                        http::request_parser<http::empty_body>& header);
  asio::awaitable<bool> exchange(Connection& connection, ReadBuffer& buffer,
                                 http::request_parser<http::empty_body>& header);
  // Waits out grace period `period` (1 or 2).
  asio::awaitable<void> grace_period(int period);
  // Ends once `gone` is set and the timer made due, or when cancelled; runs on drain_strand.
  asio::awaitable<void> connections_gone();
  // True when the last connection ended within grace period `period`.
  asio::awaitable<bool> drained_within(int period);
  asio::awaitable<void> drain();
};

asio::awaitable<void> HttpServer::State::accept_loop() {
  for (;;) {
    // Each connection lives on one I/O thread, its socket and its session together.
    auto [failure, socket] = co_await acceptor.async_accept(
        asio::make_strand(runtime::next_executor(executor)), asio::as_tuple(asio::use_awaitable));
    if (failure) {
      if (is_stopping()) co_return;
      if (!transient_accept_failure(failure)) throw_os(failure);
      // Out of descriptors or memory: give the connections in flight a moment to end.
      asio::steady_timer pause(acceptor_strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::optional<std::uint64_t> id = admit(connection);
    if (!id) {
      error_code ignored;
      connection->socket.close(ignored);
      if (is_stopping()) co_return;
      continue;
    }
    error_code ignored;
    connection->socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // Answers go out in more than one write (head, then body pieces); on a kept connection
    // Nagle's rule would hold each later one for the client's delayed acknowledgement.
    connection->socket.set_option(tcp::no_delay(true), ignored);
    auto self = shared_from_this();
    auto done = [self, id = *id](std::exception_ptr) { self->forget(id); };
    asio::co_spawn(connection->strand, session(connection), std::move(done));
  }
}

asio::awaitable<error_code> HttpServer::State::read_head(
    Connection& connection, ReadBuffer& buffer, http::request_parser<http::empty_body>& header) {
  // The parser checks its limit against what one call hands it; fields taken over several reads
  // are counted here.
  std::size_t head_bytes = 0;
  error_code failure;
  connection.deadline.arm(options.head_timeout);
  while (!header.is_header_done()) {
    auto [read_failure, used] = co_await http::async_read_some(connection.socket, buffer, header,
                                                               asio::as_tuple(asio::use_awaitable));
    head_bytes += used;
    if (read_failure) {
      failure = read_failure;
      break;
    }
    if (head_bytes > kHeaderLimit) {
      failure = http::error::header_limit;
      break;
    }
  }
  connection.deadline.disarm();
  co_return failure;
}

asio::awaitable<void> HttpServer::State::session(std::shared_ptr<Connection> connection) {
  ReadBuffer buffer;
  bool linger = false;
  try {
    for (;;) {
      connection->idle = true;
      if (is_stopping()) break;
      http::request_parser<http::empty_body> header;
      header.header_limit(kHeaderLimit);
      // The route decides the body limit; the parser's default would refuse large declared
      // lengths before the route is known.
      header.body_limit(boost::none);
      error_code failure = co_await read_head(*connection, buffer, header);
      connection->idle = false;
      if (!failure && unsupported_coding(header)) {
        // The body's framing is unknown: answer and end the connection.
        Response refusal = Response::empty(501);
        co_await write_response(*connection, refusal, header.get().version(), false, options);
        linger = true;
        break;
      }
      if (failure) {
        if (failure.category() == http::make_error_code(http::error::end_of_stream).category() &&
            failure != http::error::end_of_stream && failure != http::error::partial_message) {
          // A malformed request: answer it and end the connection.
          Response refusal = Response::empty(failure == http::error::header_limit ? 431 : 400);
          co_await write_response(*connection, refusal, 11, false, options);
          linger = true;
        }
        break;
      }
      const bool keep = co_await exchange(*connection, buffer, header);
      if (!keep) {
        linger = connection->unread_body;
        break;
      }
    }
  } catch (...) {
    // A broken connection ends here; nothing of it reaches the client or the log.
  }
  connection->deadline.disarm();
  error_code ignored;
  if (linger && connection->socket.is_open() && !connection->deadline.expired()) {
    // The client may still be sending what was not read; closing now would reset the connection
    // and could destroy the answer before the client reads it. Stop sending, then drain what it
    // still sends for a short while.
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(connection->strand, kLingerTime);
    deadline.async_wait([connection](error_code expired) {
      if (expired) return;
      error_code ignored_too;
      connection->socket.cancel(ignored_too);
    });
    std::vector<char> sink(16384);
    std::size_t drained_bytes = 0;
    while (drained_bytes < kLingerBytes) {
      auto [failure, got] = co_await connection->socket.async_read_some(
          asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (failure) break;
      drained_bytes += got;
    }
    deadline.cancel();
  }
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
}

asio::awaitable<bool> HttpServer::State::exchange(Connection& connection, ReadBuffer& buffer,
                                                  http::request_parser<http::empty_body>& header) {
  const auto& head = header.get();
  const unsigned version = head.version();
  bool keep_alive = head.keep_alive();
  bool body_pending = !header.is_done();
  std::optional<std::uint64_t> declared;
  if (header.content_length()) declared = *header.content_length();

  Request request;
  bool large = false;
  request.method = std::string(head.method_string());
  split_target(head.target(), request);
  for (const auto& field : head) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  error_code peer_failure;
  tcp::endpoint peer = connection.socket.remote_endpoint(peer_failure);
  if (!peer_failure) request.peer_address = peer.address().to_string();

  const Match route = match(request.method, request.path);
  Permits& permits = *this->permits[permit_group(route)];
  co_await permits.acquire();
  Permit permit(permits);
  if (forced) co_return false;
  const ServerOptions& limits = options;

  Response response;
  if (std::optional<Response> refusal = router.admit(request)) {
    response = std::move(*refusal);
  } else if (std::optional<Response> unrouted = router.unrouted(route)) {
    response = std::move(*unrouted);
    Router::finish(request.path, response);
  } else if (std::optional<Response> refused = router.check_body(route.route, request, declared)) {
    response = std::move(*refused);
    Router::finish(request.path, response);
  } else {
    const RouteId id = route.route;
    const std::uint64_t limit = router.body_limit(id);
    const BodyKind kind = route_spec(id).body;
    std::optional<Response> early;
    if (kind == BodyKind::kStream) {
      SocketBodyReader reader(connection.socket, buffer, std::move(header), limit,
                              connection.deadline, limits.read_idle);
      response = co_await router.dispatch_stream(id, request, route, reader);
      body_pending = !reader.finished();
    } else {
      if (body_pending) {
        if (declared && *declared > limit) {
          // JSON routes refused this before; a route without a body leaves it unread.
          if (kind == BodyKind::kRaw) request.body_failure = BodyFailure::kTooLarge;
        } else {
          BufferedBody body =
              co_await read_body(connection.socket, buffer, std::move(header), limit,
                                 connection.deadline, limits.read_idle, secret_route(id));
          switch (body.outcome) {
            case BodyOutcome::kRead:
              body_pending = false;
              large = body.text.size() >= kGiveBackAfter;
              request.body = std::move(body.text);
              break;
            case BodyOutcome::kTooLarge:
              if (kind == BodyKind::kJson) early = Router::body_too_large();
              if (kind == BodyKind::kRaw) request.body_failure = BodyFailure::kTooLarge;
              break;
            case BodyOutcome::kBroken:
              if (kind == BodyKind::kJson) early = Router::body_unreadable(body.failure);
              if (kind == BodyKind::kRaw) request.body_failure = BodyFailure::kUnreadable;
              break;
          }
        }
      }
      if (early) {
        response = std::move(*early);
      } else {
        const Router& routes = router;
        auto work = [&routes, &request, &route, id] {
          return routes.dispatch_staged(id, request, route);
        };
        Staged staged;
        if (router.never_blocks(id) && request.body.size() <= kInlineBody) {
          // Decoding, checking and staging a small body costs less than the trip to the pool.
          staged = work();
        } else {
          Permits& route_handlers = *running[permit_group(route)];
          co_await route_handlers.acquire();
          Permit route_slot(route_handlers);
          co_await handlers.acquire();
          Permit slot(handlers);
          if (forced) co_return false;
          staged = co_await runtime::blocking(work);
        }
        // A staged write waits for its group holding neither a pool thread nor a handler slot.
        if (StagedWrite* write = std::get_if<StagedWrite>(&staged)) {
          std::exception_ptr failure = co_await AwaitedWrite::run_grouped(
              router.state(), std::move(write->work), shared_from_this());
          response = router.answer_staged(*write, failure);
        } else {
          response = std::move(std::get<Response>(staged));
        }
      }
    }
    Router::finish(request.path, response);
    // What arrived with the head, or a chunk header's neighbour, may still lie in the buffer.
    if (secret_route(id)) wipe_spare(buffer);
  }
  permit.release();

  connection.unread_body = body_pending;
  if (body_pending || is_stopping()) keep_alive = false;
  if (response.body.size() >= kGiveBackAfter) large = true;
  co_await write_response(connection, response, version, keep_alive, limits);
  if (large) {
    request = Request();
    response = Response();
    co_await runtime::blocking([] { ::malloc_trim(0); });
  }
  co_return keep_alive;
}

asio::awaitable<void> HttpServer::State::grace_period(int period) {
  if (options.grace_timer) {
    co_await options.grace_timer(period);
  } else {
    co_await runtime::wait_for(grace);
  }
}

asio::awaitable<void> HttpServer::State::connections_gone() {
  // Always through the timer, so that this member never ends before the race has begun the
  // other (whose cancellation was then seen to be lost, the grace period waited out in full).
  co_await all_gone.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> HttpServer::State::drained_within(int period) {
  if (is_gone()) co_return true;
  co_await runtime::race(drain_strand, connections_gone(), grace_period(period));
  // The last connection may have ended just as the period ran out: the state decides.
  co_return is_gone();
}

asio::awaitable<void> HttpServer::State::drain() {
  const bool done = co_await drained_within(1);
  if (done) co_return;
  close_all();
  if (options.after_first_grace) co_await options.after_first_grace();
  // Connections end as soon as their sockets fail, except one whose handler is still running on
  // the blocking pool; serving ends without waiting for such a handler longer than once more the
  // grace period. The state stays alive until that connection is gone.
  co_await drained_within(2);
  co_return;
}

HttpServer::HttpServer(asio::any_io_executor executor, const config::SocketAddress& address,
                       Router router, ServerOptions options)
    : state_(std::make_shared<State>(executor, std::move(router), options)) {
  const tcp::endpoint endpoint(address_of(address), address.port);
  error_code failure;
  state_->acceptor.open(endpoint.protocol(), failure);
  if (!failure) state_->acceptor.set_option(asio::socket_base::reuse_address(true), failure);
  if (!failure) state_->acceptor.bind(endpoint, failure);
  if (!failure) state_->acceptor.listen(asio::socket_base::max_listen_connections, failure);
  if (failure) throw_os(failure);
}

HttpServer::~HttpServer() {
  if (state_) state_->stop();
}

std::uint16_t HttpServer::port() const {
  error_code ignored;
  return state_->acceptor.local_endpoint(ignored).port();
}

asio::awaitable<void> HttpServer::serve() {
  std::shared_ptr<State> state = state_;
  std::exception_ptr failure;
  try {
    co_await runtime::run_on(state->acceptor_strand, state->accept_loop());
  } catch (...) {
    failure = std::current_exception();
  }
  state->stop();
  co_await state->drain();
  if (failure) std::rethrow_exception(failure);
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open.size();
}

void HttpServer::stop() { state_->stop(); }

}  // namespace coordinator
