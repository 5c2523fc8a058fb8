// The scheduler: which queued job a claiming node receives, and whether the network can serve a
// newly submitted job at once.
//
// Each node is judged from its heartbeat row (`nodes`), the jobs running on it, its latest
// capacity report (`node_capacity`), its operator restart commands (`node_restart_commands`) and
// the configuration. Telemetry work stays on the storage node and alternates with ordinary work
// there (`scheduler_turns`); video work stays on nodes and GPUs that can take it; freshly queued
// transcodes are left to peers with an idle GPU rather than taken by a node without one; a failed
// media job is steered away from the node that failed it (`media_failed_nodes`).
//
// Functions take the caller's connection and run inside whatever transaction the caller has open
// (none commits); the caller holds the coordinator's database lock. Times are whole unix seconds
// given by the caller. Nothing is cached between calls. Database failures are sqlite::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/coordinator_config.hpp"
#include "coordinator/job_table.hpp"

namespace sqlite {
class Database;
}

namespace worker_capacity {
struct Gpu;
}

namespace coordinator {

class Coordinator;

namespace scheduler {

// The scheduler's view of one node, rebuilt from the database on every use.
struct Node {
  std::string id;
  // The job kinds of the node's last heartbeat, in its order; empty when the stored text does not
  // read as a list of texts.
  std::vector<std::string> capabilities;
  std::int64_t last_seen = 0;
  // Jobs the node accepts at once now.
  std::uint32_t admitted_slots = 0;
  // Jobs running on the node, all kinds, and those of the two video kinds.
  std::uint32_t running = 0;
  std::uint32_t running_video = 0;
  // Video jobs the node accepts at once now.
  std::uint32_t video_slots = 0;
  // Idle GPUs of the node's fresh capacity report.
  std::uint32_t idle_gpus = 0;
  // An operator restart command of the node is claimed, armed or executing.
  bool restart_blocked = false;
};

// One queued job as the scheduler hands it out: the row as the jobs table gives it.
using Candidate = job_table::Queued;

// The node's view at `now` (which bounds the capacity report window), or nullopt when the node
// has never sent a heartbeat.
std::optional<Node> node(sqlite::Database& db, std::string_view node_id, std::int64_t now);

// The free slots `node` offers for `kind` at `now`; 0 when it may not take the kind now.
std::uint32_t available_slots(const Node& node, const Coordinator& state, std::string_view kind,
                              std::int64_t now);

// The GPUs of a report that are available, not active and below both pause thresholds (90 when
// a threshold is absent).
std::uint32_t idle_gpus(std::span<const worker_capacity::Gpu> gpus,
                        std::optional<std::uint8_t> gpu_pause_percent,
                        std::optional<std::uint8_t> gpu_memory_pause_percent);

// The job `node` should run next, or nullopt: the oldest eligible ordinary job, an overdue
// telemetry job in turn with ordinary work, a telemetry job not yet due only when there is no
// ordinary work.
std::optional<Candidate> select(const Coordinator& state, sqlite::Database& db, const Node& node,
                                std::int64_t now);

// Remembers whether the job just handed to the node was telemetry work.
void record_dispatch(sqlite::Database& db, std::string_view node_id, std::string_view kind);

// True when the free slots of the fresh nodes that can run `kind` exceed the queued ordinary jobs
// those same nodes could take.
bool has_capacity(const Coordinator& state, sqlite::Database& db, std::string_view kind,
                  std::int64_t now);

// Deletes the turns of nodes that are no longer enrolled (every turn when none is).
void prune(sqlite::Database& db, const config::CoordinatorConfig& config);

namespace media {

// Handles a media job that failed on `node_id`: when attempts remain (and a poster or preview is
// at most 10 s old, its age counted from no earlier than the coordinator's start), records the
// failure and puts the job back in the queue with its payload and attempt count, and answers true.
// False means the caller must finish the job.
bool retry(const Coordinator& state, sqlite::Database& db, std::string_view kind,
           std::string_view node_id, std::string_view job_id, std::int64_t now);

// Forgets failures older than 30 s and those of jobs that are neither queued nor running.
void prune(sqlite::Database& db, std::int64_t now);

// Moves every failure mark by `seconds` (a step of the wall clock).
void move_failures(sqlite::Database& db, std::int64_t seconds);
// Takes every failure mark later than `latest` as made at `latest`.
void cap_failures(sqlite::Database& db, std::int64_t latest);

// The first second at which prune() forgets a failure marked at `failed_at`.
std::int64_t forgotten_failure_moment(std::int64_t failed_at);

}  // namespace media
}  // namespace scheduler
}  // namespace coordinator
