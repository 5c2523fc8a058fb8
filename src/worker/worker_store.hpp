// The worker's claim journal: the durable record of leased work in worker.sqlite3.
//
// A claim is journaled before any work on it starts and stays until the coordinator has
// acknowledged its completion: save_claim, then finish (or finish_with_cache) when the job ends,
// then acknowledge, which deletes the row. A worker that stops or crashes finds every completion it
// still owes in pending() on its next start; claims that never reached a completion are dropped by
// recover() and the coordinator re-leases them when their lease expires. Every claim and
// completion is sealed in the content envelope, bound to its column and claim id. The same
// database holds the small monotone state (sync cursor, update sequence, encryption marker) and
// the PostgreSQL result outbox (result_cache).
//
// A WorkerStore is a cheap handle: copies share one connection, one cipher and the store's file
// lock, which keeps any other opener off the journal until the last copy is gone. Every operation
// is synchronous, holds the connection's mutex from start to end (operations never interleave) and
// throws on failure; committed writes are durable when the call returns (WAL, synchronous=FULL).
// Any thread may call any operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/job_protocol.hpp"
#include "core/worker_crypto.hpp"
#include "worker/result_cache.hpp"

namespace worker {

// Keys of the store's integer state.
inline constexpr std::string_view kSyncCursorKey = "sync_cursor";
inline constexpr std::string_view kUpdateSequenceKey = "update_sequence";
inline constexpr std::string_view kEncryptionMarkerKey = "content_encryption_v1";

// Associated-data labels of the two sealed journal columns (fixed: stored rows open with them).
inline constexpr std::string_view kClaimLabel = "claim";
inline constexpr std::string_view kCompletionLabel = "completion";

class WorkerStore {
 public:
  // Opens or creates the journal at `database`: takes its lock, sets up the schema, opens its
  // content key, and seals any values an older store kept in plain text.
  static WorkerStore open(const std::filesystem::path& database);

  // Journals a newly leased claim with no completion; fails when the claim id is already there.
  void save_claim(const Claim& claim) const;

  // Writes the completion into its claim's row; a claim without a row is no error.
  void finish(const Completion& completion) const;

  // As finish, and with `cache` puts a non-media result into the result outbox in the same
  // transaction; then the claim's row must exist. Without `cache` it is exactly finish.
  void finish_with_cache(const Completion& completion, std::string_view kind,
                         const std::optional<result_cache::CacheSettings>& cache) const;

  // Every journaled completion with its claim id, oldest first. One row that does not open fails
  // the whole call.
  std::vector<std::pair<std::string, Completion>> pending() const;

  // The kind of the journaled claim `claim_id`, or nullopt when it has no row. A row that does not
  // open fails the call.
  std::optional<std::string> kind_of(std::string_view claim_id) const;

  // Forgets an acknowledged claim and raises the sync cursor to at least `cursor`, together.
  void acknowledge(std::string_view claim_id, std::uint64_t cursor) const;

  // The ids of every journaled claim, finished or not.
  std::vector<std::string> active() const;

  // The stored value of `key`, 0 when absent.
  std::int64_t state(std::string_view key) const;

  // Stores `value` under `key` unless the stored value is larger: state values only grow.
  void set_state(std::string_view key, std::uint64_t value) const;

  // Drops every unfinished claim whose id is not in `keep`; finished ones always stay.
  void recover_preserving(const std::set<std::string>& keep) const;
  // Drops every unfinished claim.
  void recover() const;

  // Up to 8 outbox entries for the PostgreSQL result writer, oldest first (after pruning).
  std::vector<result_cache::CacheEntry> cached_results(
      const result_cache::CacheSettings& settings) const;

  // Deletes the outbox row of a job the result writer has stored; `job_id` must be a UUID.
  void acknowledge_cache(std::string_view job_id) const;

  // The stored encryption marker, or nullopt when the journal was never fully sealed.
  std::optional<std::int64_t> encryption_marker() const;

  // The cipher of this journal's content key (for the result outbox's settings).
  const worker_crypto::Cipher& cipher() const;

 private:
  struct Shared;
  explicit WorkerStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Runs fn(connection) under the connection's mutex.
  template <class F>
  decltype(auto) locked(F&& fn) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace worker
