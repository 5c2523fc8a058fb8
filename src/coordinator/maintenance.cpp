#include "coordinator/maintenance.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coordinator/mongo_control.hpp"
#include "coordinator/node_restart_control.hpp"
#include "coordinator/operational_control.hpp"
#include "coordinator/worker_observations.hpp"
#include "core/runtime.hpp"

namespace coordinator {
namespace {

// Runs one upkeep step; its failure is the next tick's business.
template <class F>
void step(F&& fn) {
  try {
    fn();
  } catch (const errors::Error&) {
  }
}

}  // namespace

void maintenance_tick(const Coordinator& state) {
  try {
    state.db([&](sqlite::Database& db) {
      const std::int64_t now = state.clock().now_unix();
      // Restart-command upkeep runs first, then the grants, then operational events and
      // history queries.
      step([&] { node_restart_control::maintain(state, db); });
      step([&] { mongo_control::maintain(db, now); });
      step([&] { operational_control::maintain(state, db); });
      step([&] { worker_observations::maintain(db, state.clock()); });
    });
  } catch (const errors::Error&) {
    // The store is unusable: nothing to do until the process restarts.
  } catch (...) {
    // The store has been marked unusable; the task keeps ticking.
  }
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
    next += kMaintenancePeriod;
  }
}

}  // namespace coordinator
