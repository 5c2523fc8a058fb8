// Queries over the `jobs` table that several coordinator routes share.
//
// Functions take the caller's connection and run inside whatever transaction the caller has open;
// the caller holds the coordinator's database lock. Database failures are sqlite::Error.
#pragma once

#include <cstdint>
#include <string_view>

namespace sqlite {
class Database;
}

namespace coordinator::store {

// The jobs running on `node_id`, not counting the coordinator-managed telemetry kinds.
std::uint32_t count_node_running_work(sqlite::Database& db, std::string_view node_id);

}  // namespace coordinator::store
