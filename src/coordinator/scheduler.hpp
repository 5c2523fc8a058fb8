// The scheduler's per-node state: which nodes it keeps an alternation turn for
// (`scheduler_turns`).
//
// Functions take the caller's connection and run inside whatever transaction the caller has open;
// the caller holds the coordinator's database lock.
#pragma once

#include "core/config.hpp"

namespace sqlite {
class Database;
}

namespace coordinator::scheduler {

// Deletes the turns of nodes that are no longer enrolled (every turn when none is).
void prune(sqlite::Database& db, const config::CoordinatorConfig& config);

}  // namespace coordinator::scheduler
