// Statements on a connection to the real test server, the end of a session from either side, and
// a caller's time limit over the set-up.
#include "storage/postgres_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/shared_library.hpp"
#include "storage/postgres_connect.hpp"
#include "storage/postgres_failure.hpp"
#include "support/background_process.hpp"
#include "support/postgres_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using postgres::ConnectionError;
using postgres::Parameter;
using postgres::ProvisionFailure;
using support::PostgresServer;

using Row = std::vector<std::optional<std::string>>;

// The failure of `work` as its classification with the given fallback, or "succeeded".
template <class T>
std::string failure_of(runtime::Runtime& runtime, asio::awaitable<T> work,
                       ProvisionFailure fallback = ProvisionFailure::setup_failed) {
  try {
    runtime.block_on(std::move(work));
    return "succeeded";
  } catch (...) {
    return std::string(
        postgres::wire_name(postgres::provision_failure(std::current_exception(), fallback)));
  }
}

class PostgresClient : public ::testing::Test {
 protected:
  asio::awaitable<postgres::Client> connect() {
    postgres::LocalEndpoint endpoint{"unix", server_.socket_directory().string(), server_.port()};
    return postgres::connect("postgres", server_.administrator().user,
                             server_.administrator().password, std::move(endpoint), {});
  }

  postgres::Client open() { return runtime_.block_on(connect()); }

  PostgresServer& server_ = PostgresServer::shared();
  runtime::Runtime runtime_;
};

TEST_F(PostgresClient, ParametersTravelApartFromTheStatement) {
  postgres::Client client = open();
  std::vector<Parameter> parameters = {"it's; DROP TABLE pg_class; --", "41", std::nullopt,
                                       "gr\xc3\xbc\xc3\x9f"
                                       "e"};
  const postgres::Rows rows = runtime_.block_on(client.query(
      "SELECT $1::text, $2::int + 1, $3::text IS NULL, $4::text", std::move(parameters)));
  ASSERT_EQ(rows.rows.size(), 1u);
  const Row expected = {"it's; DROP TABLE pg_class; --", "42", "t",
                        "gr\xc3\xbc\xc3\x9f"
                        "e"};
  EXPECT_EQ(rows.rows[0], expected);
  EXPECT_EQ(rows.affected, 1u);

  const postgres::Rows series =
      runtime_.block_on(client.query("SELECT generate_series(1, 3), NULL"));
  ASSERT_EQ(series.rows.size(), 3u);
  EXPECT_EQ(series.rows[2], (Row{"3", std::nullopt}));
  EXPECT_EQ(series.affected, 3u);
}

TEST_F(PostgresClient, RefusedStatementsLeaveTheConnectionUsable) {
  postgres::Client client = open();
  // The server's report decides, and the default takes an unlisted SQLSTATE.
  EXPECT_EQ(failure_of(runtime_, client.query("SELECT * FROM velnor_missing_table")),
            "postgres_setup_failed");
  try {
    runtime_.block_on(client.query("SELECT * FROM velnor_missing_table"));
    ADD_FAILURE() << "no error";
  } catch (const ConnectionError& error) {
    EXPECT_EQ(error.kind(), ConnectionError::Kind::request);
    try {
      std::rethrow_exception(error.cause());
    } catch (const postgres::ServerError& report) {
      EXPECT_EQ(report.sqlstate(), "42P01");
    }
  }
  // Two statements in one text: the extended protocol refuses them.
  EXPECT_EQ(failure_of(runtime_, client.query("SELECT 1; SELECT 2")), "postgres_setup_failed");
  // A NUL would cut the text short; nothing is sent.
  std::vector<Parameter> with_nul = {std::string("a\0b", 3)};
  EXPECT_THROW(runtime_.block_on(client.query("SELECT $1::text", std::move(with_nul))),
               ConnectionError);
  EXPECT_THROW(runtime_.block_on(client.query(std::string("SELECT 1\0; DROP TABLE x", 23))),
               ConnectionError);
  // Permission is the server's to refuse.
  EXPECT_EQ(failure_of(runtime_, client.query("SELECT pg_read_file('/etc/hostname')")),
            "postgres_permission_denied");

  const postgres::Rows rows = runtime_.block_on(client.query("SELECT 'still here'"));
  EXPECT_EQ(rows.rows.at(0), Row{"still here"});
}

// True once the server has no session with process id `pid`, waiting up to 20 s.
bool session_gone(const PostgresServer& server, const std::string& pid) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (server.psql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0\n") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(PostgresClient, DroppingTheClientEndsTheSessionQuietly) {
  server_.psql(
      "CREATE TABLE IF NOT EXISTS velnor_drop_test(id int); "
      "GRANT ALL ON velnor_drop_test TO velnor_admin");
  testing::internal::CaptureStderr();
  std::string pid;
  {
    postgres::Client client = open();
    runtime_.block_on(client.query("BEGIN"));
    runtime_.block_on(client.query("INSERT INTO velnor_drop_test VALUES (7)"));
    pid = *runtime_.block_on(client.query("SELECT pg_backend_pid()")).rows.at(0).at(0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(session_gone(server_, pid));
  // The open transaction went with it.
  EXPECT_EQ(server_.psql("SELECT count(*) FROM velnor_drop_test WHERE id = 7"), "0\n");
}

TEST_F(PostgresClient, SessionEndedByTheServerIsAClosedConnection) {
  postgres::Client client = open();
  const std::string pid =
      *runtime_.block_on(client.query("SELECT pg_backend_pid()")).rows.at(0).at(0);
  server_.psql("SELECT pg_terminate_backend(" + pid + ", 20000)");
  try {
    runtime_.block_on(client.query("SELECT 1"));
    ADD_FAILURE() << "no error";
  } catch (const ConnectionError& error) {
    EXPECT_EQ(error.kind(), ConnectionError::Kind::closed);
  }
  // And so it stays; the code is a connection failure whatever the default.
  EXPECT_EQ(
      failure_of(runtime_, client.query("SELECT 1"), ProvisionFailure::tls_verification_failed),
      "postgres_connection_failed");
}

// A unix listener run by the test's own account that accepts and then says nothing.
constexpr const char* kSilentListener = R"(
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(4)
sys.stderr.write("listening\n"); sys.stderr.flush()
c, _ = s.accept()
time.sleep(120)
)";

// Races a connection to `endpoint` against `limit`: "cancelled" when the limit won and the
// connection gave up with operation_aborted.
asio::awaitable<std::string> connect_within(std::chrono::milliseconds limit,
                                            postgres::LocalEndpoint endpoint) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto attempt = [](postgres::LocalEndpoint endpoint) -> asio::awaitable<void> {
    // Named first: g++ 12 destroys a braced temporary in a co_await expression twice.
    postgres::LocalPostgresConfig config;
    co_await postgres::connect("postgres", "someone", "password", std::move(endpoint),
                               std::move(config));
  };
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, attempt(std::move(endpoint)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 1) co_return "connection ended first";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) co_return "cancelled";
  } catch (...) {
  }
  co_return "connection did not stop with operation_aborted";
}

TEST_F(PostgresClient, CallersTimeLimitStopsAStalledStartUp) {
  const support::TempDir directory;
  support::BackgroundProcess listener(
      {"/usr/bin/python3", "-c", kSilentListener, directory.file(".s.PGSQL.7000").string()});
  ASSERT_TRUE(listener.wait_for_stderr("listening\n"));
  const postgres::LocalEndpoint endpoint{"unix", directory.path().string(), 7000};
  EXPECT_EQ(runtime_.block_on(connect_within(std::chrono::milliseconds(300), endpoint)),
            "cancelled");
}

// Races `sql` on `client` against `limit`: "cancelled" when the limit won and the statement gave
// up with operation_aborted.
asio::awaitable<std::string> query_within(std::chrono::milliseconds limit, postgres::Client& client,
                                          std::string sql) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto attempt = [](postgres::Client& client, std::string sql) -> asio::awaitable<void> {
    co_await client.query(std::move(sql));
  };
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, attempt(client, std::move(sql)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 1) co_return "statement ended first";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) co_return "cancelled";
  } catch (...) {
  }
  co_return "statement did not stop with operation_aborted";
}

TEST_F(PostgresClient, AbandonedStatementLeavesTheClientRefusing) {
  postgres::Client client = open();
  EXPECT_EQ(runtime_.block_on(
                query_within(std::chrono::milliseconds(200), client, "SELECT pg_sleep(30)")),
            "cancelled");
  try {
    runtime_.block_on(client.query("SELECT 1"));
    ADD_FAILURE() << "no error";
  } catch (const ConnectionError& error) {
    EXPECT_EQ(error.kind(), ConnectionError::Kind::request);
  }
}

}  // namespace

namespace {

// A libpq that cannot be loaded fails the opening as a connection that could not be made, with the
// library named, and the provisioning step reports it as any other failed connection.
TEST_F(PostgresClient, MissingLibraryFailsTheConnectionNamingIt) {
  postgres::OpenSteps steps;
  steps.settings = {{"host", server_.socket_directory().string()},
                    {"port", std::to_string(server_.port())},
                    {"user", server_.administrator().user},
                    {"password", server_.administrator().password},
                    {"dbname", "postgres"}};
  {
    const shared_library::Substitution absent("libpq.so.5", "libvelnor-absent.so.0");
    try {
      runtime_.block_on(postgres::Client::open(steps));
      ADD_FAILURE() << "opened without libpq";
    } catch (const ConnectionError& error) {
      EXPECT_EQ(error.kind(), ConnectionError::Kind::connect);
      EXPECT_NE(errors::full_chain(error).find("libvelnor-absent.so.0 cannot be loaded"),
                std::string::npos)
          << errors::full_chain(error);
    }
    EXPECT_EQ(failure_of(runtime_, connect()), "postgres_connection_failed");
  }
  postgres::Client client = runtime_.block_on(postgres::Client::open(steps));
  EXPECT_EQ(runtime_.block_on(client.query("SELECT 1")).rows, std::vector<Row>{{"1"}});
}

}  // namespace
