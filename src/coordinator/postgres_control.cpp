/*
 * Applies the provisioning rules and the table upkeep that the PostgreSQL routes rely on: it
 * checks incoming records, closes or shortens open grants, counts requests by status and builds
 * the bytes that tie a sealed credential to its record. The table functions run their SQL through
 * statements(), which replaces a sqlite::Error with the coordinator's own error, and they leave
 * the transaction to the caller. The counts go by the statuses as stored, so expire() has to run
 * before them for a lapsed grant to count as ended. Nothing is remembered between calls.
 */
#include "coordinator/postgres_control.hpp"

#include <cstdint>
#include <exception>

#include "coordinator/api_error.hpp"
#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/sqlite.hpp"
#include "storage/postgres_failure.hpp"

namespace coordinator::postgres_control {
namespace {

// A grant lapses in the very second it names: with expires=1000 it is open at 999 and expired at
// 1000. Status and credential change in one statement, so no grant is expired here with its sealed
// credential still in place.
constexpr std::string_view kExpireGrants =
    "UPDATE postgres_grants SET status='expired',admin_cipher=NULL,updated=?1 WHERE status IN "
    "('approved','provisioning') AND expires<=?1";
// Picks requests by the status of their grant, not by time, so it has to run after kExpireGrants;
// the other way round, a request would stay open until the next call.
constexpr std::string_view kExpireRequests =
    "UPDATE postgres_requests SET status='expired',updated=?1 WHERE status IN "
    "('approved','provisioning') AND grant_id IN (SELECT id FROM postgres_grants WHERE "
    "status='expired')";
// An open grant made later than ?1 is taken as made at ?1, its expiry keeping the term the
// operator chose.
constexpr std::string_view kCapExpiries =
    "UPDATE postgres_grants SET expires=?1+(expires-created),created=?1 WHERE created>?1 AND "
    "status IN ('approved','provisioning')";
constexpr std::string_view kNodeStatuses =
    "SELECT status,COUNT(*) FROM postgres_requests WHERE node_id=?1 GROUP BY status";
// Status and count keep the column positions of kNodeStatuses, with the node id added as column 2.
// A node yields one row for each status it has, so its block is summed from several rows.
constexpr std::string_view kAllStatuses =
    "SELECT status,COUNT(*),node_id FROM postgres_requests GROUP BY node_id,status";

// The label is part of the associated data of boxes already stored, so changing it would leave
// them impossible to open. This check notices only a change of length.
static_assert(build::kPostgresBindingLabel.size() == 18);

// Runs `fn`; a failing statement becomes 500 "database unavailable", its cause dropped.
template <class F>
void statements(F&& fn) {
  try {
    fn();
  } catch (const sqlite::Error&) {
    throw database_unavailable();
  }
}

}  // namespace

bool identity(std::string_view text) noexcept { return codec::is_canonical_uuid(text); }

bool approve_valid(const PgApprove& approve) {
  if (!identity(approve.provisioning_id) || !identity(approve.approval_id)) return false;
  // An absent id is valid and stands for a request that has no grant yet; approve() compares it
  // with the stored one.
  if (approve.expected_grant_id && !identity(*approve.expected_grant_id)) return false;
  if (approve.purpose != postgres_protocol::kPurpose) return false;
  if (approve.expires_in_seconds < postgres_protocol::kMinGrantSeconds ||
      approve.expires_in_seconds > postgres_protocol::kMaxGrantSeconds) {
    return false;
  }
  return credential_text(approve.admin_user, 63, false) &&
         credential_text(approve.admin_database, 63, false) &&
         credential_text(approve.admin_password, 1024, true);
}

bool complete_valid(const PgComplete& complete) {
  if (!identity(complete.provisioning_id) || !identity(complete.grant_id) ||
      !identity(complete.claim_id)) {
    return false;
  }
  // Equal answers mean both or neither are present, and both cases are refused. Past this line a
  // missing error implies a result, which is why the next line accepts it.
  if (complete.result.has_value() == complete.error.has_value()) return false;
  return !complete.error || postgres::provision_error_code_allowed(*complete.error);
}

std::string_view pending_status() noexcept { return "pending"; }

void expire(sqlite::Database& db, const timekeeping::Clock& clock) {
  statements([&] {
    db.execute(kExpireGrants, clock.now_unix());
    // The second clock reading only fills `updated`, so a clock that moves between the two
    // statements does not change which requests expire.
    db.execute(kExpireRequests, clock.now_unix());
  });
}

void cap_expiries(sqlite::Database& db, std::int64_t now) {
  // SQL evaluates the right-hand sides on the old row: created=1000, expires=1600 and now=400 give
  // expires=400+600=1000 and created=400. A grant created at or before `now` is left alone.
  statements([&] { db.execute(kCapExpiries, now); });
}

namespace {

// Request counts of one node, as node_summary() shows them.
struct Counts {
  std::int64_t detected = 0, pending = 0, ready = 0, failed = 0;

  // Each status lands in exactly one group, so detected stays the sum of the other three. Any
  // status not named here, "expired" included, counts as failed: two pending, one approved and one
  // expired give detected 4, pending 3, failed 1.
  void add(std::string_view status, std::int64_t count) {
    detected += count;
    if (status == "pending" || status == "approved" || status == "provisioning") {
      pending += count;
    } else if (status == "completed") {
      ready += count;
    } else {
      failed += count;
    }
  }

  boost::json::object block() const {
    boost::json::object summary;
    summary["detected"] = detected;
    summary["pending"] = pending;
    summary["ready"] = ready;
    summary["failed"] = failed;
    return summary;
  }
};

}  // namespace

boost::json::object node_summary(sqlite::Database& db, std::string_view node_id) {
  Counts counts;
  statements([&] {
    sqlite::Statement rows = db.prepare(kNodeStatuses);
    for (bool more = rows.query(node_id); more; more = rows.step()) {
      counts.add(rows.column<std::string>(0), rows.column<std::int64_t>(1));
    }
  });
  return counts.block();
}

boost::json::object zero_summary() { return Counts{}.block(); }

std::map<std::string, boost::json::object, std::less<>> node_summaries(sqlite::Database& db) {
  std::map<std::string, Counts, std::less<>> counts;
  statements([&] {
    sqlite::Statement rows = db.prepare(kAllStatuses);
    for (bool more = rows.query(); more; more = rows.step()) {
      // The first row of a node creates its zeroed entry; later rows add to it.
      counts[rows.column<std::string>(2)].add(rows.column<std::string>(0),
                                              rows.column<std::int64_t>(1));
    }
  });
  std::map<std::string, boost::json::object, std::less<>> blocks;
  for (const auto& [node_id, node_counts] : counts) blocks.emplace(node_id, node_counts.block());
  return blocks;
}

std::optional<std::string> public_failure(std::string_view status,
                                          const std::optional<std::string>& error_code) {
  if (status != "failed") return std::nullopt;
  // A stored code outside the allowed list is replaced by the general one, so unexpected text from
  // the table is not passed on.
  if (error_code && postgres::provision_error_code_allowed(*error_code)) return *error_code;
  return std::string(postgres::wire_name(postgres::ProvisionFailure::setup_failed));
}

std::string binding(std::string_view purpose, std::string_view provisioning_id,
                    std::string_view node_id, std::string_view endpoint_id,
                    std::string_view grant_id) {
  std::string out(build::kPostgresBindingLabel);
  // The NUL before each part keeps neighbours apart: without it "ab","c" and "a","bc" would give
  // the same bytes. The order is fixed as well, since opening a box needs exactly the bytes it was
  // sealed with.
  for (std::string_view part : {purpose, provisioning_id, node_id, endpoint_id, grant_id}) {
    out.push_back('\0');
    out.append(part);
  }
  return out;
}

}  // namespace coordinator::postgres_control
