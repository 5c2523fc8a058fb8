// The PostgreSQL result outbox: successful non-media job results waiting in worker.sqlite3 for the
// PostgreSQL result writer.
//
// A result enters the outbox (table postgres_cache_outbox) in the same transaction that journals
// its job's completion, sealed in the content envelope under "cache/<job id>". The writer takes
// batches of at most 8, oldest first, and acknowledges each stored row, which deletes it. The
// outbox is bounded by age, by rows and by total bytes, newest rows kept; it never holds media
// results.
//
// Every function runs on the journal's connection, which the caller holds under the journal's
// mutex (worker::WorkerStore); none of them is safe to call concurrently on one connection.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/worker_crypto.hpp"

namespace sqlite {
class Database;
}

namespace result_cache {

// Largest result, in bytes of compact JSON.
inline constexpr std::uint64_t kMaxResultBytes = 4'194'304;
// Longest sealed text read back; anything longer is treated as damaged and never loaded.
inline constexpr std::size_t kMaxStoredChars = 5'592'456;
// Most entries handed to the writer at once.
inline constexpr std::size_t kMaxBatch = 8;
// Associated-data label of the outbox's sealed results (fixed: stored rows are opened with it).
inline constexpr std::string_view kLabel = "cache";

// The outbox's bounds, present only when the PostgreSQL result store is configured.
struct CacheSettings {
  // The cipher of worker.sqlite3's content key.
  worker_crypto::Cipher cipher;
  std::uint64_t max_cache_bytes = 0;    // accepted in 1..268,435,456
  std::uint64_t retention_seconds = 0;  // accepted in 1..2,592,000
  std::uint32_t max_cache_rows = 0;     // accepted in 1..10,000
  // Where enqueue and prune read the current time.
  const timekeeping::Clock* clock = &timekeeping::system_clock();
};

// One entry for the writer.
struct CacheEntry {
  std::string job_id;
  std::string kind;
  boost::json::value result;
};

// Creates the outbox table and its index unless they exist.
void create_schema(sqlite::Database& db);

// Puts a job's result into the outbox, replacing an earlier one of the same job, then prunes. A
// media result, or one larger than the byte budget, is not kept and removes the job's earlier row.
void enqueue(sqlite::Database& db, const CacheSettings& settings, std::string_view job_id,
             std::string_view kind, const boost::json::value& result);

// Prunes, then returns at most min(limit, 8) entries, oldest first. One damaged row fails the
// whole call.
std::vector<CacheEntry> pending(sqlite::Database& db, std::size_t limit,
                                const CacheSettings& settings);

// Applies the settings' bounds: media rows, then age, then rows and bytes (newest kept).
void prune(sqlite::Database& db, const CacheSettings& settings);

// Deletes every media row.
void purge_media(sqlite::Database& db);

}  // namespace result_cache
