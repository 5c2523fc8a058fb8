// Queries over the `nodes` and `node_labels` tables that several coordinator modules share, the
// statements of the operator restart commands (`node_restart_commands`), the reads of
// `mongo_grants` that the MongoDB provisioning routes make, the reads of `artifact_files` that the
// artifact transfer routes make, and the cached worker history questions (`worker_queries`). The
// job reads that other modules call through here keep their names but pass to job_table, the
// owner of the jobs, which holds their statements.
//
// Functions take the caller's connection and run inside whatever transaction the caller has open;
// the caller holds the coordinator's database lock. Database failures are sqlite::Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/job_table.hpp"

namespace sqlite {
class Database;
}

namespace coordinator::store {

// The jobs running on `node_id`, not counting the coordinator-managed telemetry kinds.
std::uint32_t count_node_running_work(sqlite::Database& db, std::string_view node_id);

// Every job running on `node_id`, the coordinator-managed telemetry kinds included.
std::uint32_t count_node_running_jobs(sqlite::Database& db, std::string_view node_id);

// The request fingerprint of restart command `command_id`, or nullopt when there is no such
// command.
std::optional<std::vector<std::byte>> restart_command_fingerprint(sqlite::Database& db,
                                                                  std::string_view command_id);

// A queued restart command as the node it targets is told about it.
struct QueuedRestartCommand {
  std::string id;
  std::string claim_id;
  std::string action;  // the stored JSON text of the action
  bool prepare = false;
  std::string boot_id;
  std::int64_t expires = 0;
};

// The oldest queued command of `node_id` bound to `boot_id` that has not expired at `now`.
std::optional<QueuedRestartCommand> next_restart_command(sqlite::Database& db,
                                                         std::string_view node_id,
                                                         std::string_view boot_id,
                                                         std::int64_t now);

// True when the node has a restart command queued, claimed, armed or executing.
bool has_active_restart_command(sqlite::Database& db, std::string_view node_id);

// Every restart command ever stored; the table is never pruned.
std::int64_t count_restart_commands(sqlite::Database& db);

// True when the node has a heartbeat row in `nodes`.
bool node_exists(sqlite::Database& db, std::string_view node_id);

// The revision of the node's label override, or nullopt when it has no row in `node_labels`.
std::optional<std::int64_t> label_revision(sqlite::Database& db, std::string_view node_id);

// A node counts as online, and may claim, while its last heartbeat is at most this many seconds
// old.
inline constexpr std::int64_t kFreshHeartbeatSeconds = 30;

// True when the node's last heartbeat is at or after `since` (unix seconds).
bool node_seen_since(sqlite::Database& db, std::string_view node_id, std::int64_t since);

// Moves the last heartbeats by `seconds` (a step of the wall clock): those at or after `window`
// (the nodes still inside their window), and every one when the clock went back.
void move_heartbeats(sqlite::Database& db, std::int64_t seconds, std::int64_t window);
// Takes every last heartbeat later than `latest` as `instead`.
void cap_heartbeats(sqlite::Database& db, std::int64_t latest, std::int64_t instead);

// The fingerprint kept for the grant `grant_id`, or nullopt when there is no such grant.
std::optional<std::vector<std::byte>> mongo_grant_fingerprint(sqlite::Database& db,
                                                              std::string_view grant_id);

// True when the node has a grant still queued or claimed.
bool has_open_mongo_grant(sqlite::Database& db, std::string_view node_id);

// The number of rows of `mongo_grants`, of every status.
std::uint32_t count_mongo_grants(sqlite::Database& db);

// The oldest grant of a node that is still queued: its id, sealed credential and expiry.
struct QueuedMongoGrant {
  std::string id;
  std::optional<std::vector<std::byte>> admin_cipher;
  std::int64_t expires = 0;
};
// The oldest queued grant of the node whose expiry lies after `now`, or nullopt.
std::optional<QueuedMongoGrant> next_mongo_grant(sqlite::Database& db, std::string_view node_id,
                                                 std::int64_t now);

// What the completion of a grant is checked against.
struct MongoGrantState {
  std::string node_id;
  std::optional<std::string> claim_id;
  std::string status;
  std::int64_t expires = 0;
};
// The state of the grant `grant_id`, or nullopt when there is no such grant.
std::optional<MongoGrantState> mongo_grant_state(sqlite::Database& db, std::string_view grant_id);

// True when a job of this id exists, in any state.
bool job_exists(sqlite::Database& db, std::string_view job_id);

// The status of the job, or nullopt when there is no such job.
std::optional<std::string> job_status(sqlite::Database& db, std::string_view job_id);

// nullopt when the job does not exist or is not 'completed'; otherwise its claim id, which may
// itself be absent.
std::optional<std::optional<std::string>> completed_job_claim(sqlite::Database& db,
                                                              std::string_view job_id);

// What a finished job left: its kind and status, and its node, claim and result text when set.
using JobOutcome = job_table::Outcome;
// The outcome of the job, or nullopt when there is no such job.
std::optional<JobOutcome> job_outcome(sqlite::Database& db, std::string_view job_id);

// The upload id of the artifact row still 'uploading' and unexpired at `now`, or nullopt.
std::optional<std::string> active_upload_id(sqlite::Database& db, std::string_view direction,
                                            std::string_view id, std::int64_t now);

// How many artifact rows there are, of every direction and state, and their sizes together.
struct ArtifactTotals {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
};
ArtifactTotals artifact_totals(sqlite::Database& db);

// A cached worker history question of `worker_queries`.
struct WorkerQuery {
  std::string id;
  std::int64_t created = 0;
  std::string status;
  std::optional<std::string> result;
};

// The cached question under `cache_key`, or nullopt.
std::optional<WorkerQuery> worker_query_by_key(sqlite::Database& db, std::string_view cache_key);

// Deletes the cached question under `cache_key`; returns the rows deleted.
std::int64_t delete_worker_query(sqlite::Database& db, std::string_view cache_key);

// The cached questions.
std::int64_t count_worker_queries(sqlite::Database& db);

}  // namespace coordinator::store
