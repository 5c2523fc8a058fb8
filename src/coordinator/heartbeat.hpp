// The node heartbeat (POST /v1/nodes/heartbeat): the one writer of a node's row in `nodes`, which
// lease reaping then only moves with the clock (lease_reaping.hpp).
//
// A heartbeat renews the leases of the claims the worker lists that still run on that node and
// have not yet expired, records the node's row (capabilities, slots, version, the coordinator's
// own count of its running work, sync cursor), its per-minute metric sample and its connection
// address, and answers the lease length with the switches of the worker's optional reports. All of
// it happens in one transaction together with the lease reaping that runs first.
//
// May run on any number of threads at once; database work is serialised by the coordinator's
// database lock. Throws ApiError for every refusal.
#pragma once

#include <string_view>

#include "coordinator/http_message.hpp"

struct Heartbeat;

namespace coordinator {

class Coordinator;

// Handles one heartbeat of the node the body names, whose own token the request must carry.
// `peer_address` is the TCP peer's address text, or empty when unknown.
// The heartbeat is taken by value: its write runs after the handler has returned.
Staged heartbeat(const Coordinator& state, const Headers& headers, std::string_view peer_address,
                 Heartbeat beat);

}  // namespace coordinator
