#include "coordinator/jobs.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "coordinator/api_error.hpp"
#include "coordinator/artifacts.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/scheduler.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "protocol/job_kinds.hpp"
#include "protocol/job_protocol.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace coordinator::jobs {
namespace {

constexpr std::string_view kLookup = "SELECT kind,payload_hash,status FROM jobs WHERE id=?1";
// From the running totals of the ordinary jobs.
constexpr std::string_view kQueuedCount =
    "SELECT COALESCE(SUM(rows),0) FROM job_totals WHERE status IN ('queued','running') AND "
    "ordinary=1";
constexpr std::string_view kQueuedBytes =
    "SELECT COALESCE(SUM(payload_bytes),0) FROM job_totals WHERE status IN ('queued','running') "
    "AND ordinary=1";
constexpr std::string_view kInsert =
    "INSERT INTO jobs(id,kind,payload,payload_hash,created,updated)VALUES(?1,?2,?3,?4,?5,?5)";
constexpr std::string_view kReadJob =
    "SELECT status,result,error,kind,node_id,claim_id,lease_until FROM jobs WHERE id=?1";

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
                       const std::tuple<std::string, std::string, std::string>& row) {
  const auto& [kind, stored_hash, status] = row;
  if (kind != request.kind || stored_hash != payload_hash) {
    throw ApiError(409, "idempotency id belongs to different input");
  }
  return Response::json(200, json::to_text(Submitted{request.id, status}));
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
  const auto queued = *db.query_value<std::uint32_t>(kQueuedCount);
  const auto bytes = *db.query_value<std::int64_t>(kQueuedBytes);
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

Response submit(const Coordinator& state, const Headers& headers, const JobRequest& request) {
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
  const std::string payload_hash = codec::hex_digest(crypto::sha256(payload));

  return state.write([&](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    state.reap(db);
    auto existing = db.prepare(kLookup).rows<std::string, std::string, std::string>(request.id);
    if (!existing.empty()) return answer_repeat(request, payload_hash, existing.front());

    artifacts::validate_submission(state, db, request);
    const std::int64_t now = state.clock().now_unix();
    require_capacity(state, db, request, now);
    require_queue_room(state, db, payload.size());
    db.execute(kInsert, request.id, request.kind, payload, payload_hash, state.clock().now_unix());
    transaction.release();
    return Response::json(202, json::to_text(Submitted{request.id, "queued"}));
  });
}

Response read(const Coordinator& state, const Headers& headers, std::string_view id) {
  Coordinator::auth(headers, state.producer_token());
  return state.db([&](sqlite::Database& db) {
    state.reap(db);
    sqlite::Statement row = db.prepare(kReadJob);
    if (!row.query(id)) throw ApiError(404, "job not found");
    const auto status = row.column<std::string>(0);
    const auto result = shown_result(row.column<std::optional<std::string>>(1));
    const auto error = row.column<std::optional<std::string>>(2);
    const auto kind = row.column<std::string>(3);
    if (status == "running" && job_kinds::is_video(kind)) {
      const RunningVideoView view{std::string(id),
                                  status,
                                  result,
                                  error,
                                  kind,
                                  row.column<std::optional<std::string>>(4),
                                  row.column<std::optional<std::string>>(5),
                                  row.column<std::optional<std::int64_t>>(6)};
      return Response::json(200, json::to_text(view));
    }
    const JobView view{std::string(id), status, result, error};
    return Response::json(200, json::to_text(view));
  });
}

}  // namespace coordinator::jobs
