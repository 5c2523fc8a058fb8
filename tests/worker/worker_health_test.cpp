/*
 * Checks a worker's health monitor from four sides: the rules that call a worker stalled, the
 * health record with its JSON form, the repair journal on disk, and the watchdog that records a
 * repair and asks for a restart. Tests drive a Monitor through its Probe: marks such as ready or
 * progress go in, and stall, snapshot or the restart wait give the result. Most share a Fixture,
 * whose manual clock makes both uptime and recorded wall times exact. Watchdog tests shorten the
 * check interval and destroy the monitor before reading the journal, because destruction waits for
 * the write.
 */
#include "worker/worker_health.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using worker_health::HealthStage;
using worker_health::Monitor;
using worker_health::RepairJournal;
using worker_health::RepairReason;
using worker_health::WorkerHealth;

constexpr std::int64_t kStartUnix = 1700000000;

using support::write_file;

using support::read_file;

// A monitor on a manual clock whose watchdog never looks on its own: the rules are checked through
// Probe::stall at chosen instants.
struct Fixture {
  // Declared before the monitor, so the monitor is destroyed first, while the directory object
  // still exists.
  support::TempDir dir;
  std::shared_ptr<timekeeping::ManualClock> clock =
      std::make_shared<timekeeping::ManualClock>(kStartUnix);
  std::optional<Monitor> monitor;

  // The clock passed in by a caller is replaced by the fixture's own. A check_interval of 5 s is
  // taken as "not chosen" and becomes 24 h, so a test that wants a live watchdog must pass some
  // other value, as the 5 ms tests do.
  explicit Fixture(worker_health::Settings settings = {}) {
    settings.clock = clock;
    if (settings.check_interval == 5s) settings.check_interval = 24h;
    monitor.emplace(Monitor::start(database(), std::move(settings)));
  }
  std::filesystem::path database() const { return dir.file("worker.sqlite3"); }
  std::filesystem::path journal() const { return dir.file("worker.health.json"); }
  const worker_health::Probe& probe() const { return monitor->probe(); }
  // Moves the clock to `second` seconds after the monitor started.
  void at(std::uint64_t second) {
    // Despite its name this is the time elapsed since the start, not an instant. The target is
    // absolute and the advance relative: at(310) after at(250) moves the clock by 60 s. Calls must
    // therefore go in ascending order, or the advance turns negative.
    const auto now = clock->now_steady() - start;
    clock->advance(std::chrono::seconds(second) - now);
  }
  // Set by a member initializer, so it is read before the constructor body starts the monitor. The
  // manual clock stands still in between, which makes second 0 here the monitor's second 0 too.
  std::chrono::steady_clock::time_point start = clock->now_steady();
};

// --- The stall rules ---

enum class Act { ready, progress, update, heartbeat };

// One instant in a rule's timeline: the clock moves to `at`, the acts run in their listed order,
// and only then is the stall verdict compared. An empty `expect` means no stall.
struct Step {
  std::uint64_t at;
  std::vector<Act> acts;
  std::optional<RepairReason> expect;
};

// The name becomes the suffix of the generated test's name, so it must be unique within the suite
// and made of letters, digits or underscores.
struct Rule {
  const char* name;
  std::vector<Step> steps;
};

class WorkerHealthStall : public testing::TestWithParam<Rule> {};

// Every rule gets a fresh monitor, so marks never carry over between rules. EXPECT rather than
// ASSERT lets the later steps run after a mismatch, and the printed second tells which step
// failed.
TEST_P(WorkerHealthStall, FollowsTheWatchdogRules) {
  Fixture fixture;
  for (const Step& step : GetParam().steps) {
    fixture.at(step.at);
    for (const Act act : step.acts) {
      switch (act) {
        case Act::ready:
          fixture.probe().ready();
          break;
        case Act::progress:
          fixture.probe().progress();
          break;
        case Act::update:
          fixture.probe().update_started();
          break;
        case Act::heartbeat:
          fixture.probe().heartbeat_tick();
          break;
      }
    }
    EXPECT_EQ(fixture.probe().stall(), step.expect) << "at " << step.at;
  }
}

constexpr auto kStartup = RepairReason::startup_stalled;
constexpr auto kHeartbeat = RepairReason::heartbeat_stalled;
constexpr auto kControl = RepairReason::worker_control_stalled;

constexpr Act kReady = Act::ready;
constexpr Act kProgress = Act::progress;
constexpr Act kUpdate = Act::update;
constexpr Act kBeat = Act::heartbeat;

// Acts count before the verdict, so a step may jump far ahead if it also beats: in
// UpdateCheckDeadline the jump from 0 to 1000 is no stall. In ProgressDeadline the progress at 100
// allows silence until 220, and the beats at 200, 220 and 221 keep the heartbeat rule quiet,
// leaving the control stall at 221. HeartbeatWindow is the reverse: progress stays fresh while the
// mark from 200 runs out after 320.
INSTANTIATE_TEST_SUITE_P(
    Rules, WorkerHealthStall,
    testing::Values(
        // Start-up may take 300 s; the 301st second is a stall.
        Rule{"StartupLimit", {{0, {}, {}}, {300, {}, {}}, {301, {}, kStartup}}},
        // Before readiness only the start-up limit applies.
        Rule{"NotReadyIgnoresOtherRules", {{250, {}, {}}, {300, {}, {}}}},
        // Readiness marks the heartbeat; 120 s without a heartbeat step is still fine.
        Rule{"HeartbeatWindow",
             {{200, {kReady}, {}},
              {250, {kProgress}, {}},
              {310, {kProgress}, {}},
              {320, {kProgress}, {}},
              {321, {kProgress}, kHeartbeat}}},
        // Heartbeat mark 10 at elapsed 131: the heartbeat rule wins over the passed deadline.
        Rule{"HeartbeatTestedFirst",
             {{0, {kReady}, {}}, {10, {kBeat}, {}}, {130, {}, kControl}, {131, {}, kHeartbeat}}},
        Rule{"ProgressDeadline",
             {{0, {kReady}, {}},
              {100, {kBeat, kProgress}, {}},
              {200, {kBeat}, {}},
              {220, {kBeat}, {}},
              {221, {kBeat}, kControl}}},
        // An update check at 1000 lets the main loop stay silent until 1330.
        Rule{"UpdateCheckDeadline",
             {{0, {kReady}, {}},
              {1000, {kBeat, kUpdate}, {}},
              {1100, {kBeat}, {}},
              {1200, {kBeat}, {}},
              {1300, {kBeat}, {}},
              {1330, {kBeat}, {}},
              {1331, {kBeat}, kControl}}},
        // Progress after an update check returns to the 120 s window.
        Rule{"ProgressEndsUpdateWindow",
             {{0, {kReady, kUpdate}, {}}, {10, {kBeat, kProgress}, {}}, {131, {kBeat}, kControl}}},
        // A late readiness moves both marks.
        Rule{"LateReadiness", {{299, {kReady}, {}}, {419, {}, {}}, {420, {}, kHeartbeat}}}),
    [](const testing::TestParamInfo<Rule>& info) { return std::string(info.param.name); });

// --- Stages and the health record ---

TEST(WorkerHealth, FirstSnapshotWithoutJournal) {
  Fixture fixture;
  fixture.at(7);
  const WorkerHealth health = fixture.probe().snapshot();
  EXPECT_EQ(health, (WorkerHealth{1, HealthStage::starting, 7, 0, std::nullopt, 0, std::nullopt,
                                  std::nullopt}));
  // The text is compared whole, which pins the key order and the rule that absent values are
  // written as null instead of being left out.
  EXPECT_EQ(json::to_text(health),
            R"({"schema_version":1,"stage":"starting","uptime_seconds":7,)"
            R"("consecutive_contact_failures":0,"last_successful_contact":null,)"
            R"("repair_count":0,"last_repair_at":null,"repair_reason":null})");
  EXPECT_TRUE(health.valid());
}

TEST(WorkerHealth, StageFollowsContactAndReadiness) {
  Fixture fixture;
  const auto& probe = fixture.probe();
  // A contact before readiness is remembered with its time, but it cannot move the stage out of
  // starting; neither can the two failures that follow.
  probe.contact(true);
  EXPECT_EQ(probe.snapshot().stage, HealthStage::starting);
  EXPECT_EQ(probe.snapshot().last_successful_contact, kStartUnix);
  probe.contact(false);
  probe.contact(false);
  EXPECT_EQ(probe.snapshot().consecutive_contact_failures, 2u);
  EXPECT_EQ(probe.snapshot().stage, HealthStage::starting);

  // The two failures counted during start-up still stand, so readiness leads to recovering and not
  // straight to ready.
  probe.ready();
  EXPECT_EQ(probe.snapshot().stage, HealthStage::recovering);
  fixture.at(60);
  // One success is enough to clear the whole failure count, and with it the recovering stage.
  probe.contact(true);
  WorkerHealth health = probe.snapshot();
  EXPECT_EQ(health.stage, HealthStage::ready);
  EXPECT_EQ(health.consecutive_contact_failures, 0u);
  EXPECT_EQ(health.last_successful_contact, kStartUnix + 60);
  // There is no tolerance threshold: a single failure after readiness already means recovering.
  probe.contact(false);
  EXPECT_EQ(probe.snapshot().stage, HealthStage::recovering);

  probe.draining();
  EXPECT_EQ(probe.snapshot().stage, HealthStage::draining);
  // Draining outranks the contact result. A success that would otherwise give ready leaves the
  // stage as it is.
  probe.contact(true);
  EXPECT_EQ(probe.snapshot().stage, HealthStage::draining);
}

TEST(WorkerHealth, ReadyWithoutFailuresIsReady) {
  Fixture fixture;
  // No contact has ever succeeded here. The ready stage needs readiness and a failure count of
  // zero, not a proven contact.
  fixture.probe().ready();
  EXPECT_EQ(fixture.probe().snapshot().stage, HealthStage::ready);
}

TEST(WorkerHealth, ContactFailuresSaturate) {
  Fixture fixture;
  // One call more than the cap of 1000000. The counter has to stop there because valid() rejects
  // 1000001, so a long outage would otherwise make the worker's own record invalid.
  for (int i = 0; i < 1000001; ++i) fixture.probe().contact(false);
  EXPECT_EQ(fixture.probe().snapshot().consecutive_contact_failures, 1000000u);
  EXPECT_TRUE(fixture.probe().snapshot().valid());
}

TEST(WorkerHealth, WallClockBefore1970ReadsAsZero) {
  Fixture fixture;
  // Wall times are clamped as they are taken, for repairs and contacts alike: -5000 becomes 0, the
  // lowest value valid() accepts, and one second past kMaxUnixSeconds becomes kMaxUnixSeconds.
  fixture.clock->set_unix(-5000);
  fixture.probe().contact(true);
  const RepairJournal journal = fixture.probe().record_repair(RepairReason::transport_refreshed);
  EXPECT_EQ(journal.last_repair_at, 0);
  EXPECT_EQ(fixture.probe().snapshot().last_successful_contact, 0);
  fixture.clock->set_unix(worker_health::kMaxUnixSeconds + 1);
  fixture.probe().contact(true);
  EXPECT_EQ(fixture.probe().snapshot().last_successful_contact, worker_health::kMaxUnixSeconds);
}

TEST(WorkerHealth, RecordRepairCountsFromTheJournal) {
  support::TempDir dir;
  // The journal has to exist before the monitor starts, since that is when the history is loaded.
  // Fixture starts its monitor in the constructor and leaves no moment for this, so the test
  // builds its own.
  write_file(dir.file("worker.health.json"),
             R"({"repair_count":4,"last_repair_at":12,"repair_reason":"update_failed"})");
  auto clock = std::make_shared<timekeeping::ManualClock>(kStartUnix);
  worker_health::Settings settings;
  settings.clock = clock;
  settings.check_interval = 24h;
  Monitor monitor = Monitor::start(dir.file("worker.sqlite3"), std::move(settings));
  WorkerHealth health = monitor.probe().snapshot();
  EXPECT_EQ(health.repair_count, 4u);
  EXPECT_EQ(health.last_repair_at, 12);
  EXPECT_EQ(health.repair_reason, RepairReason::update_failed);

  const RepairJournal journal = monitor.probe().record_repair(RepairReason::transport_refreshed);
  // The count continues from the stored 4 to 5, while time and reason are replaced by those of the
  // new repair. Only the latest repair is described; earlier ones survive just in the count.
  EXPECT_EQ(journal, (RepairJournal{5, kStartUnix, RepairReason::transport_refreshed}));
  health = monitor.probe().snapshot();
  EXPECT_EQ(health.repair_count, 5u);
  EXPECT_EQ(health.repair_reason, RepairReason::transport_refreshed);
}

TEST(WorkerHealth, RepairCountCapsAtLargestSafeInteger) {
  support::TempDir dir;
  // A count above kMaxCount is lowered to it on reading and does not void the journal, unlike a
  // negative one. Recording another repair then stays at the cap instead of passing it, which
  // keeps the record valid.
  write_file(dir.file("worker.health.json"), R"({"repair_count":100000000000000000})");
  worker_health::Settings settings;
  settings.check_interval = 24h;
  Monitor monitor = Monitor::start(dir.file("worker.sqlite3"), std::move(settings));
  EXPECT_EQ(monitor.probe().snapshot().repair_count, worker_health::kMaxCount);
  EXPECT_EQ(monitor.probe().record_repair(RepairReason::heartbeat_stalled).repair_count,
            worker_health::kMaxCount);
}

// --- health.json ---

struct JournalCase {
  const char* name;
  std::string text;
  mode_t mode;
  RepairJournal expect;
};

class WorkerHealthJournalRead : public testing::TestWithParam<JournalCase> {};

TEST_P(WorkerHealthJournalRead, ReadsStrictlyOrFallsBackToEmptyHistory) {
  support::TempDir dir;
  const auto path = dir.file("worker.health.json");
  write_file(path, GetParam().text, GetParam().mode);
  EXPECT_EQ(worker_health::read_repair_journal(path), GetParam().expect);
}

// What a refused or missing journal reads as: count 0, no time and no reason. It equals a worker
// that was never repaired, so callers of the reader cannot tell the two apart.
const RepairJournal kEmpty{};
const RepairJournal kFull{3, 1700000000, RepairReason::heartbeat_stalled};
// Spelled exactly as the writer prints kFull, with its key order and no spaces, because the write
// test compares the file with this text byte for byte.
const std::string kFullText =
    R"({"repair_count":3,"last_repair_at":1700000000,"repair_reason":"heartbeat_stalled"})";

// A fault in any part drops the whole history: RepeatedKey yields neither 1 nor 2, and
// UnknownReason loses its count as well. Only repair_count is required; the other two keys may be
// absent or null. The size cases pad with spaces, which WhitespaceAround shows to be harmless, so
// length alone decides between 4096 and 4097 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerHealthJournalRead,
    testing::Values(
        JournalCase{"Full", kFullText, 0600, kFull},
        JournalCase{"OnlyCount", R"({"repair_count":5})", 0600, RepairJournal{5, {}, {}}},
        JournalCase{"Nulls", R"({"repair_count":5,"last_repair_at":null,"repair_reason":null})",
                    0600, RepairJournal{5, {}, {}}},
        JournalCase{"WhitespaceAround", " \n" + kFullText + "\n\t ", 0600, kFull},
        JournalCase{"EveryReason",
                    R"({"repair_count":1,"repair_reason":"coordinator_unavailable"})", 0600,
                    RepairJournal{1, {}, RepairReason::coordinator_unavailable}},
        JournalCase{"TextAfterObject", kFullText + "x", 0600, kEmpty},
        JournalCase{"ExtraKey", R"({"repair_count":1,"stage":"ready"})", 0600, kEmpty},
        JournalCase{"RepeatedKey", R"({"repair_count":1,"repair_count":2})", 0600, kEmpty},
        JournalCase{"MissingCount", R"({"last_repair_at":1})", 0600, kEmpty},
        JournalCase{"UnknownReason", R"({"repair_count":1,"repair_reason":"bored"})", 0600, kEmpty},
        JournalCase{"NegativeCount", R"({"repair_count":-1})", 0600, kEmpty},
        JournalCase{"GroupReadable", kFullText, 0640, kEmpty},
        JournalCase{"Empty", "", 0600, kEmpty},
        // 4096 bytes are read; 4097 are not.
        JournalCase{"AtSizeLimit", kFullText + std::string(4096 - kFullText.size(), ' '), 0600,
                    kFull},
        JournalCase{"OverSizeLimit", kFullText + std::string(4097 - kFullText.size(), ' '), 0600,
                    kEmpty}),
    [](const testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.name); });

TEST(WorkerHealthJournal, MissingForeignOrLinkedFileIsEmptyHistory) {
  support::TempDir dir;
  EXPECT_EQ(worker_health::read_repair_journal(dir.file("none.json")), kEmpty);

  const auto foreign = dir.file("foreign.json");
  write_file(foreign, kFullText);
  // Giving a file to another owner needs privileges, so without them the test stops at this
  // assertion. The content is good, which leaves ownership as the reason for the empty result.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(worker_health::read_repair_journal(foreign), kEmpty);

  const auto target = dir.file("target.json");
  write_file(target, kFullText);
  std::filesystem::create_symlink(target, dir.file("link.json"));
  EXPECT_EQ(worker_health::read_repair_journal(dir.file("link.json")), kEmpty);
  // Reading the target directly succeeds, so it was the symbolic link, not the file behind it,
  // that made the previous read come back empty.
  EXPECT_EQ(worker_health::read_repair_journal(target), kFull);
}

TEST(WorkerHealthJournal, WriteIsCompactPrivateAndReplacesTheOldFile) {
  support::TempDir dir;
  const auto path = dir.file("worker.health.json");
  // An existing file with unreadable content must not hinder the write: the journal is replaced,
  // not merged.
  write_file(path, "old");
  worker_health::write_repair_journal(path, kFull);
  EXPECT_EQ(read_file(path), kFullText);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // st_mode also holds the file type; the mask leaves only the permission bits. The reader refuses
  // a group-readable journal, so the writer has to produce 0600 for its own files to be read back.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(worker_health::read_repair_journal(path), kFull);

  worker_health::write_repair_journal(path, RepairJournal{});
  EXPECT_EQ(read_file(path), R"({"repair_count":0,"last_repair_at":null,"repair_reason":null})");
  // Nothing but the journal is left in the directory.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"worker.health.json"});
}

TEST(WorkerHealthJournal, WriteRefusesUnsafeDirectories) {
  support::TempDir dir;
  const auto open = dir.file("open");
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  EXPECT_EQ(
      support::failure_chain([&] { worker_health::write_repair_journal(open / "h.json", kFull); }),
      "worker recovery state directory must be private");
  // The refusal comes before anything is created, so no journal is left behind in a directory that
  // others can read.
  EXPECT_FALSE(std::filesystem::exists(open / "h.json"));

  const auto foreign = dir.file("foreign");
  std::filesystem::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  // The mode is 0700 here, so only the foreign owner can cause the refusal.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(support::failure_chain(
                [&] { worker_health::write_repair_journal(foreign / "h.json", kFull); }),
            "worker recovery state directory must be private");

  // The link leads to the test's own directory, which the writer accepts when named directly in
  // other tests. The refusal is therefore about the link itself.
  std::filesystem::create_directory_symlink(dir.path(), dir.file("linked"));
  EXPECT_EQ(support::failure_chain(
                [&] { worker_health::write_repair_journal(dir.file("linked") / "h.json", kFull); }),
            "worker recovery state directory must be private");

  // A bare file name has no parent path, so there is no directory to check, and it gets a message
  // of its own.
  EXPECT_EQ(support::failure_chain([&] { worker_health::write_repair_journal("h.json", kFull); }),
            "worker state directory missing");
  // An absent directory is reported as the system error with its code, not as a privacy refusal,
  // so callers can tell the two apart. An exception of another type escapes the catch and fails
  // the test.
  try {
    worker_health::write_repair_journal(dir.file("absent") / "h.json", kFull);
    FAIL() << "no error";
  } catch (const errors::OsError& error) {
    EXPECT_EQ(error.code(), ENOENT);
  }
}

TEST(WorkerHealthJournal, PathIsNamedFromTheDatabase) {
  // The last extension gives way to ".health.json", and a name without one gets it appended. Both
  // databases here thus map to the same journal, so two databases in one directory need different
  // stems.
  EXPECT_EQ(worker_health::journal_path("/var/velnor/worker.sqlite3"),
            "/var/velnor/worker.health.json");
  EXPECT_EQ(worker_health::journal_path("/var/velnor/worker"), "/var/velnor/worker.health.json");
}

// --- The health record's codec and rules ---

TEST(WorkerHealthRecord, ReadsStrictly) {
  const std::string full =
      R"({"schema_version":1,"stage":"recovering","uptime_seconds":9,)"
      R"("consecutive_contact_failures":2,"last_successful_contact":5,"repair_count":1,)"
      R"("last_repair_at":6,"repair_reason":"worker_control_stalled"})";
  EXPECT_EQ(json::from_text<WorkerHealth>(full),
            (WorkerHealth{1, HealthStage::recovering, 9, 2, 5, 1, 6,
                          RepairReason::worker_control_stalled}));
  EXPECT_EQ(json::to_text(json::from_text<WorkerHealth>(full)), full);

  // The two contact and repair times and the reason may be missing altogether and then read as
  // empty, although the writer prints them as null.
  const std::string minimal = R"({"schema_version":1,"stage":"ready","uptime_seconds":0,)"
                              R"("consecutive_contact_failures":0,"repair_count":0})";
  EXPECT_EQ(json::from_text<WorkerHealth>(minimal),
            (WorkerHealth{1, HealthStage::ready, 0, 0, {}, 0, {}, {}}));

  const auto failure = [](const std::string& text) {
    return support::failure_chain([&] { json::from_text<WorkerHealth>(text); });
  };
  EXPECT_TRUE(failure(R"({"schema_version":1,"stage":"ready","uptime_seconds":0,)"
                      R"("consecutive_contact_failures":0,"repair_count":0,"extra":1})")
                  .starts_with("unknown field `extra`, expected"));
  // This text lacks required fields as well, yet the repeated key is what gets reported:
  // duplicates are noticed before missing fields.
  EXPECT_TRUE(failure(R"({"schema_version":1,"schema_version":1})")
                  .starts_with("duplicate field `schema_version`"));
  for (const char* key : {"schema_version", "stage", "uptime_seconds",
                          "consecutive_contact_failures", "repair_count"}) {
    // Starts from a complete record and removes one key, so the error can only concern that key.
    boost::json::object object = json::to_value(WorkerHealth{}).as_object();
    object.erase(key);
    EXPECT_TRUE(
        failure(json::serialize(object)).starts_with(std::string("missing field `") + key + "`"))
        << key;
  }
}

TEST(WorkerHealthRecord, ValidityRules) {
  // Applies one change to a default record, which the first check shows to be valid. Each false
  // below therefore points to a single rule. The limits are inclusive: the tests pair the last
  // accepted value with the first refused one.
  const auto with = [](auto change) {
    WorkerHealth health;
    change(health);
    return health.valid();
  };
  EXPECT_TRUE(with([](WorkerHealth&) {}));
  EXPECT_FALSE(with([](WorkerHealth& h) { h.schema_version = 2; }));
  EXPECT_TRUE(with([](WorkerHealth& h) { h.uptime_seconds = worker_health::kMaxCount; }));
  EXPECT_FALSE(with([](WorkerHealth& h) { h.uptime_seconds = worker_health::kMaxCount + 1; }));
  EXPECT_TRUE(with([](WorkerHealth& h) { h.consecutive_contact_failures = 1000000; }));
  EXPECT_FALSE(with([](WorkerHealth& h) { h.consecutive_contact_failures = 1000001; }));
  EXPECT_TRUE(with([](WorkerHealth& h) { h.last_successful_contact = 0; }));
  EXPECT_FALSE(with([](WorkerHealth& h) { h.last_successful_contact = -1; }));
  EXPECT_TRUE(with([](WorkerHealth& h) { h.last_repair_at = 253402300799; }));
  EXPECT_FALSE(with([](WorkerHealth& h) { h.last_repair_at = 253402300800; }));
  EXPECT_FALSE(with([](WorkerHealth& h) { h.repair_count = worker_health::kMaxCount + 1; }));
}

// --- The watchdog thread, the restart request and the forced exit ---

struct ExitCatcher {
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // returned function holds its own reference and does not depend on this object staying alive.
  std::shared_ptr<std::promise<void>> called = std::make_shared<std::promise<void>>();
  std::future<void> future = called->get_future();
  std::function<void()> function() {
    return [called = called] { called->set_value(); };
  }
};

TEST(WorkerHealthWatchdog, StallRecordsRepairRequestsRestartAndForcesExit) {
  runtime::Runtime runtime(1, 1);
  ExitCatcher exit;
  worker_health::Settings settings;
  settings.check_interval = 5ms;
  settings.exit_grace = 20ms;
  settings.force_exit = exit.function();
  Fixture fixture(std::move(settings));
  // One second past the start-up limit with ready() never called, so the watchdog finds a start-up
  // stall at its next look.
  fixture.at(301);

  runtime.block_on(fixture.probe().restart_requested());
  EXPECT_TRUE(fixture.probe().restart_is_requested());
  // The worker never stops: the watchdog ends the process after its grace period.
  ASSERT_EQ(exit.future.wait_for(60s), std::future_status::ready);

  const WorkerHealth health = fixture.probe().snapshot();
  EXPECT_EQ(health.repair_count, 1u);
  EXPECT_EQ(health.repair_reason, RepairReason::startup_stalled);
  // Moving the manual clock moves its wall time too, so the repair is stamped 301 s after the
  // start.
  EXPECT_EQ(health.last_repair_at, kStartUnix + 301);
  fixture.monitor.reset();  // waits for the journal receipt
  EXPECT_EQ(worker_health::read_repair_journal(fixture.journal()),
            (RepairJournal{1, kStartUnix + 301, RepairReason::startup_stalled}));
}

TEST(WorkerHealthWatchdog, OrderlyStopAfterStallAvoidsForcedExit) {
  runtime::Runtime runtime(1, 1);
  ExitCatcher exit;
  worker_health::Settings settings;
  settings.check_interval = 5ms;
  // Long enough that the grace period cannot run out during the test, so a call to the exit
  // function would mean that stopping the monitor did not cancel it.
  settings.exit_grace = 24h;
  settings.receipt_wait = 60s;
  settings.force_exit = exit.function();
  Fixture fixture(std::move(settings));
  // Must come before the clock moves: readiness sets both marks at 0. At 121 both 120 s windows
  // have passed, and the journal names the heartbeat because that rule is tested first.
  fixture.probe().ready();
  fixture.at(121);

  runtime.block_on(fixture.probe().restart_requested());
  fixture.monitor.reset();
  // Checked after the monitor is gone. A zero wait only asks whether the exit function has been
  // called.
  EXPECT_EQ(exit.future.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(worker_health::read_repair_journal(fixture.journal()),
            (RepairJournal{1, kStartUnix + 121, RepairReason::heartbeat_stalled}));
}

TEST(WorkerHealthWatchdog, FailedJournalWritePrintsLineAndRestartGoesOn) {
  runtime::Runtime runtime(1, 1);
  worker_health::Settings settings;
  settings.check_interval = 5ms;
  settings.exit_grace = 24h;
  settings.receipt_wait = 60s;
  // The directory is opened to its group only after the monitor has started and before the clock
  // reaches the stall, so it is the journal write that meets the wrong mode and is refused.
  Fixture fixture(std::move(settings));
  ::chmod(fixture.dir.path().c_str(), 0750);
  fixture.at(301);

  testing::internal::CaptureStderr();
  runtime.block_on(fixture.probe().restart_requested());
  // Destroying the monitor waits for the write attempt, so its message is printed before the
  // captured output is read.
  fixture.monitor.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "worker recovery receipt unavailable; job journal preserved\n");
  ::chmod(fixture.dir.path().c_str(), 0700);
  EXPECT_FALSE(std::filesystem::exists(fixture.journal()));
}

TEST(WorkerHealthRestart, WaitersWakeAndLateWaitersReturnAtOnce) {
  runtime::Runtime runtime(2, 1);
  Fixture fixture;
  // Copies of a probe act on the same monitor: the request made through this one wakes a wait
  // started from it, and its path is the fixture's journal.
  const worker_health::Probe probe = fixture.probe();

  // A wait that is cancelled leaves nothing behind.
  const bool timed_out = runtime.block_on([](worker_health::Probe probe) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    // The operator finishes with whichever side completes first and cancels the other. Index 1 is
    // the timer, so true means the restart wait was the one cancelled.
    auto outcome = co_await (probe.restart_requested() || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 1;
  }(probe));
  EXPECT_TRUE(timed_out);

  std::future<void> waiting =
      asio::co_spawn(runtime.executor(), probe.restart_requested(), asio::use_future);
  // Still pending after 10 ms, which shows that the cancelled wait did not count as a request.
  EXPECT_EQ(waiting.wait_for(10ms), std::future_status::timeout);
  std::promise<void> acted;
  // The given callback receives the path and the journal in place of the usual file write, which
  // is why no journal file exists at the end.
  probe.request_restart_with(RepairReason::worker_control_stalled,
                             [&](const std::filesystem::path& path, const RepairJournal& journal) {
                               EXPECT_EQ(path, fixture.journal());
                               EXPECT_EQ(journal.repair_reason,
                                         RepairReason::worker_control_stalled);
                               acted.set_value();
                             });
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  waiting.get();
  // The waiter may wake before the callback has run. The callback refers to locals of this test,
  // so the test has to wait for it before leaving.
  acted.get_future().wait();
  // The request stays set once made, so a wait begun afterwards returns at once; otherwise this
  // call would block forever.
  runtime.block_on(probe.restart_requested());
  EXPECT_FALSE(std::filesystem::exists(fixture.journal()));
}

}  // namespace
