// The per-minute metric samples of each node (`metric_samples`), as the heartbeat and the
// completion record them, the state of their shipping to the storage node
// (`metrics_storage_state`), the upkeep that keeps the last hour and queues the samples for the
// storage node as `metrics.store.v1` jobs, the hook that takes a storage job's outcome, and the
// two blocks of the status view.
//
// A sample is dirty from every change until it is queued; at most one storage job is open at a
// time, at least 60 s apart, each of at most 256 samples whose minute has come (one kept from
// before a step of the clock back waits for its minute). A failed job keeps its payload and id
// and returns to the queue after 60 s until it is an hour old; then it is dropped and every sample
// is sent again. A change of the configured storage node discards the jobs and the state.
//
// Functions take the caller's connection and run inside whatever transaction the caller has open;
// the caller holds the coordinator's database lock. Database failures are sqlite::Error.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

struct Heartbeat;

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace metrics_control {

// `now` rounded down to a whole minute (towards minus infinity): the minute of its sample.
std::int64_t minute_of(std::int64_t now);

// The oldest minute whose samples are kept at `now`: the current one and the 59 before it.
std::int64_t first_kept_minute(std::int64_t now);

// When maintain() acts on a storage job, for the upkeep clock: the first second at which it drops
// a job completed at `updated`, drops an open or failed job made at `created`, and puts a job
// failed at `updated` back in the queue; and the first second at which the spacing after a batch
// queued at `last_queued` lets the next one be queued.
std::int64_t done_batch_moment(std::int64_t updated);
std::int64_t stale_batch_moment(std::int64_t created);
std::int64_t failed_batch_moment(std::int64_t updated);
std::int64_t next_batch_moment(std::int64_t last_queued);

// Writes the node's sample of the minute of `now` (its running-job count and load readings,
// marked for shipping) and drops every sample older than the last hour.
void record_heartbeat(sqlite::Database& db, const Heartbeat& heartbeat, std::uint32_t active_jobs,
                      std::int64_t now);

// Counts one finished job, completed or `failed`, in the node's sample of the minute of `now`
// (marked for shipping) and drops every sample older than the last hour.
void record_completion(sqlite::Database& db, std::string_view node_id, bool failed,
                       std::int64_t now);

// The sample count a storage receipt names: the result's "stored_samples" when the result is an
// object holding a non-negative integer there.
std::optional<std::uint64_t> stored_samples(const boost::json::value& result);

// Takes the outcome of a metrics storage job: `failed` marks the storage unavailable; otherwise
// the receipt's sample count (0 when it names none or more than a batch holds) is added to the
// stored samples and `now` becomes the last acknowledgement, clearing the last error.
void finish(sqlite::Database& db, const std::optional<boost::json::value>& result, bool failed,
            std::int64_t now);

// The metrics upkeep at the clock's time, inside its own savepoint "metrics_maintenance" (nothing
// of it remains when a step fails, and the failure passes to the caller): drops samples older than
// the hour and storage jobs done or open for an hour, follows the configured storage node, puts
// failed jobs back after 60 s and queues the next batch of dirty samples when none is open.
void maintain(const Coordinator& state, sqlite::Database& db);

// Moves by `seconds`, a step of the wall clock, the stored times the shipping is paced by, as a
// step moves the leases: the last batch's queuing (unless none was ever queued), the last
// acknowledgement (when there is one), and the making and the failure of every open or failed
// batch, from which its hour and its retry count. After a step back, the next batch waits for the
// spacing alone, a failed one for its retry, and an acknowledgement shows the storage healthy for
// 180 s of the new clock, no longer. `seconds` is the step alone: time the coordinator was away
// or down passed for the storage node too, and must not move the time it last answered.
void move_pacing(sqlite::Database& db, std::int64_t seconds);

// Takes any of the times move_pacing() moves that is later than `latest` as `latest`: at a start,
// when how long the coordinator was away, and so by how much its clock went back, is unknown.
void cap_pacing(sqlite::Database& db, std::int64_t latest);

// {"latest","samples"}: the node's samples of the hour up to `now`, oldest first, as the status
// shows them; "latest" is the newest or null.
boost::json::object node_summary(sqlite::Database& db, std::string_view node_id, std::int64_t now);

// The "metrics_storage" block of the status view at the clock's time.
boost::json::object storage_summary(const Coordinator& state, sqlite::Database& db);

}  // namespace metrics_control
}  // namespace coordinator
