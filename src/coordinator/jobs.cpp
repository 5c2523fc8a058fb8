#include "coordinator/jobs.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "coordinator/api_error.hpp"
#include "coordinator/artifacts.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/scheduler.hpp"
#include "coordinator/upkeep.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "protocol/job_kinds.hpp"
#include "protocol/job_protocol.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace coordinator::jobs {
namespace {

// The answer to a submission.
struct Submitted {
  std::string id;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(Submitted, (), (id, status))

// The answer to a job read.
struct JobView {
  std::string id;
  std::string status;
  json::RawValue result;  // empty text: null
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(JobView, (), (id, status, result, error))

// The answer to a read of a running video job, which also shows whose lease it runs under.
struct RunningVideoView {
  std::string id;
  std::string status;
  json::RawValue result;
  std::optional<std::string> error;
  std::string kind;
  std::optional<std::string> node_id;
  std::optional<std::string> claim_id;
  std::optional<std::int64_t> lease_expires_at;
};
BOOST_DESCRIBE_STRUCT(RunningVideoView, (),
                      (id, status, result, error, kind, node_id, claim_id, lease_expires_at))

// Whether some enrolled node may take `kind` at all.
bool enrolled_capability(const config::CoordinatorConfig& config, std::string_view kind) {
  return std::any_of(config.nodes.begin(), config.nodes.end(), [&](const auto& entry) {
    const std::vector<std::string>& granted = entry.second.capabilities;
    return std::find(granted.begin(), granted.end(), kind) != granted.end();
  });
}

// A stored result as it is shown: its compact text, or null when there is none or it does not
// read as JSON.
json::RawValue shown_result(const std::optional<std::string>& stored) {
  if (!stored) return {};
  try {
    return {json::compact(json::parse(*stored))};
  } catch (const json::DecodeError&) {
    return {};
  }
}

// A repeat of an existing job: the same kind and payload text answer its status; anything else
// under the same id is refused.
Response answer_repeat(const JobRequest& request, std::string_view payload_hash,
                       const job_table::Submitted& row) {
  if (row.kind != request.kind || row.payload_hash != payload_hash) {
    throw ApiError(409, "idempotency id belongs to different input");
  }
  return Response::json(200, json::to_text(Submitted{request.id, row.status}));
}

void require_capacity(const Coordinator& state, sqlite::Database& db, const JobRequest& request,
                      std::int64_t now) {
  if (!request.require_available && !job_kinds::is_media(request.kind)) return;
  if (!scheduler::has_capacity(state, db, request.kind, now)) {
    throw ApiError(429, "no available compute capacity");
  }
}

// The queue bounds over ordinary work: the number of queued and running jobs, and their payload
// bytes together with this payload.
void require_queue_room(const Coordinator& state, sqlite::Database& db, std::size_t payload_bytes) {
  const auto queued = job_table::count_queued(db);
  const auto bytes = job_table::queued_payload_bytes(db);
  const config::CoordinatorConfig& config = state.config();
  const auto total = static_cast<__int128>(bytes) + static_cast<__int128>(payload_bytes);
  if (queued >= config.max_queued_jobs || total > static_cast<__int128>(config.max_queue_bytes)) {
    throw ApiError(429, "queue full");
  }
}

}  // namespace

bool valid_job_id(std::string_view id) {
  try {
    codec::parse_uuid(id);
    return true;
  } catch (const errors::Error&) {
    return false;
  }
}

Staged submit(const Coordinator& state, const Headers& headers, JobRequest request) {
  Coordinator::auth(headers, state.producer_token());
  if (!valid_job_id(request.id) || !job_kinds::valid_kind(request.kind)) {
    throw ApiError(400, "invalid job id or kind");
  }
  if (job_kinds::is_telemetry(request.kind)) {
    throw ApiError(403, "telemetry jobs are coordinator managed");
  }
  const config::CoordinatorConfig& config = state.config();
  if (!enrolled_capability(config, request.kind)) {
    throw ApiError(422, "no enrolled node supports capability");
  }
  // The decoder kept the payload as compact text with every number as the producer wrote it:
  // that text is stored, measured and hashed as it is.
  const std::string& payload = request.payload.text;
  if (payload.size() > config.max_payload_bytes) throw ApiError(413, "payload too large");
  std::string payload_hash = codec::hex_digest(crypto::sha256(payload));

  return stage([&state, request = std::move(request),
                payload_hash = std::move(payload_hash)](sqlite::Database& db) {
    const std::string& text = request.payload.text;
    sqlite::Savepoint transaction(db, "request");
    const std::optional<job_table::Submitted> existing = job_table::find(db, request.id);
    if (existing) return answer_repeat(request, payload_hash, *existing);

    artifacts::validate_submission(state, db, request);
    // One reading: a job accepted for the capacity seen at `now` is stored as made at `now`.
    const std::int64_t now = state.clock().now_unix();
    require_capacity(state, db, request, now);
    require_queue_room(state, db, text.size());
    job_table::queue(db, request.id, request.kind, text, payload_hash, now);
    transaction.release();
    return Response::json(202, json::to_text(Submitted{request.id, "queued"}));
  });
}

Response read(const Coordinator& state, const Headers& headers, std::string_view id) {
  Coordinator::auth(headers, state.producer_token());
  return state.db([&](sqlite::Database& db) {
    reap(state, db);
    const std::optional<job_table::Shown> row = job_table::read(db, id);
    if (!row) throw ApiError(404, "job not found");
    const auto result = shown_result(row->result);
    if (row->status == "running" && job_kinds::is_video(row->kind)) {
      const RunningVideoView view{std::string(id), row->status,  result,        row->error,
                                  row->kind,       row->node_id, row->claim_id, row->lease_until};
      return Response::json(200, json::to_text(view));
    }
    const JobView view{std::string(id), row->status, result, row->error};
    return Response::json(200, json::to_text(view));
  });
}

}  // namespace coordinator::jobs
