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

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

// coordinator::Coordinator::reap: lease reaping and the upkeep that runs at the start of every
// request that reads or changes jobs, inside its own savepoint "coordinator_maintenance" (nested
// in the caller's transaction, if any); the caller holds the database lock. Until the upkeep clock
// says a step can change something, only the result bounds are checked (see upkeep_clock.hpp).
// Throws ApiError: 500 "database unavailable", 503 "artifact maintenance unavailable"; nothing of
// a failed pass remains.
void reap(const Coordinator& state, sqlite::Database& db);

}  // namespace coordinator
