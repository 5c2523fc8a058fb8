// MongoDB provisioning as the coordinator brokers it: an operator's approval carries the MongoDB
// administrator credential, which is kept only sealed by the vault as a grant row in
// `mongo_grants`; the designated storage node claims the grant and receives the credential exactly
// once, then reports the outcome; grants neither claimed nor completed within 300 s expire. No
// row is ever deleted: a repeated approval is recognised by its fingerprint for as long as the
// coordinator keeps its database, and the table admits a new approval only below 4096 rows.
//
// The routes are GET /v1/mongo/status, POST /v1/mongo/approve, POST /v1/nodes/mongo/claim and
// POST /v1/nodes/mongo/complete. Each runs the expiry first, on its own, and then its reads and
// writes in one savepoint: a refused request leaves nothing of its own behind, while the expiry
// before it stays done. Every MongoDB-specific refusal is ApiError "MongoDB provisioning
// unavailable or changed"; only the status tells the cause.
//
// approval(), maintain() and cap_expiries() take the caller's connection with the database lock
// held and run in whatever transaction is open; the handlers take the lock themselves. The other
// functions touch no table and may be called from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/http_message.hpp"
#include "protocol/mongo_protocol.hpp"

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace mongo_control {

// Rows `mongo_grants` may hold; an approval past them is refused.
inline constexpr std::uint32_t kMaxGrants = 4096;
// Seconds a grant may wait for its claim and completion.
inline constexpr std::int64_t kGrantSeconds = 300;

// True when the configuration makes the designated storage node its metrics storage node and
// enrolls it.
bool configured(const Coordinator& state);

// Succeeds when configured() holds and `node_id` is the designated storage node; otherwise throws
// ApiError 409, without saying which condition failed.
void target(const Coordinator& state, std::string_view node_id);

// The associated data of a grant's sealed credential: the approval label, ":", the grant id, ":"
// and the node id.
std::string aad(std::string_view id, std::string_view node_id);

// {"approval_id", "node_id", "status", "expires_at" (RFC 3339 text), "error_code"} of the grant
// `grant_id`. Any failure, a missing row included, is ApiError 500 "database unavailable".
boost::json::object approval(sqlite::Database& db, std::string_view grant_id);

// Expires every queued or claimed grant whose expiry is at or before `now`, dropping its sealed
// credential; returns the number of grants expired. Database failures are sqlite::Error.
std::int64_t maintain(sqlite::Database& db, std::int64_t now);

// Caps the expiry of every queued or claimed grant at `now` plus its own term, the span from its
// creation to its expiry, and takes a creation later than `now` as `now` with it, so that the span
// stays the term the grant was given. After a step of the wall clock back, or a clock set back
// while the coordinator was stopped, a grant (with the sealed credential it may hold) stays open
// no longer than that term, and maintain() ends it then. Never moves a time later; finished grants
// keep theirs. Database failures are sqlite::Error.
void cap_expiries(sqlite::Database& db, std::int64_t now);

// True for a canonical UUID text (lower-case, hyphenated).
bool uuid(std::string_view text) noexcept;

// The bare name a failure code is stored under, or nullopt for none.
std::optional<std::string> error_code_text(const std::optional<MongoFailure>& code);

// GET /v1/mongo/status: {"configured", "node_id" (the metrics storage node or null), "approval"
// (the view of the designated node's latest grant, or null)}. 401, 500.
Response status(const Coordinator& state, const Headers& headers);

// POST /v1/mongo/approve: stores a new approval as a queued grant (202) or answers a repeat of a
// stored one with its current view (200). 401, 400, 409, 429, 503, 500. The request's password is
// overwritten and emptied on every path.
Response approve(const Coordinator& state, const Headers& headers, MongoApproval& request);

// POST /v1/nodes/mongo/claim: hands the oldest queued grant, with its credential, to the storage
// node once, or {"grant": null} when none is waiting. 401, 400, 409, 503, 500.
Response claim(const Coordinator& state, const Headers& headers, const MongoClaimRequest& request);

// POST /v1/nodes/mongo/complete: records the outcome of a claimed grant, {"ok": true}; a repeat of
// the recorded outcome is answered alike and changes nothing. 401, 400, 409, 500.
Response complete(const Coordinator& state, const Headers& headers, const MongoCompletion& report);

}  // namespace mongo_control
}  // namespace coordinator
