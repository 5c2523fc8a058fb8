// Queries over the `jobs`, `nodes` and `node_labels` tables that several coordinator modules
// share.
//
// Functions take the caller's connection and run inside whatever transaction the caller has open;
// the caller holds the coordinator's database lock. Database failures are sqlite::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sqlite {
class Database;
}

namespace coordinator::store {

// The jobs running on `node_id`, not counting the coordinator-managed telemetry kinds.
std::uint32_t count_node_running_work(sqlite::Database& db, std::string_view node_id);

// True when the node has a heartbeat row in `nodes`.
bool node_exists(sqlite::Database& db, std::string_view node_id);

// The revision of the node's label override, or nullopt when it has no row in `node_labels`.
std::optional<std::int64_t> label_revision(sqlite::Database& db, std::string_view node_id);

}  // namespace coordinator::store
