#include "coordinator/completion.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Whether the owner of `kind` looks into a result; every other kind's result is only stored.
bool looks_into_result(std::string_view kind) {
  return job_kinds::is_video(kind) || kind == job_kinds::kEventsStore ||
         kind == job_kinds::kEventsQuery || kind == job_kinds::kMetricsStore;
}

// The report with its result read as a value. The result's text is within max_result_bytes.
Completion with_value(const CompletionText& report) {
  Completion out{report.node_id, report.job_id, report.claim_id, std::nullopt, report.error};
  if (report.result) out.result = json::from_text<boost::json::value>(report.result->text);
  return out;
}

// Commits a media output the result names, and hands the outcome to whoever owns the job's kind,
// or counts it in the node's metrics.
void record_outcome(const Coordinator& state, sqlite::Database& db, const CompletionText& text,
                    std::string_view kind) {
  const std::int64_t now = state.clock().now_unix();
  if (!looks_into_result(kind)) {
    metrics_control::record_completion(db, text.node_id, text.error.has_value(), now);
    return;
  }
  const Completion report = with_value(text);
  artifacts::commit_result(state, db, kind, report);
  if (kind == job_kinds::kEventsStore) {
    operational_control::finish(state, db, report);
  } else if (kind == job_kinds::kEventsQuery) {
    worker_observations::finish(db, report);
  } else if (kind == job_kinds::kMetricsStore) {
    finish_metrics(state, db, report);
  } else {
    metrics_control::record_completion(db, report.node_id, report.error.has_value(), now);
  }
}

}  // namespace

json::ParseOptions report_reading(const Coordinator& state) {
  json::ParseOptions options;
  options.max_value_text = state.config().max_result_bytes;
  return options;
}

Staged complete(const Coordinator& state, const Headers& headers, CompletionText report) {
  if (!state.node_tokens().contains(report.node_id)) throw unauthorized();
  state.auth_node(headers, report.node_id);
  if (report.result.has_value() == report.error.has_value() ||
      (report.error && report.error->size() > kMaxCompletionErrorBytes)) {
    throw ApiError(400, "supply result or error");
  }
  // Read as report_reading() says, a result over the limit holds the limit and one byte.
  if (report.result && report.result->text.size() > state.config().max_result_bytes) {
    throw ApiError(413, "result too large");
  }

  return stage([&state, report = std::move(report)](sqlite::Database& db) mutable {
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
    record_outcome(state, db, report, kind);
    std::optional<std::string_view> result_text;
    if (report.result) result_text = report.result->text;
    job_table::finish(db, report.job_id, report.error ? "failed" : "completed", result_text,
                      report.error, state.clock().now_unix());
    // Stored: the result's text (up to max_result_bytes) is let go of before the trim reads
    // each result it deletes.
    report.result.reset();
    trim_results(state, db);
    transaction.release();
    return acknowledge(seq);
  });
}

}  // namespace coordinator
