// The one owner of the `jobs` table and of its running totals (`job_totals`, kept by triggers):
// every statement that reads or changes job rows is here, one function per step of a job's road
// (queue, lease, renew, finish, requeue, fail, delete, trim) and per question asked about jobs.
// The table itself is declared with the rest of the schema; the totals and their triggers are
// added here.
//
// The functions hold no state and know nothing of requests or configuration: the caller gives
// every bound and time. They take the caller's connection and run inside whatever transaction or
// savepoint the caller has open (none commits, except keep_totals on a bare connection); the
// caller holds the coordinator's database lock. Statements are prepared through the connection's
// cache. Database failures are sqlite::Error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sqlite {
class Database;
}

namespace timekeeping {
class Clock;
}

namespace coordinator::job_table {

// Adds the running totals (table and triggers) where they are missing, counted from the jobs,
// in one transaction of its own: from the moment they exist they match the jobs.
void keep_totals(sqlite::Database& db);

// --- Submission and producer reads ---

// What a submission is compared with when its id is taken.
struct Submitted {
  std::string kind;
  std::string payload_hash;
  std::string status;
};
// The job under `id`, or nullopt.
std::optional<Submitted> find(sqlite::Database& db, std::string_view id);

// Queued and running ordinary jobs, and their payload bytes, from the running totals.
std::uint32_t count_queued(sqlite::Database& db);
std::int64_t queued_payload_bytes(sqlite::Database& db);

// Queues a new job, created and updated at `now`; a taken id is a constraint failure.
void queue(sqlite::Database& db, std::string_view id, std::string_view kind,
           std::string_view payload, std::string_view payload_hash, std::int64_t now);

// A job as its producer reads it.
struct Shown {
  std::string status;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::string kind;
  std::optional<std::string> node_id;
  std::optional<std::string> claim_id;
  std::optional<std::int64_t> lease_until;
};
// The job under `id` exactly as written, or nullopt.
std::optional<Shown> read(sqlite::Database& db, std::string_view id);

// --- Leases ---

// Leases the queued job `job_id` to `node_id` under `claim_id` until `lease_until`, counting the
// attempt; a job no longer queued is left as it is.
void lease(sqlite::Database& db, std::string_view job_id, std::string_view node_id,
           std::string_view claim_id, std::int64_t lease_until, std::int64_t now);

// Extends, in list order, the lease of every listed claim still running on `node_id` with a live
// lease to `lease_seconds` after the clock's time at that claim; others are left alone.
void renew_leases(sqlite::Database& db, std::string_view node_id,
                  const std::vector<std::string>& claim_ids, std::int64_t lease_seconds,
                  const timekeeping::Clock& clock);

// The jobs running on `node_id`, without the coordinator-managed telemetry kinds.
std::uint32_t count_running_work(sqlite::Database& db, std::string_view node_id);
// count_running_work() of every node running any, read at once.
std::map<std::string, std::uint32_t, std::less<>> count_running_work_by_node(sqlite::Database& db);
// Every job running on `node_id`.
std::uint32_t count_running(sqlite::Database& db, std::string_view node_id);

// The running jobs of a node, all kinds, and those of the two video kinds.
struct RunningCounts {
  std::uint32_t running = 0;
  std::uint32_t running_video = 0;
};
RunningCounts running_counts(sqlite::Database& db, std::string_view node_id);

// --- Completion and the jobs' own reads ---

// What a completion report is matched against.
struct ClaimState {
  std::int64_t seq = 0;
  std::string status;
  std::optional<std::string> node_id;
  std::optional<std::string> claim_id;
  std::optional<std::int64_t> lease_until;
};
// The claim state of the job `id`, or nullopt.
std::optional<ClaimState> claim_state(sqlite::Database& db, std::string_view id);

// The job's kind, or nullopt when there is no such job.
std::optional<std::string> kind(sqlite::Database& db, std::string_view id);
// The job's stored payload text, or nullopt when there is no such job.
std::optional<std::string> payload(sqlite::Database& db, std::string_view id);

// Ends the job: `status` with its result or error, the payload dropped except for a failed
// metrics batch, which keeps it for a retry.
void finish(sqlite::Database& db, std::string_view id, std::string_view status,
            const std::optional<std::string_view>& result, const std::optional<std::string>& error,
            std::int64_t now);

// True when a job of this id exists, in any state.
bool exists(sqlite::Database& db, std::string_view id);
// The job's status, or nullopt.
std::optional<std::string> status(sqlite::Database& db, std::string_view id);
// nullopt when the job does not exist or is not 'completed'; otherwise its claim id, which may
// itself be absent.
std::optional<std::optional<std::string>> completed_claim(sqlite::Database& db,
                                                          std::string_view id);

// What a finished job left: its kind and status, and its node, claim and result text when set.
struct Outcome {
  std::string kind;
  std::string status;
  std::optional<std::string> node_id;
  std::optional<std::string> claim_id;
  std::optional<std::string> result;
};
std::optional<Outcome> outcome(sqlite::Database& db, std::string_view id);

// The kind of the job when it runs on `node_id` under `claim_id` with a lease ending after `now`;
// nullopt otherwise.
std::optional<std::string> live_claim_kind(sqlite::Database& db, std::string_view job_id,
                                           std::string_view node_id, std::string_view claim_id,
                                           std::int64_t now);

// --- The scheduler's questions ---

// One queued job as the scheduler reads it.
struct Queued {
  std::int64_t seq = 0;
  std::string id;
  std::string kind;
  std::string payload;
  std::int64_t created = 0;
  std::int64_t updated = 0;
};
// The oldest `limit` queued jobs of `kind` (lowest seq first) without a failure on `node_id`
// marked after `failed_after`.
std::vector<Queued> queued_candidates(sqlite::Database& db, std::string_view kind,
                                      std::string_view node_id, std::int64_t failed_after,
                                      std::int64_t limit);

// The queued ordinary jobs per kind.
std::vector<std::tuple<std::string, std::uint32_t>> queued_work(sqlite::Database& db);

// The job's attempts so far and its creation time, or nullopt.
struct Attempts {
  std::int64_t attempts = 0;
  std::int64_t created = 0;
};
std::optional<Attempts> attempts(sqlite::Database& db, std::string_view id);

// Puts the job back in the queue without node, claim, lease, result or error; its payload and
// attempts stay.
void requeue(sqlite::Database& db, std::string_view id, std::int64_t now);

// --- Reaping and retention ---

// Ends at `now` the live leases of media jobs whose node has not been seen since `seen_since`.
void cut_vanished_media_leases(sqlite::Database& db, std::int64_t now, std::int64_t seen_since);

// Marks every media job whose lease ended by `now` as failed on its node (media_failed_nodes).
void record_expired_media_leases(sqlite::Database& db, std::int64_t now);

// Per node, the expired leases (by `now`) with `max_attempts` used up that are about to fail for
// good, leaving out `excluded_kind` and the event kinds.
std::vector<std::tuple<std::string, std::uint32_t>> count_final_expiries(
    sqlite::Database& db, std::string_view excluded_kind, std::int64_t max_attempts,
    std::int64_t now);

// Requeues every expired lease (by `now`) with attempts left and fails the others, metrics
// batches aside.
void requeue_or_fail_expired(sqlite::Database& db, std::int64_t max_attempts, std::int64_t now);

// Fails every expired metrics-storage lease at once, whatever its attempts; the payload stays.
void fail_expired_storage_leases(sqlite::Database& db, std::int64_t now);

// Fails the queued jobs of the two kinds created before `created_before`.
void fail_late_previews(sqlite::Database& db, std::int64_t now, std::string_view preview_kind,
                        std::string_view poster_kind, std::int64_t created_before);

// Deletes the finished ordinary jobs last updated before `updated_before`.
void delete_past_retention(sqlite::Database& db, std::int64_t updated_before);

// Deletes the oldest finished ordinary jobs (by updated, then seq), in one statement, so that at
// most `max_jobs` are left holding at most `max_result_bytes` of results.
void trim(sqlite::Database& db, std::uint64_t max_jobs, std::uint64_t max_result_bytes);

// The number of ordinary jobs per status that has any, in byte order of the statuses.
std::vector<std::tuple<std::string, std::int64_t>> ordinary_counts(sqlite::Database& db);

// --- The coordinator's own absence ---

// Ends every running lease at `lease_until`: a fresh term for each at a start that does not know
// how long the coordinator was away.
void renew_running_leases(sqlite::Database& db, std::int64_t lease_until);

// Moves by `seconds` the times of live work that rules about a worker's silence read: the end of
// every running lease, and the creation of every queued or running preview and poster, from which
// their dispatch deadline counts.
void move_live_times(sqlite::Database& db, std::int64_t seconds);

// Takes the creation of every queued or running preview and poster made after `latest` as
// `latest`.
void cap_preview_creation(sqlite::Database& db, std::int64_t latest);

// True while some job holds a time that move_live_times() moves: a running lease, or a queued
// preview or poster.
bool has_live_times(sqlite::Database& db);

// --- The coordinator's own telemetry jobs ---

// Deletes the completed metrics batches last updated before `updated_before`.
void delete_done_metrics_batches(sqlite::Database& db, std::int64_t updated_before);

// Moves the making and the last change of every queued, running or failed metrics batch by
// `seconds` (a step of the wall clock).
void move_open_metrics_batches(sqlite::Database& db, std::int64_t seconds);
// Takes those times of theirs later than `latest` as `latest`.
void cap_open_metrics_batches(sqlite::Database& db, std::int64_t latest);
// Deletes the open or failed metrics batches created before `created_before`; returns how many.
std::int64_t delete_stale_metrics_batches(sqlite::Database& db, std::int64_t created_before);
// Deletes every metrics batch.
void delete_metrics_batches(sqlite::Database& db);
// Puts the failed metrics batches last updated at or before `failed_before` back in the queue.
void requeue_failed_metrics_batches(sqlite::Database& db, std::int64_t now,
                                    std::int64_t failed_before);
// The metrics batches queued, running or failed.
std::int64_t count_open_metrics_batches(sqlite::Database& db);

// Deletes the job `id`, if any.
void remove(sqlite::Database& db, std::string_view id);
// Deletes the jobs of the history questions asked before `asked_before`.
void purge_history_queries(sqlite::Database& db, std::int64_t asked_before);

}  // namespace coordinator::job_table
