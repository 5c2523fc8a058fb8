#include "coordinator/claim.hpp"

#include <memory>
#include <optional>
#include <string>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/scheduler.hpp"
#include "coordinator/store.hpp"
#include "coordinator/upkeep.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "protocol/job_protocol.hpp"

namespace coordinator {
namespace {

// The reply {"job": ...}; an absent claim is written as null.
struct ClaimReply {
  std::optional<Claim> job;
};
BOOST_DESCRIBE_STRUCT(ClaimReply, (), (job))

// Whether a claim would find nothing, answered without a write: when no upkeep step can change
// anything now, the claim's own steps (the upkeep of every pass, the node checks, the choice of a
// job) run in a transaction that is rolled back. False whenever the write path must decide: the
// database is busy (a group is being committed), the upkeep is due, a job would be leased, or the
// upkeep failed. Never waits for the database. Throws the node's 409 refusals, and 500 "database
// unavailable" when the store is unusable.
bool finds_nothing(const Coordinator& state, const std::string& node_id) {
  const std::optional<bool> answered = state.try_db([&](sqlite::Database& db) {
    bool nothing = false;
    const bool read = reap_and_roll_back(state, db, [&] {
      const std::int64_t now = state.clock().now_unix();
      std::optional<scheduler::Node> node;
      try {
        node = scheduler::node(db, node_id, now);
      } catch (const errors::Error&) {
        return;
      }
      if (!node) throw ApiError(409, "heartbeat required");
      if (node->last_seen < now - store::kFreshHeartbeatSeconds) {
        throw ApiError(409, "fresh heartbeat required");
      }
      try {
        nothing = !scheduler::select(state, db, *node, now).has_value();
      } catch (const errors::Error&) {
      }
    });
    return read && nothing;
  });
  return answered.value_or(false);
}

// What the write path leased, kept for the answer.
struct Leased {
  std::optional<scheduler::Candidate> job;
  Claim granted;
};

// Builds the answer of a committed claim.
Response answer(Leased& leased) {
  if (!leased.job) return Response::json(200, json::to_text(ClaimReply{}));
  Claim& granted = leased.granted;
  // The lease is committed: a stored payload that no longer parses leaves the job to expire.
  try {
    granted.payload.text = json::compact(json::parse(leased.job->payload));
  } catch (const json::DecodeError&) {
    throw ApiError(500, "invalid stored job", std::current_exception());
  }
  granted.job_id = leased.job->id;
  granted.kind = leased.job->kind;
  return Response::json(200, json::to_text(ClaimReply{std::move(granted)}));
}

}  // namespace

Staged claim(const Coordinator& state, const Headers& headers, const ClaimRequest& request) {
  if (!state.node_tokens().contains(request.node_id)) throw unauthorized();
  state.auth_node(headers, request.node_id);
  if (finds_nothing(state, request.node_id)) {
    return Response::json(200, json::to_text(ClaimReply{}));
  }

  auto leased = std::make_shared<Leased>();
  auto work = [&state, leased, node_id = request.node_id](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    const std::int64_t now = state.clock().now_unix();
    const std::optional<scheduler::Node> node = scheduler::node(db, node_id, now);
    if (!node) throw ApiError(409, "heartbeat required");
    if (node->last_seen < now - store::kFreshHeartbeatSeconds) {
      throw ApiError(409, "fresh heartbeat required");
    }
    leased->job = scheduler::select(state, db, *node, now);
    // Nothing to run: the claim's own steps roll back (the group's upkeep stays).
    if (!leased->job) return;
    Claim& granted = leased->granted;
    granted.claim_id = codec::new_uuid_v4();
    granted.lease_expires_at =
        state.clock().now_unix() + static_cast<std::int64_t>(state.config().lease_seconds);
    job_table::lease(db, leased->job->id, node_id, granted.claim_id, granted.lease_expires_at,
                     state.clock().now_unix());
    scheduler::record_dispatch(db, node_id, leased->job->kind);
    transaction.release();
  };
  return StagedWrite{std::move(work), [leased] { return answer(*leased); }};
}

}  // namespace coordinator
