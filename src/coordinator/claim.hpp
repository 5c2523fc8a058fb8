// The claim (POST /v1/nodes/claim): a live node asks for work and is leased one queued job.
//
// In one transaction, after lease reaping: the scheduler picks the job for the node, the job
// becomes "running" under a new claim id until `lease_seconds` from now, and the dispatch is
// recorded for the telemetry turn-taking. A node with no heartbeat, or none in the last 30 s, gets
// no work. A claim that finds nothing while no upkeep is due and the database is free is answered
// from a transaction that is rolled back, without waiting for a write group; every other claim is
// a staged write. The handler never waits for the database, so the server may run it on a
// connection's thread.
//
// May run on any number of threads at once; database work is serialised by the coordinator's
// database lock, so two nodes never receive the same job. Throws ApiError for every refusal.
#pragma once

#include <cstdint>

#include "coordinator/http_message.hpp"

struct ClaimRequest;

namespace coordinator {

class Coordinator;

// Handles one claim of the node the body names, whose own token the request must carry. Answers
// 200 {"job": Claim} or {"job": null}, at once or once its staged write has committed.
Staged claim(const Coordinator& state, const Headers& headers, const ClaimRequest& request);

}  // namespace coordinator
