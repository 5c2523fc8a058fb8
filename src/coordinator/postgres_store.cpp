/*
 * Runs the SQL that takes a provisioning request and its grants from pending through approved and
 * provisioning to completed or failed. A request's `grant_id` names its current grant; approving
 * again adds a grant and moves that pointer, while the older grant rows stay. The writes address
 * rows by id alone and neither test the old status nor report how many rows changed, so the caller
 * first reads the row and decides, in the same transaction. Approval, claim and finish each write
 * both tables, and only the caller's transaction keeps the two in step if a later statement fails.
 */
#include "coordinator/postgres_store.hpp"

#include "core/sqlite.hpp"

namespace coordinator::store {
namespace {

constexpr std::string_view kRequestForEndpoint =
    "SELECT id,status FROM postgres_requests WHERE node_id=?1 AND endpoint_id=?2";
constexpr std::string_view kCountNodeRequests =
    "SELECT COUNT(*) FROM postgres_requests WHERE node_id=?1";
// `?5` fills both `created` and `updated`. `grant_id` is not set here: approval fills it in, so
// readers take it as optional.
constexpr std::string_view kInsertRequest =
    "INSERT INTO postgres_requests(id,node_id,endpoint_id,candidate_json,status,created,updated)"
    "VALUES(?1,?2,?3,?4,'pending',?5,?5)";
// Node and endpoint must match as well as the id, so another node's request looks the same as an
// unknown one.
constexpr std::string_view kRequestGrant =
    "SELECT grant_id,status FROM postgres_requests WHERE id=?1 AND node_id=?2 AND endpoint_id=?3";
constexpr std::string_view kGrantAdmin =
    "SELECT admin_cipher,claim_id FROM postgres_grants WHERE id=?1";
// Overwrites whatever claim the grant holds; the caller reads `claim_id` through
// `postgres_grant_admin` beforehand to know whether the grant is taken.
constexpr std::string_view kClaimGrant =
    "UPDATE postgres_grants SET claim_id=?1,status='provisioning',updated=?2 WHERE id=?3";
constexpr std::string_view kClaimRequest =
    "UPDATE postgres_requests SET status='provisioning',updated=?1 WHERE id=?2";
// Joins the grant by its own id, not through `r.grant_id`, so a replaced grant is still found. If
// request R moved from G1 to G2, asking for G1 returns status "superseded" with G2 as the
// request's grant, and the caller can tell the two apart.
constexpr std::string_view kCompletionRow =
    "SELECT g.seq,r.candidate_json,r.grant_id,g.status,g.claim_id,g.result_cipher,g.error_code "
    "FROM postgres_requests r JOIN postgres_grants g ON g.id=?1 AND g.request_id=r.id WHERE "
    "r.id=?2 AND r.node_id=?3 AND r.endpoint_id=?4";
constexpr std::string_view kFinishGrant =
    "UPDATE postgres_grants SET status=?1,result_cipher=?2,error_code=?3,admin_cipher=NULL,"
    "updated=?4 WHERE id=?5";
constexpr std::string_view kFinishRequest =
    "UPDATE postgres_requests SET status=?1,updated=?2 WHERE id=?3";
// Searches by approval id alone. An id already used for a different request still returns its row,
// and `request_id` and the fingerprint let the caller compare.
constexpr std::string_view kGrantByApproval =
    "SELECT request_id,id,approval_fingerprint,status,expires,error_code FROM postgres_grants "
    "WHERE approval_id=?1";
constexpr std::string_view kRequest =
    "SELECT node_id,endpoint_id,status,grant_id FROM postgres_requests WHERE id=?1";
// Clears only the sealed administrator login; the claim, result and error code of the old grant
// stay as they were.
constexpr std::string_view kSupersede =
    "UPDATE postgres_grants SET status='superseded',admin_cipher=NULL,updated=?1 WHERE id=?2";
constexpr std::string_view kInsertGrant =
    "INSERT INTO postgres_grants(id,approval_id,request_id,node_id,endpoint_id,"
    "approval_fingerprint,admin_cipher,status,expires,created,updated)"
    "VALUES(?1,?2,?3,?4,?5,?6,?7,'approved',?8,?9,?9)";
constexpr std::string_view kApproveRequest =
    "UPDATE postgres_requests SET grant_id=?1,status='approved',updated=?2 WHERE id=?3";
// Joins through the current grant and needs "completed" on both rows. A completed request that is
// approved again goes back to "approved", so its earlier result is no longer returned.
constexpr std::string_view kCompletedResult =
    "SELECT r.node_id,r.endpoint_id,r.grant_id,g.result_cipher FROM postgres_requests r JOIN "
    "postgres_grants g ON g.id=r.grant_id WHERE r.id=?1 AND r.status='completed' AND "
    "g.status='completed'";

}  // namespace

std::optional<PostgresRequestStatus> postgres_request_for_endpoint(sqlite::Database& db,
                                                                   std::string_view node_id,
                                                                   std::string_view endpoint_id) {
  sqlite::Statement row = db.prepare(kRequestForEndpoint);
  if (!row.query(node_id, endpoint_id)) return std::nullopt;
  return PostgresRequestStatus{row.column<std::string>(0), row.column<std::string>(1)};
}

std::int64_t count_node_postgres_requests(sqlite::Database& db, std::string_view node_id) {
  // `COUNT(*)` yields a row even when nothing matches, so a node without requests already counts
  // as 0.
  return db.query_value<std::int64_t>(kCountNodeRequests, node_id).value_or(0);
}

void insert_postgres_request(sqlite::Database& db, std::string_view id, std::string_view node_id,
                             std::string_view endpoint_id, std::string_view candidate_json,
                             std::int64_t now) {
  db.execute(kInsertRequest, id, node_id, endpoint_id, candidate_json, now);
}

std::optional<PostgresRequestGrant> postgres_request_grant(sqlite::Database& db,
                                                           std::string_view provisioning_id,
                                                           std::string_view node_id,
                                                           std::string_view endpoint_id) {
  sqlite::Statement row = db.prepare(kRequestGrant);
  if (!row.query(provisioning_id, node_id, endpoint_id)) return std::nullopt;
  return PostgresRequestGrant{row.column<std::optional<std::string>>(0),
                              row.column<std::string>(1)};
}

std::optional<PostgresGrantAdmin> postgres_grant_admin(sqlite::Database& db,
                                                       std::string_view grant_id) {
  sqlite::Statement row = db.prepare(kGrantAdmin);
  if (!row.query(grant_id)) return std::nullopt;
  // `admin_cipher` is read as a required value: once the grant is finished or superseded it is
  // NULL and this read fails, whereas nullopt means only that no such grant exists.
  return PostgresGrantAdmin{row.column<std::vector<std::byte>>(0),
                            row.column<std::optional<std::string>>(1)};
}

void claim_postgres_grant(sqlite::Database& db, std::string_view grant_id,
                          std::string_view provisioning_id, std::string_view claim_id,
                          std::int64_t now) {
  db.execute(kClaimGrant, claim_id, now, grant_id);
  db.execute(kClaimRequest, now, provisioning_id);
}

std::optional<PostgresCompletionRow> postgres_grant_completion_row(sqlite::Database& db,
                                                                   std::string_view grant_id,
                                                                   std::string_view provisioning_id,
                                                                   std::string_view node_id,
                                                                   std::string_view endpoint_id) {
  sqlite::Statement row = db.prepare(kCompletionRow);
  if (!row.query(grant_id, provisioning_id, node_id, endpoint_id)) return std::nullopt;
  // The request's `grant_id` can be read as required because approval sets it in the same call
  // that inserts a grant.
  return PostgresCompletionRow{row.column<std::int64_t>(0),
                               row.column<std::string>(1),
                               row.column<std::string>(2),
                               row.column<std::string>(3),
                               row.column<std::optional<std::string>>(4),
                               row.column<std::optional<std::vector<std::byte>>>(5),
                               row.column<std::optional<std::string>>(6)};
}

void finish_postgres_grant(sqlite::Database& db, std::string_view grant_id,
                           std::string_view provisioning_id, std::string_view status,
                           const std::optional<std::vector<std::uint8_t>>& result_cipher,
                           const std::optional<std::string>& error_code, std::int64_t now) {
  // Bound by hand because the result is either a blob or NULL, which are bound through different
  // calls.
  sqlite::Statement grant = db.prepare(kFinishGrant);
  grant.bind(1, status);
  if (result_cipher) {
    grant.bind(2, std::span<const unsigned char>(*result_cipher));
  } else {
    grant.bind(2, nullptr);
  }
  grant.bind(3, error_code).bind(4, now).bind(5, grant_id);
  // The UPDATE runs only when stepped; it returns no rows, so the loop has no body.
  while (grant.step()) {
  }
  // Both rows get the same status word, which `completed_postgres_result` relies on.
  db.execute(kFinishRequest, status, now, provisioning_id);
}

std::optional<PostgresApprovalGrant> postgres_grant_by_approval(sqlite::Database& db,
                                                                std::string_view approval_id) {
  sqlite::Statement row = db.prepare(kGrantByApproval);
  if (!row.query(approval_id)) return std::nullopt;
  return PostgresApprovalGrant{row.column<std::string>(0),
                               row.column<std::string>(1),
                               row.column<std::vector<std::byte>>(2),
                               row.column<std::string>(3),
                               row.column<std::int64_t>(4),
                               row.column<std::optional<std::string>>(5)};
}

std::optional<PostgresRequest> postgres_request(sqlite::Database& db, std::string_view id) {
  sqlite::Statement row = db.prepare(kRequest);
  if (!row.query(id)) return std::nullopt;
  return PostgresRequest{row.column<std::string>(0), row.column<std::string>(1),
                         row.column<std::string>(2), row.column<std::optional<std::string>>(3)};
}

void approve_postgres_request(sqlite::Database& db, const NewPostgresGrant& grant,
                              const std::optional<std::string>& replaced, std::int64_t now) {
  // `replaced` is empty on a first approval. Otherwise it must be the request's current grant, or
  // that grant would keep its sealed login after losing its place.
  if (replaced) db.execute(kSupersede, now, *replaced);
  db.execute(kInsertGrant, grant.id, grant.approval_id, grant.request_id, grant.node_id,
             grant.endpoint_id, grant.approval_fingerprint, grant.admin_cipher, grant.expires, now);
  // Comes after the insert, so the request never points at a grant that does not exist yet.
  db.execute(kApproveRequest, grant.id, now, grant.request_id);
}

std::optional<PostgresResult> completed_postgres_result(sqlite::Database& db,
                                                        std::string_view provisioning_id) {
  sqlite::Statement row = db.prepare(kCompletedResult);
  if (!row.query(provisioning_id)) return std::nullopt;
  return PostgresResult{row.column<std::string>(0), row.column<std::string>(1),
                        row.column<std::string>(2), row.column<std::vector<std::byte>>(3)};
}

}  // namespace coordinator::store
