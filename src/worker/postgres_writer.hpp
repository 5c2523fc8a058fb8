// Namespace `postgres` (the PostgreSQL modules of storage/): the worker's PostgreSQL tasks keep
// that name.
//
// The PostgreSQL result writer: the long-lived task that moves the result outbox of the worker
// store into compute.results of the worker's provisioned databases.
//
// A pass reads the journal; with no usable record it is skipped and the outbox is not touched.
// Otherwise it takes up to 8 entries, oldest first, and writes each under a time limit: a media
// kind or a value too large to store is removed unwritten; anything else is sealed and, under the
// manager's activity lock, offered to at most two usable endpoints whose health receipt says
// available, each attempt timed on its own and its outcome written into the receipt. A written
// entry is removed from the outbox; the first entry that fails ends the pass and stays, with every
// entry behind it. The task runs a pass at start, then after each wake message or period. The
// first failed pass of an outage prints one line and records `postgres_failed`; the first pass
// that succeeds after it records `postgres_ready`.
//
// One writer runs per worker; it shares the manager, the store and the recorder with the rest of
// the worker and owns its receiving end of the wake channel. Arguments passed by reference must
// outlive the returned awaitables, which must run on a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "storage/postgres_manager.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/result_cache.hpp"
#include "worker/result_wake.hpp"
#include "worker/worker_store.hpp"

namespace postgres {

// The line printed once per outage.
inline constexpr std::string_view kWritesUnavailable =
    "PostgreSQL result writes unavailable; encrypted results retained for scheduled recovery";
// Why an entry could not be written to any endpoint.
inline constexpr std::string_view kCacheUnavailable =
    "PostgreSQL compute cache unavailable; encrypted outbox retained";
// Endpoints one entry is offered to at most.
inline constexpr int kMaxAttemptsPerEntry = 2;

// The writer's period and time limits.
struct WriterPacing {
  // The wait between passes, cut short by a wake message.
  std::chrono::steady_clock::duration period = std::chrono::seconds(10);
  // One entry: its checks, the wait for the activity lock and every endpoint attempt.
  std::chrono::steady_clock::duration entry_limit = std::chrono::seconds(20);
  // One endpoint attempt: connect, transaction, statements and commit.
  std::chrono::steady_clock::duration attempt_limit = std::chrono::seconds(8);
};

enum class PassOutcome { skipped, succeeded, failed };

// One pass over the outbox as described above; never throws (a failure is the outcome failed).
boost::asio::awaitable<PassOutcome> write_pass(const PostgresManager& manager,
                                               const worker::WorkerStore& store,
                                               const result_cache::CacheSettings& settings,
                                               const WriterPacing& pacing = {});

// Writes one entry (the pass's step for it, without its time limit): returns when the entry is
// written or is one that is never written; throws why it was not written otherwise.
boost::asio::awaitable<void> write_entry(const PostgresManager& manager,
                                         const result_cache::CacheEntry& entry,
                                         const WriterPacing& pacing = {});

// The writer task: a pass at once, then one after every wake message or period, until the wake
// channel is closed. Reports outages as described above; never fails.
boost::asio::awaitable<void> write_results(std::shared_ptr<const PostgresManager> manager,
                                           worker::WorkerStore store,
                                           result_cache::CacheSettings settings,
                                           operational_events::Recorder events,
                                           worker::WakeReceiver wake, WriterPacing pacing = {});

}  // namespace postgres
