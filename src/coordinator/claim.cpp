#include "coordinator/claim.hpp"

#include <optional>
#include <string>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/scheduler.hpp"
#include "coordinator/store.hpp"
#include "coordinator/upkeep.hpp"
#include "core/codec.hpp"
#include "protocol/job_protocol.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace coordinator {
namespace {

// The reply {"job": ...}; an absent claim is written as null.
struct ClaimReply {
  std::optional<Claim> job;
};
BOOST_DESCRIBE_STRUCT(ClaimReply, (), (job))

}  // namespace

Response claim(const Coordinator& state, const Headers& headers, const ClaimRequest& request) {
  if (!state.node_tokens().contains(request.node_id)) throw unauthorized();
  state.auth_node(headers, request.node_id);

  std::optional<scheduler::Candidate> leased;
  Claim granted;
  state.write([&](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    reap(state, db);
    const std::int64_t now = state.clock().now_unix();
    const std::optional<scheduler::Node> node = scheduler::node(db, request.node_id, now);
    if (!node) throw ApiError(409, "heartbeat required");
    if (node->last_seen < now - store::kFreshHeartbeatSeconds) {
      throw ApiError(409, "fresh heartbeat required");
    }
    leased = scheduler::select(state, db, *node, now);
    // Nothing to run: the transaction rolls back, reaping included.
    if (!leased) return;
    granted.claim_id = codec::new_uuid_v4();
    granted.lease_expires_at =
        state.clock().now_unix() + static_cast<std::int64_t>(state.config().lease_seconds);
    job_table::lease(db, leased->id, request.node_id, granted.claim_id, granted.lease_expires_at,
                     state.clock().now_unix());
    scheduler::record_dispatch(db, request.node_id, leased->kind);
    transaction.release();
  });
  if (!leased) return Response::json(200, json::to_text(ClaimReply{}));

  // The lease is committed: a stored payload that no longer parses leaves the job to expire.
  try {
    granted.payload.text = json::compact(json::parse(leased->payload));
  } catch (const json::DecodeError&) {
    throw ApiError(500, "invalid stored job", std::current_exception());
  }
  granted.job_id = leased->id;
  granted.kind = leased->kind;
  return Response::json(200, json::to_text(ClaimReply{std::move(granted)}));
}

}  // namespace coordinator
