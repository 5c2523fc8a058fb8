/*
 * Supplies the SQL and the refusal text for health reports and hands each request, upkeep pass and
 * status lookup to the shared node_reports code.
 */
#include "coordinator/worker_health_control.hpp"

#include "coordinator/coordinator.hpp"
#include "coordinator/node_reports.hpp"

namespace coordinator::worker_health_control {
namespace {

// The insert names no columns, so its values must follow the table's column order: node, JSON,
// time. A second report of a node overwrites both the JSON and the time, which keeps one row per
// node. The comparison in delete_older is strict: a row received exactly at the bound stays.
constexpr node_reports::Kind kHealth = {
    .upsert =
        "INSERT INTO node_health VALUES(?1,?2,?3) ON CONFLICT(node_id)DO UPDATE SET "
        "health_json=excluded.health_json,received_at=excluded.received_at",
    .delete_older = "DELETE FROM node_health WHERE received_at<?1",
    .select_nodes = "SELECT node_id FROM node_health",
    .delete_node = "DELETE FROM node_health WHERE node_id=?1",
    .select_report = "SELECT health_json,received_at FROM node_health WHERE node_id=?1",
    .invalid = "invalid worker health",
};

}  // namespace

Response receive_health(const Coordinator& state, const Headers& headers,
                        const HealthReport& report) {
  return node_reports::receive(state, headers, report.node_id, report.health, kHealth);
}

void maintain(const Coordinator& state, sqlite::Database& db) {
  node_reports::maintain(state, db, kHealth);
}

std::optional<boost::json::object> node_summary(const Coordinator& state, sqlite::Database& db,
                                                std::string_view node_id) {
  return node_reports::block<worker_health::WorkerHealth>(db, node_id, state.clock().now_unix(),
                                                          kHealth);
}

}  // namespace coordinator::worker_health_control
