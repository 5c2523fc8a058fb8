// A provisioned, acknowledged PostgreSQL result cache on the test server, for the tests of the
// tasks that write to and probe it, and the journal records on the way to one.
#pragma once

#include <string>
#include <string_view>

#include "protocol/postgres_protocol.hpp"
#include "storage/postgres_manager.hpp"
#include "support/postgres_server.hpp"

namespace support {

// Journals `provisioning_id` for `candidate` in `manager`, creates the request's roles, database,
// schema and table with their ownership comments on `server`, and marks the record provisioned
// and acknowledged (which writes a receipt saying available). Returns the record as journaled.
postgres::ProvisionRecord provision_cache(const PostgresServer& server,
                                          const postgres::PostgresManager& manager,
                                          const PgCandidate& candidate,
                                          std::string_view provisioning_id);

// Journals `provisioning_id` for `candidate` (PostgresManager::remember_request) and returns its
// record as the journal holds it. Throws std::runtime_error when the listing does not show it.
postgres::ProvisionRecord journal_request(const postgres::PostgresManager& manager,
                                          const PgCandidate& candidate,
                                          std::string_view provisioning_id);

// Journals `provisioning_id` for `candidate` as provisioned and acknowledged without creating
// anything on a server (alone, a record of an endpoint that fails every use).
postgres::ProvisionRecord journal_provisioned(const postgres::PostgresManager& manager,
                                              const PgCandidate& candidate,
                                              std::string_view provisioning_id);

// Creates the roles, database, schema and table of a journaled `record` on `server`, with their
// ownership comments; touches no journal file.
void create_cache(const PostgresServer& server, const postgres::PostgresManager& manager,
                  const postgres::ProvisionRecord& record);

// Runs `sql` as the superuser in the database of `record`.
std::string psql_in(const PostgresServer& server, const postgres::ProvisionRecord& record,
                    std::string_view sql);

}  // namespace support
