// Namespace coordinator::worker_observations: the route keeps its module's name; it lives apart
// because it runs the upkeep, which maintains the module.
//
// The route POST /v1/worker-observations: an operator's question about the recent history of one
// worker. It reaps first, then answers from the cache of the storage node's results or queues the
// question for the storage node and answers at once with the coordinator's own data (the rules of
// the cache and the pages are in worker_observations.hpp). It sits above the upkeep
// (upkeep.hpp), the history queries (worker_observations.hpp) and the event delivery
// (operational_control.hpp), and only the top (coordinator_top.hpp) includes it. A local page
// asked while no upkeep is due is read in a transaction that is rolled back, the upkeep included,
// and answered without waiting for a commit, when no other thread holds the database; everything
// else is handed back as a staged write.
//
// query() never waits for the database; it may serve any number of threads at once.
#pragma once

#include "coordinator/http_message.hpp"

namespace coordinator {

class Coordinator;

namespace worker_observations {

struct Request;

// Answers the question, or stages the write that answers it; 200 with the page and "node_id",
// "range", "view", "state", "source", "actual_range", "observed_at" and "storage" appended in this
// order. Refusals: 401 "unauthorized", 400 kInvalid, 500 "database unavailable", or the reaping's
// own. `state` must outlive the staged write.
Staged query(const Coordinator& state, const Headers& headers, Request request);

}  // namespace worker_observations
}  // namespace coordinator
