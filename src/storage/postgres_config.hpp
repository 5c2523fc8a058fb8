// The `postgres` table of worker.toml: the local PostgreSQL result store, which local server
// endpoints the worker may discover and use, how it trusts them, and how much it keeps.
//
// Plain records and pure checks: nothing here opens a file, resolves a name or contacts a server,
// except that the unix peer rule looks the "postgres" account up in the password database. Any
// thread may call these functions and read a record it owns or shares read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "protocol/postgres_protocol.hpp"

namespace postgres {

// One server endpoint: a socket directory ("unix") or a loopback address ("tcp"), and a port.
struct LocalEndpoint {
  std::string transport;
  std::string host;
  std::uint16_t port = 0;

  // Throws "invalid PostgreSQL port" for port 0, then "PostgreSQL discovery permits only fixed
  // local endpoints" unless (transport, host) is one of the five fixed local endpoints.
  void validate() const;

  // The endpoint as reported to the coordinator: its endpoint id and the three fields. Checks
  // nothing; callers validate first.
  PgCandidate candidate() const;

  friend bool operator==(const LocalEndpoint&, const LocalEndpoint&) = default;
};
BOOST_DESCRIBE_STRUCT(LocalEndpoint, (), (transport, host, port))

// A new list of the five fixed local endpoints, each on port 5432, in the order discovery tries
// them. Looks at no file.
std::vector<LocalEndpoint> default_endpoints();

// True when `name` is acceptable as the name a server certificate is checked against: ASCII, at
// most 253 bytes, and an IPv4 or IPv6 address literal or a DNS host name. The connection set-up
// applies the same rule.
bool valid_tls_server_name(std::string_view name);

struct LocalPostgresConfig {
  // The worker runs its PostgreSQL manager only when true; the table is checked either way.
  bool enabled = true;
  std::vector<LocalEndpoint> endpoints = default_endpoints();
  // PEM roots trusted on tcp endpoints; a tcp endpoint without it is refused when used.
  std::optional<std::filesystem::path> tls_ca_file;
  // The name a tcp endpoint's certificate must carry; the endpoint's host when absent.
  std::optional<std::string> tls_server_name;
  // The user a unix endpoint's server must run as; root, the worker's user or "postgres" when
  // absent.
  std::optional<std::uint32_t> unix_peer_uid;
  std::uint64_t discovery_interval_seconds = 172800;
  std::uint32_t max_cache_rows = 1000;
  json::usize max_cache_bytes = 67108864;
  std::uint64_t retention_seconds = 604800;

  // Checks the endpoint count, each endpoint, the discovery interval, the cache bounds, the
  // retention, the CA path and the server name, in that order; throws the first failure.
  void validate() const;
};
BOOST_DESCRIBE_STRUCT(LocalPostgresConfig, (),
                      (enabled, endpoints, tls_ca_file, tls_server_name, unix_peer_uid,
                       discovery_interval_seconds, max_cache_rows, max_cache_bytes,
                       retention_seconds))
constexpr json::Options json_options(const LocalPostgresConfig*) {
  return {.defaulted =
              "enabled endpoints discovery_interval_seconds max_cache_rows max_cache_bytes "
              "retention_seconds"};
}

// The accounts a local server may run as when no `unix_peer_uid` is configured, besides root.
struct PeerAccounts {
  std::uint32_t effective_uid = 0;            // this process
  std::optional<std::uint32_t> postgres_uid;  // the "postgres" account, when there is one
};

// This process's effective uid and the uid of the account named "postgres" (none when the look-up
// fails or finds nothing).
PeerAccounts local_peer_accounts();

// Whether the process behind a unix socket may be trusted as the local server: never when the
// socket file's owner and the peer differ; with `configured`, exactly when the peer is that
// account; otherwise when the peer is root or one of `accounts`.
bool trusted_unix_peer(std::optional<std::uint32_t> configured, std::uint32_t owner,
                       std::uint32_t peer, const PeerAccounts& accounts);
// The same rule against local_peer_accounts().
bool trusted_unix_peer(std::optional<std::uint32_t> configured, std::uint32_t owner,
                       std::uint32_t peer);

}  // namespace postgres
