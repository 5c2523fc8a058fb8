#include "coordinator/metrics_control.hpp"

#include "coordinator/coordinator.hpp"
#include "core/job_protocol.hpp"
#include "core/sqlite.hpp"

namespace coordinator::metrics_control {
namespace {

constexpr std::int64_t kSampleSeconds = 60;
// Sixty one-minute samples are kept: the current minute and the 59 before it.
constexpr std::int64_t kWindowSeconds = 3540;

constexpr std::string_view kRecordSample =
    "INSERT INTO metric_samples(node_id,minute,observed,active_jobs,cpu,memory)VALUES(?1,?2,?3,?4,"
    "?5,?6) ON CONFLICT(node_id,minute)DO UPDATE SET observed=excluded.observed,active_jobs="
    "excluded.active_jobs,cpu=excluded.cpu,memory=excluded.memory,dirty=1";
constexpr std::string_view kDropOldSamples = "DELETE FROM metric_samples WHERE minute<?1";

// `now` rounded down to a multiple of a minute (towards minus infinity).
std::int64_t minute_of(std::int64_t now) {
  std::int64_t rest = now % kSampleSeconds;
  if (rest < 0) rest += kSampleSeconds;
  return now - rest;
}

}  // namespace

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

void maintain(const Coordinator&, sqlite::Database& db) {
  // The storage batches of the samples are queued by the metrics storage upkeep, which lands with
  // the metrics storage role; until then the savepoint holds no work.
  sqlite::Savepoint savepoint(db, "metrics_maintenance");
  savepoint.release();
}

}  // namespace coordinator::metrics_control
