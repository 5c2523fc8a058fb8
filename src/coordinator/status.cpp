/*
 * Builds the status reply from stored rows, the configuration and the summaries of other modules.
 * status() checks the token, lets overdue leases and PostgreSQL work be settled, and then turns
 * each node into a NodeFacts, from its heartbeat row or, failing that, from the configuration.
 * node_object() joins those facts with the per-node blocks into JSON. An AllNodes loaded once per
 * request carries the grouped figures through the pass and is used up by it. One savepoint spans
 * the settling and every read, and is released once the reply is assembled.
 */
#include "coordinator/status.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/metrics_control.hpp"
#include "coordinator/node_labels.hpp"
#include "coordinator/postgres_control.hpp"
#include "coordinator/store.hpp"
#include "coordinator/upkeep.hpp"
#include "coordinator/worker_capacity_control.hpp"
#include "coordinator/worker_connection_ip.hpp"
#include "coordinator/worker_health_control.hpp"
#include "core/build_constants.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace coordinator {
namespace {

constexpr std::string_view kHeardNodes =
    "SELECT id,label,last_seen,capabilities,version,slots,sync_cursor FROM nodes ORDER BY id";

boost::json::value iso_or_null(const std::optional<std::int64_t>& unix_seconds) {
  if (!unix_seconds) return nullptr;
  return boost::json::string(iso(*unix_seconds));
}

// What a node object shows; null members stand for a node that never sent a heartbeat.
struct NodeFacts {
  std::string id;
  std::string default_label;
  // Empty for a node without a heartbeat row, which makes the reply show a null time and the node
  // as offline.
  std::optional<std::int64_t> last_seen;
  boost::json::value capabilities;
  std::string version;
  std::int64_t slots = 0;
  // Filled from the jobs table's running work, not from the active_jobs column of the nodes table,
  // which the heartbeat query leaves out.
  std::int64_t active_jobs = 0;
  std::int64_t sync_cursor = 0;
};

boost::json::value or_null(std::optional<boost::json::object> block) {
  if (!block) return nullptr;
  return std::move(*block);
}

// What the view reads for every node at once.
struct AllNodes {
  // Consumed during the pass: postgres_block() moves entries out of this map, so it cannot be read
  // again for a node already shown.
  std::map<std::string, boost::json::object, std::less<>> postgres;
  std::map<std::string, std::uint32_t, std::less<>> running_work;

  // Loads both maps with one call each, so the loops over the nodes look figures up in memory
  // rather than counting again per node.
  explicit AllNodes(sqlite::Database& db)
      : postgres(postgres_control::node_summaries(db)),
        running_work(job_table::count_running_work_by_node(db)) {}

  // Call at most once per node. The found object is moved out while its key stays in the map, so a
  // second call would find the key and return the emptied object instead of the summary. A node
  // missing from the map gets the zero summary.
  boost::json::object postgres_block(const std::string& node_id) {
    const auto found = postgres.find(node_id);
    if (found == postgres.end()) return postgres_control::zero_summary();
    return std::move(found->second);
  }
};

// Takes the facts by value because it moves the capabilities out of them. The caller passes one
// `now` for all nodes, so every node's age is measured against the same second.
boost::json::object node_object(const Coordinator& state, sqlite::Database& db, AllNodes& all,
                                NodeFacts facts, std::int64_t now) {
  // The blocks are read in a fixed order: PostgreSQL, metrics, health, capacity, naming,
  // connection.
  boost::json::value postgres = all.postgres_block(facts.id);
  boost::json::value metrics = metrics_control::node_summary(db, facts.id, now);
  boost::json::value health = or_null(worker_health_control::node_summary(state, db, facts.id));
  boost::json::value capacity = or_null(worker_capacity_control::node_summary(state, db, facts.id));
  boost::json::object name = node_labels::naming(db, facts.id, facts.default_label);
  worker_connection_ip::Summary address = worker_connection_ip::summary(db, facts.id);

  boost::json::object node;
  node["id"] = facts.id;
  // Indexing a Boost.JSON object with a key it lacks inserts null, so a member that naming() did
  // not supply would appear as null rather than raise an error.
  node["label"] = std::move(name["label"]);
  node["default_label"] = std::move(name["default_label"]);
  node["name_revision"] = std::move(name["name_revision"]);
  node["last_seen"] = iso_or_null(facts.last_seen);
  // The bound is inclusive: with `now` 1000 and a window of 60, a heartbeat at 940 is online and
  // one at 939 is not. The test for a value comes first, so an empty last_seen gives false without
  // being read.
  node["online"] = facts.last_seen && *facts.last_seen >= now - store::kFreshHeartbeatSeconds;
  node["capabilities"] = std::move(facts.capabilities);
  node["version"] = facts.version;
  node["slots"] = facts.slots;
  node["active_jobs"] = facts.active_jobs;
  node["sync_cursor"] = facts.sync_cursor;
  node["postgres"] = std::move(postgres);
  node["metrics"] = std::move(metrics);
  node["worker_health"] = std::move(health);
  node["worker_capacity"] = std::move(capacity);
  node["connection_ip"] = std::move(address.ip);
  node["connection_ip_observed_at"] = std::move(address.observed_at);
  node["connection_ip_source"] = std::move(address.source);
  return node;
}

// The stored capabilities text as JSON; an empty list when it does not parse.
boost::json::value stored_capabilities(std::string_view text) {
  // Only a decoding failure is absorbed, so one unreadable row does not cost the observer the
  // whole reply. Text that parses is passed on whatever its shape; nothing here requires it to be
  // a list.
  try {
    return json::value_from_tree(json::parse(text));
  } catch (const json::DecodeError&) {
    return boost::json::array();
  }
}

}  // namespace

Response status(const Coordinator& state, const Headers& headers) {
  // Checked before the database is asked for, so a refused request does no database work.
  Coordinator::auth(headers, state.observer_token());
  const config::CoordinatorConfig& config = state.config();
  return state.db([&](sqlite::Database& db) {
    // One transaction for the whole view: every statement of it would otherwise be a transaction
    // of its own, with its file locks taken and dropped each time.
    sqlite::Savepoint transaction(db, "request");
    // Both settling steps come before the reads below, so the counts and summaries already reflect
    // what they changed.
    reap(state, db);
    postgres_control::expire(db, state.clock());
    // Read once, after the settling, and used for every node as well as for observed_at.
    const std::int64_t now = state.clock().now_unix();

    boost::json::array nodes;
    std::set<std::string, std::less<>> listed;
    sqlite::Statement heard = db.prepare(kHeardNodes);
    // Rows are collected first: the blocks below run statements of their own.
    std::vector<NodeFacts> heard_nodes;
    AllNodes all(db);
    for (bool more = heard.query(); more; more = heard.step()) {
      NodeFacts facts;
      facts.id = heard.column<std::string>(0);
      // Rows in the nodes table can outlast a node's enrolment; a node no longer in the
      // configuration is left out here, and the second loop cannot bring it back.
      if (!config.nodes.contains(facts.id)) continue;
      facts.default_label = heard.column<std::string>(1);
      facts.last_seen = heard.column<std::int64_t>(2);
      facts.capabilities = stored_capabilities(heard.column<std::string>(3));
      facts.version = heard.column<std::string>(4);
      facts.slots = heard.column<std::uint32_t>(5);
      facts.sync_cursor = heard.column<std::int64_t>(6);
      heard_nodes.push_back(std::move(facts));
    }
    for (NodeFacts& facts : heard_nodes) {
      const auto running = all.running_work.find(facts.id);
      facts.active_jobs = running == all.running_work.end() ? 0 : running->second;
      listed.insert(facts.id);
      nodes.push_back(node_object(state, db, all, std::move(facts), now));
    }
    // Adds the enrolled nodes the first loop did not list. With a and b configured and a row only
    // for b, the reply holds b and then a.
    for (const auto& [id, access] : config.nodes) {
      if (listed.contains(id)) continue;
      NodeFacts facts;
      facts.id = id;
      facts.default_label = id;
      boost::json::array granted;
      // Without a heartbeat there are no reported capabilities, so the kinds granted in the
      // configuration are shown instead.
      for (const std::string& kind : access.capabilities) granted.emplace_back(kind);
      facts.capabilities = std::move(granted);
      nodes.push_back(node_object(state, db, all, std::move(facts), now));
    }

    boost::json::object jobs;
    // Seeds the four states so that each appears even when no job is in it: if the counts hold
    // only 3 queued jobs, the reply still shows running, completed and failed as 0.
    for (std::string_view key : {"queued", "running", "completed", "failed"}) jobs[key] = 0;
    for (const auto& [job_status, count] : job_table::ordinary_counts(db)) {
      jobs[job_status] = count;
    }

    boost::json::value whole(boost::json::object_kind);
    boost::json::object& reply = whole.get_object();
    reply["version"] = 1;
    reply["observed_at"] = iso(now);
    reply["runtime_version"] = build::kVersion;
    reply["nodes"] = std::move(nodes);
    reply["jobs"] = std::move(jobs);
    reply["metrics_storage"] = metrics_control::storage_summary(state, db);
    // Keeps the changes made by the settling steps. An exception thrown earlier skips this line,
    // so it must stay after the last database call.
    transaction.release();
    return Response::json(200, json::serialize(whole));
  });
}

}  // namespace coordinator
