#include "coordinator/lease_reaping.hpp"

#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/metrics_control.hpp"
#include "coordinator/mongo_control.hpp"
#include "coordinator/node_restart_control.hpp"
#include "coordinator/operational_control.hpp"
#include "coordinator/postgres_control.hpp"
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

namespace {

// Moves every time that counts the coordinator's presence by `seconds`: running leases, the
// creation of queued and running previews and posters, and the failure marks.
void move_live_times(sqlite::Database& db, std::int64_t seconds) {
  job_table::move_live_times(db, seconds);
  scheduler::media::move_failures(db, seconds);
}

// Takes those of them that lie in the past later than `latest` as `latest`.
void cap_live_times(sqlite::Database& db, std::int64_t latest) {
  job_table::cap_preview_creation(db, latest);
  scheduler::media::cap_failures(db, latest);
}

// Caps the expiries of open restart commands, MongoDB grants and PostgreSQL grants at their own
// term from `now`.
void cap_expiries(sqlite::Database& db, std::int64_t now) {
  node_restart_control::cap_expiries(db, now);
  mongo_control::cap_expiries(db, now);
  postgres_control::cap_expiries(db, now);
}

}  // namespace

void start(sqlite::Database& db, const presence::Frame& clock, std::int64_t lease_seconds) {
  sqlite::Savepoint savepoint(db, "coordinator_start");
  presence::install(db, clock);
  const std::int64_t since = presence::since(db);
  if (const std::optional<std::int64_t> down = presence::time_down(db, since)) {
    // The time down, as a step: every lease keeps the time it had left, however long the stop
    // and wherever the clock was set meanwhile.
    move_live_times(db, *down);
  } else {
    // Nothing is known of how long the coordinator was away: a fresh term.
    job_table::renew_running_leases(db, timekeeping::saturating_add(since, lease_seconds));
  }
  cap_live_times(db, since);
  // Whatever the clock did while the coordinator was stopped: the spacing of batches and
  // deliveries goes on from the start at the latest, and no secret or command outlives its term.
  metrics_control::cap_pacing(db, since);
  operational_control::cap_pacing(db, since);
  cap_expiries(db, since);
  // A heartbeat stored later than the start was heard on a clock set back since: the node is
  // shown offline, and may not claim, until it is heard again.
  store::cap_heartbeats(db, since, since - store::kFreshHeartbeatSeconds - 1);
  presence::keep_alive(db, since);
  savepoint.release();
}

bool follow_clock(sqlite::Database& db, const presence::Frame& clock) {
  if (presence::check(db, clock).none()) return false;
  sqlite::Savepoint savepoint(db, "clock_step");
  // The coordinator's present time just before the shift, on the frame it leaves.
  const std::int64_t before = clock.now_unix();
  const presence::Shift shift = presence::take(db, clock);
  if (shift.none()) return false;
  move_live_times(db, shift.total());
  // A heartbeat moves with a step of the wall clock alone: the time away passed for the node
  // too, and it is shown online only when truly heard within its window. A node silent since
  // before that window keeps the time it was last heard, unless the clock went back.
  store::move_heartbeats(db, shift.step, before - store::kFreshHeartbeatSeconds);
  if (shift.step != 0) {
    // The spacing of batches and deliveries is wall-clock time the storage node counts too.
    metrics_control::move_pacing(db, shift.step);
    operational_control::move_pacing(db, shift.step);
  }
  // A step back never keeps a secret or a command longer than its term.
  if (shift.step < 0) cap_expiries(db, clock.now_unix());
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
