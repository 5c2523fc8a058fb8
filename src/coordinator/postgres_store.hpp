// The statements of the PostgreSQL provisioning routes over `postgres_requests` and
// `postgres_grants`, each a prepared statement with numbered parameters.
//
// Functions take the caller's connection and run inside whatever transaction the caller has open;
// the caller holds the coordinator's database lock. A missing row is nullopt; a database failure,
// a NULL where the row must hold a value included, is sqlite::Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sqlite {
class Database;
}

namespace coordinator::store {

struct PostgresRequestStatus {
  std::string id;
  std::string status;
};

// The node's request for an endpoint.
std::optional<PostgresRequestStatus> postgres_request_for_endpoint(sqlite::Database& db,
                                                                   std::string_view node_id,
                                                                   std::string_view endpoint_id);

// How many requests the node owns, whatever their statuses.
std::int64_t count_node_postgres_requests(sqlite::Database& db, std::string_view node_id);

// Records a new pending request created and updated at `now`.
void insert_postgres_request(sqlite::Database& db, std::string_view id, std::string_view node_id,
                             std::string_view endpoint_id, std::string_view candidate_json,
                             std::int64_t now);

struct PostgresRequestGrant {
  std::optional<std::string> grant_id;
  std::string status;
};

// The current grant and status of the request with this id, node and endpoint.
std::optional<PostgresRequestGrant> postgres_request_grant(sqlite::Database& db,
                                                           std::string_view provisioning_id,
                                                           std::string_view node_id,
                                                           std::string_view endpoint_id);

struct PostgresGrantAdmin {
  std::vector<std::byte> admin_cipher;
  std::optional<std::string> claim_id;
};

// The sealed administrator grant and the claim id of a grant; a grant without its sealed copy is a
// database failure.
std::optional<PostgresGrantAdmin> postgres_grant_admin(sqlite::Database& db,
                                                       std::string_view grant_id);

// Binds the grant to a claim: the grant and its request move to "provisioning" at `now`.
void claim_postgres_grant(sqlite::Database& db, std::string_view grant_id,
                          std::string_view provisioning_id, std::string_view claim_id,
                          std::int64_t now);

struct PostgresCompletionRow {
  std::int64_t seq = 0;
  std::string candidate_json;
  std::string request_grant_id;
  std::string status;
  std::optional<std::string> claim_id;
  std::optional<std::vector<std::byte>> result_cipher;
  std::optional<std::string> error_code;
};

// The grant `grant_id` of the request with this id, node and endpoint, with the request's current
// grant id.
std::optional<PostgresCompletionRow> postgres_grant_completion_row(sqlite::Database& db,
                                                                   std::string_view grant_id,
                                                                   std::string_view provisioning_id,
                                                                   std::string_view node_id,
                                                                   std::string_view endpoint_id);

// Ends a grant and its request in `status` ("completed" or "failed") at `now`, keeping the sealed
// result or the failure code and dropping the sealed administrator grant.
void finish_postgres_grant(sqlite::Database& db, std::string_view grant_id,
                           std::string_view provisioning_id, std::string_view status,
                           const std::optional<std::vector<std::uint8_t>>& result_cipher,
                           const std::optional<std::string>& error_code, std::int64_t now);

struct PostgresApprovalGrant {
  std::string request_id;
  std::string id;
  std::vector<std::byte> approval_fingerprint;
  std::string status;
  std::int64_t expires = 0;
  std::optional<std::string> error_code;
};

// The grant an approval id made.
std::optional<PostgresApprovalGrant> postgres_grant_by_approval(sqlite::Database& db,
                                                                std::string_view approval_id);

struct PostgresRequest {
  std::string node_id;
  std::string endpoint_id;
  std::string status;
  std::optional<std::string> grant_id;
};

// The request with this id.
std::optional<PostgresRequest> postgres_request(sqlite::Database& db, std::string_view id);

// A new approved grant of a request, made its current grant; the grant it replaces, when there is
// one, becomes "superseded" and loses its sealed administrator grant.
struct NewPostgresGrant {
  std::string_view id;
  std::string_view approval_id;
  std::string_view request_id;
  std::string_view node_id;
  std::string_view endpoint_id;
  std::span<const std::uint8_t> approval_fingerprint;
  std::span<const std::uint8_t> admin_cipher;
  std::int64_t expires = 0;
};
void approve_postgres_request(sqlite::Database& db, const NewPostgresGrant& grant,
                              const std::optional<std::string>& replaced, std::int64_t now);

struct PostgresResult {
  std::string node_id;
  std::string endpoint_id;
  std::string grant_id;
  std::vector<std::byte> result_cipher;
};

// The sealed result of a request that completed under its current grant.
std::optional<PostgresResult> completed_postgres_result(sqlite::Database& db,
                                                        std::string_view provisioning_id);

}  // namespace coordinator::store
