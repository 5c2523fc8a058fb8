/*
 * Exercises the scheduler functions directly against rows written through a database fixture, with
 * a clock that the tests set by hand. Most cases write a heartbeat, and often a capacity report,
 * then queue jobs and check how many slots a node has or which job it would be handed. Choosing a
 * job leaves it queued, so a test must mark it running itself before the next one in line can
 * show. Later tests cover requeueing failed media jobs, the record of which node failed them, and
 * the pruning of that record and of the dispatch turns. Times are whole seconds relative to
 * `kNow`, and many cases sit exactly on a limit and one second past it.
 */
#include "coordinator/scheduler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "job_fixture.hpp"

namespace {

namespace scheduler = coordinator::scheduler;
using job_fixture::Fixture;
using job_fixture::gpu;
using job_fixture::kNow;
using job_fixture::server_report;
using worker_capacity::Capacity;

constexpr std::string_view kTranscode = "media.video-transcode.v1";
constexpr std::string_view kPoster = "media.video-poster.v1";
constexpr std::string_view kImagePreview = "media.image-preview.v1";

// Serves both as the grants given to the media nodes and as the capabilities their heartbeats
// report, so the two agree unless a test writes its own heartbeat row. The media names repeat the
// constants above and have to stay identical to them.
const std::vector<std::string> kMedia = {"sha256", "text_stats", "media.image-preview.v1",
                                         "media.video-transcode.v1", "media.video-poster.v1"};
// Shares only `sha256` with the media list. That overlap lets the storage node take ordinary work
// next to telemetry, which the alternation test depends on.
const std::vector<std::string> kStorage = {"sha256", "metrics.store.v1", "events.store.v1",
                                           "events.query.v1"};
const std::string kStorageNode(build::kDesignatedStorageNode);

// A desktop-mode report: admits jobs only when `accepting`, with the given GPU thresholds.
Capacity desktop_report(bool accepting, std::uint32_t max_jobs,
                        std::vector<worker_capacity::Gpu> gpus = {}, std::uint8_t gpu_pause = 90,
                        std::uint8_t gpu_memory_pause = 90) {
  // Starts from a server report and turns on the desktop fields, so `max_jobs` and the GPU list
  // are set the same way in both modes.
  Capacity report = server_report(max_jobs, std::move(gpus));
  report.desktop.enabled = true;
  report.desktop.accepting_jobs = accepting;
  // The reason has to agree with `accepting_jobs`: `ready` when jobs are admitted, a pause reason
  // otherwise.
  report.desktop.reason = accepting ? worker_desktop::AdmissionReason::ready
                                    : worker_desktop::AdmissionReason::cpu_busy;
  report.desktop.cpu_pause_percent = 80;
  report.desktop.memory_pause_percent = 80;
  report.desktop.gpu_pause_percent = gpu_pause;
  report.desktop.gpu_memory_pause_percent = gpu_memory_pause;
  return report;
}

// Three media nodes and the storage node, all granted what they report unless a case says
// otherwise.
class SchedulerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new object for every test, so rows and clock changes do not carry over.
  // Derived classes pass `adjust` to change the configuration; it runs after the storage node is
  // set and can therefore override that too. The inner lambda holds `adjust` by reference, which
  // is valid only while this constructor runs.
  explicit SchedulerTest(const std::function<void(config::CoordinatorConfig&)>& adjust = {})
      : fixture(
            {{"node-a", kMedia}, {"node-b", kMedia}, {"node-c", kMedia}, {kStorageNode, kStorage}},
            [&](config::CoordinatorConfig& config) {
              config.metrics_storage_node = kStorageNode;
              if (adjust) adjust(config);
            }) {}

  std::int64_t now() const { return fixture.now(); }

  // Needs a heartbeat row for `id`: without one the scheduler returns no node and the dereference
  // here is undefined. Use `select` where the heartbeat may be absent.
  scheduler::Node view(const std::string& id) const {
    return fixture.db([&](sqlite::Database& db) { return *scheduler::node(db, id, now()); });
  }
  // Builds a fresh view on every call, so rows changed between two calls, such as a new running
  // job, show up in the next result.
  std::uint32_t slots(const std::string& id, std::string_view kind) const {
    return scheduler::available_slots(view(id), fixture.state, kind, now());
  }
  // The id of the job node `id` would be handed now, or "-".
  std::string select(const std::string& id) const {
    // The node view and the choice are made inside one database callback. The job's status is not
    // changed, so repeating the call without other changes gives the same id.
    return fixture.db([&](sqlite::Database& db) {
      const std::optional<scheduler::Node> node = scheduler::node(db, id, now());
      if (!node) return std::string("no heartbeat");
      std::optional<scheduler::Candidate> job = scheduler::select(fixture.state, db, *node, now());
      return job ? job->id : std::string("-");
    });
  }
  // Hands the job out as a claim would: running on the node, with its turn recorded.
  void dispatch(const std::string& node_id, const std::string& job_id) const {
    fixture.db([&](sqlite::Database& db) {
      // The kind is read from the row because `record_dispatch` needs it to tell telemetry from
      // ordinary work. An unknown job id would leave nothing to dereference.
      auto kind = *db.query_value<std::string>("SELECT kind FROM jobs WHERE id=?1", job_id);
      db.execute("UPDATE jobs SET status='running',node_id=?1 WHERE id=?2", node_id, job_id);
      scheduler::record_dispatch(db, node_id, kind);
    });
  }
  // Asks about a kind across the nodes rather than about one node, so a test has to set up the
  // heartbeats of every node it wants counted.
  bool has_capacity(std::string_view kind) const {
    return fixture.db([&](sqlite::Database& db) {
      return scheduler::has_capacity(fixture.state, db, kind, now());
    });
  }
  // Writes a heartbeat stamped with the current test time. After moving the clock by more than 30
  // s a test must call this again, or the node counts as stale and has no slots.
  void fresh(const std::string& id, std::uint32_t slots_count = 2) const {
    fixture.heartbeat_row(id, id == kStorageNode ? kStorage : kMedia, slots_count, now());
  }
  // Stores the report as JSON text, the form the scheduler reads. `age` is in seconds and is
  // subtracted from now, so 31 makes a report too old to be used. The node's heartbeat is a
  // separate row and is not renewed here.
  void report(const std::string& id, const Capacity& capacity, std::int64_t age = 0) const {
    fixture.capacity(id, json::to_text(capacity), now() - age);
  }

  Fixture fixture;
};

TEST_F(SchedulerTest, NodeViewFromHeartbeatCapacityReportAndRestartCommands) {
  // Calls the scheduler directly instead of `view`, because `view` dereferences the result and
  // there is no heartbeat yet.
  EXPECT_EQ(fixture.db([&](sqlite::Database& db) { return scheduler::node(db, "node-a", now()); }),
            std::nullopt);

  // `slots` is what the heartbeat offers; the last three fields are the expected results. A
  // negative `age` puts the report in the future.
  struct Case {
    std::string name;
    std::uint32_t slots;
    std::optional<std::string> report;  // stored text
    std::int64_t age = 0;               // of the report
    std::uint32_t admitted, video, idle;
  };
  const std::string three_gpus = json::to_text(server_report(4, {gpu(0), gpu(1), gpu(2)}));
  std::string padded = three_gpus;
  // The spaces go in before the closing brace, so the text stays valid JSON while its length
  // becomes exactly 8192 bytes. One more space gives 8193, which shows that length alone makes a
  // report unusable.
  padded.insert(padded.size() - 1, 8192 - padded.size(), ' ');
  std::string too_long = padded;
  too_long.insert(too_long.size() - 1, " ");
  // With a usable report, `admitted` is the smaller of slots and `max_jobs`, and `video` is the
  // number of available GPUs capped by `admitted`: 8 slots, `max_jobs` 4 and three GPUs give 4 and
  // 3. With no available GPU one video slot remains. A report that is missing, too old, from the
  // future, too long or invalid is ignored as a whole: `admitted` is then the heartbeat's slots,
  // `video` is 1 if there are any, and no GPU is idle. A paused desktop is a usable report and
  // gives zero for all three.
  const std::vector<Case> cases = {
      {"no report", 2, std::nullopt, 0, 2, 1, 0},
      {"no report, no slots", 0, std::nullopt, 0, 0, 0, 0},
      {"three GPUs, max_jobs 4, slots 2", 2, three_gpus, 0, 2, 2, 3},
      {"three GPUs, max_jobs 4, slots 8", 8, three_gpus, 0, 4, 3, 3},
      {"max_jobs bounds", 8, json::to_text(server_report(1, {gpu(0), gpu(1)})), 0, 1, 1, 2},
      {"no available GPU", 4, json::to_text(server_report(4, {gpu(0, false)})), 0, 4, 1, 0},
      {"paused desktop", 4, json::to_text(desktop_report(false, 4, {gpu(0)})), 0, 0, 0, 0},
      {"report 30 s old", 2, three_gpus, 30, 2, 2, 3},
      {"report 31 s old", 2, three_gpus, 31, 2, 1, 0},
      {"report from the future", 2, three_gpus, -1, 2, 1, 0},
      {"report of 8192 bytes", 2, padded, 0, 2, 2, 3},
      {"report of 8193 bytes", 2, too_long, 0, 2, 1, 0},
      {"report that does not decode", 2, "{\"desktop\":{}}", 0, 2, 1, 0},
      {"invalid report", 2, json::to_text(server_report(0, {gpu(0)})), 0, 2, 1, 0},
      {"nine GPUs", 16,
       json::to_text(server_report(
           16, {gpu(0), gpu(1), gpu(2), gpu(3), gpu(4), gpu(5), gpu(6), gpu(7), gpu(7)})),
       0, 16, 1, 0},
  };
  for (const Case& test : cases) {
    fixture.heartbeat_row("node-a", kMedia, test.slots, now());
    // Removes the previous case's report, so the cases without one really run without one.
    fixture.execute("DELETE FROM node_capacity");
    if (test.report) fixture.capacity("node-a", *test.report, now() - test.age);
    scheduler::Node node = view("node-a");
    EXPECT_EQ(node.admitted_slots, test.admitted) << test.name;
    EXPECT_EQ(node.video_slots, test.video) << test.name;
    EXPECT_EQ(node.idle_gpus, test.idle) << test.name;
  }

  // Three running jobs on node-a, one of them video, should be counted whatever their kind. The
  // queued job and the one running on node-b are there to be left out.
  fixture.job(
      {.id = "v", .kind = std::string(kTranscode), .status = "running", .node_id = "node-a"});
  fixture.job({.id = "s", .status = "running", .node_id = "node-a"});
  fixture.job({.id = "m", .kind = "metrics.store.v1", .status = "running", .node_id = "node-a"});
  fixture.job({.id = "q", .status = "queued", .node_id = "node-a"});
  fixture.job({.id = "o", .status = "running", .node_id = "node-b"});
  scheduler::Node node = view("node-a");
  EXPECT_EQ(node.running, 3u);
  EXPECT_EQ(node.running_video, 1u);
  EXPECT_EQ(node.capabilities, kMedia);
  EXPECT_EQ(node.last_seen, now());

  // These five commands are present together, so a single status wrongly treated as blocking would
  // fail the check below.
  for (std::string status : {"queued", "completed", "expired", "unconfirmed", "failed"}) {
    fixture.restart_command("node-a", status);
  }
  EXPECT_FALSE(view("node-a").restart_blocked);
  for (std::string status : {"claimed", "armed", "executing"}) {
    // The table is emptied first so that each blocking status is proved alone; a leftover row from
    // the round before would hide one that does not block.
    fixture.execute("DELETE FROM node_restart_commands");
    fixture.restart_command("node-a", status);
    EXPECT_TRUE(view("node-a").restart_blocked) << status;
  }

  // Unreadable capabilities give an empty list rather than an error. One wrong element is enough:
  // in `["sha256",1]` the valid name is dropped along with the number.
  fixture.execute("UPDATE nodes SET capabilities='not a list' WHERE id='node-a'");
  EXPECT_TRUE(view("node-a").capabilities.empty());
  fixture.execute("UPDATE nodes SET capabilities='[\"sha256\",1]' WHERE id='node-a'");
  EXPECT_TRUE(view("node-a").capabilities.empty());
}

TEST(SchedulerIdleGpus, AvailableInactiveAndBelowBothThresholds) {
  struct Case {
    worker_capacity::Gpu entry;
    std::optional<std::uint8_t> pause, memory_pause;
    std::uint32_t idle;
  };
  // A reading has to be strictly below its threshold: with no thresholds given, 89 is idle and 90
  // is not. Either reading alone can rule a GPU out, as 20 percent memory does against a limit of
  // 20 although utilization is only 10. A limit of 100 still excludes a GPU that reads 100.
  const std::vector<Case> cases = {
      {gpu(0), std::nullopt, std::nullopt, 1},
      {gpu(0, true, false, 89, 89), std::nullopt, std::nullopt, 1},
      {gpu(0, true, false, 90), std::nullopt, std::nullopt, 0},
      {gpu(0, true, false, std::nullopt, 90), std::nullopt, std::nullopt, 0},
      {gpu(0, true, true), std::nullopt, std::nullopt, 0},
      {gpu(0, false), std::nullopt, std::nullopt, 0},
      {gpu(0, true, false, 49, 99), 50, 100, 1},
      {gpu(0, true, false, 50), 50, 100, 0},
      {gpu(0, true, false, 10, 20), 50, 20, 0},
      {gpu(0, true, false, 100, 100), 100, 100, 0},
  };
  for (const Case& test : cases) {
    const std::vector<worker_capacity::Gpu> gpus = {test.entry};
    EXPECT_EQ(scheduler::idle_gpus(gpus, test.pause, test.memory_pause), test.idle)
        << "utilization " << int(test.entry.utilization_percent.value_or(255)) << " memory "
        << int(test.entry.memory_percent.value_or(255));
  }
  // The middle GPU is active, so two of the three count.
  const std::vector<worker_capacity::Gpu> three = {gpu(0), gpu(1, true, true), gpu(2)};
  EXPECT_EQ(scheduler::idle_gpus(three, std::nullopt, std::nullopt), 2u);
}

TEST_F(SchedulerTest, AvailableSlotsFollowFreshnessRestartsAndGrants) {
  fresh("node-a", 3);
  EXPECT_EQ(slots("node-a", "sha256"), 3u);
  fixture.set_now(kNow + 30);
  EXPECT_EQ(slots("node-a", "sha256"), 3u) << "a heartbeat 30 s old still counts";
  fixture.set_now(kNow + 31);
  EXPECT_EQ(slots("node-a", "sha256"), 0u);
  // The clock set back is a step: the node is still 31 s from its heartbeat until heard again.
  fixture.set_now(kNow);
  EXPECT_EQ(slots("node-a", "sha256"), 0u);
  // Only a new heartbeat makes the node usable again, and the cases below need its three slots.
  fresh("node-a", 3);

  fixture.job({.id = "r1", .status = "running", .node_id = "node-a"});
  fixture.job({.id = "r2", .kind = "text_stats", .status = "running", .node_id = "node-a"});
  EXPECT_EQ(slots("node-a", "sha256"), 1u);
  fixture.job({.id = "r3", .status = "running", .node_id = "node-a"});
  fixture.job({.id = "r4", .status = "running", .node_id = "node-a"});
  // Four jobs run against three admitted slots. The result is unsigned, so a plain 3 - 4 would
  // wrap to a huge number; it has to stop at zero.
  EXPECT_EQ(slots("node-a", "sha256"), 0u) << "more running than admitted";
  fixture.execute("DELETE FROM jobs");

  fixture.restart_command("node-a", "armed");
  EXPECT_EQ(slots("node-a", "sha256"), 0u);
  fixture.execute("DELETE FROM node_restart_commands");

  // Reported but not granted, and granted but not reported.
  fixture.heartbeat_row("node-a", {"sha256", "convert.v2"}, 2, now());
  EXPECT_EQ(slots("node-a", "convert.v2"), 0u);
  EXPECT_EQ(slots("node-a", "text_stats"), 0u);
  EXPECT_EQ(slots("node-a", "sha256"), 2u);
  fixture.heartbeat_row("node-a", {"metrics.store.v1"}, 2, now());
  EXPECT_EQ(slots("node-a", "metrics.store.v1"), 0u) << "neither granted nor the storage node";

  fresh(kStorageNode, 2);
  for (std::string_view kind : {"metrics.store.v1", "events.store.v1", "events.query.v1"}) {
    EXPECT_EQ(slots(kStorageNode, kind), 2u) << kind;
  }

  // Video: one at a time without a report, at most the free slots with one.
  fresh("node-a", 3);
  EXPECT_EQ(slots("node-a", kTranscode), 1u);
  EXPECT_EQ(slots("node-a", kImagePreview), 3u);
  // Posters and transcodes share the video limit, so one running poster uses up the single video
  // slot. Previews are not video and only lose the ordinary slot it occupies: 3 - 1 = 2.
  fixture.job({.id = "v", .kind = std::string(kPoster), .status = "running", .node_id = "node-a"});
  EXPECT_EQ(slots("node-a", kTranscode), 0u);
  EXPECT_EQ(slots("node-a", kImagePreview), 2u);
  // The report raises the video limit to three, while admission stays at the heartbeat's 3 despite
  // `max_jobs` 8. One running poster leaves 3 - 1 = 2 video slots. The next job is not video, yet
  // it brings the free slots down to 3 - 2 = 1, and that lower number wins.
  report("node-a", server_report(8, {gpu(0), gpu(1), gpu(2)}));
  EXPECT_EQ(slots("node-a", kTranscode), 2u);
  fixture.job({.id = "s", .status = "running", .node_id = "node-a"});
  EXPECT_EQ(slots("node-a", kTranscode), 1u) << "bounded by the free slots";
}

// Restricts where media jobs may run: no node is listed for video and only node-b for previews.
// The nodes' grants stay as in the base class, so differences in the results come from these
// lists.
class DestinationsTest : public SchedulerTest {
 protected:
  DestinationsTest()
      : SchedulerTest([](config::CoordinatorConfig& config) {
          config.video_processing_nodes = std::vector<std::string>{};
          config.image_preview_nodes = std::vector<std::string>{"node-b"};
        }) {}
};

TEST_F(DestinationsTest, VideoAndPreviewGoOnlyToTheirListedNodes) {
  fresh("node-a");
  fresh("node-b");
  EXPECT_EQ(slots("node-a", kTranscode), 0u) << "an empty list admits no node";
  EXPECT_EQ(slots("node-b", kPoster), 0u);
  EXPECT_EQ(slots("node-a", kImagePreview), 0u);
  EXPECT_EQ(slots("node-b", kImagePreview), 2u);
  // The lists do not touch ordinary kinds, so node-a keeps both slots for `sha256`.
  EXPECT_EQ(slots("node-a", "sha256"), 2u);
}

TEST_F(SchedulerTest, TheOldestEligibleOrdinaryJobWinsWhateverTheCapabilityOrder) {
  // `text_stats` is listed first and twice, and the jobs are queued in another order, so a search
  // that went by capability would return a different sequence. Previews count as ordinary work and
  // wait in the same line.
  fixture.heartbeat_row("node-a", {"text_stats", "media.image-preview.v1", "sha256", "text_stats"},
                        4, now());
  fixture.job({.id = "text-new", .kind = "text_stats", .created = kNow - 1});
  fixture.job({.id = "sha-old", .kind = "sha256", .created = kNow - 5});
  fixture.job({.id = "preview", .kind = std::string(kImagePreview), .created = kNow - 9});
  fixture.job({.id = "sha-newer", .kind = "sha256"});
  // Order is by seq: "text-new" was queued first.
  EXPECT_EQ(select("node-a"), "text-new");
  // Marking the chosen job as running takes it out of the queue and lets the next one show.
  fixture.execute("UPDATE jobs SET status='running' WHERE id='text-new'");
  EXPECT_EQ(select("node-a"), "sha-old");
  fixture.execute("UPDATE jobs SET status='running' WHERE id='sha-old'");
  EXPECT_EQ(select("node-a"), "preview");
  fixture.execute("UPDATE jobs SET status='running' WHERE id='preview'");
  EXPECT_EQ(select("node-a"), "sha-newer");
  fixture.execute("UPDATE jobs SET status='running' WHERE id='sha-newer'");
  EXPECT_EQ(select("node-a"), "-") << "all four slots are taken";
  EXPECT_EQ(select("node-b"), "no heartbeat");
}

TEST_F(SchedulerTest, YoungTranscodesAreLeftToPeersWithAnIdleGpu) {
  // Two peers with idle GPU capacity 1 each; node-a has no GPU.
  for (const std::string& peer : {std::string("node-b"), std::string("node-c")}) {
    fresh(peer);
    report(peer, server_report(2, {gpu(0)}));
  }
  // Without a report node-a has no idle GPU, which is why transcodes can be held back from it. Its
  // own slots are not what stops it from taking `t1`.
  fresh("node-a", 4);
  fixture.job({.id = "t1", .kind = std::string(kTranscode)});
  fixture.job({.id = "t2", .kind = std::string(kTranscode)});
  fixture.job({.id = "t3", .kind = std::string(kTranscode)});
  fixture.job({.id = "t4", .kind = std::string(kTranscode)});
  EXPECT_EQ(select("node-a"), "t3") << "skips the two the peers can take";
  EXPECT_EQ(select("node-b"), "t1") << "a node with an idle GPU is not held back";

  // A young transcode that one peer has just failed counts only the other peer's capacity.
  fixture.execute("INSERT INTO media_failed_nodes VALUES('t2','node-b',?1)", now());
  // `t2` may not go back to node-b yet, which leaves node-c's one idle GPU, and `t1` ahead of it
  // already accounts for that. So `t1` is still skipped but `t2` is not.
  EXPECT_EQ(select("node-a"), "t2");
  fixture.execute("DELETE FROM media_failed_nodes");

  // Not young any more: taken at once.
  fixture.set_now(kNow + 2);
  fresh("node-a", 4);
  fresh("node-b");
  fresh("node-c");
  report("node-b", server_report(2, {gpu(0)}));
  report("node-c", server_report(2, {gpu(0)}));
  EXPECT_EQ(select("node-a"), "t1");
  // A requeue makes it young again.
  fixture.execute("UPDATE jobs SET updated=?1 WHERE id IN ('t1','t2')", now() - 1);
  EXPECT_EQ(select("node-a"), "t3");

  // Without idle peers there is no hold-back.
  report("node-b", server_report(2, {gpu(0, true, true)}));
  report("node-c", server_report(2, {gpu(0, true, false, 95)}));
  EXPECT_EQ(select("node-a"), "t1");
}

TEST_F(SchedulerTest, AFailedMediaJobStaysAwayFromItsNodeFor30Seconds) {
  fresh("node-a");
  fixture.job({.id = "t", .kind = std::string(kTranscode), .attempts = 1});
  fixture.execute("INSERT INTO media_failed_nodes VALUES('t','node-a',?1)", now());
  EXPECT_EQ(select("node-a"), "-");
  // The heartbeat is renewed at each step so that only the failure's age can decide. The failure
  // still blocks at 29 s and no longer does at 30 s.
  fixture.set_now(kNow + 29);
  fresh("node-a");
  EXPECT_EQ(select("node-a"), "-");
  fixture.set_now(kNow + 30);
  fresh("node-a");
  EXPECT_EQ(select("node-a"), "t");
}

TEST_F(SchedulerTest, TelemetryAlternatesWithOrdinaryWorkOnTheStorageNode) {
  fresh(kStorageNode, 8);
  // Insertion order matters here. `metrics-due-2` has the earlier created time but is queued after
  // `metrics-due`, and is expected after it. Eight slots leave room for all five jobs to be
  // running at the end.
  fixture.job({.id = "ordinary-1", .created = kNow - 100});
  fixture.job({.id = "metrics-due", .kind = "metrics.store.v1", .created = kNow - 30});
  fixture.job({.id = "metrics-due-2", .kind = "metrics.store.v1", .created = kNow - 31});
  fixture.job({.id = "ordinary-2", .created = kNow - 100});
  fixture.job({.id = "metrics-young", .kind = "metrics.store.v1", .created = kNow - 10});

  const std::vector<std::pair<std::string, std::string>> turns = {
      {"metrics-due", "overdue telemetry when no turn is recorded"},
      {"ordinary-1", "after telemetry, ordinary work even with telemetry overdue"},
      {"metrics-due-2", "after ordinary work, the overdue telemetry"},
      {"ordinary-2", "a telemetry job not yet due waits behind ordinary work"},
      {"metrics-young", "it runs once no ordinary work is left"},
  };
  // Stops at the first wrong choice, because each turn depends on the one recorded before it.
  // `dispatch` stores 1 after telemetry and 0 after ordinary work, and the next `select` reads
  // that to decide whose turn it is.
  for (const auto& [job, why] : turns) {
    ASSERT_EQ(select(kStorageNode), job) << why;
    dispatch(kStorageNode, job);
    EXPECT_EQ(fixture.value<std::int64_t>("SELECT telemetry_last FROM scheduler_turns"),
              job.starts_with("metrics") ? 1 : 0);
  }
  EXPECT_EQ(select(kStorageNode), "-");
}

TEST_F(SchedulerTest, TelemetryOrderByDueTimeAndRank) {
  fresh(kStorageNode, 8);
  // Overdue: the earlier due time wins, then the lower seq.
  fixture.job({.id = "metrics-40", .kind = "metrics.store.v1", .created = kNow - 40});
  // The wait allowed depends on the kind: the query is 20 s old and the metrics job 40 s, yet the
  // query falls due first.
  fixture.job({.id = "query-20", .kind = "events.query.v1", .created = kNow - 20});
  EXPECT_EQ(select(kStorageNode), "query-20");
  // Created 25 s before the query but with the same due time, so an events store job is allowed 25
  // s longer. The tie goes to the query, which was queued first.
  fixture.job({.id = "events-45", .kind = "events.store.v1", .created = kNow - 45});
  EXPECT_EQ(select(kStorageNode), "query-20") << "equal due times: the lower seq";
  fixture.execute("DELETE FROM jobs");

  // Not yet due: by rank, query before metrics before events, then the lower seq.
  fixture.job({.id = "events-1", .kind = "events.store.v1", .created = kNow - 1});
  // Queued after the events job with the same created time, so only rank can put it first. The
  // query added next overtakes both in the same way.
  fixture.job({.id = "metrics-1", .kind = "metrics.store.v1", .created = kNow - 1});
  EXPECT_EQ(select(kStorageNode), "metrics-1");
  fixture.job({.id = "query-1", .kind = "events.query.v1", .created = kNow - 1});
  EXPECT_EQ(select(kStorageNode), "query-1");
  fixture.job({.id = "query-2", .kind = "events.query.v1", .created = kNow - 1});
  EXPECT_EQ(select(kStorageNode), "query-1");
  // Telemetry kinds go nowhere else.
  fresh("node-a");
  EXPECT_EQ(select("node-a"), "-");
}

TEST_F(SchedulerTest, CapacityMeansFreeSlotsBeyondTheQueuedWorkTheSameNodesCouldTake) {
  EXPECT_FALSE(has_capacity("sha256")) << "no node has sent a heartbeat";
  fresh("node-a", 1);
  EXPECT_TRUE(has_capacity("sha256")) << "nothing is queued";
  // Telemetry and completed jobs are added first to show that they leave the answer unchanged.
  // From then on, free slots of the nodes that can take the kind are compared with the queued
  // ordinary jobs those same nodes could take, and there must be more slots than jobs.
  fixture.job({.id = "metrics", .kind = "metrics.store.v1"});
  fixture.job({.id = "done", .status = "completed"});
  EXPECT_TRUE(has_capacity("sha256")) << "telemetry and finished jobs do not count";
  fixture.job({.id = "preview", .kind = std::string(kImagePreview)});
  EXPECT_FALSE(has_capacity("sha256")) << "one free slot, one job waiting for it";
  fresh("node-b", 1);
  // Both nodes can take previews at this point, so there are two free slots for one waiting job.
  EXPECT_TRUE(has_capacity("sha256"));
  // node-b now offers `sha256` only. For `text_stats` node-a has one slot against two waiting
  // previews. For `sha256` both nodes count, but the previews that only node-a could run still
  // count against the two slots.
  fixture.heartbeat_row("node-b", {"sha256"}, 1, now());
  fixture.job({.id = "preview-2", .kind = std::string(kImagePreview)});
  EXPECT_FALSE(has_capacity("text_stats")) << "only node-a lists it, and it has previews waiting";
  EXPECT_FALSE(has_capacity("sha256")) << "two free slots, two waiting jobs node-a could take";
  fixture.set_now(kNow + 31);
  // Only node-b is heard again, so node-a drops out along with the previews that only it could
  // run. That leaves one free slot and nothing waiting that node-b could take.
  fixture.heartbeat_row("node-b", {"sha256"}, 1, now());
  EXPECT_TRUE(has_capacity("sha256")) << "node-a is stale; node-b cannot take previews";
  EXPECT_FALSE(has_capacity(kImagePreview));
}

// Each `retry` call starts from empty job and failure tables, so results do not depend on the
// order of the cases. The failed job has its claim, lease, result and error filled in, so the test
// can tell whether a requeue clears them.
class RetryTest : public SchedulerTest {
 protected:
  // The coordinator has been up for longer than the 10 s a preview may be retried in.
  RetryTest() { fixture.set_now(kNow + 60); }

  // Whether the failed job is put back, and its row afterwards.
  bool retry(std::string_view kind, std::int64_t attempts, std::int64_t age) const {
    fixture.execute("DELETE FROM jobs");
    fixture.execute("DELETE FROM media_failed_nodes");
    fixture.job({.id = "j",
                 .kind = std::string(kind),
                 .status = "running",
                 .created = now() - age,
                 .node_id = "node-a",
                 .claim_id = "c",
                 .lease_until = now() + 60,
                 .attempts = attempts,
                 .payload = "{\"in\":1}",
                 .result = "{}",
                 .error = "x"});
    return fixture.db([&](sqlite::Database& db) {
      return scheduler::media::retry(fixture.state, db, kind, "node-a", "j", now());
    });
  }
};

TEST_F(RetryTest, MediaJobsWithAttemptsLeftAreRequeuedAwayFromTheNode) {
  struct Case {
    std::string_view kind;
    std::int64_t attempts;
    std::int64_t age;
    bool requeued;
  };
  // A transcode is limited by its attempts alone: the second is requeued even after an hour, the
  // third is not. Posters and previews also have to be at most 10 s old, so 11 is refused. Kinds
  // other than media are never requeued here.
  const std::vector<Case> cases = {
      {kTranscode, 1, 0, true},      {kTranscode, 2, 3600, true}, {kTranscode, 3, 0, false},
      {kPoster, 1, 10, true},        {kPoster, 1, 11, false},     {kImagePreview, 2, 10, true},
      {kImagePreview, 1, 11, false}, {"sha256", 1, 0, false},     {"metrics.store.v1", 1, 0, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(retry(test.kind, test.attempts, test.age), test.requeued)
        << test.kind << " attempts " << test.attempts << " age " << test.age;
    // Joins the row into one string to compare it in a single check. `COALESCE` is needed because
    // in SQL joining with NULL makes the whole result NULL.
    const std::string row =
        fixture
            .value<std::string>(
                "SELECT status||'|'||COALESCE(node_id,'-')||'|'||COALESCE(claim_id,'-')||'|'||"
                "COALESCE(lease_until,'-')||'|'||COALESCE(result,'-')||'|'||COALESCE(error,'-')||'|"
                "'||"
                "attempts||'|'||payload||'|'||updated FROM jobs")
            .value();
    const std::int64_t failures = *fixture.value<std::int64_t>(
        "SELECT COUNT(*) FROM media_failed_nodes WHERE job_id='j' AND "
        "node_id='node-a' AND failed_at=?1",
        now());
    if (test.requeued) {
      // A requeue clears node, claim, lease, result and error but keeps the payload and the
      // attempt count; resetting that count would let a job fail without end. `updated` moves to
      // now, which is what makes a requeued transcode young again.
      EXPECT_EQ(row, "queued|-|-|-|-|-|" + std::to_string(test.attempts) + "|{\"in\":1}|" +
                         std::to_string(now()));
      EXPECT_EQ(failures, 1);
    } else {
      // A refused retry leaves the job running and records no failure, so ending the job is up to
      // the caller.
      EXPECT_EQ(row.substr(0, 8), "running|");
      EXPECT_EQ(failures, 0);
    }
  }

  // The requeued transcode is not offered to node-a for 30 s, but to others at once.
  EXPECT_TRUE(retry(kTranscode, 1, 5));
  fresh("node-a");
  fresh("node-b");
  EXPECT_EQ(select("node-a"), "-");
  EXPECT_EQ(select("node-b"), "j");

  // A second failure on the same node moves the time forward.
  fixture.set_now(kNow + 20);
  fixture.execute("UPDATE jobs SET status='running' WHERE id='j'");
  EXPECT_TRUE(fixture.db([&](sqlite::Database& db) {
    return scheduler::media::retry(fixture.state, db, kTranscode, "node-a", "j", now());
  }));
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT failed_at FROM media_failed_nodes"), kNow + 20);

  // An id with no job row raises an error instead of returning false, so a caller can tell it from
  // a retry that was refused.
  EXPECT_THROW(fixture.db([&](sqlite::Database& db) {
    return scheduler::media::retry(fixture.state, db, kImagePreview, "node-a", "gone", now());
  }),
               coordinator::ApiError);
}

// Allows one attempt per job, so the first failure already uses up the limit. The same attempt
// count is requeued in `RetryTest` under that class's configuration.
class SingleAttemptTest : public SchedulerTest {
 protected:
  SingleAttemptTest()
      : SchedulerTest([](config::CoordinatorConfig& config) { config.max_attempts = 1; }) {}
};

TEST_F(SingleAttemptTest, NoMediaJobIsRetried) {
  for (std::string_view kind : {kTranscode, kPoster, kImagePreview}) {
    fixture.execute("DELETE FROM jobs");
    fixture.job({.id = "j", .kind = std::string(kind), .status = "running", .attempts = 1});
    EXPECT_FALSE(fixture.db([&](sqlite::Database& db) {
      return scheduler::media::retry(fixture.state, db, kind, "node-a", "j", now());
    })) << kind;
  }
}

TEST_F(SchedulerTest, FailuresAreForgottenAfter30SecondsOrWhenTheJobEnds) {
  fixture.job({.id = "queued", .kind = std::string(kTranscode)});
  fixture.job({.id = "running", .kind = std::string(kTranscode), .status = "running"});
  fixture.job({.id = "done", .kind = std::string(kTranscode), .status = "completed"});
  // Each row tests one reason. Of the two rows for `queued`, the 29 s one stays and the 30 s one
  // goes, matching the moment the node may be offered the job again. `done` has ended and
  // `deleted` has no job row, so both go although they are recent.
  fixture.execute(
      "INSERT INTO media_failed_nodes VALUES('queued','node-a',?1),('queued','node-b',?2),"
      "('running','node-a',?1),('done','node-a',?1),('deleted','node-a',?1)",
      now() - 29, now() - 30);
  fixture.db([&](sqlite::Database& db) { scheduler::media::prune(db, now()); });
  EXPECT_EQ(fixture.value<std::string>(
                "SELECT group_concat(job_id||'@'||node_id,' ') FROM (SELECT * FROM "
                "media_failed_nodes ORDER BY job_id,node_id)"),
            "queued@node-a running@node-a");
}

TEST_F(SchedulerTest, TurnsAreKeptOnlyForEnrolledNodes) {
  // node-z is not among the configured nodes, yet its turn is recorded without complaint; only
  // `prune` removes it.
  for (std::string node : {"node-a", "node-z", "node-b"}) {
    fixture.db([&](sqlite::Database& db) { scheduler::record_dispatch(db, node, "sha256"); });
  }
  fixture.db([&](sqlite::Database& db) {
    // A second dispatch replaces node-a's turn, so its 0 from `sha256` becomes 1, while node-b
    // keeps 0.
    scheduler::record_dispatch(db, "node-a", "events.query.v1");
    scheduler::prune(db, fixture.state.config());
  });
  EXPECT_EQ(fixture.value<std::string>("SELECT group_concat(node_id||'='||telemetry_last,' ') FROM "
                                       "(SELECT * FROM scheduler_turns ORDER BY node_id)"),
            "node-a=1 node-b=0");
  // Works on a copy, so the fixture's own configuration keeps its nodes. With no nodes configured,
  // pruning has to remove every turn rather than treat the empty list as nothing to do.
  config::CoordinatorConfig none = fixture.state.config();
  none.nodes.clear();
  fixture.db([&](sqlite::Database& db) { scheduler::prune(db, none); });
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT COUNT(*) FROM scheduler_turns"), 0);
}

}  // namespace
