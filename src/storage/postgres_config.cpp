/*
 * Holds the fixed list of local PostgreSQL endpoints, the checks on the configured settings and
 * the rule for accepting the process behind a unix socket. LocalPostgresConfig::validate() hands
 * each endpoint to LocalEndpoint::validate(), which looks it up in the same table that
 * default_endpoints() copies from, so the defaults pass their own check. Checks throw at the first
 * failure, while the name and peer predicates return a bool. No mutable state is shared; only
 * local_peer_accounts() asks the system for anything.
 */
#include "storage/postgres_config.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/config.hpp"

namespace postgres {
namespace {

struct FixedEndpoint {
  std::string_view transport;
  std::string_view host;
};

// Discovery order: the usual socket directories first, then loopback TCP.
constexpr std::array<FixedEndpoint, 5> kFixedEndpoints = {{
    {"unix", "/var/run/postgresql"},
    {"unix", "/run/postgresql"},
    {"unix", "/tmp"},
    {"tcp", "127.0.0.1"},
    {"tcp", "::1"},
}};

constexpr std::uint16_t kDefaultPort = 5432;

bool is_ip_literal(const std::string& text) {
  // inet_pton would stop at an embedded NUL and accept the prefix.
  if (text.find('\0') != std::string::npos) return false;
  // Sixteen bytes hold an IPv6 address, the larger of the two results; the bytes themselves are
  // not used.
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_label_byte(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '-';
}

// The reference-identifier grammar of certificate name checks: dot-separated labels of 1 to 63
// letters, digits, "_" and "-", no label starting or ending with "-", a last label that is not
// all digits (that would be an address), and at most one trailing dot.
bool is_dns_name(std::string_view name) {
  // Only one dot is dropped: "db.local." passes, while "db.local.." still ends in an empty label
  // and is refused below.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  bool last_all_digits = false;
  while (true) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_byte)) return false;
    last_all_digits =
        std::all_of(label.begin(), label.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !last_all_digits;
}

}  // namespace

void LocalEndpoint::validate() const {
  if (port == 0) throw errors::fixed_message("invalid PostgreSQL port");
  // Both fields must match one table row byte for byte, so "localhost" is refused although it
  // usually resolves to a listed address.
  const bool fixed = std::any_of(kFixedEndpoints.begin(), kFixedEndpoints.end(),
                                 [&](const FixedEndpoint& endpoint) {
                                   return endpoint.transport == transport && endpoint.host == host;
                                 });
  if (!fixed) {
    throw errors::fixed_message("PostgreSQL discovery permits only fixed local endpoints");
  }
}

PgCandidate LocalEndpoint::candidate() const {
  return PgCandidate{postgres_protocol::endpoint_id(transport, host, port), transport, host, port};
}

std::vector<LocalEndpoint> default_endpoints() {
  std::vector<LocalEndpoint> endpoints;
  endpoints.reserve(kFixedEndpoints.size());
  for (const FixedEndpoint& endpoint : kFixedEndpoints) {
    endpoints.push_back(
        {std::string(endpoint.transport), std::string(endpoint.host), kDefaultPort});
  }
  return endpoints;
}

bool valid_tls_server_name(std::string_view name) {
  // The length is taken before a trailing dot is dropped, so the dot counts towards the 253 bytes.
  if (name.size() > 253) return false;
  // An empty name passes this test and the length test; both checks in the return statement refuse
  // it.
  if (!std::all_of(name.begin(), name.end(),
                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    return false;
  }
  return is_dns_name(name) || is_ip_literal(std::string(name));
}

void LocalPostgresConfig::validate() const {
  // Duplicate entries are not looked for; each one counts towards the limit of 8.
  if (endpoints.empty() || endpoints.size() > 8) {
    throw errors::fixed_message("configure 1..8 local PostgreSQL endpoints");
  }
  for (const LocalEndpoint& endpoint : endpoints) endpoint.validate();
  // From 10 seconds to 3 days (259200 s), both ends included.
  if (discovery_interval_seconds < 10 || discovery_interval_seconds > 259200) {
    throw errors::fixed_message("invalid PostgreSQL discovery interval");
  }
  // Bytes may range from 1 KiB to 256 MiB (268435456).
  if (max_cache_rows < 1 || max_cache_rows > 10000 || max_cache_bytes < 1024 ||
      max_cache_bytes > 268435456) {
    throw errors::fixed_message("invalid PostgreSQL cache bounds");
  }
  // From one minute to 30 days (2592000 s).
  if (retention_seconds < 60 || retention_seconds > 2592000) {
    throw errors::fixed_message("invalid PostgreSQL cache retention");
  }
  if (tls_ca_file && !config::is_absolute_text(*tls_ca_file)) {
    throw errors::fixed_message("PostgreSQL CA path must be absolute");
  }
  if (tls_server_name && !valid_tls_server_name(*tls_server_name)) {
    throw errors::fixed_message(
        "PostgreSQL TLS server name must be a certificate DNS name or IP address");
  }
}

PeerAccounts local_peer_accounts() {
  PeerAccounts accounts;
  accounts.effective_uid = ::geteuid();
  // Large enough for any entry a directory service hands out.
  std::vector<char> buffer(65536);
  passwd entry{};
  passwd* found = nullptr;
  // getpwnam_r also returns 0 when no such account exists and then leaves found null, so both
  // tests are needed. The entry's strings point into buffer, but only the numeric uid is kept.
  if (::getpwnam_r("postgres", &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    accounts.postgres_uid = found->pw_uid;
  }
  return accounts;
}

bool trusted_unix_peer(std::optional<std::uint32_t> configured, std::uint32_t owner,
                       std::uint32_t peer, const PeerAccounts& accounts) {
  // A socket file that belongs to someone other than the listening process may have been put
  // there by anyone who can write the directory.
  if (owner != peer) return false;
  // A configured uid replaces the default accounts instead of adding to them: with 26 configured,
  // a server running as root (0) is refused.
  if (configured) return peer == *configured;
  // An empty postgres_uid compares unequal to every uid, so a missing account matches no peer.
  return peer == 0 || peer == accounts.effective_uid || peer == accounts.postgres_uid;
}

bool trusted_unix_peer(std::optional<std::uint32_t> configured, std::uint32_t owner,
                       std::uint32_t peer) {
  // The accounts are looked up on every call, even when owner and peer differ, and that look-up
  // may block; connect_unix gathers them beforehand and uses the four-argument form.
  return trusted_unix_peer(configured, owner, peer, local_peer_accounts());
}

}  // namespace postgres
