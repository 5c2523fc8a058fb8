#include "coordinator/store.hpp"

#include "core/sqlite.hpp"

namespace coordinator::store {

std::uint32_t count_node_running_work(sqlite::Database& db, std::string_view node_id) {
  return *db.query_value<std::uint32_t>(
      "SELECT COUNT(*) FROM jobs WHERE status='running' AND node_id=?1 AND kind NOT IN "
      "('metrics.store.v1','events.store.v1','events.query.v1')",
      node_id);
}

bool node_exists(sqlite::Database& db, std::string_view node_id) {
  return *db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM nodes WHERE id=?1)", node_id);
}

std::optional<std::int64_t> label_revision(sqlite::Database& db, std::string_view node_id) {
  return db.query_value<std::int64_t>("SELECT revision FROM node_labels WHERE node_id=?1", node_id);
}

}  // namespace coordinator::store
