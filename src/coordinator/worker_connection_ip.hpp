// The connection address of each worker as a trusted local proxy reports it, kept in the table
// `node_connection_addresses` (one row per enrolled node at most).
//
// The coordinator listens on loopback behind a reverse proxy, so the TCP peer of every request is
// the proxy. The proxy may pass the worker's address in "x-velnor-connection-ip", vouched for by
// the shared proxy token in "x-velnor-ip-proxy-token"; an address is recorded only when the
// request provably came through such a proxy on this machine.
//
// Functions that take the connection run inside whatever transaction the caller has open; the
// caller holds the coordinator's database lock. Database failures are sqlite::Error. The other
// functions are stateless and may be called from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/coordinator_config.hpp"

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;
class Headers;

namespace worker_connection_ip {

// Deletes the addresses of nodes that are no longer enrolled (every row when none is).
void prune(sqlite::Database& db, const config::CoordinatorConfig& config);

// The value of a header that occurs exactly once and holds only visible ASCII and tabs; nullopt
// when it is absent, repeated or holds any other byte.
std::optional<std::string> single_header(const Headers& headers, std::string_view name);

// The canonical text of a worker address (IPv4 dotted decimal; IPv6 in the compressed form of
// RFC 5952, an IPv4-mapped address in its IPv4 form), or nullopt when the text is not an address
// of at most 45 bytes, or is unspecified, loopback or multicast.
std::optional<std::string> parse_address(std::string_view text);

// Records the address vouched for by a local proxy for `node_id` at `now`; does nothing unless the
// peer is loopback, the proxy token is configured and presented exactly, and the address header
// holds an acceptable address. `peer_address` is empty when unknown.
void record(sqlite::Database& db, const Coordinator& state, std::string_view node_id,
            const Headers& headers, std::string_view peer_address, std::int64_t now);

// The connection members of the status view, all null together when the node has no row or its
// stored address no longer passes parse_address().
struct Summary {
  boost::json::value ip;           // the stored address
  boost::json::value observed_at;  // its time as RFC 3339 text
  boost::json::value source;       // "proxy"
};
Summary summary(sqlite::Database& db, std::string_view node_id);

}  // namespace worker_connection_ip
}  // namespace coordinator
