// The lease and retention part of reaping: expired leases taken back, late previews failed,
// finished jobs past their retention deleted, and retained results trimmed to their bounds. The
// order of the steps and their bounds are decided here; the statements on jobs belong to job_table.
//
// The rules about a worker's silence (a lease's end, a media node's 30 s, a preview's 10 s
// dispatch deadline, a failure mark's 30 s) count only time the coordinator was there to hear it
// (presence.hpp), and read its times on presence::Frame:
// - At the start, the live times move by the time from the last moment alive the file keeps to
//   the start, as for a step: a lease keeps the time it had left, however long the stop and
//   however the clock moved meanwhile. A file without that moment gives every running lease a
//   fresh term. The 30 s and 10 s count from no earlier than the start (presence::since).
// - While it runs, a shift (a step of the wall clock beyond the steady clock, or time the process
//   was away) moves those times by itself before any rule reads them, so no lease comes closer
//   to or goes further from its end. Time away makes its end the start the 30 s and 10 s count
//   from.
// - Retention, counted in hours and days, stays on the wall clock.
// Freshness as shown (a node online, its claims admitted) reads the stored heartbeat alone, which
// moves with a step of the wall clock only: a node is online only when it was truly heard within
// 30 s. A heartbeat stored later than the start was heard on a clock set back since: it is taken
// as just older than that window, so the node shows offline until it is heard again.
//
// Functions take the caller's connection and run inside whatever transaction or savepoint the
// caller has open (reap, in upkeep.hpp, wraps them in its own); the caller holds the coordinator's
// database lock. Database failures are sqlite::Error unless noted.
#pragma once

#include <cstdint>

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace presence {
class Frame;
}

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
// presence.hpp), moves the live times by the time since the last moment alive or gives every
// running lease the end `lease_seconds` after the start, takes the live times and the spacing of
// metrics batches and event deliveries later than it as the start, caps the expiries of open
// restart commands and grants at their own term from it, takes a heartbeat later than it as
// older than the 30 s window and keeps the start as the moment alive, in one savepoint of its own.
void start(sqlite::Database& db, const presence::Frame& clock, std::int64_t lease_seconds);

// Takes a shift of the clock, if there is one (see presence.hpp), and moves the live times by it:
// running leases, the creation of queued and running previews and posters, the failure marks,
// and, by a step of the wall clock alone, the last heartbeats of the nodes still inside their
// window (all of them when the clock went back) and the spacing of metrics batches and event
// deliveries. A step back caps the expiries of open restart commands and grants at their own term
// from now. One savepoint of its own. True when it moved them. Runs first in every write group and
// every db() call (upkeep.hpp, follow_clock_first), so before any rule reads a live time.
bool follow_clock(sqlite::Database& db, const presence::Frame& clock);

// The first second at which expire() cuts the media leases of a node last seen at `last_seen`
// (pass the coordinator's start instead when that is later).
std::int64_t vanished_node_moment(std::int64_t last_seen);
// The first second at which expire() fails a queued preview or poster created at `created` (pass
// the coordinator's start instead when that is later).
std::int64_t late_preview_moment(std::int64_t created);

}  // namespace lease_reaping

// Deletes the oldest retained finished ordinary jobs, one at a time, until their number is at most
// `max_retained_jobs` and their result bytes at most `max_retained_result_bytes`. Throws ApiError
// 500 "database unavailable" on any database failure. Also known as
// coordinator::Coordinator::trim_results: the state holds no behaviour, so this is a free function.
void trim_results(const Coordinator& state, sqlite::Database& db);

}  // namespace coordinator
