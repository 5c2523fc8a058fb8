/*
 * Copies finished compute results from the worker's local cache into PostgreSQL. write_results
 * repeats write_pass on a wake-up or after a period; a pass hands each cached entry to write_entry
 * and acknowledges it in the store only once that returns normally. Health receipts decide which
 * records are tried, and each attempt updates them. Two time limits nest: one for a single
 * attempt, one for the whole entry.
 */
#include "worker/postgres_writer.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "core/runtime.hpp"
#include "core/wiping.hpp"
#include "storage/postgres_results.hpp"

namespace postgres {
namespace {

namespace asio = boost::asio;
using operational_events::Code;
using operational_events::Event;

// Whether `work` ended within `limit` and without failure. The work is cancelled at the limit,
// which drops its connection.
asio::awaitable<bool> succeeds_within(asio::awaitable<void> work,
                                      std::chrono::steady_clock::duration limit) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  runtime::Raced<void, void> raced =
      co_await runtime::race(strand, std::move(work), runtime::wait_for(limit));
  // Without this, a cancelled write would look like a failed one and its record would be marked
  // unavailable.
  co_await runtime::throw_if_cancelled();
  co_return raced.first_won() && !raced.first.error;
}

asio::awaitable<bool> attempt(const PostgresManager& manager, const ProvisionRecord& record,
                              const StoredResult& result, const WriterPacing& pacing) {
  co_return co_await succeeds_within(store_result(manager, record, result), pacing.attempt_limit);
}

void report_outage(const operational_events::Recorder& events) {
  std::fputs((std::string(kWritesUnavailable) + "\n").c_str(), stderr);
  std::fflush(stderr);
  Event event = Event::make(Code::postgres_failed);
  event.reason = operational_events::EventReason::unavailable;
  events.emit(std::move(event));
}

}  // namespace

// A normal return tells write_pass that the entry may be acknowledged, whether it was stored or
// deliberately passed over; a throw keeps it in the cache.
asio::awaitable<void> write_entry(const PostgresManager& manager,
                                  const result_cache::CacheEntry& entry,
                                  const WriterPacing& pacing) {
  (void)codec::parse_uuid(entry.job_id);
  if (!job_kinds::valid_kind(entry.kind)) {
    throw errors::fixed_message("invalid compute result kind");
  }
  if (job_kinds::has_media_prefix(entry.kind)) co_return;
  const StoredResult result = co_await runtime::blocking(
      [&manager, &entry] { return seal_result(manager, entry.job_id, entry.kind, entry.result); });
  // Measured after sealing, so the limit applies to the sealed bytes; a value exactly at the limit
  // is still written.
  if (result.value.size() > stored_result_limit(manager)) co_return;

  // Taken only after sealing. The health pass holds the same permit, so probes and writes do not
  // change receipts at the same time.
  async_permits::Permit held = co_await manager.activity_guard();
  // The records hold the generated logins.
  std::vector<ProvisionRecord> records;
  const wiping::Wipes wiped(records);
  records = co_await runtime::blocking([&manager] { return manager.records(); });
  int attempts = 0;
  bool written = false;
  for (const ProvisionRecord& record : records) {
    if (!usable(record)) continue;
    const Health health = co_await runtime::blocking([&] { return manager.health(record); });
    // Unavailable records are skipped before the count, so they use up no attempts. A record
    // without a receipt also reads as unavailable and waits for its first successful probe.
    if (!health.available) continue;
    if (attempts >= kMaxAttemptsPerEntry) break;
    ++attempts;
    const bool ok = co_await attempt(manager, record, result, pacing);
    // A failure recorded here makes later entries pass this record by until a probe succeeds
    // again.
    co_await runtime::blocking([&] { manager.record_health(record, ok); });
    if (ok) {
      written = true;
      break;
    }
  }
  held.release();
  // Also reached with no attempt made, when no usable record was available.
  if (!written) throw errors::fixed_message(kCacheUnavailable);
}

// Skipped means there was nothing to write to or the journal could not be read; it leaves the
// caller's outage state alone, unlike failed.
asio::awaitable<PassOutcome> write_pass(const PostgresManager& manager,
                                        const worker::WorkerStore& store,
                                        const result_cache::CacheSettings& settings,
                                        const WriterPacing& pacing) {
  std::optional<std::vector<ProvisionRecord>> records;
  const wiping::Wipes wiped(records);
  try {
    records = co_await runtime::blocking([&manager] { return manager.records(); });
  } catch (const std::exception&) {
    co_return PassOutcome::skipped;
  }
  bool any_usable = false;
  for (const ProvisionRecord& record : *records) any_usable = any_usable || usable(record);
  if (!any_usable) co_return PassOutcome::skipped;

  std::vector<result_cache::CacheEntry> entries;
  try {
    entries = co_await runtime::blocking([&] { return store.cached_results(settings); });
  } catch (const std::exception&) {
    co_return PassOutcome::failed;
  }
  for (const result_cache::CacheEntry& entry : entries) {
    bool done = false;
    try {
      done = co_await succeeds_within(write_entry(manager, entry, pacing), pacing.entry_limit);
      // Acknowledged strictly after the write, so an interruption between the two leaves the entry
      // cached. An acknowledgment that throws fails the pass although the result was stored.
      if (done) co_await runtime::blocking([&] { store.acknowledge_cache(entry.job_id); });
    } catch (const std::exception&) {
      done = false;
    }
    // The handler above may have swallowed a cancellation; this raises it again before the result
    // is judged.
    co_await runtime::throw_if_cancelled();
    // The first failure ends the pass, so the remaining entries wait instead of each running into
    // the same outage.
    if (!done) co_return PassOutcome::failed;
  }
  // An empty cache counts as success too.
  co_return PassOutcome::succeeded;
}

asio::awaitable<void> write_results(std::shared_ptr<const PostgresManager> manager,
                                    worker::WorkerStore store, result_cache::CacheSettings settings,
                                    operational_events::Recorder events, worker::WakeReceiver wake,
                                    WriterPacing pacing) {
  // Set while an outage is open, so failed, failed, skipped, succeeded yields one outage report
  // and one ready event.
  bool outage = false;
  for (;;) {
    const PassOutcome outcome = co_await write_pass(*manager, store, settings, pacing);
    if (outcome == PassOutcome::failed && !outage) {
      report_outage(events);
      outage = true;
    } else if (outcome == PassOutcome::succeeded && outage) {
      events.emit(Event::make(Code::postgres_ready));
      outage = false;
    }
    const bool more = co_await wake.wait(pacing.period);
    if (!more) co_return;
  }
}

}  // namespace postgres
