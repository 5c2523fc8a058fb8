/*
 * Keeps the worker's view of its PostgreSQL records current by alternating health probes with
 * provisioning passes. The monitor loop calls check_health, which holds the activity permit while
 * probe_due reads records, probes them and rewrites their receipts, and the changes it returns
 * become events before provisioning_pass runs. Receipts carry availability from one tick to the
 * next, while the loop itself remembers only whether to discover and when it is due. Ordinary
 * errors become an empty optional or false, and a cancellation check follows so that shutdown is
 * not mistaken for a failure.
 */
#include "worker/postgres_recovery.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/runtime.hpp"
#include "core/wiping.hpp"
#include "storage/postgres_results.hpp"

namespace postgres::recovery {
namespace {

namespace asio = boost::asio;
using operational_events::Code;
using operational_events::Event;

asio::awaitable<bool> probe_within(const PostgresManager& manager, const ProvisionRecord& record,
                                   std::chrono::steady_clock::duration limit) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  runtime::Raced<void, void> raced =
      co_await runtime::race(strand, probe_results(manager, record), runtime::wait_for(limit));
  // A cancelled monitor must leave here by exception; returning false would make probe_due write a
  // failed receipt for a healthy endpoint.
  co_await runtime::throw_if_cancelled();
  co_return raced.first_won() && !raced.first.error;
}

// The state change a probe's outcome makes of the receipt it found, if any: a success after a
// real failure (not the missing receipt of a fresh record) came back; a failure after a success,
// or of a record never checked, failed.
std::optional<bool> transition(const Health& before, bool ok) {
  // Zero in next_check marks a record never checked. With available false, a success at next_check
  // 500 gives true, while the same success at 0 gives nothing; a repeated failure at 500 also
  // gives nothing.
  if (ok && !before.available && before.next_check != 0) return true;
  if (!ok && (before.available || before.next_check == 0)) return false;
  return std::nullopt;
}

// The health pass's steps under the lock; throws what ended it.
asio::awaitable<std::vector<bool>> probe_due(const PostgresManager& manager, const Pacing& pacing) {
  std::vector<bool> transitions;
  // The records hold the generated logins.
  std::vector<ProvisionRecord> records;
  // Set up before the records are read, so the logins are wiped on every way out, including a
  // throw.
  const wiping::Wipes wiped(records);
  records = co_await runtime::blocking([&manager] { return manager.records(); });
  for (const ProvisionRecord& record : records) {
    if (!usable(record)) continue;
    const Health before = co_await runtime::blocking([&] { return manager.health(record); });
    // The comparison is strict: a receipt due at 1000 is probed at 1000 and skipped at 999.
    if (pacing.clock->now_unix() < before.next_check) continue;
    co_await runtime::blocking([&] { manager.record_health(record, before.available); });
    const bool ok = co_await probe_within(manager, record, pacing.probe_limit);
    co_await runtime::blocking([&] { manager.record_health(record, ok); });
    // Compared with the copy read before the probe, so the two receipt writes above cannot hide a
    // change.
    if (const std::optional<bool> change = transition(before, ok)) transitions.push_back(*change);
  }
  co_return transitions;
}

asio::awaitable<void> sleep_until(const Pacing& pacing,
                                  std::chrono::steady_clock::time_point when) {
  if (pacing.sleep_until) {
    co_await pacing.sleep_until(when);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(when);
  co_await timer.async_wait(asio::use_awaitable);
}

// One provisioning pass; answers whether it ended without error.
asio::awaitable<bool> provisioning_pass(const MonitorTask& task, bool discover) {
  try {
    co_await task.provision(task.transport.client, discover);
    co_return true;
  } catch (const std::exception&) {
  }
  // Checked after the handler because co_await is not allowed inside a catch block.
  co_await runtime::throw_if_cancelled();
  co_return false;
}

}  // namespace

asio::awaitable<std::optional<std::vector<bool>>> check_health(const PostgresManager& manager,
                                                               const Pacing& pacing) {
  async_permits::Permit held = co_await manager.activity_guard();
  std::optional<std::vector<bool>> transitions;
  try {
    transitions = co_await probe_due(manager, pacing);
  } catch (const std::exception&) {
    transitions.reset();
  }
  co_await runtime::throw_if_cancelled();
  co_return transitions;
}

void record_transitions(const operational_events::Recorder& events,
                        const std::vector<bool>& transitions) {
  for (const bool came_back : transitions) {
    if (came_back) {
      events.emit(Event::make(Code::postgres_ready));
      continue;
    }
    Event event = Event::make(Code::postgres_failed);
    event.reason = operational_events::EventReason::unavailable;
    events.emit(std::move(event));
  }
}

// Takes the task by value, so the references handed to each step stay valid in this coroutine's
// frame, and a rebuilt client serves the next tick.
asio::awaitable<void> monitor(MonitorTask task) {
  bool discover = true;
  std::chrono::steady_clock::time_point due = task.pacing.clock->now_steady();
  for (;;) {
    // The lock is given back inside check_health, before any event is recorded.
    const std::optional<std::vector<bool>> transitions =
        co_await check_health(*task.manager, task.pacing);
    if (transitions) record_transitions(task.events, *transitions);

    const bool succeeded = co_await provisioning_pass(task, discover);
    if (succeeded) discover = false;
    co_await worker::recover_transport(task.transport, task.probe, succeeded, task.events,
                                       task.build);
    if (!succeeded) {
      std::fputs((std::string(kCoordinationUnavailable) + "\n").c_str(), stderr);
      std::fflush(stderr);
    }

    // Counted from the previous due time, not from now: with a 10 s period, a tick due at 100 that
    // ends at 123 is followed by one at 130.
    due = timekeeping::next_on_grid(due, task.pacing.period, task.pacing.clock->now_steady());
    co_await sleep_until(task.pacing, due);
  }
}

}  // namespace postgres::recovery
