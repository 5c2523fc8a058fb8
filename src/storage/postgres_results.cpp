/*
 * Seals job results for the table compute.results, writes them there and probes that the table can
 * be used. The two functions that reach the server both start from open_verified, which hands back
 * a connection whose transaction is still open; they add their own statements and send the COMMIT.
 * Until that COMMIT succeeds nothing is kept, not even the purge, because an exception drops the
 * connection together with its transaction. Sealing is a separate step that needs no connection,
 * so it can be finished before one is opened.
 */
#include "storage/postgres_results.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "storage/postgres_client.hpp"
#include "storage/postgres_connect.hpp"
#include "storage/postgres_credentials.hpp"
#include "storage/postgres_provision.hpp"

namespace postgres {
namespace {

namespace asio = boost::asio;

// A rewrite also resets created_at, so a job stored again counts as new for both retention
// statements.
constexpr std::string_view kUpsert =
    "INSERT INTO compute.results(job_id,kind,result,result_bytes) VALUES($1,$2,$3,$4) ON "
    "CONFLICT(job_id) DO UPDATE SET "
    "kind=excluded.kind,result=excluded.result,result_bytes=excluded.result_bytes,created_at=now()";
constexpr std::string_view kRetainByAge =
    "DELETE FROM compute.results WHERE created_at < now()-($1::bigint * INTERVAL '1 second')";
// Ranks rows newest first with a running byte total; job_id breaks ties so that each row gets its
// own total. With a limit of 100 bytes and sizes 60, 30 and 20, the totals are 60, 90 and 110, so
// the third row goes.
constexpr std::string_view kRetainByCountAndSize =
    "DELETE FROM compute.results WHERE job_id IN (SELECT job_id FROM (SELECT "
    "job_id,row_number() OVER(ORDER BY created_at DESC,job_id) AS position,SUM(result_bytes) "
    "OVER(ORDER BY created_at DESC,job_id) AS total FROM compute.results) retained WHERE "
    "position>$1::bigint OR total>$2::bigint)";

// A connection as the record's generated login, with a transaction open in which the cache's
// ownership has been verified (and the table locked) and foreign rows purged.
asio::awaitable<Client> open_verified(const PostgresManager& manager,
                                      const ProvisionRecord& record) {
  const GeneratedCredentials& generated = record.credentials();
  LocalEndpoint endpoint{record.candidate.transport, record.candidate.host, record.candidate.port};
  Client client = co_await connect(generated.database, generated.username, generated.password,
                                   std::move(endpoint), manager.config());
  (void)co_await client.query("BEGIN");
  // Must follow BEGIN, since the table lock lasts as long as the transaction, and must precede the
  // purge, so that no row is deleted from a table that fails the ownership check.
  co_await verify_cache_ownership(client, manager.node_id(), record, generated);
  (void)co_await client.query(std::string(kPurgeResults));
  co_return client;
}

}  // namespace

bool usable(const ProvisionRecord& record) {
  return record.generated && record.generated->provisioned && record.acknowledged;
}

StoredResult seal_result(const PostgresManager& manager, std::string_view job_id,
                         std::string_view kind, const boost::json::value& result) {
  const boost::json::object sealed =
      json_envelope(manager.cipher(), manager.node_id(), job_id, kind, result);
  return StoredResult{std::string(job_id), std::string(kind), json::serialize(sealed)};
}

std::uint64_t stored_result_limit(const PostgresManager& manager) {
  // store_result does not consult this limit, so comparing the sealed size with it is left to the
  // caller.
  return std::min<std::uint64_t>(manager.config().max_cache_bytes, kMaxStoredResultBytes);
}

asio::awaitable<void> probe_results(const PostgresManager& manager, const ProvisionRecord& record) {
  Client client = co_await open_verified(manager, record);
  (void)co_await client.query("COMMIT");
}

asio::awaitable<void> store_result(const PostgresManager& manager, const ProvisionRecord& record,
                                   const StoredResult& result) {
  Client client = co_await open_verified(manager, record);
  const LocalPostgresConfig& config = manager.config();

  std::vector<Parameter> row{result.job_id, result.kind, result.value,
                             std::to_string(result.value.size())};
  (void)co_await client.query(std::string(kUpsert), std::move(row));
  std::vector<Parameter> age{std::to_string(config.retention_seconds)};
  (void)co_await client.query(std::string(kRetainByAge), std::move(age));
  // Runs after the upsert, so the new row is counted too: a value larger than max_cache_bytes
  // would be deleted again in the same transaction.
  std::vector<Parameter> limits{std::to_string(config.max_cache_rows),
                                std::to_string(config.max_cache_bytes)};
  (void)co_await client.query(std::string(kRetainByCountAndSize), std::move(limits));
  (void)co_await client.query("COMMIT");
}

}  // namespace postgres
