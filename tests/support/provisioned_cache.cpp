/*
 * Builds a result cache on a PostgreSQL test server in two halves that can be used apart: the
 * journal record, then the server objects it describes. A request is remembered and read back from
 * the manager's listing, then given generated credentials and marked provisioned and acknowledged.
 * The SQL half takes its role names, database name and password verifier from those credentials,
 * so the journal half has to come first. No state is kept here between calls; the record carries
 * everything from one step to the next.
 */
#include "support/provisioned_cache.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "core/codec.hpp"
#include "storage/postgres_credentials.hpp"
#include "storage/postgres_provision.hpp"

namespace support {

postgres::ProvisionRecord journal_request(const postgres::PostgresManager& manager,
                                          const PgCandidate& candidate,
                                          std::string_view provisioning_id) {
  // The lookup goes by the id in the returned attempt, and the match is moved out of the listing.
  const postgres::PendingAttempt pending = manager.remember_request(candidate, provisioning_id);
  for (postgres::ProvisionRecord& record : manager.records()) {
    if (record.provisioning_id == pending.provisioning_id) return std::move(record);
  }
  throw std::runtime_error("the journal does not list the request just remembered");
}

postgres::ProvisionRecord journal_provisioned(const postgres::PostgresManager& manager,
                                              const PgCandidate& candidate,
                                              std::string_view provisioning_id) {
  postgres::ProvisionRecord record = journal_request(manager, candidate, provisioning_id);
  // A fresh UUID goes into the credentials on each call, so the returned record has to be kept to
  // reach the same cache again.
  record.generated =
      postgres::generate_credentials(manager.node_id(), provisioning_id, codec::new_uuid_v4());
  record.generated->provisioned = true;
  manager.write_record(record);
  manager.acknowledge(provisioning_id);
  // acknowledge is given only the id, so the flag is set by hand to keep this copy in step.
  record.acknowledged = true;
  return record;
}

postgres::ProvisionRecord provision_cache(const PostgresServer& server,
                                          const postgres::PostgresManager& manager,
                                          const PgCandidate& candidate,
                                          std::string_view provisioning_id) {
  postgres::ProvisionRecord record = journal_provisioned(manager, candidate, provisioning_id);
  create_cache(server, manager, record);
  return record;
}

void create_cache(const PostgresServer& server, const postgres::PostgresManager& manager,
                  const postgres::ProvisionRecord& record) {
  // The record must already hold generated credentials: the optional is dereferenced without a
  // check.
  const postgres::GeneratedCredentials& made = *record.generated;
  const auto comment = [&](std::string_view suffix) {
    return postgres::literal(
        postgres::ownership_comment(manager.node_id(), record.provisioning_id, suffix));
  };
  const std::string owner = postgres::identifier(made.owner_role);
  const std::string login = postgres::identifier(made.username);
  const std::string database = postgres::identifier(made.database);
  // CREATE DATABASE runs outside a transaction: each statement of its own.
  server.psql(fmt::format(
      "CREATE ROLE {0} NOLOGIN NOINHERIT; CREATE ROLE {1} LOGIN NOINHERIT CONNECTION LIMIT 4 "
      "PASSWORD {2}",
      owner, login, postgres::literal(made.scram_verifier)));
  // The owner role must exist by now, and template0 keeps local additions to template1 out of the
  // new database.
  server.psql(fmt::format("CREATE DATABASE {} OWNER {} TEMPLATE template0", database, owner));
  server.psql(fmt::format("COMMENT ON DATABASE {} IS {}", database, comment("database")));
  // Schemas belong to one database, so this batch connects to the new one. Revoking PUBLIC's
  // default rights means the login role needs its own CONNECT grant; it can change rows but owns
  // nothing.
  server.psql(
      fmt::format(
          "CREATE SCHEMA compute AUTHORIZATION {0}; COMMENT ON SCHEMA compute IS {1}; CREATE TABLE "
          "compute.results(job_id UUID PRIMARY KEY,kind TEXT NOT NULL,result JSONB NOT "
          "NULL,created_at TIMESTAMPTZ NOT NULL DEFAULT now(),result_bytes BIGINT NOT NULL "
          "CHECK(result_bytes>=0)); ALTER TABLE compute.results OWNER TO {0}; COMMENT ON TABLE "
          "compute.results IS {2}; REVOKE ALL ON DATABASE {3} FROM PUBLIC; GRANT CONNECT ON "
          "DATABASE {3} TO {4}; GRANT USAGE ON SCHEMA compute TO {4}; GRANT "
          "SELECT,INSERT,UPDATE,DELETE ON TABLE compute.results TO {4};",
          owner, comment("schema"), comment("results"), database, login),
      made.database);
}

std::string psql_in(const PostgresServer& server, const postgres::ProvisionRecord& record,
                    std::string_view sql) {
  return server.psql(sql, record.generated->database);
}

}  // namespace support
