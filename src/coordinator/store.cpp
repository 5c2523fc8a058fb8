#include "coordinator/store.hpp"

#include "core/sqlite.hpp"

namespace coordinator::store {

std::uint32_t count_node_running_work(sqlite::Database& db, std::string_view node_id) {
  return *db.query_value<std::uint32_t>(
      "SELECT COUNT(*) FROM jobs WHERE status='running' AND node_id=?1 AND kind NOT IN "
      "('metrics.store.v1','events.store.v1','events.query.v1')",
      node_id);
}

}  // namespace coordinator::store
