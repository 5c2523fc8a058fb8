#include "storage/postgres_client.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "core/errors.hpp"
#include "core/shared_library.hpp"
#include "core/wiping.hpp"
#include "storage/postgres_failure.hpp"

namespace postgres {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How often a wait looks at the socket itself. The runtime's reactor is edge-triggered and a wait
// is not tried before it is queued, so readiness that arrived between libpq's last read and the
// wait being queued would otherwise be seen only at the next packet.
constexpr std::chrono::milliseconds kRecheck{25};

// The libpq functions the client calls, loaded from the library on the first connection.
// clang-format off
#define VELNOR_LIBPQ_FUNCTIONS(X)                                                                  \
  X(PQclear) X(PQcmdTuples) X(PQconnectPoll) X(PQconnectStartParams) X(PQconsumeInput)             \
  X(PQerrorMessage) X(PQfinish) X(PQflush) X(PQgetisnull) X(PQgetlength) X(PQgetResult)            \
  X(PQgetvalue) X(PQisBusy) X(PQnfields) X(PQntuples) X(PQresultErrorField) X(PQresultStatus)      \
  X(PQsendQuery) X(PQsendQueryParams) X(PQsetErrorVerbosity) X(PQsetNoticeReceiver)                \
  X(PQsetnonblocking) X(PQsocket) X(PQsslInUse) X(PQsslStruct) X(PQstatus)
// clang-format on

struct Libpq {
  explicit Libpq(const shared_library::Library& library) {
    VELNOR_LIBPQ_FUNCTIONS(VELNOR_SHARED_LIBRARY_RESOLVE);
  }
  VELNOR_LIBPQ_FUNCTIONS(VELNOR_SHARED_LIBRARY_MEMBER);
};

// The process's libpq; a library that cannot be loaded fails the connection that needed it.
const Libpq& load_libpq() {
  static auto& functions = *new shared_library::Functions<Libpq>("libpq.so.5");
  try {
    return functions.get();
  } catch (const shared_library::LoadError&) {
    throw ConnectionError(ConnectionError::Kind::connect, std::current_exception());
  }
}

void drop_notice(void*, const PGresult*) {}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool sqlstate_text(std::string_view code) {
  return code.size() == 5 && std::all_of(code.begin(), code.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z');
         });
}

// The SQLSTATE of the server's error report that ended a start-up. libpq has no call for it, so
// connections are opened with PQERRORS_SQLSTATE verbosity: libpq then writes a server report as
// its severity, two spaces and the SQLSTATE alone, at the end of the connection's error text
// ("...failed: FATAL:  28P01\n"). Only that field is read; none of the server's wording is.
std::optional<std::string> startup_sqlstate(const Libpq& pq, const PGconn* conn) {
  const std::string_view text = pq.PQerrorMessage(conn);
  constexpr std::string_view kSeparator = ":  ";
  constexpr std::size_t kTail = kSeparator.size() + 5 + 1;
  if (text.size() < kTail || !text.ends_with('\n')) return std::nullopt;
  const std::string_view tail = text.substr(text.size() - kTail);
  if (!tail.starts_with(kSeparator)) return std::nullopt;
  const std::string_view code = tail.substr(kSeparator.size(), 5);
  if (!sqlstate_text(code)) return std::nullopt;
  return std::string(code);
}

// What a failed statement result says.
std::exception_ptr result_failure(const Libpq& pq, const PGresult* result, const PGconn* conn) {
  const char* sqlstate = pq.PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (sqlstate != nullptr && sqlstate_text(sqlstate)) {
    return std::make_exception_ptr(ConnectionError(ConnectionError::Kind::request,
                                                   std::make_exception_ptr(ServerError(sqlstate))));
  }
  // libpq makes a result of its own, without a SQLSTATE, when the connection broke.
  if (pq.PQstatus(conn) == CONNECTION_BAD) {
    return std::make_exception_ptr(ConnectionError(ConnectionError::Kind::closed));
  }
  return std::make_exception_ptr(ConnectionError(ConnectionError::Kind::request));
}

Rows read_rows(const Libpq& pq, const PGresult* result) {
  Rows rows;
  const int count = pq.PQntuples(result);
  const int width = pq.PQnfields(result);
  rows.rows.reserve(static_cast<std::size_t>(count));
  for (int row = 0; row < count; ++row) {
    std::vector<std::optional<std::string>>& values = rows.rows.emplace_back();
    values.reserve(static_cast<std::size_t>(width));
    for (int column = 0; column < width; ++column) {
      if (pq.PQgetisnull(result, row, column)) {
        values.emplace_back();
      } else {
        values.emplace_back(
            std::string(pq.PQgetvalue(result, row, column),
                        static_cast<std::size_t>(pq.PQgetlength(result, row, column))));
      }
    }
  }
  const std::string_view affected = pq.PQcmdTuples(const_cast<PGresult*>(result));
  std::from_chars(affected.data(), affected.data() + affected.size(), rows.affected);
  return rows;
}

struct ResultDeleter {
  const Libpq* libpq;
  void operator()(PGresult* result) const { libpq->PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

}  // namespace

struct Client::Connection {
  Connection(asio::any_io_executor executor, const Libpq& functions)
      : pq(functions), socket(executor), timer(executor) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    boost::system::error_code ignored;
    socket.close(ignored);
    // Sends the terminate message when it can and closes the socket; libpq wipes the password.
    if (conn != nullptr) pq.PQfinish(conn);
  }

  // Points the runtime's watch at libpq's current socket. The watch holds a duplicate: libpq
  // closes its own descriptor when the connection drops, and the reactor must never be told to
  // forget a descriptor number that someone else may have been given meanwhile.
  void watch() {
    const int fd = pq.PQsocket(conn);
    if (fd < 0) throw ConnectionError(ConnectionError::Kind::closed);
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
      throw ConnectionError(ConnectionError::Kind::closed,
                            std::make_exception_ptr(errors::last_os_error()));
    }
    if (socket.is_open() && now.st_dev == watched_device && now.st_ino == watched_inode) return;
    boost::system::error_code ignored;
    socket.close(ignored);
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw errors::last_os_error();
    boost::system::error_code error;
    socket.assign(copy, error);
    if (error) {
      ::close(copy);
      throw errors::OsError(error.value());
    }
    watched_device = now.st_dev;
    watched_inode = now.st_ino;
  }

  // True when libpq's socket is ready for `events` now, or TLS holds decrypted bytes unread.
  bool ready(short events) const {
    if (events == POLLIN && pq.PQsslInUse(conn)) {
      if (auto* tls = static_cast<SSL*>(pq.PQsslStruct(conn, "OpenSSL"));
          tls != nullptr && SSL_pending(tls) > 0) {
        return true;
      }
    }
    pollfd entry{pq.PQsocket(conn), events, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

  // Waits until libpq's socket is ready for `events` (POLLIN or POLLOUT); a readiness error counts
  // as ready, so that libpq reports it. Throws TimeLimitExpired at `deadline`.
  asio::awaitable<void> wait(short events, std::optional<Clock::time_point> deadline = {}) {
    watch();
    const auto kind = events == POLLIN ? asio::posix::descriptor_base::wait_read
                                       : asio::posix::descriptor_base::wait_write;
    for (;;) {
      if (ready(events)) co_return;
      const Clock::time_point now = Clock::now();
      if (deadline && now >= *deadline) throw TimeLimitExpired();
      Clock::duration pause = kRecheck;
      if (deadline) pause = std::min(pause, *deadline - now);
      timer.expires_after(pause);
      co_await asio::experimental::make_parallel_group(socket.async_wait(kind, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  // The failure of a call that libpq refused.
  std::exception_ptr refusal() const {
    if (pq.PQstatus(conn) == CONNECTION_BAD) {
      return std::make_exception_ptr(ConnectionError(ConnectionError::Kind::closed));
    }
    return std::make_exception_ptr(ConnectionError(ConnectionError::Kind::request));
  }

  // What ended a start-up that failed while libpq was in `stage`.
  std::exception_ptr startup_failure(ConnStatusType stage) const {
    switch (stage) {
      case CONNECTION_STARTED:
      case CONNECTION_NEEDED:
      case CONNECTION_MADE:
        return std::make_exception_ptr(ConnectionError(ConnectionError::Kind::connect));
      case CONNECTION_SSL_STARTUP:
        // Covers a server that refuses TLS, a failed handshake and a certificate that does not
        // verify or does not name the host.
        return std::make_exception_ptr(
            ConnectionError(ConnectionError::Kind::startup, std::make_exception_ptr(TlsError())));
      default:
        break;
    }
    if (std::optional<std::string> sqlstate = startup_sqlstate(pq, conn)) {
      return std::make_exception_ptr(
          ConnectionError(ConnectionError::Kind::startup,
                          std::make_exception_ptr(ServerError(std::move(*sqlstate)))));
    }
    // libpq lets go of its socket when the server closed the connection or the transport failed;
    // after a refusal it keeps it until the end.
    if (pq.PQsocket(conn) < 0)
      return std::make_exception_ptr(ConnectionError(ConnectionError::Kind::closed));
    return std::make_exception_ptr(ConnectionError(ConnectionError::Kind::startup));
  }

  // Sends what libpq still holds.
  asio::awaitable<void> flush() {
    for (;;) {
      const int left = pq.PQflush(conn);
      if (left == 0) co_return;
      if (left < 0) std::rethrow_exception(refusal());
      co_await wait(POLLOUT);
    }
  }

  // Reads every result of the statement sent last; the first failure wins, but the results are
  // read to their end either way so that the connection stays usable.
  asio::awaitable<Rows> collect() {
    Rows rows;
    std::exception_ptr failure;
    for (;;) {
      while (pq.PQisBusy(conn)) {
        co_await wait(POLLIN);
        if (!pq.PQconsumeInput(conn)) std::rethrow_exception(refusal());
      }
      Result result(pq.PQgetResult(conn), ResultDeleter{&pq});
      if (!result) break;
      switch (pq.PQresultStatus(result.get())) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          if (!failure) rows = read_rows(pq, result.get());
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // COPY is not part of this client: the connection cannot be brought back from it.
          usable = false;
          throw ConnectionError(ConnectionError::Kind::request);
        default:
          if (!failure) failure = result_failure(pq, result.get(), conn);
          break;
      }
    }
    // Every result is read: the connection is ready for the next statement.
    in_flight = false;
    if (failure) std::rethrow_exception(failure);
    co_return rows;
  }

  const Libpq& pq;
  PGconn* conn = nullptr;
  bool usable = true;      // false once the connection cannot be brought back to idle
  bool in_flight = false;  // a statement was sent and not all of its results were read
  asio::posix::stream_descriptor socket;
  asio::steady_timer timer;
  dev_t watched_device = 0;
  ino_t watched_inode = 0;
};

Client::Client(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Client::Client() noexcept = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

asio::awaitable<Client> Client::open(OpenSteps steps) {
  // The settings carry the password: it is overwritten before their memory is given back.
  const wiping::Wipes wiped(steps.settings);
  const Clock::time_point connect_deadline = Clock::now() + steps.connect_limit;
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : steps.settings) {
    if (value.empty() || holds_nul(keyword) || holds_nul(value)) {
      throw ConnectionError(ConnectionError::Kind::connect);
    }
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto connection = std::make_unique<Connection>(executor, load_libpq());
  const Libpq& pq = connection->pq;
  // expand_dbname 0: a database name is only ever a name, never a connection string.
  connection->conn = pq.PQconnectStartParams(keywords.data(), values.data(), 0);
  PGconn* conn = connection->conn;
  if (conn == nullptr) throw ConnectionError(ConnectionError::Kind::connect);
  pq.PQsetNoticeReceiver(conn, drop_notice, nullptr);
  pq.PQsetErrorVerbosity(conn, PQERRORS_SQLSTATE);
  if (pq.PQstatus(conn) == CONNECTION_BAD) throw ConnectionError(ConnectionError::Kind::connect);

  bool checked = false;
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  for (;;) {
    const ConnStatusType stage = pq.PQstatus(conn);
    if (stage == CONNECTION_STARTED) {
      // The socket connect is still under way: its end shows as writability, its outcome in
      // SO_ERROR, read here so that a refusal keeps its errno.
      co_await connection->wait(POLLOUT, connect_deadline);
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(pq.PQsocket(conn), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      if (error != 0) {
        throw ConnectionError(ConnectionError::Kind::connect,
                              std::make_exception_ptr(errors::OsError(error)));
      }
    } else {
      if (stage == CONNECTION_MADE && !checked) {
        if (steps.check_connected) steps.check_connected(pq.PQsocket(conn));
        checked = true;
      } else if (!checked && stage != CONNECTION_NEEDED) {
        // The settings allow one attempt on one address, so libpq always stops at "connected"
        // before it sends anything; a connection that went past unchecked is not used.
        throw ConnectionError(ConnectionError::Kind::connect);
      }
      co_await connection->wait(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    }
    polling = pq.PQconnectPoll(conn);
    if (polling == PGRES_POLLING_OK) break;
    if (polling == PGRES_POLLING_FAILED) std::rethrow_exception(connection->startup_failure(stage));
  }
  if (pq.PQsetnonblocking(conn, 1) != 0) throw ConnectionError(ConnectionError::Kind::startup);
  co_return Client(std::move(connection));
}

asio::awaitable<Rows> Client::query(std::string sql) {
  co_return co_await query(std::move(sql), std::vector<Parameter>());
}

asio::awaitable<Rows> Client::batch(std::string sql) {
  co_return co_await run(std::move(sql), std::nullopt);
}

asio::awaitable<Rows> Client::query(std::string sql, std::vector<Parameter> parameters) {
  co_return co_await run(std::move(sql), std::move(parameters));
}

asio::awaitable<Rows> Client::run(std::string sql, std::optional<std::vector<Parameter>> extended) {
  if (!connection_ || !connection_->usable) throw ConnectionError(ConnectionError::Kind::closed);
  const std::vector<Parameter> parameters =
      extended ? std::move(*extended) : std::vector<Parameter>();
  Connection& connection = *connection_;
  PGconn* conn = connection.conn;
  const Libpq& pq = connection.pq;
  // libpq reads texts up to their first NUL: a shortened text would be a different statement.
  if (holds_nul(sql) || std::any_of(parameters.begin(), parameters.end(),
                                    [](const Parameter& p) { return p && holds_nul(*p); })) {
    throw ConnectionError(ConnectionError::Kind::request);
  }
  // Takes in what the server sent while the connection was idle, so that a session it ended is
  // known before anything is sent.
  if (!pq.PQconsumeInput(conn) || pq.PQstatus(conn) != CONNECTION_OK) {
    throw ConnectionError(ConnectionError::Kind::closed);
  }
  // A statement abandoned half way (its caller cancelled) left the protocol mid-exchange.
  if (connection.in_flight) throw ConnectionError(ConnectionError::Kind::request);
  std::vector<const char*> values;
  values.reserve(parameters.size());
  for (const Parameter& parameter : parameters) {
    values.push_back(parameter ? parameter->c_str() : nullptr);
  }
  // The simple protocol takes several statements in one text; the extended one only one.
  const int sent = extended
                       ? pq.PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()),
                                              nullptr, values.data(), nullptr, nullptr, 0)
                       : pq.PQsendQuery(conn, sql.c_str());
  if (!sent) {
    std::rethrow_exception(connection.refusal());
  }
  connection.in_flight = true;
  co_await connection.flush();
  co_return co_await connection.collect();
}

}  // namespace postgres
