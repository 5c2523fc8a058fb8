/*
 * Builds a complete throwaway PostgreSQL cluster and runs it for the life of the test executable.
 * The constructor works in a fixed order: choose the account, lay out directories, issue
 * certificates, run initdb, reserve a port, write the configuration, start the server and create
 * the roles. Later steps use files and ownership set up by earlier ones. Every helper program goes
 * through run_checked, so a failing step throws with its output. Afterwards psql() is the way in
 * as superuser, over the unix socket.
 */
#include "support/postgres_server.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace support {
namespace {

const std::filesystem::path kBin = "/usr/lib/postgresql/15/bin";
// The constructor waits for this phrase in the server's log, so it depends on English messages;
// initdb's "--locale=C" sets those for the cluster.
const char* kReady = "database system is ready to accept connections";

// Both streams go into the message, since a program may explain its failure on either.
RunResult run_checked(RunOptions options, const std::string& step) {
  RunResult result = run(options);
  if (result.exit_status != 0) {
    throw std::runtime_error("PostgreSQL test server: " + step + " failed: " + result.stderr_text +
                             result.stdout_text);
  }
  return result;
}

// Without root, the ids are the test's own and the chown changes nothing.
void hand_over(const std::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode) {
  if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("PostgreSQL test server: hand over " + path.string());
  }
}

void openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/openssl");
  RunOptions options;
  options.argv = std::move(arguments);
  // The program path was put in front, so index 1 is the subcommand, as in "openssl req failed".
  run_checked(options, "openssl " + options.argv.at(1));
}

}  // namespace

// A function-local static: concurrent first calls wait for one construction, and if that throws,
// the next call tries again. Its destructor runs at normal exit.
PostgresServer& PostgresServer::shared() {
  static PostgresServer server;
  return server;
}

PostgresServer::PostgresServer() {
  const bool root = ::geteuid() == 0;
  server_uid_ = ::geteuid();
  server_gid_ = ::getegid();
  if (root) {
    const passwd* account = ::getpwnam("postgres");
    if (account == nullptr) throw std::runtime_error("PostgreSQL test server: no postgres account");
    server_uid_ = account->pw_uid;
    server_gid_ = account->pw_gid;
  }
  // The server's own account walks through the test directory to its part of it.
  ::chmod(directory_.path().c_str(), 0711);
  const std::filesystem::path home = directory_.file("server");
  const std::filesystem::path data = home / "data";
  socket_directory_ = home / "socket";
  // This creates `home` on the way. The data directory is left to initdb, which runs as the
  // server's account and can create it only once `home` has been handed over.
  std::filesystem::create_directories(socket_directory_);
  hand_over(home, server_uid_, server_gid_, 0700);
  hand_over(socket_directory_, server_uid_, server_gid_, 0700);

  // The throwaway CA and the server certificate it issues.
  const std::filesystem::path pki = directory_.file("pki");
  // This directory is not handed over: the CA key stays with the test's account, and the server
  // gets only its own key and certificate.
  std::filesystem::create_directories(pki);
  ca_file_ = pki / "ca.pem";
  // "-nodes" leaves the key unencrypted, so no later step stops to ask for a passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-days", "2", "-subj", "/CN=velnor-test-postgres-ca", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
           "-keyout", (pki / "ca.key").string(), "-out", ca_file_.string()});
  const std::filesystem::path key = home / "server.key";
  const std::filesystem::path certificate = home / "server.pem";
  // Without "-x509" this yields a signing request, which the CA turns into a certificate below.
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
           "/CN=velnor-test-postgres", "-keyout", key.string(), "-out",
           (pki / "server.csr").string()});
  // The extensions are supplied at signing because "x509 -req" does not copy them from a request
  // by default. Clients that verify the host need the address or name they connect to listed here.
  write_private_file(
      pki / "server.ext",
      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,"
      "IP:::1,DNS:" +
          std::string(kCertificateName) + "\n");
  openssl({"x509", "-req", "-days", "2", "-set_serial", "1", "-in", (pki / "server.csr").string(),
           "-CA", ca_file_.string(), "-CAkey", (pki / "ca.key").string(), "-extfile",
           (pki / "server.ext").string(), "-out", certificate.string()});
  // The server refuses a key that others may read.
  hand_over(key, server_uid_, server_gid_, 0600);
  hand_over(certificate, server_uid_, server_gid_, 0600);

  // The passwords of the last two accounts are later placed inside single-quoted SQL literals, so
  // a token must not contain a quote.
  superuser_ = {"postgres", random_token()};
  administrator_ = {"velnor_admin", random_token()};
  rejected_ = {"velnor_rejected", random_token()};
  // A file keeps the password out of initdb's argument list; initdb reads its first line.
  const std::filesystem::path password_file = home / "superuser.password";
  write_private_file(password_file, superuser_.password + "\n");
  hand_over(password_file, server_uid_, server_gid_, 0600);

  // Runs a server program as the server's account.
  const auto as_server = [&](std::vector<std::string> argv) {
    // setpriv replaces itself with the program it starts, so the process id stays the same and the
    // destructor's SIGINT reaches postgres directly. Clearing the groups drops root's
    // supplementary ones. Without root the command runs unchanged.
    if (root) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(server_uid_),
                                 "--regid=" + std::to_string(server_gid_), "--clear-groups",
                                 // Ends the server with the test process, however that ends.
                                 "--pdeathsig", "INT", "--"});
    }
    return argv;
  };

  RunOptions initdb;
  initdb.argv = as_server({(kBin / "initdb").string(), "--pgdata=" + data.string(),
                           "--username=" + superuser_.user, "--pwfile=" + password_file.string(),
                           "--auth=scram-sha-256", "--encoding=UTF8", "--locale=C", "--no-sync"});
  initdb.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"};
  // The server's account may be unable to enter the test's own working directory, but it owns this
  // one.
  initdb.working_directory = home;
  run_checked(initdb, "initdb");

  // PostgreSQL cannot listen on a port of the system's pick and say which it got: the port is
  // held on both loopbacks for the server's life instead, which the server shares (it allows
  // address reuse), so nothing else can take it between now and the server's start.
  held_port_ = std::make_unique<HeldPort>(HeldPort::Loopbacks::kIpv4AndIpv6);
  port_ = held_port_->port();
  {
    // Appending is enough to override what initdb wrote, because PostgreSQL uses the last value
    // given for a setting.
    std::ofstream conf(data / "postgresql.conf", std::ios::app);
    conf << "port = " << port_ << "\n"
         << "listen_addresses = '127.0.0.1,::1'\n"
         << "unix_socket_directories = '" << socket_directory_.string() << "'\n"
         << "ssl = on\n"
         << "ssl_cert_file = '" << certificate.string() << "'\n"
         << "ssl_key_file = '" << key.string() << "'\n"
         << "max_connections = 30\n"
         // A throwaway cluster: nothing needs to reach the disk, and nothing is left outside the
         // data directory when a test process dies.
         << "fsync = off\n"
         << "synchronous_commit = off\n"
         << "full_page_writes = off\n"
         << "dynamic_shared_memory_type = mmap\n";
    // Flushing here reports a failed write now, rather than as a server running with half a
    // configuration.
    if (!conf.flush()) throw std::runtime_error("PostgreSQL test server: write postgresql.conf");
  }
  write_private_file(data / "pg_hba.conf", "local all " + rejected_.user + " reject\n" +
                                               "host all " + rejected_.user +
                                               " 127.0.0.1/32 reject\n" + "host all " +
                                               rejected_.user + " ::1/128 reject\n" +
                                               "local all all scram-sha-256\n"
                                               "host all all 127.0.0.1/32 scram-sha-256\n"
                                               "host all all ::1/128 scram-sha-256\n");
  // The test process wrote this file, so it is handed over for the server's account to read.
  hand_over(data / "pg_hba.conf", server_uid_, server_gid_, 0600);

  // The log goes to stderr by default, which is where the wait below looks for kReady.
  server_ = std::make_unique<BackgroundProcess>(
      as_server({(kBin / "postgres").string(), "-D", data.string()}));
  if (!server_->wait_for_stderr(kReady, std::chrono::seconds(60))) {
    throw std::runtime_error("PostgreSQL test server did not start: " + server_->stderr_text());
  }

  // Roles can be created only now that the server accepts connections. Both statements run as the
  // superuser.
  psql("CREATE ROLE " + administrator_.user + " LOGIN CREATEROLE CREATEDB PASSWORD '" +
       administrator_.password + "'");
  psql("CREATE ROLE " + rejected_.user + " LOGIN PASSWORD '" + rejected_.password + "'");
}

PostgresServer::~PostgresServer() {
  if (!server_) return;
  // SIGINT is a fast shutdown: open sessions are ended, so a connection left by a test does not
  // hold it up. The cluster's directory goes later, when directory_ is destroyed.
  server_->send_signal(SIGINT);
  server_->wait_exit(std::chrono::seconds(30));
  server_.reset();
}

// This is the name PostgreSQL builds from the port: 40123 gives ".s.PGSQL.40123".
std::filesystem::path PostgresServer::socket_path() const {
  return socket_directory_ / (".s.PGSQL." + std::to_string(port_));
}

// A host that starts with a slash means a socket directory. Even there the cluster demands a
// password, which goes through PGPASSWORD to avoid a prompt. ON_ERROR_STOP makes an SQL error a
// failing exit, and "--no-psqlrc" keeps personal settings out of the output. "SELECT 1" returns
// "1" and a newline.
std::string PostgresServer::psql(std::string_view sql, std::string_view database) const {
  RunOptions options;
  options.argv = {(kBin / "psql").string(),
                  "--no-psqlrc",
                  "--quiet",
                  "--no-align",
                  "--tuples-only",
                  "--set=ON_ERROR_STOP=1",
                  "--host=" + socket_directory_.string(),
                  "--port=" + std::to_string(port_),
                  "--username=" + superuser_.user,
                  "--dbname=" + std::string(database),
                  "--command=" + std::string(sql)};
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C",
                                                 "PGPASSWORD=" + superuser_.password};
  return run_checked(options, "psql").stdout_text;
}

}  // namespace support
