#include "coordinator/upkeep_clock.hpp"

#include <optional>

#include "coordinator/coordinator_config.hpp"
#include "coordinator/lease_reaping.hpp"
#include "coordinator/metrics_control.hpp"
#include "coordinator/presence.hpp"
#include "coordinator/scheduler.hpp"
#include "core/sqlite.hpp"

namespace coordinator::upkeep_clock {
namespace {

// The moment of each rule that waits a span after a stored time comes from the module that owns
// the rule, as an SQL function of that time defined on this connection by install(); the
// statements below name the columns and never a span. A rule that acts once a stored time itself
// is reached (a lease end, an expiry) is dated by that column.
//
//   upkeep_lease_cut(last_seen)          lease_reaping: media leases of a silent node are cut
//   upkeep_late_preview(created)         lease_reaping: a queued preview or poster fails
//   upkeep_retained(at)                  the configuration's retention: finished ordinary jobs,
//                                        health, capacity and node-control reports go
//   upkeep_failure_forgotten(failed_at)  scheduler::media: a failure mark goes
//   upkeep_batch_done(updated)           metrics_control: a completed storage job goes
//   upkeep_batch_stale(created)          metrics_control: an open or failed storage job goes
//   upkeep_batch_retry(updated)          metrics_control: a failed storage job returns
//   upkeep_batch_spacing(last_queued)    metrics_control: the next batch may be queued (once the
//                                        minute of a dirty sample has come)
// Those two count from no earlier than the coordinator's start (presence::since): they are given
// the later of the stored time and PRESENCE_SINCE.
constexpr std::string_view kCreate =
    "CREATE TEMP TABLE upkeep_due(id INTEGER PRIMARY KEY CHECK(id=1),at NOT NULL)";
constexpr std::string_view kStart = "INSERT INTO temp.upkeep_due VALUES(1,-9223372036854775808)";

// The moment at which the upkeep may act on a job row `R`.
#define UPKEEP_JOB_MOMENT(R)                                                                      \
  "CASE WHEN " R ".status='running' THEN MIN(COALESCE(" R                                         \
  ".lease_until,9223372036854775807),"                                                            \
  "CASE WHEN " R                                                                                  \
  ".kind IN ('media.image-preview.v1','media.video-transcode.v1',"                                \
  "'media.video-poster.v1') THEN COALESCE((SELECT upkeep_lease_cut(MAX(last_seen," PRESENCE_SINCE \
  ")) FROM "                                                                                      \
  "nodes WHERE id=" R                                                                             \
  ".node_id),-9223372036854775808) ELSE 9223372036854775807 END) "                                \
  "WHEN " R ".status='queued' AND " R                                                             \
  ".kind IN ('media.image-preview.v1','media.video-poster.v1') "                                  \
  "THEN upkeep_late_preview(MAX(" R ".created," PRESENCE_SINCE                                    \
  ")) "                                                                                           \
  "WHEN " R ".status IN ('completed','failed') AND " R                                            \
  ".kind NOT IN ('metrics.store.v1',"                                                             \
  "'events.store.v1','events.query.v1') THEN upkeep_retained(" R                                  \
  ".updated) "                                                                                    \
  "ELSE 9223372036854775807 END"
// At once when a job that leaves the queue has failure marks, or when a job with artifact rows
// changes: the sweeps of those rows look at the job.
#define UPKEEP_JOB_ORPHANS                                                                      \
  "CASE WHEN (OLD.status IN ('queued','running') AND (NEW.status IS NULL OR NEW.status NOT IN " \
  "('queued','running')) AND EXISTS(SELECT 1 FROM media_failed_nodes WHERE job_id=OLD.id)) OR " \
  "EXISTS(SELECT 1 FROM artifact_files WHERE job_id=OLD.id) THEN -9223372036854775808 "         \
  "ELSE 9223372036854775807 END"

// The moment at which the metrics upkeep may act on a metrics storage job row `R`.
#define UPKEEP_METRICS_JOB_MOMENT(R)                                                  \
  "CASE WHEN " R ".kind<>'metrics.store.v1' THEN 9223372036854775807 WHEN " R         \
  ".status='completed' THEN upkeep_batch_done(" R ".updated) WHEN " R                 \
  ".status='failed' THEN MIN(upkeep_batch_retry(" R ".updated),upkeep_batch_stale(" R \
  ".created)) WHEN " R ".status IN ('queued','running') THEN upkeep_batch_stale(" R   \
  ".created) "                                                                        \
  "ELSE 9223372036854775807 END"
// The moment at which dirty samples may be queued for a configured storage node while no
// storage job is open: a batch holds only samples whose minute has come (those dated ahead of a
// clock set back wait for theirs).
#define UPKEEP_DIRTY_MINUTE "(SELECT MIN(minute) FROM metric_samples WHERE dirty=1)"
#define UPKEEP_METRICS_QUEUE_MOMENT                                                             \
  "COALESCE((SELECT MAX(upkeep_batch_spacing(last_queued)," UPKEEP_DIRTY_MINUTE                 \
  ") FROM "                                                                                     \
  "metrics_storage_state WHERE id=1 AND node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM jobs " \
  "WHERE kind='metrics.store.v1' AND status IN ('queued','running','failed'))),"                \
  "9223372036854775807)"

constexpr std::string_view kTriggers =
    "CREATE TEMP TRIGGER upkeep_job_insert AFTER INSERT ON main.jobs BEGIN "
    "UPDATE upkeep_due SET at=MIN(at," UPKEEP_JOB_MOMENT("NEW") "); END;"
    "CREATE TEMP TRIGGER upkeep_job_update AFTER UPDATE OF status,kind,node_id,claim_id,"
    "lease_until,created,updated ON main.jobs BEGIN "
    "UPDATE upkeep_due SET at=MIN(at," UPKEEP_JOB_MOMENT("NEW") ",(SELECT " UPKEEP_JOB_ORPHANS
    ")); END;"
    "CREATE TEMP TRIGGER upkeep_job_delete AFTER DELETE ON main.jobs BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,(SELECT CASE WHEN EXISTS(SELECT 1 FROM media_failed_nodes "
    "WHERE job_id=OLD.id) OR EXISTS(SELECT 1 FROM artifact_files WHERE job_id=OLD.id) THEN "
    "-9223372036854775808 ELSE 9223372036854775807 END)); END;"
    // A node's heartbeat only ever delays the cut of its media leases; an older time or a
    // vanished row brings it forward.
    "CREATE TEMP TRIGGER upkeep_node_update AFTER UPDATE OF last_seen ON main.nodes "
    "WHEN NEW.last_seen<OLD.last_seen BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,upkeep_lease_cut(MAX(NEW.last_seen," PRESENCE_SINCE "))); END;"
    "CREATE TEMP TRIGGER upkeep_node_delete AFTER DELETE ON main.nodes BEGIN "
    "UPDATE upkeep_due SET at=-9223372036854775808; END;"
    "CREATE TEMP TRIGGER upkeep_failure_insert AFTER INSERT ON main.media_failed_nodes BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,upkeep_failure_forgotten(NEW.failed_at),(SELECT CASE WHEN EXISTS(SELECT 1 FROM jobs "
    "WHERE id=NEW.job_id AND status IN ('queued','running')) THEN 9223372036854775807 ELSE "
    "-9223372036854775808 END)); END;"
    "CREATE TEMP TRIGGER upkeep_failure_update AFTER UPDATE ON main.media_failed_nodes BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,upkeep_failure_forgotten(NEW.failed_at),(SELECT CASE WHEN EXISTS(SELECT 1 FROM jobs "
    "WHERE id=NEW.job_id AND status IN ('queued','running')) THEN 9223372036854775807 ELSE "
    "-9223372036854775808 END)); END;"
    "CREATE TEMP TRIGGER upkeep_artifact_insert AFTER INSERT ON main.artifact_files BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,NEW.expires,CASE WHEN NEW.direction='output' AND "
    "NEW.state='ready' THEN -9223372036854775808 ELSE 9223372036854775807 END); END;"
    "CREATE TEMP TRIGGER upkeep_artifact_update AFTER UPDATE ON main.artifact_files BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,NEW.expires,CASE WHEN NEW.direction='output' AND "
    "NEW.state='ready' THEN -9223372036854775808 ELSE 9223372036854775807 END); END;"
    "CREATE TEMP TRIGGER upkeep_mongo_insert AFTER INSERT ON main.mongo_grants "
    "WHEN NEW.status IN ('queued','claimed') BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,NEW.expires); END;"
    "CREATE TEMP TRIGGER upkeep_mongo_update AFTER UPDATE OF status,expires ON main.mongo_grants "
    "WHEN NEW.status IN ('queued','claimed') BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,NEW.expires); END;"
    // A new report row may belong to a node that is no longer enrolled.
    "CREATE TEMP TRIGGER upkeep_health_insert AFTER INSERT ON main.node_health BEGIN "
    "UPDATE upkeep_due SET at=-9223372036854775808; END;"
    "CREATE TEMP TRIGGER upkeep_health_update AFTER UPDATE ON main.node_health BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,upkeep_retained(NEW.received_at),CASE WHEN "
    "NEW.node_id IS NOT OLD.node_id THEN -9223372036854775808 ELSE 9223372036854775807 END); END;"
    "CREATE TEMP TRIGGER upkeep_capacity_insert AFTER INSERT ON main.node_capacity BEGIN "
    "UPDATE upkeep_due SET at=-9223372036854775808; END;"
    "CREATE TEMP TRIGGER upkeep_capacity_update AFTER UPDATE ON main.node_capacity BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,upkeep_retained(NEW.received_at),CASE WHEN "
    "NEW.node_id IS NOT OLD.node_id THEN -9223372036854775808 ELSE 9223372036854775807 END); END;"
    // Metrics storage jobs: done ones go an hour after they ended, open ones an hour after they
    // were made, failed ones return a minute after they failed; a job that ends or goes may let
    // the next batch be queued. Dirty samples may be queued a minute after the last batch while
    // no job is open. Samples past their hour may wait for the next pass: nothing shows or
    // queues them.
    "CREATE TEMP TRIGGER upkeep_metrics_job_insert AFTER INSERT ON main.jobs "
    "WHEN NEW.kind='metrics.store.v1' BEGIN "
    "UPDATE upkeep_due SET at=MIN(at," UPKEEP_METRICS_JOB_MOMENT("NEW") "); END;"
    "CREATE TEMP TRIGGER upkeep_metrics_job_update AFTER UPDATE OF status,kind,created,updated "
    "ON main.jobs WHEN NEW.kind='metrics.store.v1' OR OLD.kind='metrics.store.v1' BEGIN "
    "UPDATE upkeep_due SET at=MIN(at," UPKEEP_METRICS_JOB_MOMENT("NEW") ","
    UPKEEP_METRICS_QUEUE_MOMENT "); END;"
    "CREATE TEMP TRIGGER upkeep_metrics_job_delete AFTER DELETE ON main.jobs "
    "WHEN OLD.kind='metrics.store.v1' BEGIN "
    "UPDATE upkeep_due SET at=MIN(at," UPKEEP_METRICS_QUEUE_MOMENT "); END;"
    "CREATE TEMP TRIGGER upkeep_metrics_sample_insert AFTER INSERT ON main.metric_samples BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,CASE WHEN NEW.dirty=1 THEN "
    UPKEEP_METRICS_QUEUE_MOMENT " ELSE 9223372036854775807 END); END;"
    "CREATE TEMP TRIGGER upkeep_metrics_sample_update AFTER UPDATE OF dirty "
    "ON main.metric_samples BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,CASE WHEN NEW.dirty=1 THEN "
    UPKEEP_METRICS_QUEUE_MOMENT " ELSE 9223372036854775807 END); END;"
    // Open restart commands expire; node-control reports pass their retention.
    "CREATE TEMP TRIGGER upkeep_restart_insert AFTER INSERT ON main.node_restart_commands "
    "WHEN NEW.status IN ('queued','claimed','armed','executing') BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,NEW.expires); END;"
    "CREATE TEMP TRIGGER upkeep_restart_update AFTER UPDATE OF status,expires ON "
    "main.node_restart_commands WHEN NEW.status IN ('queued','claimed','armed','executing') BEGIN "
    "UPDATE upkeep_due SET at=MIN(at,NEW.expires); END;"
    "CREATE TEMP TRIGGER upkeep_control_report_insert AFTER INSERT ON main.node_control_reports "
    "BEGIN UPDATE upkeep_due SET at=MIN(at,upkeep_retained(NEW.observed)); END;"
    "CREATE TEMP TRIGGER upkeep_control_report_update AFTER UPDATE OF observed ON "
    "main.node_control_reports BEGIN UPDATE upkeep_due SET at=MIN(at,upkeep_retained(NEW.observed));"
    " END;";

#undef UPKEEP_METRICS_QUEUE_MOMENT
#undef UPKEEP_METRICS_JOB_MOMENT
#undef UPKEEP_JOB_ORPHANS
#undef UPKEEP_JOB_MOMENT

constexpr std::string_view kHurry = "UPDATE temp.upkeep_due SET at=-9223372036854775808";
constexpr std::string_view kDue = "SELECT at<=?1 FROM temp.upkeep_due WHERE id=1";

// The earliest moment of every rule, computed from the rows; each a search of an index (a moment
// function is applied to the least stored time, which the index finds).
#define UPKEEP_NEXT_MOMENT                                                                         \
  "SELECT MIN(m) FROM ("                                                                           \
  "SELECT MIN(lease_until) AS m FROM jobs WHERE status='running' "                                 \
  "UNION ALL SELECT MIN(COALESCE((SELECT upkeep_lease_cut(MAX(last_seen," PRESENCE_SINCE           \
  ")) FROM nodes WHERE "                                                                           \
  "nodes.id=jobs.node_id),-9223372036854775808)) FROM jobs WHERE status='running' AND kind IN "    \
  "('media.image-preview.v1','media.video-transcode.v1','media.video-poster.v1') "                 \
  "UNION ALL SELECT upkeep_late_preview(MAX((SELECT MIN(created) FROM jobs WHERE status='queued' " \
  "AND kind IN ('media.image-preview.v1','media.video-poster.v1'))," PRESENCE_SINCE                \
  ")) "                                                                                            \
  "UNION ALL SELECT upkeep_retained((SELECT updated FROM jobs WHERE status='completed' AND kind "  \
  "NOT IN ('metrics.store.v1','events.store.v1','events.query.v1') ORDER BY updated LIMIT 1)) "    \
  "UNION ALL SELECT upkeep_retained((SELECT updated FROM jobs WHERE status='failed' AND kind "     \
  "NOT IN ('metrics.store.v1','events.store.v1','events.query.v1') ORDER BY updated LIMIT 1)) "    \
  "UNION ALL SELECT upkeep_failure_forgotten((SELECT MIN(failed_at) FROM media_failed_nodes)) "    \
  "UNION ALL SELECT MIN(expires) FROM artifact_files "                                             \
  "UNION ALL SELECT MIN(expires) FROM mongo_grants WHERE status IN ('queued','claimed') "          \
  "UNION ALL SELECT upkeep_retained((SELECT MIN(received_at) FROM node_health)) "                  \
  "UNION ALL SELECT upkeep_retained((SELECT MIN(received_at) FROM node_capacity)) "                \
  "UNION ALL SELECT upkeep_batch_done((SELECT MIN(updated) FROM jobs WHERE status='completed' "    \
  "AND kind='metrics.store.v1')) "                                                                 \
  "UNION ALL SELECT upkeep_batch_stale((SELECT MIN(created) FROM jobs WHERE status IN "            \
  "('queued','running','failed') AND kind='metrics.store.v1')) "                                   \
  "UNION ALL SELECT upkeep_batch_retry((SELECT MIN(updated) FROM jobs WHERE status='failed' AND "  \
  "kind='metrics.store.v1')) "                                                                     \
  "UNION ALL SELECT MAX(upkeep_batch_spacing(last_queued)," UPKEEP_DIRTY_MINUTE                    \
  ") FROM "                                                                                        \
  "metrics_storage_state WHERE id=1 AND node_id IS NOT NULL AND EXISTS(SELECT 1 FROM "             \
  "metric_samples WHERE dirty=1) AND NOT "                                                         \
  "EXISTS(SELECT 1 FROM jobs WHERE kind='metrics.store.v1' AND status IN "                         \
  "('queued','running','failed')) "                                                                \
  "UNION ALL SELECT MIN(expires) FROM node_restart_commands WHERE status IN "                      \
  "('queued','claimed','armed','executing') "                                                      \
  "UNION ALL SELECT upkeep_retained((SELECT MIN(observed) FROM node_control_reports)))"
constexpr std::string_view kNextMoment = UPKEEP_NEXT_MOMENT;
// Whether the stored moment is no later than the one the rows give afresh.
constexpr std::string_view kKeepsUp =
    "SELECT COALESCE((SELECT at FROM temp.upkeep_due WHERE id=1)<=(" UPKEEP_NEXT_MOMENT "),1)";
#undef UPKEEP_NEXT_MOMENT
#undef UPKEEP_DIRTY_MINUTE
constexpr std::string_view kSettle =
    "UPDATE temp.upkeep_due SET at=COALESCE(?1,9223372036854775807) WHERE id=1";

}  // namespace

void install(sqlite::Database& db, const config::CoordinatorConfig& config) {
  db.define_function("upkeep_lease_cut", lease_reaping::vanished_node_moment);
  db.define_function("upkeep_late_preview", lease_reaping::late_preview_moment);
  db.define_function("upkeep_retained",
                     [config](std::int64_t at) { return config.retention_moment(at); });
  db.define_function("upkeep_failure_forgotten", scheduler::media::forgotten_failure_moment);
  db.define_function("upkeep_batch_done", metrics_control::done_batch_moment);
  db.define_function("upkeep_batch_stale", metrics_control::stale_batch_moment);
  db.define_function("upkeep_batch_retry", metrics_control::failed_batch_moment);
  db.define_function("upkeep_batch_spacing", metrics_control::next_batch_moment);
  db.execute(kCreate);
  db.execute(kStart);
  db.exec(kTriggers);
}

void hurry(sqlite::Database& db) { db.execute(kHurry); }

bool due(sqlite::Database& db, std::int64_t now) {
  return db.query_value<bool>(kDue, now).value_or(true);
}

bool keeps_up(sqlite::Database& db) { return *db.query_value<bool>(kKeepsUp); }

void settle(sqlite::Database& db) {
  // The moment is a real number when a time was stored as one; it is kept as SQLite gives it.
  sqlite::Statement next = db.prepare(kNextMoment);
  if (!next.step() || next.is_null(0)) {
    db.execute(kSettle, std::nullopt);
    return;
  }
  if (next.column_type(0) == sqlite::Type::kInteger) {
    const std::int64_t moment = next.column_int64(0);
    next.reset();
    db.execute(kSettle, moment);
  } else {
    const double moment = next.column_double(0);
    next.reset();
    db.execute(kSettle, moment);
  }
}

}  // namespace coordinator::upkeep_clock
