#include "coordinator/maintenance.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "coordinator/job_table.hpp"
#include "coordinator/mongo_control.hpp"
#include "coordinator/node_restart_control.hpp"
#include "coordinator/operational_control.hpp"
#include "coordinator/presence.hpp"
#include "coordinator/worker_observations.hpp"
#include "core/runtime.hpp"

namespace coordinator {
namespace {

// Runs one upkeep step; its failure (database failures included: sqlite::Error is an
// errors::Error) is the next tick's business.
template <class F>
void step(F&& fn) {
  try {
    fn();
  } catch (const errors::Error&) {
  }
}

void keep_alive_locked(const Coordinator& state, sqlite::Database& db, bool now_anyway) {
  const std::int64_t now = state.clock().now_unix();
  if (!now_anyway) {
    const std::optional<std::int64_t> alive = presence::last_alive(db);
    if (alive && *alive <= now && now - *alive < presence::kAliveSeconds) return;
  }
  if (job_table::has_live_times(db)) presence::keep_alive(db, now);
}

// Runs `fn(db)` under the database lock, swallowing every failure: a failing tick is the next
// one's business, and an unusable store makes it do nothing.
template <class F>
void quietly(const Coordinator& state, F&& fn) {
  try {
    state.db(std::forward<F>(fn));
  } catch (const errors::Error&) {
    // The store is unusable: nothing to do until the process restarts.
  } catch (...) {
    // The store has been marked unusable; the task keeps ticking.
  }
}

}  // namespace

void maintenance_tick(const Coordinator& state) {
  quietly(state, [&](sqlite::Database& db) {
    // The clock's shift is taken first, by db(); then the moment alive, restart-command upkeep,
    // the grants, operational events and history queries.
    step([&] { keep_alive_locked(state, db, false); });
    const std::int64_t now = state.clock().now_unix();
    step([&] { node_restart_control::maintain(state, db); });
    step([&] { mongo_control::maintain(db, now); });
    step([&] { operational_control::maintain(state, db); });
    step([&] { worker_observations::maintain(db, state.clock()); });
  });
}

void keep_alive(const Coordinator& state, bool now_anyway) {
  quietly(state,
          [&](sqlite::Database& db) { step([&] { keep_alive_locked(state, db, now_anyway); }); });
}

boost::asio::awaitable<void> maintenance_task(Coordinator state) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // The tick runs to its end even when the task is cancelled meanwhile; a cancelled task ends at
    // its next timer wait instead.
    co_await runtime::blocking([&state] { maintenance_tick(state); });
    next = timekeeping::next_on_grid(next, kMaintenancePeriod, std::chrono::steady_clock::now());
  }
}

boost::asio::awaitable<void> presence_watch(Coordinator state) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  state.clock().watch();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next = timekeeping::next_on_grid(next, kMaintenancePeriod, std::chrono::steady_clock::now());
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    state.clock().beat();
  }
}

}  // namespace coordinator
