#include "coordinator/upkeep.hpp"

#include <optional>

#include "coordinator/api_error.hpp"
#include "coordinator/artifacts.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/lease_reaping.hpp"
#include "coordinator/metrics_control.hpp"
#include "coordinator/mongo_control.hpp"
#include "coordinator/node_restart_control.hpp"
#include "coordinator/operational_control.hpp"
#include "coordinator/scheduler.hpp"
#include "coordinator/upkeep_clock.hpp"
#include "coordinator/worker_capacity_control.hpp"
#include "coordinator/worker_health_control.hpp"
#include "coordinator/worker_observations.hpp"
#include "core/sqlite.hpp"

namespace coordinator {
namespace {

// The event delivery and the history cache keep their own time rules (both read a handful of rows
// through their indexes), so they run at every pass rather than by the upkeep clock.
void observation_upkeep(const Coordinator& state, sqlite::Database& db) {
  operational_control::maintain(state, db);
  worker_observations::maintain(db, state.clock());
}

}  // namespace

void follow_clock_first(const presence::Frame& clock, sqlite::Database& db) {
  if (lease_reaping::follow_clock(db, clock)) upkeep_clock::hurry(db);
}

void reap(const Coordinator& state, sqlite::Database& db) {
  std::optional<sqlite::Savepoint> savepoint;
  try {
    savepoint.emplace(db, "coordinator_maintenance");
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
  // The caller's group or db() took any shift of the clock first, and made this pass a full one
  // if it moved the live times. Nothing is due: only the result bounds are checked (they read
  // running totals).
  const bool due = [&] {
    try {
      return upkeep_clock::due(db, state.clock().now_unix());
    } catch (const sqlite::Error&) {
      throw ApiError(500, "database unavailable", std::current_exception());
    }
  }();
  if (!due) {
    trim_results(state, db);
    observation_upkeep(state, db);
    savepoint->release();
    return;
  }
  // A failing step leaves the savepoint unreleased: it is rolled back to and released on the way
  // out, so nothing of the pass remains.
  lease_reaping::expire(state, db);
  trim_results(state, db);
  const std::int64_t now = state.clock().now_unix();
  scheduler::media::prune(db, now);
  try {
    state.files().cleanup(db, now);
  } catch (const errors::Error&) {
    throw ApiError(503, "artifact maintenance unavailable", std::current_exception());
  }
  metrics_control::maintain(state, db);
  worker_health_control::maintain(state, db);
  worker_capacity_control::maintain(state, db);
  node_restart_control::maintain(state, db);
  mongo_control::maintain(db, now);
  upkeep_clock::settle(db);
  observation_upkeep(state, db);
  savepoint->release();
}

bool reap_and_roll_back(const Coordinator& state, sqlite::Database& db,
                        const std::function<void()>& then) {
  // Never released: the pass and what `then` does are rolled back when it goes.
  std::optional<sqlite::Savepoint> rolled_back;
  try {
    if (upkeep_clock::due(db, state.clock().now_unix())) return false;
    rolled_back.emplace(db, "read_only");
    reap(state, db);
  } catch (const errors::Error&) {
    return false;
  }
  then();
  return true;
}

}  // namespace coordinator
