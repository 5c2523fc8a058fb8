/*
 * Holds finished job results in one SQLite table, sealed, until the writer takes them. On the way
 * in, a result passes the settings, identity and size checks, is sealed and replaces its job's
 * row; on the way out, each row is opened and checked again. Both paths run the same pruning, so
 * even reading can delete rows. Nothing here begins a transaction, so callers that need several
 * steps to succeed or fail together must open one.
 */
#include "worker/result_cache.hpp"

#include <algorithm>
#include <optional>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace result_cache {
namespace {

constexpr std::uint32_t kMaxRowsBound = 10'000;
constexpr std::uint64_t kMaxBytesBound = 268'435'456;
constexpr std::uint64_t kMaxRetentionBound = 2'592'000;

// Zero is refused, so settings left at their defaults throw here. The upper bounds also keep the
// retention cast in prune within a signed 64-bit value.
void check_settings(const CacheSettings& settings) {
  if (settings.max_cache_rows < 1 || settings.max_cache_rows > kMaxRowsBound ||
      settings.max_cache_bytes < 1 || settings.max_cache_bytes > kMaxBytesBound ||
      settings.retention_seconds < 1 || settings.retention_seconds > kMaxRetentionBound) {
    throw errors::Error("invalid PostgreSQL result outbox policy");
  }
}

bool is_uuid(std::string_view text) {
  try {
    (void)codec::parse_uuid(text);
    return true;
  } catch (const errors::Error&) {
    return false;
  }
}

void forget(sqlite::Database& db, std::string_view job_id) {
  db.execute("DELETE FROM postgres_cache_outbox WHERE job_id=?1", job_id);
}

}  // namespace

// The CHECK limit repeats kMaxResultBytes and counts plaintext JSON, not the longer sealed text.
// An existing table keeps its old constraint, so changing the constant alone is not enough.
void create_schema(sqlite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS postgres_cache_outbox("
      "job_id TEXT PRIMARY KEY NOT NULL,"
      "kind TEXT NOT NULL,"
      "result TEXT NOT NULL,"
      "result_bytes INTEGER NOT NULL CHECK(result_bytes>=0 AND result_bytes<=4194304),"
      "created INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS postgres_cache_outbox_created ON "
      "postgres_cache_outbox(created);");
}

void enqueue(sqlite::Database& db, const CacheSettings& settings, std::string_view job_id,
             std::string_view kind, const boost::json::value& result) {
  check_settings(settings);
  if (!is_uuid(job_id) || !job_kinds::valid_kind(kind)) {
    throw errors::Error("invalid PostgreSQL result outbox identity");
  }
  if (result.is_null()) throw errors::Error("empty PostgreSQL result outbox entry");
  if (job_kinds::has_media_prefix(kind)) {
    forget(db, job_id);
    prune(db, settings);
    return;
  }
  std::string text;
  try {
    text = json::serialize(result);
  } catch (...) {
    throw errors::Error("invalid PostgreSQL result outbox JSON");
  }
  // Unlike the budget case below, this throws before anything is deleted, so the job's earlier row
  // stays. With a budget of 1,000,000 bytes, a result of 2,000,000 removes that row quietly, while
  // one of 5,000,000 throws.
  if (text.size() > kMaxResultBytes) {
    throw errors::Error("PostgreSQL result exceeds outbox entry limit");
  }
  if (text.size() > settings.max_cache_bytes) {
    // Too large for the budget: keeping the job's older result would store a stale answer.
    forget(db, job_id);
    prune(db, settings);
    return;
  }
  // The job id is bound into the seal, so sealed text copied to another job's row does not open.
  const std::string sealed =
      settings.cipher.seal_text(worker_crypto::associated_data(kLabel, job_id), text);
  // A replaced row gets a new creation time and so rejoins the queue as a recent entry.
  db.execute(
      "INSERT OR REPLACE INTO postgres_cache_outbox(job_id,kind,result,result_bytes,created) "
      "VALUES(?1,?2,?3,?4,?5)",
      job_id, kind, sealed, static_cast<std::int64_t>(text.size()), settings.clock->now_unix());
  prune(db, settings);
}

// Age comes first, so expired rows do not count towards the budgets. With a byte budget of 100 and
// rows of 60, 50 and 10, newest first, the totals are 60, 110 and 120: only the first stays,
// though 60 and 10 would fit.
void prune(sqlite::Database& db, const CacheSettings& settings) {
  check_settings(settings);
  purge_media(db);
  const std::int64_t cutoff =
      settings.clock->now_unix() - static_cast<std::int64_t>(settings.retention_seconds);
  // Strictly older: at time 1000 with a retention of 100, a row created at 900 stays and one from
  // 899 goes.
  db.execute("DELETE FROM postgres_cache_outbox WHERE created<?1", cutoff);
  // The running total only grows from the newest row on, so the first row that breaks the byte
  // budget goes together with every older row, however small.
  db.execute(
      "DELETE FROM postgres_cache_outbox WHERE job_id IN (SELECT job_id FROM (SELECT job_id, "
      "ROW_NUMBER() OVER(ORDER BY created DESC,rowid DESC) AS position, SUM(result_bytes) "
      "OVER(ORDER BY created DESC,rowid DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS "
      "total_bytes FROM postgres_cache_outbox) WHERE position>?1 OR total_bytes>?2)",
      settings.max_cache_rows, settings.max_cache_bytes);
}

void purge_media(sqlite::Database& db) {
  db.exec("DELETE FROM postgres_cache_outbox WHERE kind LIKE 'media.%'");
}

// Returned rows stay in the table, so they come back on the next call unless deleted or pruned
// meanwhile.
std::vector<CacheEntry> pending(sqlite::Database& db, std::size_t limit,
                                const CacheSettings& settings) {
  prune(db, settings);
  // The cast makes LENGTH count bytes, and an overlong text arrives as NULL instead of being
  // loaded. The rowid orders rows created in the same second.
  sqlite::Statement select = db.prepare(
      "SELECT job_id, kind, CASE WHEN LENGTH(CAST(result AS BLOB))<=5592456 THEN result ELSE "
      "NULL END, result_bytes FROM postgres_cache_outbox ORDER BY created, rowid LIMIT ?1");
  const auto rows = select.rows<std::string, std::string, std::optional<std::string>, std::int64_t>(
      static_cast<std::int64_t>(std::min(limit, kMaxBatch)));

  std::vector<CacheEntry> entries;
  entries.reserve(rows.size());
  for (const auto& [job_id, kind, sealed, result_bytes] : rows) {
    if (!sealed) throw errors::Error("oversized PostgreSQL result outbox entry");
    if (!is_uuid(job_id) || !job_kinds::valid_kind(kind) || result_bytes < 0 ||
        static_cast<std::uint64_t>(result_bytes) > kMaxResultBytes) {
      throw errors::Error("invalid persisted PostgreSQL result outbox entry");
    }
    boost::json::value result = settings.cipher.unseal_json<boost::json::value>(
        worker_crypto::associated_data(kLabel, job_id), *sealed);
    // Compares against the length stored by enqueue, so a change in how json::serialize formats
    // values would make rows already stored fail here.
    if (json::serialize(result).size() != static_cast<std::uint64_t>(result_bytes)) {
      throw errors::Error("invalid persisted PostgreSQL result size");
    }
    if (result.is_null()) throw errors::Error("empty persisted PostgreSQL result outbox entry");
    entries.push_back(CacheEntry{job_id, kind, std::move(result)});
  }
  return entries;
}

}  // namespace result_cache
