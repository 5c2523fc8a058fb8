#include "coordinator/metrics_control.hpp"

#include <boost/json/object.hpp>

#include "coordinator/coordinator.hpp"
#include "core/job_protocol.hpp"
#include "core/sqlite.hpp"

namespace coordinator::metrics_control {
namespace {

constexpr std::int64_t kSampleSeconds = 60;
// Sixty one-minute samples are kept: the current minute and the 59 before it.
constexpr std::int64_t kWindowSeconds = 3540;
// A storage batch, and so a receipt, names at most this many samples.
constexpr std::uint64_t kMaxBatchSamples = 256;

constexpr std::string_view kRecordSample =
    "INSERT INTO metric_samples(node_id,minute,observed,active_jobs,cpu,memory)VALUES(?1,?2,?3,?4,"
    "?5,?6) ON CONFLICT(node_id,minute)DO UPDATE SET observed=excluded.observed,active_jobs="
    "excluded.active_jobs,cpu=excluded.cpu,memory=excluded.memory,dirty=1";
constexpr std::string_view kRecordCompletion =
    "INSERT INTO metric_samples(node_id,minute,observed,completed_jobs,failed_jobs)VALUES(?1,?2,"
    "?3,?4,?5) ON CONFLICT(node_id,minute)DO UPDATE SET "
    "completed_jobs=completed_jobs+excluded.completed_jobs,failed_jobs=failed_jobs+excluded."
    "failed_jobs,dirty=1";
constexpr std::string_view kDropOldSamples = "DELETE FROM metric_samples WHERE minute<?1";
constexpr std::string_view kStorageFailed =
    "UPDATE metrics_storage_state SET last_error='storage_unavailable' WHERE id=1";
constexpr std::string_view kStorageAcknowledged =
    "UPDATE metrics_storage_state SET last_ack=?1,stored_samples=stored_samples+?2,"
    "last_error=NULL WHERE id=1";

}  // namespace

std::int64_t minute_of(std::int64_t now) {
  std::int64_t rest = now % kSampleSeconds;
  if (rest < 0) rest += kSampleSeconds;
  return now - rest;
}

void record_heartbeat(sqlite::Database& db, const Heartbeat& heartbeat, std::uint32_t active_jobs,
                      std::int64_t now) {
  const std::int64_t minute = minute_of(now);
  std::optional<double> cpu;
  std::optional<double> memory;
  if (heartbeat.telemetry) {
    cpu = heartbeat.telemetry->cpu_percent;
    memory = heartbeat.telemetry->memory_percent;
  }
  db.execute(kRecordSample, heartbeat.node_id, minute, now, active_jobs, cpu, memory);
  db.execute(kDropOldSamples, minute - kWindowSeconds);
}

void record_completion(sqlite::Database& db, std::string_view node_id, bool failed,
                       std::int64_t now) {
  const std::int64_t minute = minute_of(now);
  db.execute(kRecordCompletion, node_id, minute, now, failed ? 0 : 1, failed ? 1 : 0);
  db.execute(kDropOldSamples, minute - kWindowSeconds);
}

std::optional<std::uint64_t> stored_samples(const boost::json::value& result) {
  const boost::json::object* receipt = result.if_object();
  const boost::json::value* stored = receipt ? receipt->if_contains("stored_samples") : nullptr;
  if (stored != nullptr && stored->is_int64() && stored->get_int64() >= 0) {
    return static_cast<std::uint64_t>(stored->get_int64());
  }
  if (stored != nullptr && stored->is_uint64()) return stored->get_uint64();
  return std::nullopt;
}

void finish(sqlite::Database& db, const std::optional<boost::json::value>& result, bool failed,
            std::int64_t now) {
  if (failed) {
    db.execute(kStorageFailed);
    return;
  }
  const std::optional<std::uint64_t> count = result ? stored_samples(*result) : std::nullopt;
  const std::int64_t acknowledged =
      count && *count <= kMaxBatchSamples ? static_cast<std::int64_t>(*count) : 0;
  db.execute(kStorageAcknowledged, now, acknowledged);
}

void maintain(const Coordinator&, sqlite::Database& db) {
  // The storage batches of the samples are queued by the metrics storage upkeep, which lands with
  // the metrics storage role; until then the savepoint holds no work.
  sqlite::Savepoint savepoint(db, "metrics_maintenance");
  savepoint.release();
}

}  // namespace coordinator::metrics_control
