/*
 * Checks a worker's heartbeat, then returns its database work as a staged write for the server to
 * queue. Refusals come first: the node must be configured, the request must authenticate as that
 * node, and the values must lie within bounds. The staged part renews leases, counts running work,
 * then writes the node row, address and metrics under one savepoint, released after the last of
 * them.
 */
#include "coordinator/heartbeat.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/metrics_control.hpp"
#include "coordinator/store.hpp"
#include "coordinator/worker_connection_ip.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "protocol/job_protocol.hpp"

namespace coordinator {
namespace {

constexpr std::size_t kMaxLabelBytes = 120;
constexpr std::size_t kMaxVersionBytes = 100;
constexpr std::uint32_t kMaxSlots = 32;
constexpr std::size_t kMaxListed = Heartbeat::kMaxListed;

// Values bind by position, so their order must match the table's columns. A known id has its other
// columns overwritten.
constexpr std::string_view kUpsertNode =
    "INSERT INTO nodes VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id)DO UPDATE SET "
    "label=excluded.label,last_seen=excluded.last_seen,capabilities=excluded.capabilities,"
    "version=excluded.version,slots=excluded.slots,active_jobs=excluded.active_jobs,"
    "sync_cursor=excluded.sync_cursor";

// The bounds of a heartbeat that decoding does not check.
bool within_bounds(const Heartbeat& beat, const config::NodeAccess& access) {
  const auto granted = [&](const std::string& kind) {
    return std::find(access.capabilities.begin(), access.capabilities.end(), kind) !=
           access.capabilities.end();
  };
  // The cursor is unsigned but stored as a signed 64-bit integer: without this bound, 2^63 would
  // turn negative in the cast. An empty capability list passes.
  return beat.sync_cursor <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         beat.label.size() <= kMaxLabelBytes && beat.version.size() <= kMaxVersionBytes &&
         beat.slots >= 1 && beat.slots <= kMaxSlots && beat.capabilities.size() <= kMaxListed &&
         beat.active_jobs.size() <= kMaxListed && Telemetry::valid(beat.telemetry) &&
         std::all_of(beat.capabilities.begin(), beat.capabilities.end(), granted);
}

// Extends the lease of every listed claim that still runs on this node with a live lease. A
// claim that ended, expired or belongs to another node is left as it is.
void renew_leases(const Coordinator& state, sqlite::Database& db, const Heartbeat& beat) {
  job_table::renew_leases(db, beat.node_id, beat.active_jobs,
                          static_cast<std::int64_t>(state.config().lease_seconds), state.clock());
}

}  // namespace

Staged heartbeat(const Coordinator& state, const Headers& headers, std::string_view peer_address,
                 Heartbeat beat) {
  const auto enrolled = state.config().nodes.find(beat.node_id);
  if (enrolled == state.config().nodes.end()) throw unauthorized();
  state.auth_node(headers, beat.node_id);
  if (!within_bounds(beat, enrolled->second)) throw ApiError(400, "invalid heartbeat");

  // The closure owns the headers, peer text and heartbeat because the caller's views may be gone
  // when it runs. `state` is held by reference and must outlive the write.
  return stage([&state, headers, peer = std::string(peer_address),
                beat = std::move(beat)](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    renew_leases(state, db, beat);
    // This count is what gets stored and sampled, not the length of the list the worker sent.
    const std::uint32_t running = store::count_node_running_work(db, beat.node_id);
    // One clock reading serves the row, the address and the sample, so their times agree.
    const std::int64_t last_seen = state.clock().now_unix();
    db.execute(kUpsertNode, beat.node_id, beat.label, last_seen, json::to_text(beat.capabilities),
               beat.version, beat.slots, running, static_cast<std::int64_t>(beat.sync_cursor));
    worker_connection_ip::record(db, state, beat.node_id, headers, peer, last_seen);
    metrics_control::record_heartbeat(db, beat, running, last_seen);
    metrics_control::maintain(state, db);
    transaction.release();
    HeartbeatReply reply;
    reply.lease_seconds = state.config().lease_seconds;
    return Response::json(200, json::to_text(reply));
  });
}

}  // namespace coordinator
