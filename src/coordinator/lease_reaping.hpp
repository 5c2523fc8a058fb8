// The lease and retention part of reaping: expired leases taken back, late previews failed,
// finished jobs past their retention deleted, and retained results trimmed to their bounds. The
// order of the steps and their bounds are decided here; the statements on jobs belong to job_table.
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

// The first second at which expire() cuts the media leases of a node last seen at `last_seen`.
std::int64_t vanished_node_moment(std::int64_t last_seen);
// The first second at which expire() fails a queued preview or poster created at `created`.
std::int64_t late_preview_moment(std::int64_t created);

}  // namespace lease_reaping

// Deletes the oldest retained finished ordinary jobs, one at a time, until their number is at most
// `max_retained_jobs` and their result bytes at most `max_retained_result_bytes`. Throws ApiError
// 500 "database unavailable" on any database failure. Also known as
// coordinator::Coordinator::trim_results: the state holds no behaviour, so this is a free function.
void trim_results(const Coordinator& state, sqlite::Database& db);

}  // namespace coordinator
