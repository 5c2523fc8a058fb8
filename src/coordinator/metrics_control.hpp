// The per-minute metric samples of each node (`metric_samples`), as the heartbeat records them,
// and the metrics upkeep the heartbeat runs in the same transaction.
//
// Functions take the caller's connection and run inside whatever transaction the caller has open;
// the caller holds the coordinator's database lock. Database failures are sqlite::Error.
#pragma once

#include <cstdint>

struct Heartbeat;

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace metrics_control {

// Writes the node's sample of the minute of `now` (its running-job count and load readings,
// marked for shipping) and drops every sample older than the last hour.
void record_heartbeat(sqlite::Database& db, const Heartbeat& heartbeat, std::uint32_t active_jobs,
                      std::int64_t now);

// The metrics upkeep inside its own savepoint "metrics_maintenance": nothing of it remains when a
// step fails, and the failure passes to the caller.
void maintain(const Coordinator& state, sqlite::Database& db);

}  // namespace metrics_control
}  // namespace coordinator
