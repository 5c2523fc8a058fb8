// One client connection to a PostgreSQL server, over libpq, driven by the async runtime. libpq is
// loaded when the first connection is opened, not at start.
//
// libpq runs in its non-blocking mode: the client starts the connection and sends statements, and
// whenever libpq would block it waits for its socket on the runtime (through a duplicate of the
// socket, so the runtime's bookkeeping never touches a descriptor libpq may close). There is no
// task in the background: a connection does its work while its owner awaits open() or query(),
// and reads what arrived meanwhile at the start of each query, so a session the server ended is
// noticed before anything is sent on it.
//
// A Client owns its connection: destroying it ends the session at once (an open transaction is
// rolled back by the server) and prints nothing; the server's notices are dropped. A Client is
// used by one task at a time, on any executor.
//
// Failures are ConnectionError (postgres_failure.hpp): with a ServerError cause for the server's
// error report, a TlsError cause for a failed TLS negotiation, an OsError cause for a refused or
// failed socket connect, a TimeLimitExpired cause for a connect that took too long, a cause naming
// the library when libpq cannot be loaded (kind connect), and of kind closed once the connection
// is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace postgres {

// A text parameter of a statement, sent apart from the statement's text; nullopt is NULL.
using Parameter = std::optional<std::string>;

// What a statement answered: its rows as text (NULL as nullopt), and the number of rows it
// affected or returned when the server tells one (0 otherwise).
struct Rows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t affected = 0;
};

// One libpq keyword setting, handed over as it is. Its value must be non-empty: libpq takes an
// empty value for an absent one and fills it from the environment. A described record, so that
// the settings, which carry the password, can be wiped as one (wiping::Wipes).
struct Setting {
  std::string keyword;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(Setting, (), (keyword, value))
using Settings = std::vector<Setting>;

struct OpenSteps {
  Settings settings;
  // How long the socket connect may take, counted from the call.
  std::chrono::milliseconds connect_limit{3000};
  // Called with the connected socket before the first byte is sent on it; what it throws ends
  // the attempt unchanged.
  std::function<void(int socket)> check_connected;
};

class Client {
 public:
  // Opens a connection with exactly these settings: socket connect under the limit, the check,
  // then TLS, start-up and authentication as the settings ask. Only the connect is timed here;
  // callers bound the whole opening themselves.
  static boost::asio::awaitable<Client> open(OpenSteps steps);

  // A client without a connection (what remains of a moved-from one): its queries fail as closed.
  Client() noexcept;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Runs one statement (one only: the extended protocol refuses several) with the numbered
  // parameters $1, $2 ... and returns what it answered. Texts holding a NUL byte are refused
  // before anything is sent. Name the vector before co_await: g++ 12 mishandles a braced one in
  // the same expression.
  boost::asio::awaitable<Rows> query(std::string sql, std::vector<Parameter> parameters);
  boost::asio::awaitable<Rows> query(std::string sql);

  // Runs `sql`, which may hold several statements separated by semicolons, without parameters
  // (the simple protocol). The first failure ends the batch; the rows answered are the last
  // statement's.
  boost::asio::awaitable<Rows> batch(std::string sql);

 private:
  struct Connection;
  explicit Client(std::unique_ptr<Connection> connection);
  // Sends `sql` with the extended protocol and `extended`'s parameters, or with the simple
  // protocol when there are none to send.
  boost::asio::awaitable<Rows> run(std::string sql, std::optional<std::vector<Parameter>> extended);

  std::unique_ptr<Connection> connection_;
};

}  // namespace postgres
