/*
 * Stores and prunes the reports of nodes through the SQL statements that a Kind supplies, so one
 * body of code serves several tables. store() runs maintain() and the upsert in one savepoint,
 * stored() reads a row back, and add_reception() turns its time of acceptance into an age and a
 * freshness flag.
 */
#include "coordinator/node_reports.hpp"

#include <limits>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/store.hpp"
#include "core/sqlite.hpp"

namespace coordinator::node_reports {

void check_node(const Coordinator& state, const Headers& headers, std::string_view node_id) {
  if (!state.config().nodes.contains(std::string(node_id))) throw unauthorized();
  state.auth_node(headers, node_id);
}

Response store(const Coordinator& state, std::string_view node_id, const std::string& stored_json,
               const Kind& kind) {
  return state.write([&](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    // A configured node must have sent a heartbeat first.
    if (!store::node_exists(db, node_id)) throw ApiError(409, "heartbeat required");
    // Inside the savepoint, so a failing upsert takes the pruning back as well.
    maintain(state, db, kind);
    db.execute(kind.upsert, node_id, stored_json, state.clock().now_unix());
    transaction.release();
    return Response::json(200, R"({"ok":true})");
  });
}

void maintain(const Coordinator& state, sqlite::Database& db, const Kind& kind) {
  db.execute(kind.delete_older, state.config().retained_since(state.clock().now_unix()));
  // Ids are collected first: the deletions run statements of their own.
  std::vector<std::string> orphans;
  sqlite::Statement rows = db.prepare(kind.select_nodes);
  for (bool more = rows.query(); more; more = rows.step()) {
    std::string node_id = rows.column<std::string>(0);
    if (!state.config().nodes.contains(node_id)) orphans.push_back(std::move(node_id));
  }
  for (const std::string& node_id : orphans) db.execute(kind.delete_node, node_id);
}

std::optional<Stored> stored(sqlite::Database& db, std::string_view node_id, const Kind& kind) {
  sqlite::Statement row = db.prepare(kind.select_report);
  if (!row.query(node_id)) return std::nullopt;
  return Stored{row.column<std::string>(0), row.column<std::int64_t>(1)};
}

void add_reception(boost::json::object& block, std::int64_t received_at, std::int64_t now) {
  std::int64_t age = 0;
  // The subtraction runs only for a past time, so the age is never negative. A stored time so low
  // that the difference leaves 64 bits gives the largest age, hence not fresh. With now at 100, a
  // report from 70 has age 30 and is fresh, one from 69 is not, and one from 105 shows age 0 but
  // is not fresh.
  if (received_at < now && __builtin_sub_overflow(now, received_at, &age)) {
    age = std::numeric_limits<std::int64_t>::max();
  }
  block["received_at"] = iso(received_at);
  block["age_seconds"] = age;
  block["fresh"] = received_at <= now && age <= kFreshSeconds;
}

}  // namespace coordinator::node_reports
