#include "coordinator/lease_reaping.hpp"

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/metrics_control.hpp"
#include "coordinator/presence.hpp"
#include "coordinator/scheduler.hpp"
#include "coordinator/store.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/sqlite.hpp"
#include "protocol/job_kinds.hpp"

namespace coordinator {
namespace lease_reaping {
namespace {

constexpr std::string_view kAddFailedJobs =
    "INSERT INTO metric_samples(node_id,minute,observed,failed_jobs)VALUES(?1,?2,?3,?4) ON "
    "CONFLICT(node_id,minute)DO UPDATE SET "
    "failed_jobs=MIN(?5,failed_jobs+excluded.failed_jobs),dirty=1";

}  // namespace

void expire(const Coordinator& state, sqlite::Database& db) {
  const config::CoordinatorConfig& config = state.config();
  const timekeeping::Clock& clock = state.clock();
  const auto max_attempts = static_cast<std::int64_t>(config.max_attempts);

  // Silence is counted from no earlier than the start: while the start is later than the edge of
  // a window, every stored time reads as inside it.
  const std::int64_t since = presence::since(db);
  std::int64_t now = clock.now_unix();
  const std::int64_t seen_since = now - kVanishedNodeSeconds;
  job_table::cut_vanished_media_leases(
      db, now, since >= seen_since ? std::numeric_limits<std::int64_t>::min() : seen_since);
  job_table::record_expired_media_leases(db, now);

  now = clock.now_unix();
  // The counts are collected before any sample is written.
  const auto final_expiries =
      job_table::count_final_expiries(db, job_kinds::kMetricsStore, max_attempts, now);
  now = clock.now_unix();
  for (const auto& [node_id, count] : final_expiries) {
    db.execute(kAddFailedJobs, node_id, metrics_control::minute_of(now), now, count,
               kFailedJobsCap);
  }
  job_table::requeue_or_fail_expired(db, max_attempts, clock.now_unix());
  job_table::fail_expired_storage_leases(db, clock.now_unix());
  now = clock.now_unix();
  if (const std::int64_t created_before = now - kPreviewDeadlineSeconds; since < created_before) {
    job_table::fail_late_previews(db, now, job_kinds::kImagePreview, job_kinds::kVideoPoster,
                                  created_before);
  }
  job_table::delete_past_retention(db, config.retained_since(clock.now_unix()));
}

void start(sqlite::Database& db, const timekeeping::Clock& clock, std::int64_t lease_seconds) {
  sqlite::Savepoint savepoint(db, "coordinator_start");
  presence::install(db, clock);
  const std::int64_t since = presence::since(db);
  job_table::renew_running_leases(db, timekeeping::saturating_add(since, lease_seconds));
  job_table::cap_live_times(db, since);
  store::cap_heartbeats(db, since);
  scheduler::media::cap_failures(db, since);
  savepoint.release();
}

bool follow_clock(const Coordinator& state, sqlite::Database& db) {
  if (presence::step(db, state.clock()) == 0) return false;
  sqlite::Savepoint savepoint(db, "clock_step");
  const std::int64_t step = presence::take_step(db, state.clock());
  if (step == 0) return false;
  job_table::move_live_times(db, step);
  store::move_heartbeats(db, step);
  scheduler::media::move_failures(db, step);
  savepoint.release();
  return true;
}

std::int64_t vanished_node_moment(std::int64_t last_seen) {
  // The cut spares nodes seen at or after now - kVanishedNodeSeconds.
  return timekeeping::saturating_add(last_seen, kVanishedNodeSeconds + 1);
}

std::int64_t late_preview_moment(std::int64_t created) {
  // fail_late_previews() takes the jobs created strictly before now - kPreviewDeadlineSeconds.
  return timekeeping::saturating_add(created, kPreviewDeadlineSeconds + 1);
}

}  // namespace lease_reaping

void trim_results(const Coordinator& state, sqlite::Database& db) {
  const config::CoordinatorConfig& config = state.config();
  try {
    job_table::trim(db, config.max_retained_jobs, config.max_retained_result_bytes);
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
}

}  // namespace coordinator
