// How the worker reaches its local PostgreSQL server: one new connection per call, for one caller,
// over a unix socket whose file and listening process belong to a trusted account, or over TCP to
// a literal loopback address with TLS verified against the roots of a private CA file only.
//
// Every libpq setting that could otherwise come from a PG* environment variable or a file in the
// home directory is given explicitly: a value we need, or for the client certificate, key,
// revocation list and password file a path that cannot exist. The database name is never read
// as a connection string.
//
// The account behind a unix socket comes from the platform layer (platform/socket_peer), the one
// layer besides core that this module includes.
//
// Failures are ProvisionError values (postgres_failure.hpp), except that an unreadable size of an
// opened CA file is the OS error itself and a cancelled call ends with operation_aborted. Calls
// are independent and may run at once on any executor; each reads the CA file anew.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/postgres_client.hpp"
#include "storage/postgres_config.hpp"

namespace postgres {

inline constexpr std::string_view kApplicationName = "velnor-compute";
// Statements end after 10 s, lock waits after 3 s.
inline constexpr std::string_view kServerOptions =
    "-c statement_timeout=10000 -c lock_timeout=3000";
// The limit of the socket connect on either transport.
inline constexpr std::chrono::milliseconds kSocketConnectLimit{3000};
// Largest CA file read, in bytes.
inline constexpr std::uint64_t kMaxCaFileBytes = 1048576;

// The certificates of the PEM file at `path` (links followed), as DER in file order; sections of
// other kinds are skipped. Throws ProvisionError tls_configuration_required when the file cannot
// be opened, is larger than kMaxCaFileBytes, holds a section that cannot be read or a certificate
// that cannot be decoded, or holds no certificate; the OsError itself when the opened file's size
// cannot be read. Blocks on the file.
std::vector<std::string> read_trust_roots(const std::filesystem::path& path);

// Opens a connection to `endpoint` as `user` with `password` to `database`, with the fixed
// application name and server options. Transport "unix": the endpoint's host is the socket
// directory; the socket file must be a socket (a link is not followed), the connect ends within
// kSocketConnectLimit, and the peer must pass trusted_unix_peer before the start-up message is
// sent; no encryption. Any other transport: TCP with TLS required, to the endpoint's host as an
// IP literal, verifying the server certificate for `tls_server_name` or else that host against
// the roots of `tls_ca_file` only. Only the socket connect is timed here: callers bound the
// whole call themselves.
boost::asio::awaitable<Client> connect(std::string database, std::string user, std::string password,
                                       LocalEndpoint endpoint, LocalPostgresConfig config);

}  // namespace postgres
