/*
 * Keeps leased claims and their completions in SQLite as sealed text, next to a small integer
 * state table and the PostgreSQL result outbox. open() takes the file lock, builds the schema and
 * seals old rows before it returns a handle, so the other methods meet a prepared database.
 * Database work goes through locked(), which serializes it on the one shared connection. A row's
 * progress is its completion column: NULL while the job is unfinished, set by finish or
 * finish_with_cache, and the row is deleted on acknowledge.
 */
#include "worker/worker_store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "core/json.hpp"
#include "core/security.hpp"
#include "core/sqlite.hpp"

namespace worker {

// The state all copies of a handle share. Members are destroyed in reverse order of declaration,
// so reordering them changes when the file lock is let go.
struct WorkerStore::Shared {
  Shared(security::File lock_file, sqlite::Database connection, worker_crypto::Cipher content)
      : lock(std::move(lock_file)),
        db(std::move(connection), "database lock"),
        cipher(std::move(content)) {}

  // Declared first so that it is released last, after the connection has closed.
  security::File lock;
  // Refuses further work once something other than an ordinary failure escaped an operation.
  sqlite::GuardedDatabase db;
  // Sits outside the guarded connection and is const, so sealing and opening text need not hold
  // the connection's mutex.
  const worker_crypto::Cipher cipher;
};

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Label and claim id together bind a sealed text to its column and row: a claim's text does not
// open as a completion, nor under another claim's id.
std::string claim_data(std::string_view claim_id) {
  return worker_crypto::associated_data(kClaimLabel, claim_id);
}

std::string completion_data(std::string_view claim_id) {
  return worker_crypto::associated_data(kCompletionLabel, claim_id);
}

// SQLite integers are signed: a larger value is refused, never wrapped.
std::int64_t to_stored_integer(std::uint64_t value) {
  // The largest accepted value is 9223372036854775807; one more throws.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw errors::Error("integer exceeds the signed 64-bit range");
  }
  return static_cast<std::int64_t>(value);
}

// In the conflict branch, value is the stored number and excluded.value the new one. With 7
// stored, raising to 5 leaves 7 and raising to 9 stores 9.
void raise_state(sqlite::Database& db, std::string_view key, std::int64_t value) {
  db.execute(
      "INSERT INTO state VALUES(?1,?2) ON CONFLICT(key)DO UPDATE SET "
      "value=MAX(value,excluded.value)",
      key, value);
}

std::optional<std::int64_t> read_marker(sqlite::Database& db) {
  return db.query_value<std::int64_t>("SELECT value FROM state WHERE key='content_encryption_v1'");
}

}  // namespace

template <class F>
decltype(auto) WorkerStore::locked(F&& fn) const {
  return shared_->db.run(std::forward<F>(fn));
}

WorkerStore WorkerStore::open(const std::filesystem::path& database) {
  // Taken before the database is opened, because the schema setup and migrations below must not
  // run beside another opener.
  security::File lock = security::database_lock(database);

  sqlite::Database db = sqlite::Database::open(database, sqlite::OpenMode::kReadWriteCreate);
  db.set_busy_timeout(kBusyTimeout);
  // secure_delete makes SQLite overwrite deleted content with zeros, so plain text replaced by a
  // migration does not linger in freed space. It and synchronous apply per connection and must be
  // set on each open.
  db.exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;"
      "CREATE TABLE IF NOT EXISTS claims(claim_id TEXT PRIMARY KEY,job_id TEXT NOT NULL,"
      "claim_json TEXT NOT NULL,completion TEXT);"
      "CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY,value INTEGER NOT NULL);");
  result_cache::create_schema(db);
  // Media results never stay in the outbox, whatever an older version left there.
  result_cache::purge_media(db);

  worker_crypto::Cipher cipher = worker_crypto::Cipher::open(database);
  const std::optional<std::int64_t> marker = read_marker(db);

  // Each migration runs on every open: it seals what an older version kept in plain text and
  // proves that every sealed value belongs to its row.
  bool changed = false;
  // The |= operator does not short-circuit on bool, so all three columns are migrated even when
  // the first already reported a change. Rewriting this with || would skip the later ones.
  changed |=
      worker_crypto::migrate_column(db, cipher, "claims", "claim_id", "claim_json", kClaimLabel);
  changed |= worker_crypto::migrate_column(db, cipher, "claims", "claim_id", "completion",
                                           kCompletionLabel);
  changed |= worker_crypto::migrate_column(db, cipher, "postgres_cache_outbox", "job_id", "result",
                                           result_cache::kLabel);
  // A missing marker counts like a change: if an earlier open sealed rows but stopped before
  // writing the marker, nothing changes this time, yet the flag is still true.
  worker_crypto::compact_migration(db, changed || !marker);
  // Written last, so a run that fails in a migration or the compaction leaves no new marker
  // behind.
  db.exec("INSERT OR IGNORE INTO state VALUES('content_encryption_v1',1)");

  return WorkerStore(std::make_shared<Shared>(std::move(lock), std::move(db), std::move(cipher)));
}

// Sealing happens before the mutex is taken. The completion column is left NULL, which marks the
// claim as unfinished for pending and recover_preserving.
void WorkerStore::save_claim(const Claim& claim) const {
  const std::string sealed =
      shared_->cipher.seal_text(claim_data(claim.claim_id), json::to_text(claim));
  locked([&](sqlite::Database& db) {
    db.execute("INSERT INTO claims(claim_id,job_id,claim_json)VALUES(?1,?2,?3)", claim.claim_id,
               claim.job_id, sealed);
  });
}

void WorkerStore::finish(const Completion& completion) const {
  const std::string sealed =
      shared_->cipher.seal_text(completion_data(completion.claim_id), json::to_text(completion));
  locked([&](sqlite::Database& db) {
    db.execute("UPDATE claims SET completion=?1 WHERE claim_id=?2", sealed, completion.claim_id);
  });
}

void WorkerStore::finish_with_cache(const Completion& completion, std::string_view kind,
                                    const std::optional<result_cache::CacheSettings>& cache) const {
  if (!cache) return finish(completion);
  const std::string sealed =
      shared_->cipher.seal_text(completion_data(completion.claim_id), json::to_text(completion));
  locked([&](sqlite::Database& db) {
    sqlite::Transaction transaction(db);
    // Both writes belong to one transaction, so the outbox entry and the completion are committed
    // together or not at all.
    db.execute("UPDATE claims SET completion=?1 WHERE claim_id=?2", sealed, completion.claim_id);
    // The outbox row must never outlive a completion that was not journaled.
    if (db.changes() != 1) {
      throw errors::Error("computation claim disappeared before journaling");
    }
    if (completion.result && !job_kinds::has_media_prefix(kind)) {
      // Measures the serialized result before sealing, against the smaller of the two limits. If
      // that limit is 1000, a result of 1000 bytes is queued and one of 1001 is not.
      const std::uint64_t size = json::serialize(*completion.result).size();
      // A result too large for the outbox is left out of it; the completion is journaled anyway.
      if (size <= std::min(cache->max_cache_bytes, result_cache::kMaxResultBytes)) {
        result_cache::enqueue(db, *cache, completion.job_id, kind, *completion.result);
      }
    }
    transaction.commit();
  });
}

// Order by rowid follows the order in which claims were saved, not the order in which they
// finished. Unlike kind_of, this opens the sealed texts while holding the mutex.
std::vector<std::pair<std::string, Completion>> WorkerStore::pending() const {
  return locked([&](sqlite::Database& db) {
    const auto rows =
        db.prepare(
              "SELECT claim_id,completion FROM claims WHERE completion IS NOT NULL ORDER BY rowid")
            .rows<std::string, std::string>();
    std::vector<std::pair<std::string, Completion>> out;
    out.reserve(rows.size());
    for (const auto& [claim_id, sealed] : rows) {
      out.emplace_back(claim_id,
                       shared_->cipher.unseal_json<Completion>(completion_data(claim_id), sealed));
    }
    return out;
  });
}

std::optional<std::string> WorkerStore::kind_of(std::string_view claim_id) const {
  const std::optional<std::string> sealed = locked([&](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT claim_json FROM claims WHERE claim_id=?1", claim_id);
  });
  if (!sealed) return std::nullopt;
  // Opened outside the connection's mutex: a large payload must not hold up the journal.
  return shared_->cipher.unseal_json<Claim>(claim_data(claim_id), *sealed).kind;
}

void WorkerStore::acknowledge(std::string_view claim_id, std::uint64_t cursor) const {
  locked([&](sqlite::Database& db) {
    sqlite::Transaction transaction(db);
    db.execute("DELETE FROM claims WHERE claim_id=?1", claim_id);
    // An oversized cursor throws here, after the delete but before the commit, so the claim is not
    // forgotten without its cursor.
    raise_state(db, kSyncCursorKey, to_stored_integer(cursor));
    transaction.commit();
  });
}

std::vector<std::string> WorkerStore::active() const {
  return locked([&](sqlite::Database& db) {
    return db.prepare("SELECT claim_id FROM claims").rows<std::string>();
  });
}

// An absent key and a stored 0 look the same to the caller; encryption_marker keeps them apart for
// its own key.
std::int64_t WorkerStore::state(std::string_view key) const {
  return locked([&](sqlite::Database& db) {
    return db.query_value<std::int64_t>("SELECT value FROM state WHERE key=?1", key).value_or(0);
  });
}

void WorkerStore::set_state(std::string_view key, std::uint64_t value) const {
  locked([&](sqlite::Database& db) { raise_state(db, key, to_stored_integer(value)); });
}

void WorkerStore::recover_preserving(const std::set<std::string>& keep) const {
  locked([&](sqlite::Database& db) {
    // The ids are collected before the first delete, so the table is not changed while it is being
    // read. Ids in keep that have no unfinished row have no effect.
    const auto unfinished =
        db.prepare("SELECT claim_id FROM claims WHERE completion IS NULL").rows<std::string>();
    sqlite::Statement remove = db.prepare("DELETE FROM claims WHERE claim_id=?1");
    for (const std::string& claim_id : unfinished) {
      if (!keep.contains(claim_id)) remove.run(claim_id);
    }
  });
}

void WorkerStore::recover() const { recover_preserving({}); }

std::vector<result_cache::CacheEntry> WorkerStore::cached_results(
    const result_cache::CacheSettings& settings) const {
  return locked([&](sqlite::Database& db) {
    return result_cache::pending(db, result_cache::kMaxBatch, settings);
  });
}

void WorkerStore::acknowledge_cache(std::string_view job_id) const {
  try {
    (void)codec::parse_uuid(job_id);
  } catch (const errors::Error&) {
    // Replaces the parser's own error with a fixed message, before the database is touched.
    throw errors::Error("invalid PostgreSQL result acknowledgement identity");
  }
  locked([&](sqlite::Database& db) {
    db.execute("DELETE FROM postgres_cache_outbox WHERE job_id=?1", job_id);
  });
}

std::optional<std::int64_t> WorkerStore::encryption_marker() const {
  return locked([&](sqlite::Database& db) { return read_marker(db); });
}

// The reference points into the shared state, so it must not be used after the last copy of the
// handle is gone.
const worker_crypto::Cipher& WorkerStore::cipher() const { return shared_->cipher; }

}  // namespace worker
