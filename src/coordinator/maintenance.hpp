// The coordinator's periodic upkeep: once a second, the work that must happen even when no request
// arrives (restart commands, MongoDB grants, operational events, history queries). Leases are not
// reaped here; requests reap them.
//
// The task holds the database lock for the whole of each tick and never across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "coordinator/coordinator.hpp"

namespace coordinator {

inline constexpr std::chrono::seconds kMaintenancePeriod{1};

// One tick: every upkeep step in order under the database lock. A failing step does not stop the
// later ones; an unusable store makes the tick do nothing. Never throws. Blocks.
void maintenance_tick(const Coordinator& state);

// Runs a tick at once and then every period (late ticks are caught up one after another) until
// cancelled. Ticks run on the blocking pool.
boost::asio::awaitable<void> maintenance_task(Coordinator state);

}  // namespace coordinator
