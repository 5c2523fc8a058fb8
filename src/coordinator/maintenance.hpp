// The coordinator's periodic upkeep: once a second, the work that must happen even when no request
// arrives (a shift of the clock, the last moment alive, restart commands, MongoDB grants,
// operational events, history queries), and the watch that tells a pause of the process from time
// the coordinator was there (presence.hpp). Leases are not reaped here; requests reap them.
//
// The task holds the database lock for the whole of each tick and never across a wait; the watch
// never takes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "coordinator/coordinator.hpp"

namespace coordinator {

inline constexpr std::chrono::seconds kMaintenancePeriod{1};

// One tick: every upkeep step in order under the database lock (which takes the clock's shift
// first). A
// failing step does not stop the later ones; an unusable store makes the tick do nothing. Never
// throws. Blocks.
void maintenance_tick(const Coordinator& state);

// Keeps the last moment alive (presence::keep_alive) when live times wait and it is
// presence::kAliveSeconds old, or at once with `now_anyway` (an orderly stop). Never throws.
// Blocks.
void keep_alive(const Coordinator& state, bool now_anyway = false);

// Runs a tick at once and then every period until cancelled; ticks missed while one ran long are
// skipped, not made up. Ticks run on the blocking pool.
boost::asio::awaitable<void> maintenance_task(Coordinator state);

// Starts watching for pauses (presence::Frame::watch) and beats every period until cancelled, on
// the caller's executor, without the database lock.
boost::asio::awaitable<void> presence_watch(Coordinator state);

}  // namespace coordinator
