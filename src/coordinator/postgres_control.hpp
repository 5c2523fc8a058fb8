// PostgreSQL provisioning as the coordinator brokers it: the rules it applies to the provisioning
// records, and the upkeep of the tables `postgres_requests` (one row per endpoint a node reported)
// and `postgres_grants` (one row per operator approval). No row is ever deleted; grants expire
// lazily, whenever a route or the status view touches the tables.
//
// Table functions take the caller's connection and run inside whatever transaction the caller has
// open; the caller holds the coordinator's database lock. Failing statements surface as ApiError
// 500 "database unavailable". The pure rules may be called from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/postgres_protocol.hpp"

namespace sqlite {
class Database;
}
namespace timekeeping {
class Clock;
}

namespace coordinator::postgres_control {

// The record rules every role shares (protocol/postgres_protocol.hpp).
using postgres_protocol::candidate_valid;
using postgres_protocol::credential_text;
using postgres_protocol::result_valid;

// True for a canonical UUID text (lower-case, hyphenated).
bool identity(std::string_view text) noexcept;

// The approval checks in their order: the three ids are canonical, the purpose is the brokered
// one, the lifetime lies in 60..3600, admin_user and admin_database are credential text of 1 to 63
// bytes and admin_password of at most 1024 bytes.
bool approve_valid(const PgApprove& approve);

// The completion checks in their order: the provisioning, grant and claim ids are canonical,
// exactly one of result and error is present, and an error is an allowed failure code. The
// result's own rules need the stored candidate (result_valid).
bool complete_valid(const PgComplete& complete);

// The status of a new request: "pending".
std::string_view pending_status() noexcept;

// Expires every approved or provisioning grant whose expiry is reached, dropping its sealed
// administrator credential, then every approved or provisioning request whose current grant is
// expired. Reads the clock once for each statement.
void expire(sqlite::Database& db, const timekeeping::Clock& clock);

// Caps the expiry of every approved or provisioning grant at `now` plus its own term, the span
// from its creation to its expiry that the operator chose, and takes a creation later than `now`
// as `now` with it, so that the span stays that term. After a step of the wall clock back, or a
// clock set back while the coordinator was stopped, a grant (with the sealed administrator
// credential it holds) stays open no longer than its term, and expire() ends it then. Never moves
// a time later; finished grants keep theirs.
void cap_expiries(sqlite::Database& db, std::int64_t now);

// After expire(): {"detected", "pending", "ready", "failed"} request counts of the node.
boost::json::object node_summary(sqlite::Database& db, std::string_view node_id);
// node_summary() of every node that has requests, read at once; a node without any has the block
// of zeros.
std::map<std::string, boost::json::object, std::less<>> node_summaries(sqlite::Database& db);
// The block of a node without requests.
boost::json::object zero_summary();

// The failure code an operator sees for a request or grant in `status`: for "failed" the stored
// code when it is an allowed one, else "postgres_setup_failed"; none for every other status.
std::optional<std::string> public_failure(std::string_view status,
                                          const std::optional<std::string>& error_code);

// The associated data of a sealed grant or result: the fixed 18-byte label, NUL, the purpose
// word, then the four ids, each after a NUL. Bytes, not a C string: it holds zero bytes.
std::string binding(std::string_view purpose, std::string_view provisioning_id,
                    std::string_view node_id, std::string_view endpoint_id,
                    std::string_view grant_id);

}  // namespace coordinator::postgres_control
