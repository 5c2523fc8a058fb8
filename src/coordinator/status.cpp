#include "coordinator/status.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/claim.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/node_labels.hpp"
#include "coordinator/postgres_control.hpp"
#include "coordinator/store.hpp"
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
// From the running totals: the statuses that ordinary jobs have, in byte order.
constexpr std::string_view kJobCounts =
    "SELECT status,rows FROM job_totals WHERE ordinary=1 AND rows>0 ORDER BY status";
constexpr std::string_view kSamples =
    "SELECT minute,active_jobs,completed_jobs,failed_jobs,cpu,memory FROM metric_samples WHERE "
    "node_id=?1 ORDER BY minute LIMIT 60";
constexpr std::string_view kStorageState =
    "SELECT last_ack,stored_samples,last_error FROM metrics_storage_state WHERE id=1";
constexpr std::string_view kStorageNodeFresh =
    "SELECT COUNT(*) FROM nodes WHERE id=?1 AND last_seen>=?2 AND "
    "capabilities LIKE '%metrics.store.v1%'";
constexpr std::string_view kQueuedBatches =
    "SELECT COUNT(*) FROM jobs WHERE kind='metrics.store.v1' AND status IN "
    "('queued','running','failed')";

// Storage acknowledged within this many seconds counts as healthy.
constexpr std::int64_t kStorageAckSeconds = 180;

// A reading as shown: null unless it is a finite number.
boost::json::value reading(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

boost::json::value iso_or_null(const std::optional<std::int64_t>& unix_seconds) {
  if (!unix_seconds) return nullptr;
  return boost::json::string(iso(*unix_seconds));
}

// {"latest", "samples"}: the node's samples of the last hour, oldest first.
boost::json::value metrics_summary(sqlite::Database& db, std::string_view node_id) {
  sqlite::Statement rows = db.prepare(kSamples);
  boost::json::array samples;
  for (bool more = rows.query(node_id); more; more = rows.step()) {
    boost::json::object sample;
    sample["at"] = iso(rows.column<std::int64_t>(0));
    sample["active_jobs"] = rows.column<std::int64_t>(1);
    sample["completed_jobs"] = rows.column<std::int64_t>(2);
    sample["failed_jobs"] = rows.column<std::int64_t>(3);
    sample["cpu_percent"] = reading(rows.column<std::optional<double>>(4));
    sample["memory_percent"] = reading(rows.column<std::optional<double>>(5));
    samples.push_back(std::move(sample));
  }
  boost::json::object summary;
  summary["latest"] = samples.empty() ? boost::json::value(nullptr) : samples.back();
  summary["samples"] = std::move(samples);
  return summary;
}

boost::json::value storage_summary(const Coordinator& state, sqlite::Database& db,
                                   std::int64_t now) {
  const std::optional<std::string>& node_id = state.config().metrics_storage_node;
  sqlite::Statement row = db.prepare(kStorageState);
  std::optional<std::int64_t> last_ack;
  std::int64_t stored_samples = 0;
  std::optional<std::string> last_error;
  if (row.query()) {
    last_ack = row.column<std::optional<std::int64_t>>(0);
    stored_samples = row.column<std::int64_t>(1);
    last_error = row.column<std::optional<std::string>>(2);
  }
  std::string_view status = "unconfigured";
  if (node_id) {
    if (last_error) {
      status = "error";
    } else if (*db.query_value<std::int64_t>(kStorageNodeFresh, *node_id,
                                             now - kFreshHeartbeatSeconds) == 0) {
      status = "awaiting_worker";
    } else if (last_ack && *last_ack >= now - kStorageAckSeconds) {
      status = "healthy";
    } else {
      status = "pending";
    }
  }
  boost::json::object summary;
  summary["node_id"] = node_id ? boost::json::value(boost::json::string(*node_id)) : nullptr;
  summary["configured"] = node_id.has_value();
  summary["status"] = status;
  summary["last_ack_at"] = iso_or_null(last_ack);
  summary["stored_samples"] = stored_samples;
  summary["queued_batches"] = *db.query_value<std::int64_t>(kQueuedBatches);
  summary["last_error"] =
      last_error ? boost::json::value(boost::json::string(*last_error)) : nullptr;
  return summary;
}

// What a node object shows; null members stand for a node that never sent a heartbeat.
struct NodeFacts {
  std::string id;
  std::string default_label;
  std::optional<std::int64_t> last_seen;
  boost::json::value capabilities;
  std::string version;
  std::int64_t slots = 0;
  std::int64_t active_jobs = 0;
  std::int64_t sync_cursor = 0;
};

boost::json::value or_null(std::optional<boost::json::object> block) {
  if (!block) return nullptr;
  return std::move(*block);
}

boost::json::object node_object(const Coordinator& state, sqlite::Database& db, NodeFacts facts,
                                std::int64_t now) {
  // The blocks are read in a fixed order: PostgreSQL, metrics, health, capacity, naming,
  // connection.
  boost::json::value postgres = postgres_control::node_summary(db, state.clock(), facts.id);
  boost::json::value metrics = metrics_summary(db, facts.id);
  boost::json::value health = or_null(worker_health_control::node_summary(state, db, facts.id));
  boost::json::value capacity = or_null(worker_capacity_control::node_summary(state, db, facts.id));
  boost::json::object name = node_labels::naming(db, facts.id, facts.default_label);
  worker_connection_ip::Summary address = worker_connection_ip::summary(db, facts.id);

  boost::json::object node;
  node["id"] = facts.id;
  node["label"] = std::move(name["label"]);
  node["default_label"] = std::move(name["default_label"]);
  node["name_revision"] = std::move(name["name_revision"]);
  node["last_seen"] = iso_or_null(facts.last_seen);
  node["online"] = facts.last_seen && *facts.last_seen >= now - kFreshHeartbeatSeconds;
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
  try {
    return json::value_from_tree(json::parse(text));
  } catch (const json::DecodeError&) {
    return boost::json::array();
  }
}

}  // namespace

Response status(const Coordinator& state, const Headers& headers) {
  Coordinator::auth(headers, state.observer_token());
  const config::CoordinatorConfig& config = state.config();
  return state.db([&](sqlite::Database& db) {
    state.reap(db);
    const std::int64_t now = state.clock().now_unix();

    boost::json::array nodes;
    std::set<std::string, std::less<>> listed;
    sqlite::Statement heard = db.prepare(kHeardNodes);
    // Rows are collected first: the blocks below run statements of their own.
    std::vector<NodeFacts> heard_nodes;
    for (bool more = heard.query(); more; more = heard.step()) {
      NodeFacts facts;
      facts.id = heard.column<std::string>(0);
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
      facts.active_jobs = store::count_node_running_work(db, facts.id);
      listed.insert(facts.id);
      nodes.push_back(node_object(state, db, std::move(facts), now));
    }
    for (const auto& [id, access] : config.nodes) {
      if (listed.contains(id)) continue;
      NodeFacts facts;
      facts.id = id;
      facts.default_label = id;
      boost::json::array granted;
      for (const std::string& kind : access.capabilities) granted.emplace_back(kind);
      facts.capabilities = std::move(granted);
      nodes.push_back(node_object(state, db, std::move(facts), now));
    }

    boost::json::object jobs;
    for (std::string_view key : {"queued", "running", "completed", "failed"}) jobs[key] = 0;
    for (const auto& [job_status, count] :
         db.prepare(kJobCounts).rows<std::string, std::int64_t>()) {
      jobs[job_status] = count;
    }

    boost::json::object reply;
    reply["version"] = 1;
    reply["observed_at"] = iso(now);
    reply["runtime_version"] = build::kVersion;
    reply["nodes"] = std::move(nodes);
    reply["jobs"] = std::move(jobs);
    reply["metrics_storage"] = storage_summary(state, db, now);
    return Response::json(200, json::compact(json::tree_from_value(reply)));
  });
}

}  // namespace coordinator
