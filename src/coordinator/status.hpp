// The status summary (GET /v1/status): the observer's one picture of the coordinator.
//
// After lease reaping on the bare connection, it lists every enrolled node (those that sent a
// heartbeat first, then the silent ones, each group in node-id order) with liveness, capabilities,
// running work and the per-node blocks of node oversight, the job counts by state (telemetry jobs
// not counted) and the state of metrics storage. Everything is read under the one database lock,
// so the picture is consistent.
//
// May run on any number of threads at once. Throws ApiError for every refusal.
#pragma once

#include "coordinator/http_message.hpp"

namespace coordinator {

class Coordinator;

// Answers the status summary to the observer.
Response status(const Coordinator& state, const Headers& headers);

}  // namespace coordinator
