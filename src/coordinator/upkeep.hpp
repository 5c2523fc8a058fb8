// Upkeep before request: lease reaping and the upkeep of the other coordinator tables, run first by
// every request that reads or changes jobs. The state holds no behaviour, so this is a free
// function over it (formerly the state's member coordinator::Coordinator::reap).
//
// This module sits above the modules whose upkeep it runs (lease reaping, scheduler, artifact
// store, node oversight, brokering, event delivery, history queries) and below the handlers that
// reap; the state (coordinator.hpp) never includes it. The history queries' cache is upkept here,
// so their route, which reaps first, is a module of its own above this one
// (worker_observations_route.hpp). reap() runs with the database lock held by its caller, inside
// its own savepoint.
#pragma once

#include <functional>

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace presence {
class Frame;
}

// Run first in every write group and every db() call (Coordinator's GroupStart), before anything
// reads the clock: a shift of the clock moves the live times (lease_reaping::follow_clock), and
// the next upkeep pass is then a full one. The caller holds the database lock. Database failures
// are sqlite::Error.
void follow_clock_first(const presence::Frame& clock, sqlite::Database& db);

// coordinator::Coordinator::reap: lease reaping and the upkeep that runs at the start of every
// request that reads or changes jobs, inside its own savepoint "coordinator_maintenance" (nested
// in the caller's transaction, if any); the caller holds the database lock, through db() or a write
// group, which took any shift of the clock first (follow_clock_first). Until the upkeep clock says
// a step can change something, only the result bounds are checked (see upkeep_clock.hpp).
// Throws ApiError: 500 "database unavailable", 503 "artifact maintenance unavailable"; nothing of
// a failed pass remains.
void reap(const Coordinator& state, sqlite::Database& db);

// For a request that may answer without changing anything: when the upkeep clock says no step is
// due, runs the upkeep pass and then `then`, both inside a savepoint that is rolled back on the way
// out, so that the answer is the one a reaping write would give, without a commit. Answers false
// without running `then` when the upkeep is due (it must be committed) or the pass failed. A
// failure of `then` passes to the caller once everything is rolled back. The caller holds the
// database lock.
bool reap_and_roll_back(const Coordinator& state, sqlite::Database& db,
                        const std::function<void()>& then);

}  // namespace coordinator
