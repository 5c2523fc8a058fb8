// The connection address of each worker as a trusted local proxy reports it, kept in the table
// `node_connection_addresses` (one row per enrolled node at most).
//
// Functions take the caller's connection and run inside whatever transaction the caller has open;
// the caller holds the coordinator's database lock.
#pragma once

#include "core/config.hpp"

namespace sqlite {
class Database;
}

namespace coordinator::worker_connection_ip {

// Deletes the addresses of nodes that are no longer enrolled (every row when none is).
void prune(sqlite::Database& db, const config::CoordinatorConfig& config);

}  // namespace coordinator::worker_connection_ip
