#include "coordinator/lease_reaping.hpp"

#include <string>
#include <tuple>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/metrics_control.hpp"
#include "core/config.hpp"
#include "protocol/job_kinds.hpp"
#include "core/sqlite.hpp"

namespace coordinator {
namespace lease_reaping {
namespace {

constexpr std::string_view kCutVanishedMediaLeases =
    "UPDATE jobs SET lease_until=?1 WHERE status='running' AND lease_until>?1 AND kind IN "
    "('media.image-preview.v1','media.video-transcode.v1','media.video-poster.v1') AND NOT "
    "EXISTS(SELECT 1 FROM nodes WHERE nodes.id=jobs.node_id AND nodes.last_seen>=?2)";
constexpr std::string_view kMarkFailedMediaNodes =
    "INSERT INTO media_failed_nodes(job_id,node_id,failed_at) SELECT id,node_id,?1 FROM jobs "
    "WHERE status='running' AND lease_until<=?1 AND node_id IS NOT NULL AND kind IN "
    "('media.image-preview.v1','media.video-transcode.v1','media.video-poster.v1') ON "
    "CONFLICT(job_id,node_id) DO UPDATE SET failed_at=excluded.failed_at";
constexpr std::string_view kCountFinalExpiries =
    "SELECT node_id,COUNT(*) FROM jobs WHERE kind<>?1 AND kind NOT IN "
    "('events.store.v1','events.query.v1') AND status='running' AND attempts>=?2 AND "
    "lease_until<=?3 AND node_id IS NOT NULL GROUP BY node_id";
constexpr std::string_view kAddFailedJobs =
    "INSERT INTO metric_samples(node_id,minute,observed,failed_jobs)VALUES(?1,?2,?3,?4) ON "
    "CONFLICT(node_id,minute)DO UPDATE SET "
    "failed_jobs=MIN(1000000,failed_jobs+excluded.failed_jobs),dirty=1";
constexpr std::string_view kRequeueOrFail =
    "UPDATE jobs SET status=CASE WHEN attempts>=?1 THEN 'failed' ELSE 'queued' END,error=CASE "
    "WHEN attempts>=?1 THEN 'lease expired after maximum attempts' ELSE NULL END,payload=CASE "
    "WHEN attempts>=?1 THEN 'null' ELSE payload END,node_id=NULL,claim_id=NULL,lease_until=NULL,"
    "updated=?2 WHERE status='running' AND lease_until<=?2 AND kind<>'metrics.store.v1'";
constexpr std::string_view kFailStorageLeases =
    "UPDATE jobs SET status='failed',error='storage_unavailable',node_id=NULL,claim_id=NULL,"
    "lease_until=NULL,updated=?1 WHERE status='running' AND lease_until<=?1 AND "
    "kind='metrics.store.v1'";
constexpr std::string_view kFailLatePreviews =
    "UPDATE jobs SET status='failed',error='preview dispatch deadline exceeded',payload='null',"
    "updated=?1 WHERE status='queued' AND kind IN (?2,?3) AND created<?4";
constexpr std::string_view kDeleteExpiredResults =
    "DELETE FROM jobs WHERE status IN ('completed','failed') AND updated<?1 AND kind NOT IN "
    "('metrics.store.v1','events.store.v1','events.query.v1')";

}  // namespace

void expire(const Coordinator& state, sqlite::Database& db) {
  const config::CoordinatorConfig& config = state.config();
  const timekeeping::Clock& clock = state.clock();
  const auto max_attempts = static_cast<std::int64_t>(config.max_attempts);

  std::int64_t now = clock.now_unix();
  db.execute(kCutVanishedMediaLeases, now, now - kVanishedNodeSeconds);
  db.execute(kMarkFailedMediaNodes, now);

  now = clock.now_unix();
  // The counts are collected before any sample is written.
  const auto final_expiries =
      db.prepare(kCountFinalExpiries)
          .rows<std::string, std::uint32_t>(std::string_view(job_kinds::kMetricsStore),
                                            max_attempts, now);
  now = clock.now_unix();
  for (const auto& [node_id, count] : final_expiries) {
    db.execute(kAddFailedJobs, node_id, metrics_control::minute_of(now), now, count);
  }
  db.execute(kRequeueOrFail, max_attempts, clock.now_unix());
  db.execute(kFailStorageLeases, clock.now_unix());
  now = clock.now_unix();
  db.execute(kFailLatePreviews, now, std::string_view(job_kinds::kImagePreview),
             std::string_view(job_kinds::kVideoPoster), now - kPreviewDeadlineSeconds);
  db.execute(kDeleteExpiredResults,
             clock.now_unix() - static_cast<std::int64_t>(config.retention_seconds));
}

}  // namespace lease_reaping

namespace {

// The number and result bytes of the retained finished ordinary jobs, from the running totals.
constexpr std::string_view kRetainedTotals =
    "SELECT COALESCE(SUM(rows),0),COALESCE(SUM(result_bytes),0) FROM job_totals WHERE status IN "
    "('completed','failed') AND ordinary=1";
// The oldest of each finished status, read in the order of its index, then the older of the two.
constexpr std::string_view kDeleteOldestRetained =
    "DELETE FROM jobs WHERE seq=(SELECT seq FROM (SELECT * FROM (SELECT seq,updated FROM jobs "
    "WHERE status='completed' AND kind NOT IN ('metrics.store.v1','events.store.v1',"
    "'events.query.v1') ORDER BY updated,seq LIMIT 1) UNION ALL SELECT * FROM (SELECT seq,updated "
    "FROM jobs WHERE status='failed' AND kind NOT IN ('metrics.store.v1','events.store.v1',"
    "'events.query.v1') ORDER BY updated,seq LIMIT 1)) ORDER BY updated,seq LIMIT 1)";

}  // namespace

void trim_results(const Coordinator& state, sqlite::Database& db) {
  const config::CoordinatorConfig& config = state.config();
  try {
    sqlite::Statement totals = db.prepare(kRetainedTotals);
    for (;;) {
      const auto [count, bytes] = totals.rows<std::int64_t, std::int64_t>().front();
      if (static_cast<std::uint64_t>(count) <= config.max_retained_jobs &&
          static_cast<std::uint64_t>(bytes) <= config.max_retained_result_bytes) {
        return;
      }
      db.execute(kDeleteOldestRetained);
      // Nothing left to delete although the bounds are exceeded cannot happen: an empty set
      // counts 0 rows and 0 bytes. Guard anyway so a broken bound can never spin.
      if (db.changes() == 0) return;
    }
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
}

}  // namespace coordinator
