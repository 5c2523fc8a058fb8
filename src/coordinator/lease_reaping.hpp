// The lease and retention part of reaping: expired leases taken back, late previews failed,
// finished jobs past their retention deleted, and retained results trimmed to their bounds. The
// order of the steps and their bounds are decided here; the statements on jobs belong to job_table.
//
// The rules about a worker's silence (a lease's end, a media node's 30 s, a preview's 10 s
// dispatch deadline, a failure mark's 30 s) count only time the coordinator was there to hear it:
// - At the start, nothing is known of how long the coordinator was away: every running lease gets
//   a fresh term, and the 30 s and 10 s count from no earlier than the start (presence::since).
//   A stored time later than the start (the clock went back while the coordinator was stopped)
//   is taken as the start.
// - While it runs, a step of the wall clock beyond the steady clock (presence.hpp) moves those
//   times by the step before any rule reads them, so no lease comes closer to or goes further
//   from its end. Retention, counted in hours and days, stays on the wall clock.
// Freshness as shown (a node online, its claims admitted) reads the stored heartbeat alone: a node
// is online only when it was truly heard within 30 s.
//
// Functions take the caller's connection and run inside whatever transaction or savepoint the
// caller has open (reap, in upkeep.hpp, wraps them in its own); the caller holds the coordinator's
// database lock. Database failures are sqlite::Error unless noted.
#pragma once

#include <cstdint>

namespace sqlite {
class Database;
}

namespace timekeeping {
class Clock;
}

namespace coordinator {

class Coordinator;

namespace lease_reaping {

// A media job's node counts as vanished once its last heartbeat is older than this.
inline constexpr std::int64_t kVanishedNodeSeconds = 30;
// Queued previews and posters older than this fail instead of waiting for a node.
inline constexpr std::int64_t kPreviewDeadlineSeconds = 10;
// Cap of a node's per-minute failed_jobs counter.
inline constexpr std::int64_t kFailedJobsCap = 1000000;

// In order: cuts the leases of media jobs whose node vanished, marks expired media leases against
// their nodes, counts the jobs about to fail for good in their nodes' samples, requeues or fails
// every expired lease (an expired metrics-storage lease fails at once), fails queued previews past
// their dispatch deadline and deletes finished ordinary jobs past the retention
// (CoordinatorConfig::retained_since).
void expire(const Coordinator& state, sqlite::Database& db);

// At the coordinator's start, on the connection before any request: takes the start (see
// presence.hpp), gives every running lease the end `lease_seconds` after it and takes the live
// times later than it as the start, in one savepoint of its own.
void start(sqlite::Database& db, const timekeeping::Clock& clock, std::int64_t lease_seconds);

// Takes a step of the wall clock, if there is one (see presence.hpp), and moves the live times by
// it: running leases, the nodes' last heartbeats, the creation of queued and running previews and
// posters, and the failure marks, in one savepoint of its own. True when it moved them. Runs first
// in every upkeep pass, and before any lease is read by a request that does not reap.
bool follow_clock(const Coordinator& state, sqlite::Database& db);

// The first second at which expire() cuts the media leases of a node last seen at `last_seen`
// (the coordinator's start may put it off further).
std::int64_t vanished_node_moment(std::int64_t last_seen);
// The first second at which expire() fails a queued preview or poster created at `created` (the
// coordinator's start may put it off further).
std::int64_t late_preview_moment(std::int64_t created);

}  // namespace lease_reaping

// Deletes the oldest retained finished ordinary jobs, one at a time, until their number is at most
// `max_retained_jobs` and their result bytes at most `max_retained_result_bytes`. Throws ApiError
// 500 "database unavailable" on any database failure. Also known as
// coordinator::Coordinator::trim_results: the state holds no behaviour, so this is a free function.
void trim_results(const Coordinator& state, sqlite::Database& db);

}  // namespace coordinator
