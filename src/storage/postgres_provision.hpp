// The statements that provision a worker's objects in its local PostgreSQL server, and the
// ownership labels that let a later run (or the result cache) recognise them.
//
// With an approved administrator login the worker creates an owner role, a login role, a
// database, the schema "compute" and the table "compute.results", and comments each with the
// ownership label of its provisioning request. A second run of the same request adopts what an
// earlier one created; an object of the same name without the right label, owner or attributes is
// refused, never taken over. Statement texts are fixed; the only texts filled in are generated
// names (checked and quoted by `identifier`), labels and the SCRAM verifier (quoted by `literal`),
// and the administrator's name as the server itself quoted it.
//
// This module includes core and the storage modules of the PostgreSQL side. provision_database
// is called with the manager's activity lock held; the pure functions may be called from any
// thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/postgres_protocol.hpp"
#include "storage/postgres_client.hpp"
#include "storage/postgres_credentials.hpp"
#include "storage/postgres_manager.hpp"

namespace postgres {

// The ownership label of a provisioning: the fixed prefix, ":", the first 20 lower-case hex digits
// of SHA-256 over the node id, ":", the provisioning id.
std::string ownership(std::string_view node_id, std::string_view provisioning_id);

// The label followed by ":" and the object's suffix ("owner", "login", "database", "schema",
// "results"): the comment of one object.
std::string ownership_comment(std::string_view node_id, std::string_view provisioning_id,
                              std::string_view suffix);

// What the server says about the provisioned database, schema and table, read inside the
// transaction that uses them. NULL columns are nullopt.
struct OwnershipRow {
  std::optional<std::string> database;
  std::optional<std::string> current_user;
  std::optional<std::string> database_owner;
  std::optional<std::string> database_comment;
  std::optional<std::string> schema_owner;
  std::optional<std::string> schema_comment;
  std::optional<std::string> table_owner;
  std::optional<std::string> table_comment;
  std::optional<std::string> table_kind;
};

// True only when the record belongs to `node_id`, is acknowledged and provisioned, and the row
// shows the generated database, login and owner with this provisioning's labels on an ordinary
// table. Exact comparisons.
bool cache_owned(std::string_view node_id, const ProvisionRecord& record,
                 const GeneratedCredentials& generated, const OwnershipRow& row);

// Locks compute.results in ROW EXCLUSIVE mode on the caller's open transaction, reads the
// ownership row and fails with "PostgreSQL compute cache ownership changed" unless cache_owned
// holds. The lock lasts until the caller ends the transaction. The arguments must outlive the
// returned awaitable.
boost::asio::awaitable<void> verify_cache_ownership(Client& transaction, std::string_view node_id,
                                                    const ProvisionRecord& record,
                                                    const GeneratedCredentials& generated);

// The options of the administrator's membership grant for a server_version_num text: " WITH
// INHERIT TRUE, SET TRUE" from 160000 on, else empty. Throws "invalid PostgreSQL server version"
// for a text that is not an unsigned 32-bit decimal number.
std::string grant_options(std::string_view server_version_num);

// The time a provisioning run may take for a grant expiring at `expires_at` (unix seconds) at
// `now`: the seconds left, at least 1 and at most 30.
std::chrono::seconds provision_limit(std::int64_t expires_at, std::int64_t now);

// Runs every provisioning statement, in order, on three connections to the record's endpoint: as
// the administrator to the administrator's database (roles, membership, database), as the
// administrator to the new database (schema, table, privileges), and as the generated login to
// prove it reads the table. Connection errors and the server's errors pass through unchanged.
// Takes its arguments by value so that it can be abandoned under a time limit.
boost::asio::awaitable<void> provision_database(PostgresManager manager, ProvisionRecord record,
                                                PgGrant grant, GeneratedCredentials generated);

}  // namespace postgres
