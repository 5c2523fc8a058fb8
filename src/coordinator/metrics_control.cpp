#include "coordinator/metrics_control.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/store.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/sqlite.hpp"
#include "protocol/job_kinds.hpp"
#include "protocol/job_protocol.hpp"
#include "telemetry/metric_batch.hpp"

namespace coordinator::metrics_control {
namespace {

constexpr std::int64_t kSampleSeconds = 60;
// Sixty one-minute samples are kept: the current minute and the 59 before it.
constexpr std::int64_t kWindowSeconds = 3540;
// A storage batch, and so a receipt, names at most this many samples.
constexpr std::uint64_t kMaxBatchSamples = metrics::kMaxBatchSamples;
// Storage jobs are dropped an hour after they end, or an hour after they were made while open.
constexpr std::int64_t kJobLifetimeSeconds = 3600;
// Between two queued batches, and from a failure to the job's return to the queue.
constexpr std::int64_t kQueueSpacingSeconds = 60;
constexpr std::int64_t kRetrySeconds = 60;
// Storage acknowledged within this many seconds counts as healthy.
constexpr std::int64_t kStorageAckSeconds = 180;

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
constexpr std::string_view kAllDirty = "UPDATE metric_samples SET dirty=1 WHERE dirty=0";
constexpr std::string_view kStateNode = "SELECT node_id FROM metrics_storage_state WHERE id=1";
constexpr std::string_view kResetState =
    "UPDATE metrics_storage_state SET node_id=?1,last_ack=NULL,stored_samples=0,last_error=NULL,"
    "last_queued=0 WHERE id=1";
// One question over the open batches and the spacing kept in this module's state: it reads jobs,
// but stays whole here beside the state it asks about.
constexpr std::string_view kBusy =
    "SELECT EXISTS(SELECT 1 FROM jobs WHERE kind='metrics.store.v1' AND status IN "
    "('queued','running','failed')) OR EXISTS(SELECT 1 FROM metrics_storage_state WHERE id=1 AND "
    "last_queued>?1)";
// Only minutes that have come: the storage node refuses a whole batch holding a sample dated
// ahead of its clock, as those kept from before a step of the clock back are.
constexpr std::string_view kDirtySamples =
    "SELECT node_id,minute,active_jobs,completed_jobs,failed_jobs,cpu,memory FROM metric_samples "
    "WHERE dirty=1 AND minute<=?2 ORDER BY minute,node_id LIMIT ?1";
constexpr std::string_view kMarkQueued =
    "UPDATE metric_samples SET dirty=0 WHERE node_id=?1 AND minute=?2";
constexpr std::string_view kNoteQueued =
    "UPDATE metrics_storage_state SET last_queued=?1 WHERE id=1";
// The pacing kept in the state: the last batch's queuing (0 while none was) and the last
// acknowledgement (NULL while none came).
constexpr std::string_view kMoveStatePacing =
    "UPDATE metrics_storage_state SET last_queued=CASE WHEN last_queued=0 THEN 0 ELSE "
    "last_queued+?1 END,last_ack=last_ack+?1 WHERE id=1";
constexpr std::string_view kCapStatePacing =
    "UPDATE metrics_storage_state SET last_queued=MIN(last_queued,?1),last_ack=MIN(last_ack,?1) "
    "WHERE id=1 AND (last_queued>?1 OR last_ack>?1)";
constexpr std::string_view kSamples =
    "SELECT minute,active_jobs,completed_jobs,failed_jobs,cpu,memory FROM metric_samples WHERE "
    "node_id=?1 AND minute>=?2 ORDER BY minute LIMIT 60";
constexpr std::string_view kStorageState =
    "SELECT last_ack,stored_samples,last_error FROM metrics_storage_state WHERE id=1";
// The pattern also matches a longer capability name holding the text; it only picks a status
// word.
constexpr std::string_view kStorageNodeFresh =
    "SELECT COUNT(*) FROM nodes WHERE id=?1 AND last_seen>=?2 AND "
    "capabilities LIKE '%metrics.store.v1%'";
constexpr std::string_view kStorageFailed =
    "UPDATE metrics_storage_state SET last_error='storage_unavailable' WHERE id=1";
constexpr std::string_view kStorageAcknowledged =
    "UPDATE metrics_storage_state SET last_ack=?1,stored_samples=stored_samples+?2,"
    "last_error=NULL WHERE id=1";

// A stored count as a sample carries it: never negative, at most the 32-bit range.
std::uint32_t count_of(std::int64_t stored) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(stored, 0, std::numeric_limits<std::uint32_t>::max()));
}

// A reading as shipped and shown: absent unless it is a finite number.
std::optional<double> finite(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

boost::json::value reading(const std::optional<double>& value) {
  const std::optional<double> shown = finite(value);
  if (!shown) return nullptr;
  return *shown;
}

boost::json::value iso_or_null(const std::optional<std::int64_t>& unix_seconds) {
  if (!unix_seconds) return nullptr;
  return boost::json::string(iso(*unix_seconds));
}

// Drops storage jobs an hour after they ended, and open ones an hour after they were made; the
// samples of a dropped open job may never have arrived, so every sample is sent again.
void drop_old_jobs(sqlite::Database& db, std::int64_t now) {
  job_table::delete_done_metrics_batches(db, now - kJobLifetimeSeconds);
  if (job_table::delete_stale_metrics_batches(db, now - kJobLifetimeSeconds) > 0) {
    db.execute(kAllDirty);
  }
}

// A storage node other than the one the state was kept for starts over: its jobs and state are
// discarded and every sample is sent to it again.
void follow_storage_node(sqlite::Database& db, const std::optional<std::string>& configured) {
  sqlite::Statement row = db.prepare(kStateNode);
  const std::optional<std::string> kept =
      row.query() ? row.column<std::optional<std::string>>(0) : std::nullopt;
  row.reset();
  if (kept == configured) return;
  job_table::delete_metrics_batches(db);
  db.execute(kAllDirty);
  db.execute(kResetState, configured);
}

// Queues the oldest dirty samples (by minute, then node) of minutes up to `now` as one storage job
// and marks them clean.
void queue_batch(sqlite::Database& db, std::int64_t now) {
  metrics::Batch batch;
  {
    sqlite::Statement rows = db.prepare(kDirtySamples);
    for (bool more = rows.query(static_cast<std::int64_t>(kMaxBatchSamples), now); more;
         more = rows.step()) {
      metrics::MetricSample sample;
      sample.node_id = rows.column<std::string>(0);
      sample.minute = rows.column<std::int64_t>(1);
      sample.active_jobs = count_of(rows.column<std::int64_t>(2));
      sample.completed_jobs = count_of(rows.column<std::int64_t>(3));
      sample.failed_jobs = count_of(rows.column<std::int64_t>(4));
      sample.cpu_percent = finite(rows.column<std::optional<double>>(5));
      sample.memory_percent = finite(rows.column<std::optional<double>>(6));
      batch.samples.push_back(std::move(sample));
    }
  }
  if (batch.samples.empty()) return;
  std::string payload;
  batch.write_json(payload);
  const std::string hash = codec::hex_digest(crypto::sha256(payload));
  job_table::queue(db, codec::new_uuid_v4(), job_kinds::kMetricsStore, payload, hash, now);
  sqlite::Statement mark = db.prepare(kMarkQueued);
  for (const metrics::MetricSample& sample : batch.samples) mark.run(sample.node_id, sample.minute);
  db.execute(kNoteQueued, now);
}

}  // namespace

std::int64_t minute_of(std::int64_t now) {
  std::int64_t rest = now % kSampleSeconds;
  if (rest < 0) rest += kSampleSeconds;
  return now - rest;
}

std::int64_t first_kept_minute(std::int64_t now) { return minute_of(now) - kWindowSeconds; }

std::int64_t done_batch_moment(std::int64_t updated) {
  // Dropped once they ended strictly before now - kJobLifetimeSeconds.
  return timekeeping::saturating_add(updated, kJobLifetimeSeconds + 1);
}

std::int64_t stale_batch_moment(std::int64_t created) {
  // Dropped once they were made strictly before now - kJobLifetimeSeconds.
  return timekeeping::saturating_add(created, kJobLifetimeSeconds + 1);
}

std::int64_t failed_batch_moment(std::int64_t updated) {
  // Back in the queue once they failed at or before now - kRetrySeconds.
  return timekeeping::saturating_add(updated, kRetrySeconds);
}

std::int64_t next_batch_moment(std::int64_t last_queued) {
  // The spacing holds while the last batch was queued after now - kQueueSpacingSeconds.
  return timekeeping::saturating_add(last_queued, kQueueSpacingSeconds);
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
  db.execute(kDropOldSamples, first_kept_minute(now));
}

void record_completion(sqlite::Database& db, std::string_view node_id, bool failed,
                       std::int64_t now) {
  const std::int64_t minute = minute_of(now);
  db.execute(kRecordCompletion, node_id, minute, now, failed ? 0 : 1, failed ? 1 : 0);
  db.execute(kDropOldSamples, first_kept_minute(now));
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

void maintain(const Coordinator& state, sqlite::Database& db) {
  sqlite::Savepoint savepoint(db, "metrics_maintenance");
  const std::int64_t now = state.clock().now_unix();
  db.execute(kDropOldSamples, first_kept_minute(now));
  drop_old_jobs(db, now);
  const std::optional<std::string>& storage_node = state.config().metrics_storage_node;
  follow_storage_node(db, storage_node);
  if (storage_node) {
    job_table::requeue_failed_metrics_batches(db, now, now - kRetrySeconds);
    // One job is open at a time, and batches are queued at least a minute apart.
    if (!*db.query_value<bool>(kBusy, now - kQueueSpacingSeconds)) queue_batch(db, now);
  }
  savepoint.release();
}

void move_pacing(sqlite::Database& db, std::int64_t seconds) {
  db.execute(kMoveStatePacing, seconds);
  // The open and failed batches count their hour from their making and their retry from their
  // failure.
  job_table::move_open_metrics_batches(db, seconds);
}

void cap_pacing(sqlite::Database& db, std::int64_t latest) {
  db.execute(kCapStatePacing, latest);
  job_table::cap_open_metrics_batches(db, latest);
}

boost::json::object node_summary(sqlite::Database& db, std::string_view node_id, std::int64_t now) {
  // Samples past their hour wait for the next upkeep pass to delete them; they are never shown.
  sqlite::Statement rows = db.prepare(kSamples);
  boost::json::array samples;
  for (bool more = rows.query(node_id, first_kept_minute(now)); more; more = rows.step()) {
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

boost::json::object storage_summary(const Coordinator& state, sqlite::Database& db) {
  const std::int64_t now = state.clock().now_unix();
  const std::optional<std::string>& node_id = state.config().metrics_storage_node;
  std::optional<std::int64_t> last_ack;
  std::int64_t stored = 0;
  std::optional<std::string> last_error;
  {
    sqlite::Statement row = db.prepare(kStorageState);
    if (row.query()) {
      last_ack = row.column<std::optional<std::int64_t>>(0);
      stored = row.column<std::int64_t>(1);
      last_error = row.column<std::optional<std::string>>(2);
    }
  }
  std::string_view status = "unconfigured";
  if (node_id) {
    if (last_error) {
      status = "error";
    } else if (*db.query_value<std::int64_t>(kStorageNodeFresh, *node_id,
                                             now - store::kFreshHeartbeatSeconds) == 0) {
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
  summary["stored_samples"] = stored;
  summary["queued_batches"] = job_table::count_open_metrics_batches(db);
  summary["last_error"] =
      last_error ? boost::json::value(boost::json::string(*last_error)) : nullptr;
  return summary;
}

}  // namespace coordinator::metrics_control
