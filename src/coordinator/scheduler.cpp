#include "coordinator/scheduler.hpp"

#include <string>

#include "core/sqlite.hpp"

namespace coordinator::scheduler {

void prune(sqlite::Database& db, const config::CoordinatorConfig& config) {
  auto turns = db.prepare("SELECT node_id FROM scheduler_turns").rows<std::string>();
  auto forget = db.prepare("DELETE FROM scheduler_turns WHERE node_id=?1");
  for (const std::string& node_id : turns) {
    if (!config.nodes.contains(node_id)) forget.run(node_id);
  }
}

}  // namespace coordinator::scheduler
