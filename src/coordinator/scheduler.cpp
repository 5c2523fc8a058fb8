/*
 * Decides which queued job a node runs next and how much work it may take, and requeues failed
 * media jobs. node() gathers a node's stored rows into one view, available_slots() turns that view
 * into free slots for one kind, and select() files the oldest eligible job of the kinds with room
 * and picks among them. record_dispatch() stores whether the last job was telemetry, which the
 * next select() reads to alternate. The marks written by media::retry() feed back into selection:
 * a peer that just failed a transcode no longer holds it back. Time comes in as `now`, so one
 * decision judges ages against one moment.
 */
#include "coordinator/scheduler.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "coordinator/coordinator.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/presence.hpp"
#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "protocol/capacity_report.hpp"
#include "protocol/job_kinds.hpp"

namespace coordinator::scheduler {
namespace {

// A node whose last heartbeat is older than this takes nothing; a capacity report older than
// this no longer counts; a failure older than this no longer steers its job.
constexpr std::int64_t kFreshSeconds = 30;
constexpr std::size_t kMaxReportBytes = 8192;
// Upper bound on a node's video slots, however many GPUs its report shows as available.
constexpr std::uint32_t kMaxVideoSlots = 8;
// Stands in for either pause threshold, utilization or memory, that a report leaves out.
constexpr std::uint8_t kDefaultGpuPausePercent = 90;
// A transcode queued or requeued at most this long ago is left to peers with an idle GPU.
constexpr std::int64_t kYoungSeconds = 1;
// Posters and previews are retried only while at most this old.
constexpr std::int64_t kPreviewRetrySeconds = 10;

constexpr std::string_view kNodeRow = "SELECT capabilities,slots,last_seen FROM nodes WHERE id=?1";
constexpr std::string_view kCapacityReport =
    "SELECT capacity_json,received_at FROM node_capacity WHERE node_id=?1";
// A restart command blocks new work from the moment it is claimed; a command in a status outside
// these three does not.
constexpr std::string_view kRestartBlock =
    "SELECT EXISTS(SELECT 1 FROM node_restart_commands WHERE node_id=?1 AND status IN "
    "('claimed','armed','executing'))";
constexpr std::string_view kPeerFailed =
    "SELECT EXISTS(SELECT 1 FROM media_failed_nodes WHERE job_id=?1 AND node_id=?2 AND "
    "failed_at>?3)";
constexpr std::string_view kLastTurn =
    "SELECT telemetry_last FROM scheduler_turns WHERE node_id=?1";
// Keeps one row per node: a later dispatch overwrites the flag.
constexpr std::string_view kRecordTurn =
    "INSERT INTO scheduler_turns(node_id,telemetry_last) VALUES(?1,?2) ON CONFLICT(node_id) DO "
    "UPDATE SET telemetry_last=excluded.telemetry_last";
constexpr std::string_view kFreshNodes = "SELECT id FROM nodes WHERE last_seen>=?1";
constexpr std::string_view kTurns = "SELECT node_id FROM scheduler_turns";
constexpr std::string_view kForgetTurn = "DELETE FROM scheduler_turns WHERE node_id=?1";
// A repeated failure on the same node refreshes the existing mark, so its 30 seconds start again.
constexpr std::string_view kRecordFailure =
    "INSERT INTO media_failed_nodes(job_id,node_id,failed_at) VALUES(?1,?2,?3)\n"
    "         ON CONFLICT(job_id,node_id) DO UPDATE SET failed_at=excluded.failed_at";
// Changes only the failure marks; the jobs are looked at, never changed, so it stays with them.
constexpr std::string_view kForgetFailures =
    "DELETE FROM media_failed_nodes WHERE failed_at<=?1 OR NOT EXISTS(SELECT 1 FROM jobs WHERE "
    "jobs.id=media_failed_nodes.job_id AND jobs.status IN ('queued','running'))";

constexpr std::string_view kMoveFailures = "UPDATE media_failed_nodes SET failed_at=failed_at+?1";
constexpr std::string_view kCapFailures =
    "UPDATE media_failed_nodes SET failed_at=?1 WHERE failed_at>?1";
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The stored capacity report when it may be trusted at `now`: at most 8 KiB, received within the
// last 30 s and not in the future, decodable and valid. Anything else is judged as no report.
std::optional<worker_capacity::Capacity> usable_report(sqlite::Database& db,
                                                       std::string_view node_id, std::int64_t now) {
  sqlite::Statement statement = db.prepare(kCapacityReport);
  if (!statement.query(node_id)) return std::nullopt;
  const auto text = statement.column<std::string>(0);
  const auto received_at = statement.column<std::int64_t>(1);
  // Both ends are inclusive: at now = 1000, reports received from 970 to 1000 count.
  if (text.size() > kMaxReportBytes || received_at < now - kFreshSeconds || received_at > now) {
    return std::nullopt;
  }
  try {
    worker_capacity::Capacity report = worker_capacity::Capacity::from_json(text);
    if (!report.valid()) return std::nullopt;
    return report;
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

// now - seconds, saturating at the smallest time.
std::int64_t before(std::int64_t now, std::int64_t seconds) {
  // The bound is moved up instead of the time down, so the test itself cannot overflow; `seconds`
  // must not be negative.
  return now < std::numeric_limits<std::int64_t>::min() + seconds
             ? std::numeric_limits<std::int64_t>::min()
             : now - seconds;
}

// When a telemetry job stops waiting behind ordinary work.
std::int64_t due_time(const Candidate& job) {
  // Created at 100, a history query is due at 105, other telemetry at 130.
  const std::int64_t allowance = job.kind == job_kinds::kEventsQuery ? 5 : 30;
  if (job.created > std::numeric_limits<std::int64_t>::max() - allowance) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return job.created + allowance;
}

// Order of telemetry jobs that are not yet due: history queries answer a waiting operator.
int pending_rank(std::string_view kind) {
  if (kind == job_kinds::kEventsQuery) return 1;
  if (kind == job_kinds::kMetricsStore) return 2;
  return 3;
}

// A peer whose idle GPUs could take a young transcode.
struct Peer {
  std::string id;
  // The lesser of the peer's idle GPUs and its free transcode slots.
  std::uint64_t capacity = 0;
};

// The peers that hold back young transcodes from a node without an idle GPU.
std::vector<Peer> holding_peers(const Coordinator& state, sqlite::Database& db, const Node& self,
                                std::int64_t now) {
  std::vector<Peer> peers;
  // Walks the configured nodes; one that has no row in the database is skipped below.
  for (const auto& [peer_id, access] : state.config().nodes) {
    if (peer_id == self.id) continue;
    std::optional<Node> peer = node(db, peer_id, now);
    if (!peer) continue;
    // available_slots() gives 0 for a peer that is stale, blocked by a restart or not allowed
    // video, so such a peer drops out here. A peer with 3 idle GPUs but 2 free slots counts as 2.
    const std::uint32_t c =
        std::min(peer->idle_gpus, available_slots(*peer, state, job_kinds::kVideoTranscode, now));
    if (c > 0) peers.push_back({peer_id, c});
  }
  return peers;
}

// The oldest queued job of `kind` that `self` may take, or nullopt.
std::optional<Candidate> oldest_eligible(const Coordinator& state, sqlite::Database& db,
                                         const Node& self, std::string_view kind,
                                         std::int64_t now) {
  std::vector<Peer> peers;
  // A node with an idle GPU of its own takes transcodes at once; the waiting applies to the
  // others.
  if (kind == job_kinds::kVideoTranscode && self.idle_gpus == 0) {
    peers = holding_peers(state, db, self, now);
  }
  const bool hold_back = !peers.empty();
  // One row more than the peers could absorb is enough: with peers of 2 and 1, at most three rows
  // are skipped and the fourth is taken. Without peers the first row is taken, so one suffices.
  std::uint64_t limit = 1;
  for (const Peer& peer : peers) limit += peer.capacity;

  const std::vector<job_table::Queued> rows = job_table::queued_candidates(
      db, kind, self.id, before(now, kFreshSeconds), static_cast<std::int64_t>(limit));
  std::uint64_t skipped = 0;
  std::optional<sqlite::Statement> peer_failed;
  if (hold_back) peer_failed = db.prepare(kPeerFailed);
  for (const job_table::Queued& row : rows) {
    // The comparison is strict, so a job updated exactly one second ago still counts as young.
    bool take = !hold_back || row.updated < before(now, kYoungSeconds);
    if (!take) {
      // Counted afresh for each row, because peers that failed this job within the last 30 seconds
      // cannot be waited for. With peers of 2 and 1 and two rows already skipped, a third row that
      // failed on the smaller peer finds avail = 2 and is taken.
      std::uint64_t avail = 0;
      for (const Peer& peer : peers) {
        if (!*peer_failed->query_value<bool>(row.id, peer.id, before(now, kFreshSeconds))) {
          avail += peer.capacity;
        }
      }
      take = skipped >= avail;
      if (!take) ++skipped;
    }
    if (take) return row;
  }
  return std::nullopt;
}

// The three places a node's candidates are filed in while its kinds are walked.
struct Slots {
  // The non-telemetry job with the lowest seq.
  std::optional<Candidate> ordinary;
  // The telemetry job past its due time that was due first, ties going to the lower seq.
  std::optional<Candidate> urgent;
  // The telemetry job not yet due with the best pending_rank(), then the lowest seq.
  std::optional<Candidate> pending;

  void file(Candidate job, std::int64_t now) {
    if (!job_kinds::is_telemetry(job.kind)) {
      if (!ordinary || job.seq < ordinary->seq) ordinary = std::move(job);
      return;
    }
    const std::int64_t due = due_time(job);
    if (due <= now) {
      // Due time decides before age: a history query created at 120 (due 125) beats a metrics job
      // created at 100 (due 130).
      if (!urgent || std::pair(due, job.seq) < std::pair(due_time(*urgent), urgent->seq)) {
        urgent = std::move(job);
      }
      return;
    }
    const int rank = pending_rank(job.kind);
    if (!pending ||
        std::pair(rank, job.seq) < std::pair(pending_rank(pending->kind), pending->seq)) {
      pending = std::move(job);
    }
  }
};

}  // namespace

// Returns nullopt when the node has no row. The counts are a snapshot, so a view taken before a
// dispatch does not show that job as running.
std::optional<Node> node(sqlite::Database& db, std::string_view node_id, std::int64_t now) {
  Node view;
  view.id = std::string(node_id);
  std::uint32_t slots = 0;
  {
    sqlite::Statement row = db.prepare(kNodeRow);
    if (!row.query(node_id)) return std::nullopt;
    try {
      view.capabilities = json::from_text<std::vector<std::string>>(row.column<std::string>(0));
    } catch (const json::DecodeError&) {
      // available_slots() requires the kind in this list, so a node with an undecodable list takes
      // nothing instead of failing the caller.
      view.capabilities.clear();
    }
    slots = row.column<std::uint32_t>(1);
    view.last_seen = row.column<std::int64_t>(2);
  }
  const job_table::RunningCounts counts = job_table::running_counts(db, node_id);
  view.running = counts.running;
  view.running_video = counts.running_video;

  const std::optional<worker_capacity::Capacity> report = usable_report(db, node_id, now);
  if (!report) {
    // Without a usable report the node's own slot count stands, but video is held to a single
    // slot.
    view.admitted_slots = slots;
    view.video_slots = slots > 0 ? 1 : 0;
  } else if (report->desktop.accepting_jobs) {
    // A report can lower the node's slot count but not raise it.
    view.admitted_slots = std::min(report->desktop.max_jobs, slots);
    const auto available = static_cast<std::uint32_t>(std::count_if(
        report->gpus.begin(), report->gpus.end(), [](const auto& gpu) { return gpu.available; }));
    // With no GPU available, one video slot remains. Twelve available GPUs are capped to 8, and
    // with 4 admitted slots the next line leaves 4.
    const std::uint32_t per_gpu = available == 0 ? 1 : std::min(available, kMaxVideoSlots);
    view.video_slots = std::min(per_gpu, view.admitted_slots);
    view.idle_gpus = idle_gpus(report->gpus, report->desktop.gpu_pause_percent,
                               report->desktop.gpu_memory_pause_percent);
  }
  // A report that refuses jobs leaves every slot at 0: the node takes nothing.

  view.restart_blocked = *db.query_value<bool>(kRestartBlock, node_id);
  return view;
}

// A missing reading does not disqualify a GPU, while a reading equal to the threshold does: at the
// default, 89 percent is idle and 90 is busy.
std::uint32_t idle_gpus(std::span<const worker_capacity::Gpu> gpus,
                        std::optional<std::uint8_t> gpu_pause_percent,
                        std::optional<std::uint8_t> gpu_memory_pause_percent) {
  const std::uint8_t busy = gpu_pause_percent.value_or(kDefaultGpuPausePercent);
  const std::uint8_t memory_busy = gpu_memory_pause_percent.value_or(kDefaultGpuPausePercent);
  return static_cast<std::uint32_t>(std::count_if(gpus.begin(), gpus.end(), [&](const auto& gpu) {
    return gpu.available && !gpu.active &&
           (!gpu.utilization_percent || *gpu.utilization_percent < busy) &&
           (!gpu.memory_percent || *gpu.memory_percent < memory_busy);
  }));
}

// The general conditions come first, then the placement rules of the kind. A result of 0 means the
// node must not be given this kind now.
std::uint32_t available_slots(const Node& node, const Coordinator& state, std::string_view kind,
                              std::int64_t now) {
  const config::CoordinatorConfig& config = state.config();
  if (node.last_seen < before(now, kFreshSeconds)) return 0;
  if (node.restart_blocked) return 0;
  if (!contains(node.capabilities, kind)) return 0;
  // The kind must be both announced by the node and granted to it in the configuration.
  auto enrolled = config.nodes.find(node.id);
  if (enrolled == config.nodes.end() || !contains(enrolled->second.capabilities, kind)) return 0;

  // A report may cut the slots below what already runs; with 2 admitted and 3 running, a plain
  // unsigned subtraction would wrap to a huge count.
  const std::uint32_t free =
      node.admitted_slots > node.running ? node.admitted_slots - node.running : 0;
  const bool storage_node = config.metrics_storage_node == node.id;
  if (kind == job_kinds::kMetricsStore) return storage_node ? free : 0;
  // Event jobs need the node to be both the configured metrics storage node and the one fixed at
  // build time.
  if (kind == job_kinds::kEventsStore || kind == job_kinds::kEventsQuery) {
    return storage_node && node.id == build::kDesignatedStorageNode ? free : 0;
  }
  if (kind == job_kinds::kImagePreview) {
    return config.allows_image_preview_node(node.id) ? free : 0;
  }
  if (job_kinds::is_video(kind)) {
    // Returning here when video is full also keeps the subtraction below from wrapping.
    if (node.running_video >= node.video_slots || !config.allows_video_node(node.id)) return 0;
    return std::min(free, node.video_slots - node.running_video);
  }
  return free;
}

// Does not record the turn itself: unless record_dispatch() follows a dispatch, the alternation
// between telemetry and ordinary work stands still.
std::optional<Candidate> select(const Coordinator& state, sqlite::Database& db, const Node& node,
                                std::int64_t now) {
  Slots slots;
  for (std::size_t i = 0; i < node.capabilities.size(); ++i) {
    const std::string& kind = node.capabilities[i];
    // Looks for the same kind before position i, so a kind listed twice is queried once.
    const auto earlier = node.capabilities.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find(node.capabilities.begin(), earlier, kind) != earlier) continue;
    if (available_slots(node, state, kind, now) == 0) continue;
    if (std::optional<Candidate> job = oldest_eligible(state, db, node, kind, now)) {
      slots.file(std::move(*job), now);
    }
  }

  // A node with no recorded turn reads as 0, so due telemetry goes first.
  const bool telemetry_last = db.query_value<std::int64_t>(kLastTurn, node.id).value_or(0) != 0;
  // While both sorts wait, they take turns: due telemetry, ordinary, due telemetry. Telemetry not
  // yet due is handed out when neither an ordinary nor a due job is found.
  if (slots.ordinary) {
    if (slots.urgent && !telemetry_last) return slots.urgent;
    return slots.ordinary;
  }
  if (slots.urgent) return slots.urgent;
  return slots.pending;
}

void record_dispatch(sqlite::Database& db, std::string_view node_id, std::string_view kind) {
  db.execute(kRecordTurn, node_id, job_kinds::is_telemetry(kind) ? 1 : 0);
}

// True when the fresh nodes that can take `kind` have more free slots than there are queued jobs
// competing for them.
bool has_capacity(const Coordinator& state, sqlite::Database& db, std::string_view kind,
                  std::int64_t now) {
  std::vector<Node> able;
  std::uint64_t free = 0;
  for (const std::string& id :
       db.prepare(kFreshNodes).rows<std::string>(before(now, kFreshSeconds))) {
    std::optional<Node> view = node(db, id, now);
    if (!view) continue;
    const std::uint32_t slots = available_slots(*view, state, kind, now);
    if (slots == 0) continue;
    free += slots;
    able.push_back(std::move(*view));
  }
  if (free == 0) return false;

  std::uint64_t waiting = 0;
  // Queued jobs of other kinds count too, since they may use up the same slots. A kind counts in
  // full as soon as one able node takes it: with 3 free slots, 2 such jobs leave room and 3 do
  // not.
  for (const auto& [queued_kind, count] : job_table::queued_work(db)) {
    const bool takes = std::any_of(able.begin(), able.end(), [&](const Node& view) {
      return available_slots(view, state, queued_kind, now) > 0;
    });
    if (!takes) continue;
    waiting += count;
    if (waiting >= free) return false;
  }
  return true;
}

// Drops the turns of nodes no longer in the configuration.
void prune(sqlite::Database& db, const config::CoordinatorConfig& config) {
  const auto turns = db.prepare(kTurns).rows<std::string>();
  sqlite::Statement forget = db.prepare(kForgetTurn);
  for (const std::string& node_id : turns) {
    if (!config.nodes.contains(node_id)) forget.run(node_id);
  }
}

namespace media {

// True means the job is back in the queue; false means it was left as it was, and the caller must
// settle the failure.
bool retry(const Coordinator& state, sqlite::Database& db, std::string_view kind,
           std::string_view node_id, std::string_view job_id, std::int64_t now) {
  if (!job_kinds::is_media(kind)) return false;
  const std::optional<job_table::Attempts> job = job_table::attempts(db, job_id);
  // A missing row is raised as an error, so it is not mistaken for a job that has used up its
  // attempts.
  if (!job) throw sqlite::Error(SQLITE_ERROR, "media job row missing");
  if (job->attempts >= static_cast<std::int64_t>(state.config().max_attempts)) return false;
  // A transcode is retried whatever its age; posters and previews only while still fresh, their
  // age counted from no earlier than the coordinator's start.
  if (kind != job_kinds::kVideoTranscode &&
      std::max(job->created, presence::since(db)) < before(now, kPreviewRetrySeconds)) {
    return false;
  }
  // The mark names the node that failed, so oldest_eligible() does not count that node's GPUs when
  // the requeued transcode is judged.
  db.execute(kRecordFailure, job_id, node_id, now);
  job_table::requeue(db, job_id, now);
  return true;
}

// The cutoff mirrors the failed_at>?3 test of kPeerFailed, so a mark removed for its age had
// already stopped counting.
void prune(sqlite::Database& db, std::int64_t now) {
  db.execute(kForgetFailures, before(now, kFreshSeconds));
}

// Shifts every mark by the same amount, which keeps their ages when the time passed as `now`
// shifts equally.
void move_failures(sqlite::Database& db, std::int64_t seconds) {
  db.execute(kMoveFailures, seconds);
}

// Pulls marks later than `latest` back to it. With latest = 1000, a mark at 1500 stops counting at
// 1030 instead of 1530.
void cap_failures(sqlite::Database& db, std::int64_t latest) { db.execute(kCapFailures, latest); }

// The first moment at which prune() drops the mark: a failure at 100 is forgotten at 130.
std::int64_t forgotten_failure_moment(std::int64_t failed_at) {
  // prune() forgets the marks made at or before now - kFreshSeconds.
  return timekeeping::saturating_add(failed_at, kFreshSeconds);
}

}  // namespace media
}  // namespace coordinator::scheduler
