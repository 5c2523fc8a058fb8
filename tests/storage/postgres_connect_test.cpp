// Connection set-up to a local PostgreSQL server: the unix and TCP paths against the real test
// server, and against small fake listeners for peers that must never see a start-up message.
#include "storage/postgres_connect.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "storage/postgres_failure.hpp"
#include "support/background_process.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/held_port.hpp"
#include "support/loopback_server.hpp"
#include "support/postgres_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using postgres::LocalEndpoint;
using postgres::LocalPostgresConfig;
using support::PostgresServer;

// A socket listener run by /usr/bin/python3 that counts the bytes of its first read from the
// first connection and reports them on standard error ("received N").
constexpr const char* kUnixListener = R"(
import os, socket, sys
path, owner = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(4)
if owner >= 0:
    os.chown(path, owner, owner)
sys.stderr.write("listening\n"); sys.stderr.flush()
c, _ = s.accept()
c.settimeout(20)
data = c.recv(65536)
sys.stderr.write("received %d\n" % len(data)); sys.stderr.flush()
)";

// A TCP listener on 127.0.0.1 that answers a TLS request with "N" (no TLS here) and reports how
// many bytes came after that request.
constexpr const char* kPlaintextListener = R"(
import socket, sys
s = socket.socket(socket.AF_INET)
s.bind(("127.0.0.1", 0))
s.listen(4)
sys.stderr.write("listening %d\n" % s.getsockname()[1]); sys.stderr.flush()
c, _ = s.accept()
c.settimeout(20)
request = b""
while len(request) < 8:
    piece = c.recv(8 - len(request))
    if not piece:
        break
    request += piece
c.sendall(b"N")
after = 0
try:
    while True:
        piece = c.recv(65536)
        if not piece:
            break
        after += len(piece)
except OSError:
    pass
sys.stderr.write("request %d after %d\n" % (len(request), after)); sys.stderr.flush()
)";

std::string python(const char* script) { return script; }

// Runs `sql` on a new connection and answers its rows.
asio::awaitable<postgres::Rows> connect_and_query(std::string database, std::string user,
                                                  std::string password, LocalEndpoint endpoint,
                                                  LocalPostgresConfig config, std::string sql) {
  // The coroutine takes its arguments by value, so they live in its frame across each suspension
  // even when the caller's strings are gone. The client is a local of that frame too, so it lasts
  // for one query only.
  postgres::Client client =
      co_await postgres::connect(std::move(database), std::move(user), std::move(password),
                                 std::move(endpoint), std::move(config));
  co_return co_await client.query(std::move(sql));
}

// Fixture for the connection tests. The server is held by reference and outlives a test, while the
// runtime and the temporary directory are made anew for each one. A test builds an endpoint and a
// configuration, then calls query() when it needs rows or outcome() when it needs only the
// verdict; outcome() runs through query(), which runs connect_and_query() on the runtime.
class PostgresConnect : public ::testing::Test {
 protected:
  // A unix endpoint names the directory, not the socket file. The port completes the path as
  // .s.PGSQL.<port>, so a wrong port here means a file that does not exist.
  LocalEndpoint unix_endpoint() const {
    return {"unix", server_.socket_directory().string(), server_.port()};
  }
  // The host goes in exactly as written, so a test can also pass a name such as "localhost" to
  // have it refused.
  LocalEndpoint tcp_endpoint(std::string host) const {
    return {"tcp", std::move(host), server_.port()};
  }
  // Holds what TCP needs and nothing more: the CA file. The server name and the peer account keep
  // their defaults, and tests that pass {} instead leave out the CA file as well, which the unix
  // path does without.
  LocalPostgresConfig config() const {
    LocalPostgresConfig config;
    config.tls_ca_file = server_.ca_file();
    return config;
  }

  // Blocks the test thread until the coroutine is done. An exception from the connection or the
  // query comes out of this call, and outcome() depends on that to read the failure code.
  postgres::Rows query(const LocalEndpoint& endpoint, const LocalPostgresConfig& config,
                       std::string sql, const PostgresServer::Account& account,
                       std::string database = "postgres") {
    return runtime_.block_on(connect_and_query(std::move(database), account.user, account.password,
                                               endpoint, config, std::move(sql)));
  }

  // "connected", or the failure code of a refused connection.
  std::string outcome(const LocalEndpoint& endpoint, const LocalPostgresConfig& config,
                      const PostgresServer::Account& account, std::string database = "postgres") {
    // The handler for ProvisionError has to stand before the general one, which would otherwise
    // take it. Any other exception gets a prefix that matches no expected code, so the comparison
    // fails and prints the whole chain of causes.
    try {
      // A statement is run, not just a login, so "connected" also means that the session answers
      // queries.
      query(endpoint, config, "SELECT 1", account, std::move(database));
      return "connected";
    } catch (const postgres::ProvisionError& error) {
      return error.what();
    } catch (const std::exception& error) {
      return "not a failure code: " + errors::full_chain(error);
    }
  }

  PostgresServer& server_ = PostgresServer::shared();
  runtime::Runtime runtime_;
  support::TempDir directory_;
};

TEST_F(PostgresConnect, UnixSocketWithoutEncryptionAndTheFixedSettings) {
  // The empty configuration shows that the unix path needs no CA file. The ssl column is the
  // server's own record for this backend, so it does not rest on what the client believes about
  // the connection.
  const postgres::Rows rows =
      query(unix_endpoint(), LocalPostgresConfig{},
            "SELECT current_user, current_setting('application_name'), "
            "current_setting('statement_timeout'), current_setting('lock_timeout'), "
            "current_setting('client_encoding'), (SELECT ssl FROM pg_stat_ssl WHERE pid = "
            "pg_backend_pid())",
            server_.administrator());
  // Stops the test here if there is no row, because rows[0] is read below.
  ASSERT_EQ(rows.rows.size(), 1u);
  // Values arrive as text in the form the server prints: a false boolean is "f" and the timeouts
  // carry their unit, as in "10s".
  const std::vector<std::optional<std::string>> expected = {"velnor_admin", "velnor-compute", "10s",
                                                            "3s",           "UTF8",           "f"};
  EXPECT_EQ(rows.rows[0], expected);
}

TEST_F(PostgresConnect, TcpOnBothLoopbackAddressesWithVerifiedTls) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    // inet_server_addr() is the address on which the server took the connection. Comparing it with
    // the host shows that "::1" really went over IPv6 and did not fall back to 127.0.0.1.
    const postgres::Rows rows =
        query(tcp_endpoint(host), config(),
              "SELECT current_user, current_setting('application_name'), "
              "(SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()), inet_server_addr()",
              server_.administrator());
    ASSERT_EQ(rows.rows.size(), 1u) << host;
    const std::vector<std::optional<std::string>> expected = {"velnor_admin", "velnor-compute", "t",
                                                              host};
    EXPECT_EQ(rows.rows[0], expected) << host;
  }
  // The certificate's DNS name, checked while connecting to the address.
  LocalPostgresConfig named = config();
  // The name replaces the address only as the identity looked for in the certificate; the
  // connection still goes to 127.0.0.1.
  named.tls_server_name = std::string(PostgresServer::kCertificateName);
  EXPECT_EQ(outcome(tcp_endpoint("127.0.0.1"), named, server_.administrator()), "connected");
}

TEST_F(PostgresConnect, ServerRefusalsKeepTheirCodesOnBothTransports) {
  // A real user with a wrong password, next to a user that does not exist. Both must end in the
  // same code.
  const PostgresServer::Account wrong_password{server_.administrator().user, "not-the-password"};
  const PostgresServer::Account unknown_user{"velnor_nobody", "password"};
  struct Refusal {
    const char* name;
    PostgresServer::Account account;
    std::string database;
    const char* code;
  };
  // Each row is tried over both transports with one expected code, so a refusal that is classified
  // differently on unix and on TCP fails the test. The account or the database is the only thing
  // wrong in a row.
  const std::vector<Refusal> refusals = {
      {"wrong password", wrong_password, "postgres", "postgres_authentication_failed"},
      // The server answers an unknown user as it answers a wrong password.
      {"unknown user", unknown_user, "postgres", "postgres_authentication_failed"},
      {"missing database", server_.administrator(), "velnor_missing",
       "postgres_database_not_found"},
      {"pg_hba.conf reject rule", server_.rejected(), "postgres", "postgres_authentication_policy"},
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(outcome(unix_endpoint(), {}, refusal.account, refusal.database), refusal.code)
        << "unix: " << refusal.name;
    EXPECT_EQ(outcome(tcp_endpoint("127.0.0.1"), config(), refusal.account, refusal.database),
              refusal.code)
        << "tcp: " << refusal.name;
  }
}

TEST_F(PostgresConnect, NothingListeningIsAConnectionFailure) {
  // The port stays bound until the end of the test. If it were released after its number was read,
  // another process could start listening there and the connection would no longer be refused.
  const support::HeldPort held;  // bound and never listening
  const std::uint16_t closed = held.port();
  EXPECT_EQ(outcome({"tcp", "127.0.0.1", closed}, config(), server_.administrator()),
            "postgres_connection_failed");
  // No socket file in the directory.
  EXPECT_EQ(
      outcome({"unix", server_.socket_directory().string(), closed}, {}, server_.administrator()),
      "postgres_connection_failed");
  // Here the directory itself is absent. That too counts as a failed connection, not as an
  // untrusted endpoint, since there is nothing at the path to distrust.
  EXPECT_EQ(
      outcome({"unix", directory_.file("missing").string(), 5432}, {}, server_.administrator()),
      "postgres_connection_failed");
}

TEST_F(PostgresConnect, UnixSocketPathMustBeTheSocketItself) {
  // This is the file name libpq derives from the port. The entries below must carry exactly this
  // name, or the result would be a missing socket and postgres_connection_failed.
  const std::string name = ".s.PGSQL." + std::to_string(server_.port());
  const LocalEndpoint here{"unix", directory_.path().string(), server_.port()};
  // A link to the live socket.
  std::filesystem::create_symlink(server_.socket_path(), directory_.file(name));
  // The link leads to the genuine server and the account is a good one, so only the link itself
  // can be the cause of the refusal.
  EXPECT_EQ(outcome(here, {}, server_.administrator()), "postgres_endpoint_untrusted");
  // Removes the link and not its target, so the server's socket stays in place and the name is
  // free for the next kind of entry.
  std::filesystem::remove(directory_.file(name));
  // A regular file, a directory.
  support::write_private_file(directory_.file(name), "");
  EXPECT_EQ(outcome(here, {}, server_.administrator()), "postgres_endpoint_untrusted");
  std::filesystem::remove(directory_.file(name));
  std::filesystem::create_directory(directory_.file(name));
  EXPECT_EQ(outcome(here, {}, server_.administrator()), "postgres_endpoint_untrusted");
  // A relative directory or a list of directories never reaches libpq.
  EXPECT_EQ(outcome({"unix", "tmp", server_.port()}, {}, server_.administrator()),
            "postgres_endpoint_untrusted");
  // libpq reads a comma in the host as a separator between several hosts. The first entry is the
  // right directory, so this would connect if the text were handed on unchanged.
  EXPECT_EQ(outcome({"unix", server_.socket_directory().string() + ",/tmp", server_.port()}, {},
                    server_.administrator()),
            "postgres_endpoint_untrusted");
}

TEST_F(PostgresConnect, ConfiguredPeerAccountIsTheOnlyOneTrusted) {
  LocalPostgresConfig other;
  // One more than the server's uid is certain to be a different account. The socket and the login
  // are the same as in the accepted case below, so the configured uid alone decides.
  other.unix_peer_uid = server_.server_uid() + 1;
  EXPECT_EQ(outcome(unix_endpoint(), other, server_.administrator()),
            "postgres_endpoint_untrusted");
  LocalPostgresConfig same;
  same.unix_peer_uid = server_.server_uid();
  EXPECT_EQ(outcome(unix_endpoint(), same, server_.administrator()), "connected");
}

// Runs the Python unix listener as a chosen account and reports how much the client sent to it.
// The script serves a single connection and then exits, so one object serves one attempt, and
// received() belongs after that attempt: until a client connects, the script stays in accept().
class UnixListener {
 public:
  // Listens on `directory`/.s.PGSQL.`port` as `uid` (the test's own account when absent),
  // handing the socket file to `owner` when given.
  UnixListener(const std::filesystem::path& directory, std::uint16_t port, std::optional<uid_t> uid,
               std::optional<uid_t> owner) {
    std::vector<std::string> argv;
    // Changing to another account needs root, which the test using this checks first. The uid
    // doubles as the group id, the supplementary groups are dropped, and "--" ends setpriv's own
    // options so that what follows is the command to run.
    if (uid) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*uid),
              "--regid=" + std::to_string(*uid), "--clear-groups", "--"};
    }
    const std::string path = (directory / (".s.PGSQL." + std::to_string(port))).string();
    // With -c, Python puts the path in sys.argv[1] and the owner in sys.argv[2]. The value -1
    // means no change of owner, since the script calls chown only for numbers from 0 up.
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", python(kUnixListener), path,
                             std::to_string(owner ? static_cast<long>(*owner) : -1L)});
    process_.emplace(std::move(argv));
    // The script prints this line after bind, listen and chown, so from here on the socket file
    // exists with its final owner. A client that came earlier could find no file, or a file with
    // the wrong owner, and get a different code.
    if (!process_->wait_for_stderr("listening\n")) {
      throw std::runtime_error("listener did not start: " + process_->stderr_text());
    }
  }
  // What the listener read from the connection: "received N".
  std::string received() {
    // The count is the last thing the script writes, so its output is complete only after it has
    // exited.
    process_->wait_exit();
    const std::string text = process_->stderr_text();
    const auto at = text.find("received ");
    // For "listening\nreceived 0\n" the match is at 10 and the next newline at 20, which gives
    // "received 0". Without a match the whole output is returned, so that a Python traceback shows
    // up in the failed comparison.
    return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
  }

 private:
  std::optional<support::BackgroundProcess> process_;
};

TEST_F(PostgresConnect, UntrustedSocketPeersNeverSeeTheStartUp) {
  // Both chown to another account and setpriv --reuid need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs other accounts";
  // The account 65534 walks into the test directory and owns a directory of its own there.
  ::chmod(directory_.path().c_str(), 0711);
  const std::filesystem::path shared = directory_.file("shared");
  std::filesystem::create_directory(shared);
  // The listener that runs as 65534 must create its socket file in here, which takes write
  // permission on the directory.
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  // Nothing uses 6000 as a network port; it only forms the name .s.PGSQL.6000, and it has to agree
  // with the port given to the listeners below.
  const LocalEndpoint endpoint{"unix", shared.string(), 6000};

  {
    // The process listening is root, a trusted account, but the socket file was handed to 65534.
    UnixListener listener(shared, 6000, std::nullopt, 65534);
    EXPECT_EQ(outcome(endpoint, {}, server_.administrator()), "postgres_endpoint_untrusted");
    // The script prints a count only after accept() has returned. "received 0" therefore says two
    // things: the client did connect, and it closed the connection without sending a byte.
    EXPECT_EQ(listener.received(), "received 0");
  }
  // A unix socket file stays behind when its process exits, and the next bind to the same path
  // would fail with the address in use.
  std::filesystem::remove(shared / ".s.PGSQL.6000");
  {
    // Socket file and process agree, but belong to an account that is not trusted.
    UnixListener listener(shared, 6000, 65534, std::nullopt);
    EXPECT_EQ(outcome(endpoint, {}, server_.administrator()), "postgres_endpoint_untrusted");
    EXPECT_EQ(listener.received(), "received 0");
  }
  std::filesystem::remove(shared / ".s.PGSQL.6000");
  {
    // The same account when configured: the start-up message goes out (and the listener then
    // hangs up, which is a connection failure).
    LocalPostgresConfig nobody;
    nobody.unix_peer_uid = 65534;
    UnixListener listener(shared, 6000, 65534, std::nullopt);
    EXPECT_EQ(outcome(endpoint, nobody, server_.administrator()), "postgres_connection_failed");
    // The length of the start-up message depends on its contents, such as the user name, so the
    // test asks only for something other than zero.
    EXPECT_NE(listener.received(), "received 0");
  }
}

TEST_F(PostgresConnect, TcpNeedsTheCaFileFirstThenAnAddressLiteral) {
  // With the CA file in place, the host is what gets refused: "localhost" is a name and not an
  // address literal.
  EXPECT_EQ(outcome(tcp_endpoint("localhost"), config(), server_.administrator()),
            "postgres_endpoint_untrusted");
  // The same host without a CA file gives the TLS code instead, which fixes the order: the CA file
  // is checked before the host. The next call has a valid address and still needs the file.
  EXPECT_EQ(outcome(tcp_endpoint("localhost"), {}, server_.administrator()),
            "postgres_tls_configuration_required");
  EXPECT_EQ(outcome(tcp_endpoint("127.0.0.1"), {}, server_.administrator()),
            "postgres_tls_configuration_required");
  LocalPostgresConfig missing;
  // A CA file that is configured but cannot be found has the same result as none configured.
  missing.tls_ca_file = directory_.file("missing.pem");
  EXPECT_EQ(outcome(tcp_endpoint("127.0.0.1"), missing, server_.administrator()),
            "postgres_tls_configuration_required");
  // Any transport text other than exactly "unix" is TCP.
  EXPECT_EQ(outcome({"Unix", server_.socket_directory().string(), server_.port()}, config(),
                    server_.administrator()),
            "postgres_endpoint_untrusted");
}

TEST_F(PostgresConnect, ServerCertificateMustVerifyForTheName) {
  LocalPostgresConfig other_name = config();
  // The CA is the right one and the server is the real one, so the name is the only thing that
  // cannot match.
  other_name.tls_server_name = "other.velnor.test";
  EXPECT_EQ(outcome(tcp_endpoint("127.0.0.1"), other_name, server_.administrator()),
            "postgres_tls_verification_failed");
  // Without a name the certificate must carry the address written in the endpoint.
  LocalPostgresConfig address = config();
  address.tls_server_name = "127.0.0.2";
  EXPECT_EQ(outcome(tcp_endpoint("127.0.0.1"), address, server_.administrator()),
            "postgres_tls_verification_failed");
  // Roots of another CA only.
  support::TestPki other(directory_.path());
  LocalPostgresConfig stranger;
  stranger.tls_ca_file = other.ca_certificate;
  EXPECT_EQ(outcome(tcp_endpoint("127.0.0.1"), stranger, server_.administrator()),
            "postgres_tls_verification_failed");
}

TEST_F(PostgresConnect, PlaintextOnlyServerFailsBeforeTheStartUp) {
  // The listener binds port 0, so the kernel picks a free port and the script prints the number it
  // got.
  support::BackgroundProcess listener({"/usr/bin/python3", "-c", python(kPlaintextListener)});
  ASSERT_TRUE(listener.wait_for_stderr("listening "));
  const std::string line = listener.stderr_text();
  // For "listening 40123\n" the space is at 9, the rest is "40123\n", and stoi stops at the
  // newline.
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
  // The peer is reachable and answers, so this is reported as a TLS failure and not as a failed
  // connection.
  EXPECT_EQ(outcome({"tcp", "127.0.0.1", port}, config(), server_.administrator()),
            "postgres_tls_verification_failed");
  // The byte counts are printed after the client has hung up, just before the script exits.
  listener.wait_exit();
  // Eight bytes are the complete TLS request. Zero after it means the client gave up on the "N"
  // and never sent a start-up message, with its user and database names, in the clear.
  EXPECT_NE(listener.stderr_text().find("request 8 after 0\n"), std::string::npos)
      << listener.stderr_text();
}

TEST_F(PostgresConnect, CaFileOfExactlyTheLimitIsRead) {
  std::ifstream in(server_.ca_file(), std::ios::binary);
  // The extra parentheses around the first iterator keep the compiler from reading this line as
  // the declaration of a function.
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Text outside PEM sections is skipped: pad the file to the limit with it.
  std::string padded = pem;
  // One filler line is 34 bytes. Lines are added while a whole one still fits, which leaves a gap
  // of 0 to 33 bytes: with 70 bytes free, two lines take 68 and two '#' close the rest.
  const std::string filler = "# filler line outside any section\n";
  while (padded.size() + filler.size() <= postgres::kMaxCaFileBytes) padded += filler;
  // The subtraction is unsigned, so the original PEM must not be longer than the limit.
  padded.append(postgres::kMaxCaFileBytes - padded.size(), '#');
  ASSERT_EQ(padded.size(), postgres::kMaxCaFileBytes);
  support::write_private_file(directory_.file("limit.pem"), padded);
  LocalPostgresConfig at_limit;
  at_limit.tls_ca_file = directory_.file("limit.pem");
  EXPECT_EQ(outcome(tcp_endpoint("127.0.0.1"), at_limit, server_.administrator()), "connected");

  // One byte more, again outside any PEM section. The certificates are the same as in the accepted
  // file, so only the size can cause the refusal.
  support::write_private_file(directory_.file("over.pem"), padded + "#");
  LocalPostgresConfig over;
  over.tls_ca_file = directory_.file("over.pem");
  EXPECT_EQ(outcome(tcp_endpoint("127.0.0.1"), over, server_.administrator()),
            "postgres_tls_configuration_required");
}

TEST_F(PostgresConnect, EnvironmentTakesNoPart) {
  // The runtime's threads are idle here, so changing the environment races with nothing.
  std::list<support::ScopedEnvironment> set;
  // libpq falls back on these variables for settings the caller leaves open. This one would turn
  // TLS off for the TCP connection.
  set.emplace_back("PGSSLMODE", "disable");
  set.emplace_back("PGSSLROOTCERT", "/nonexistent/root.crt");
  set.emplace_back("PGAPPNAME", "someone-else");
  // Without a unit the value is in milliseconds, so if it took effect the server would report 1ms
  // and not 10s.
  set.emplace_back("PGOPTIONS", "-c statement_timeout=1");
  set.emplace_back("PGCLIENTENCODING", "LATIN1");
  // Would turn down a server that accepts writes, as the test server does.
  set.emplace_back("PGTARGETSESSIONATTRS", "read-only");
  set.emplace_back("PGGSSENCMODE", "require");
  set.emplace_back("PGSSLCERT", "/nonexistent/client.crt");
  // Not a valid protocol version, just as "x" below is not a number: reading either would make the
  // connection fail outright.
  set.emplace_back("PGSSLMINPROTOCOLVERSION", "TLSv1.3x");
  set.emplace_back("PGCONNECT_TIMEOUT", "x");
  // libpq looks for its default certificate files under the home directory.
  set.emplace_back("HOME", "/nonexistent");
  for (const LocalEndpoint& endpoint : {unix_endpoint(), tcp_endpoint("127.0.0.1")}) {
    const postgres::Rows rows =
        query(endpoint, config(),
              "SELECT current_setting('application_name'), current_setting('statement_timeout'), "
              "current_setting('client_encoding')",
              server_.administrator());
    ASSERT_EQ(rows.rows.size(), 1u);
    const std::vector<std::optional<std::string>> expected = {"velnor-compute", "10s", "UTF8"};
    EXPECT_EQ(rows.rows[0], expected) << endpoint.transport;
  }
}

TEST_F(PostgresConnect, HostAddressFromTheEnvironmentCannotTurnUnixIntoTcp) {
  // libpq would take it and connect over TCP to the same server: the peer check refuses that.
  const support::ScopedEnvironment address("PGHOSTADDR", "127.0.0.1");
  EXPECT_EQ(outcome(unix_endpoint(), {}, server_.administrator()), "postgres_endpoint_untrusted");
}

TEST(TrustRoots, CertificatesOnlyAndAtLeastOne) {
  const support::TempDir directory;
  support::TestPki pki(directory.path());
  auto text = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Each call overwrites the same file and reads it back, so the cases do not depend on one
  // another.
  auto roots = [&](const std::string& content) {
    support::write_private_file(directory.file("roots.pem"), content);
    return postgres::read_trust_roots(directory.file("roots.pem"));
  };
  // Gives the failure code, or "read" when the file was accepted. Any other type of exception
  // escapes and fails the test.
  auto refusal = [&](const std::string& content) {
    try {
      roots(content);
      return std::string("read");
    } catch (const postgres::ProvisionError& error) {
      return std::string(error.what());
    }
  };
  const std::string key = text(pki.server_key);
  const std::string ca = text(pki.ca_certificate);
  const std::string server = text(pki.server_certificate);

  EXPECT_EQ(refusal(""), "postgres_tls_configuration_required");
  // This is well-formed PEM, but it holds no certificate, so there would be nothing to verify a
  // server against.
  EXPECT_EQ(refusal(key), "postgres_tls_configuration_required");
  EXPECT_EQ(refusal("no PEM at all\n"), "postgres_tls_configuration_required");
  // A section cut short, and one that is not a certificate inside.
  EXPECT_EQ(refusal(ca.substr(0, ca.size() / 2)), "postgres_tls_configuration_required");
  EXPECT_EQ(refusal("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            "postgres_tls_configuration_required");
  // An unreadable file throws as well, and does not come back as an empty list of roots.
  EXPECT_THROW(postgres::read_trust_roots(directory.file("missing.pem")), postgres::ProvisionError);

  // A key among two certificates: the two certificates, in file order.
  const std::vector<std::string> found = roots(ca + key + server);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(roots(ca).at(0), found[0]);
  EXPECT_EQ(roots(server).at(0), found[1]);
}

}  // namespace
