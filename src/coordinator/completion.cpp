#include "coordinator/completion.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "coordinator/api_error.hpp"
#include "coordinator/artifacts.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/lease_reaping.hpp"
#include "coordinator/metrics_control.hpp"
#include "coordinator/operational_control.hpp"
#include "coordinator/scheduler.hpp"
#include "coordinator/worker_observations.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "protocol/job_kinds.hpp"
#include "protocol/job_protocol.hpp"

namespace coordinator {
namespace {

struct Acknowledgement {
  bool acknowledged = true;
  std::int64_t cursor = 0;
};
BOOST_DESCRIBE_STRUCT(Acknowledgement, (), (acknowledged, cursor))

Response acknowledge(std::int64_t seq) {
  return Response::json(200, json::to_text(Acknowledgement{true, seq}));
}

// The number of samples of a metrics batch payload; 0 when it is not an object with a samples
// list.
std::size_t batch_samples(std::string_view payload) {
  try {
    const json::Node node = json::parse(payload);
    if (node.kind != json::Kind::object) return 0;
    for (const json::Member& member : node.members) {
      if (member.key == "samples" && member.value->kind == json::Kind::array) {
        return member.value->elements.size();
      }
    }
  } catch (const json::DecodeError&) {
  }
  return 0;
}

// The outcome of a metrics storage job: an error marks the storage unavailable; a result must be
// a receipt for exactly the batch's samples.
void finish_metrics(const Coordinator& state, sqlite::Database& db, const Completion& report) {
  const bool failed = report.error.has_value();
  if (!failed) {
    const std::size_t expected = batch_samples(*job_table::payload(db, report.job_id));
    const std::optional<std::uint64_t> count = metrics_control::stored_samples(*report.result);
    if (!count || *count != expected) throw ApiError(400, "invalid storage receipt");
  }
  metrics_control::finish(db, report.result, failed, state.clock().now_unix());
}

// Hands the outcome to whoever owns the job's kind, or counts it in the node's metrics.
void record_outcome(const Coordinator& state, sqlite::Database& db, const Completion& report,
                    std::string_view kind) {
  if (kind == job_kinds::kEventsStore) {
    operational_control::finish(state, db, report);
    return;
  }
  if (kind == job_kinds::kEventsQuery) {
    worker_observations::finish(db, report);
    return;
  }
  if (kind == job_kinds::kMetricsStore) {
    finish_metrics(state, db, report);
    return;
  }
  metrics_control::record_completion(db, report.node_id, report.error.has_value(),
                                     state.clock().now_unix());
}

}  // namespace

Staged complete(const Coordinator& state, const Headers& headers, Completion report) {
  if (!state.node_tokens().contains(report.node_id)) throw unauthorized();
  state.auth_node(headers, report.node_id);
  if (report.result.has_value() == report.error.has_value() ||
      (report.error && report.error->size() > kMaxCompletionErrorBytes)) {
    throw ApiError(400, "supply result or error");
  }
  std::optional<std::string> result_text;
  if (report.result) {
    try {
      result_text = json::serialize(*report.result);
    } catch (const errors::Error&) {
      throw ApiError(400, "invalid result", std::current_exception());
    }
    if (result_text->size() > state.config().max_result_bytes) {
      throw ApiError(413, "result too large");
    }
  }

  return stage([&state, report = std::move(report),
                result_text = std::move(result_text)](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    const std::optional<job_table::ClaimState> row = job_table::claim_state(db, report.job_id);
    if (!row) throw ApiError(409, "stale claim");
    const auto& [seq, status, node_id, claim_id, lease_until] = *row;
    if (node_id != report.node_id || claim_id != report.claim_id) {
      throw ApiError(409, "stale claim");
    }
    if (status == "completed" || status == "failed") {
      // Already ended under this claim: acknowledge again without looking at the report.
      trim_results(state, db);
      transaction.release();
      return acknowledge(seq);
    }
    if (status != "running" || lease_until.value_or(0) <= state.clock().now_unix()) {
      throw ApiError(409, "stale claim");
    }

    const std::string kind = *job_table::kind(db, report.job_id);
    if (report.error && scheduler::media::retry(state, db, kind, report.node_id, report.job_id,
                                                state.clock().now_unix())) {
      metrics_control::record_completion(db, report.node_id, true, state.clock().now_unix());
      transaction.release();
      return acknowledge(seq);
    }
    artifacts::commit_result(state, db, kind, report);
    record_outcome(state, db, report, kind);
    job_table::finish(db, report.job_id, report.error ? "failed" : "completed", result_text,
                      report.error, state.clock().now_unix());
    trim_results(state, db);
    transaction.release();
    return acknowledge(seq);
  });
}

}  // namespace coordinator
