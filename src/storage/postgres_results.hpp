// The worker's sealed job results in its provisioned PostgreSQL database (table compute.results),
// and the health probe of a provisioned endpoint.
//
// A stored result holds nothing in plain text: its row value is {"velnor_ciphertext": envelope},
// the result's JSON sealed under the manager's content key with associated data naming the node,
// the job and the kind, so a value moved to another row or worker does not open. Every visit to
// the table opens a fresh connection with the generated login, locks the table against
// ownership changes, checks that the objects still carry this provisioning's ownership labels,
// and purges rows that are media results or not sealed; a write then upserts the row and applies
// the retention limits, all in one transaction.
//
// Nothing here takes the manager's activity lock or bounds its own time: callers do both. Calls
// are independent and may run on any executor; each owns its connection, which a cancellation
// drops (rolling back its transaction).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/postgres_manager.hpp"

namespace postgres {

// Removes media rows and rows that are not sealed results.
inline constexpr std::string_view kPurgeResults =
    "DELETE FROM compute.results WHERE kind LIKE 'media.%' OR NOT (result ? 'velnor_ciphertext')";
// Largest stored value written, whatever max_cache_bytes says.
inline constexpr std::uint64_t kMaxStoredResultBytes = 4194304;

// True when the record can serve results and probes: credentials generated and provisioned, and
// the coordinator has acknowledged them.
bool usable(const ProvisionRecord& record);

// The value of one row, sealed and written as compact JSON.
struct StoredResult {
  std::string job_id;
  std::string kind;
  // {"velnor_ciphertext": ...} as compact JSON; its length is the row's result_bytes.
  std::string value;
};

// Seals `result` of job `job_id` of `kind` with the manager's cipher and node id. Throws the
// sealing error.
StoredResult seal_result(const PostgresManager& manager, std::string_view job_id,
                         std::string_view kind, const boost::json::value& result);

// Largest stored value the manager's configuration lets the writer store:
// min(max_cache_bytes, kMaxStoredResultBytes).
std::uint64_t stored_result_limit(const PostgresManager& manager);

// Probes the record's endpoint: connects as its login, and in one transaction verifies the
// cache's ownership and purges, then commits. Throws whatever failed.
boost::asio::awaitable<void> probe_results(const PostgresManager& manager,
                                           const ProvisionRecord& record);

// Writes `result` to the record's endpoint: connects as its login, and in one transaction
// verifies the ownership, purges, upserts the row, deletes rows past the retention age and past
// the row and byte limits (newest kept), then commits. Throws whatever failed.
boost::asio::awaitable<void> store_result(const PostgresManager& manager,
                                          const ProvisionRecord& record,
                                          const StoredResult& result);

}  // namespace postgres
