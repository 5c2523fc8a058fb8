// A real PostgreSQL 15 server for tests: one per test executable, started on first use and
// stopped when the executable ends.
//
// initdb makes a fresh cluster in a private temporary directory with SCRAM-SHA-256 password
// authentication for every connection. The server listens on a unix socket in a directory of its
// own and, on a port held for it from before it starts (support/held_port.hpp), on 127.0.0.1 and
// ::1 with TLS on, under a certificate for both addresses and one DNS name issued by a throwaway
// CA made with the openssl command. When the tests run as root the server runs as the "postgres"
// account (it refuses to run as root), and it is told to stop when the test process dies. Besides
// the superuser there is an administrator that may log in and create roles and databases but is no
// superuser, and an account that pg_hba.conf rejects.
//
// The server object is shared by the tests of one executable, which run one after another; its
// accessors may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/background_process.hpp"
#include "support/held_port.hpp"
#include "support/temp_dir.hpp"

namespace support {

class PostgresServer {
 public:
  struct Account {
    std::string user;
    std::string password;
  };

  // The DNS name the server certificate carries besides 127.0.0.1 and ::1.
  static constexpr std::string_view kCertificateName = "db.velnor.test";

  // The executable's server, started by the first call. Throws std::runtime_error (with the
  // failing step's output) when it cannot be started.
  static PostgresServer& shared();

  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  // Stops the server (fast shutdown) and removes the cluster.
  ~PostgresServer();

  // The TCP port, also the number in the socket file's name.
  std::uint16_t port() const { return port_; }
  // The private directory that holds the server's unix socket.
  const std::filesystem::path& socket_directory() const { return socket_directory_; }
  // The socket file itself.
  std::filesystem::path socket_path() const;
  // The PEM certificate of the CA that issued the server certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The account the server runs as.
  uid_t server_uid() const { return server_uid_; }

  const Account& superuser() const { return superuser_; }
  // LOGIN CREATEROLE CREATEDB, no superuser.
  const Account& administrator() const { return administrator_; }
  // A login role that pg_hba.conf rejects on every transport.
  const Account& rejected() const { return rejected_; }

  // Runs `sql` as the superuser in `database` through psql over the socket and returns what it
  // printed (unaligned, tuples only). Throws std::runtime_error when psql fails.
  std::string psql(std::string_view sql, std::string_view database = "postgres") const;

 private:
  PostgresServer();

  TempDir directory_;
  std::filesystem::path socket_directory_;
  std::filesystem::path ca_file_;
  std::unique_ptr<HeldPort> held_port_;
  std::uint16_t port_ = 0;
  uid_t server_uid_ = 0;
  gid_t server_gid_ = 0;
  Account superuser_;
  Account administrator_;
  Account rejected_;
  std::unique_ptr<BackgroundProcess> server_;
};

}  // namespace support
