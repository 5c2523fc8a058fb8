#include "coordinator/worker_connection_ip.hpp"

#include <string>

#include "core/sqlite.hpp"

namespace coordinator::worker_connection_ip {

void prune(sqlite::Database& db, const config::CoordinatorConfig& config) {
  if (config.nodes.empty()) {
    db.execute("DELETE FROM node_connection_addresses");
    return;
  }
  // One numbered parameter per enrolled node; only their count shapes the statement text.
  std::string sql = "DELETE FROM node_connection_addresses WHERE node_id NOT IN (";
  for (std::size_t i = 1; i <= config.nodes.size(); ++i) {
    if (i > 1) sql += ',';
    sql += '?';
    sql += std::to_string(i);
  }
  sql += ')';
  sqlite::Statement statement = db.prepare(sql);
  int index = 0;
  for (const auto& [node_id, access] : config.nodes) statement.bind(++index, node_id);
  while (statement.step()) {
  }
}

}  // namespace coordinator::worker_connection_ip
