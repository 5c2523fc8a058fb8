/*
 * Checks how a worker decides whether to take jobs: readings and settings go in, and a Status with
 * a reason, limits and accepted readings comes out. The first tests call the decision, the power
 * text parser and the slot count directly, with table rows as input. The later ones drive a
 * Controller, whose refresh() samples load and power and whose status() returns the last result
 * without sampling. Time, CPU, memory and GPU load come mostly from fakes, and power from a shell
 * script in a temporary directory. A test sets probe path, timeout and GPUs before it builds a
 * Controller, because these are read at that moment.
 */
#include "worker/worker_desktop.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "platform/process_priority.hpp"
#include "support/temp_dir.hpp"
#include "worker/worker_capacity.hpp"

namespace worker_desktop {
// Readable reasons in failure messages.
void PrintTo(AdmissionReason reason, std::ostream* out) { *out << json::enum_text(reason); }
}  // namespace worker_desktop

namespace {

using namespace std::chrono_literals;
using wire::AdmissionPriority;
using worker_desktop::AdmissionReason;
using worker_desktop::Controller;
using worker_desktop::DesktopConfig;
using worker_desktop::Settings;
using worker_desktop::Status;

// Every ordered comparison with NaN is false, so a plain "load >= limit" check would let it
// through. The table rows expect such a reading to pause.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Leaves the other fields at their defaults, which the tests rely on: CPU pauses at 60 percent,
// memory at 85.
DesktopConfig desktop(bool pause_on_battery = true) {
  DesktopConfig config;
  config.enabled = true;
  config.pause_on_battery = pause_on_battery;
  return config;
}

// --- the decision ----------------------------------------------------------------------------

struct DecisionCase {
  const char* name;
  DesktopConfig table;
  bool manual_pause;
  // An empty reading differs from 0.0: without a CPU value the answer is warming_up, while zero
  // load is ready.
  std::optional<double> cpu;
  std::optional<double> memory;
  // Three states: true is battery, false is mains, empty is unknown. Unknown blocks work just like
  // battery when the battery rule is on, but with its own reason.
  std::optional<bool> on_battery;
  AdmissionReason reason;
};

// The rows fix the order of the checks: manual pause, server mode, power, CPU, then memory. A
// server at 99 percent load on battery still gets the reason server, but a paused server gets
// manual_pause.
TEST(AdmissionDecision, ReasonTable) {
  const DesktopConfig battery_rule = desktop(true);
  const DesktopConfig no_battery_rule = desktop(false);
  const DesktopConfig server;
  // Rows that fail several checks at once show which one wins. Limits are inclusive: CPU 60.0
  // pauses and 59.999 does not; memory 85.0 pauses and 84.99 does not.
  const std::vector<DecisionCase> cases = {
      {"server", server, false, 99.0, 99.0, true, AdmissionReason::server},
      {"server paused", server, true, std::nullopt, std::nullopt, std::nullopt,
       AdmissionReason::manual_pause},
      {"paused before everything", battery_rule, true, 99.0, 99.0, true,
       AdmissionReason::manual_pause},
      {"on battery", battery_rule, false, 99.0, 99.0, true, AdmissionReason::on_battery},
      {"power unknown", battery_rule, false, std::nullopt, std::nullopt, std::nullopt,
       AdmissionReason::power_unknown},
      {"mains power", battery_rule, false, 10.0, 10.0, false, AdmissionReason::ready},
      {"battery ignored without the rule", no_battery_rule, false, 10.0, 10.0, true,
       AdmissionReason::ready},
      {"unknown power ignored without the rule", no_battery_rule, false, 10.0, 10.0, std::nullopt,
       AdmissionReason::ready},
      {"no cpu reading", no_battery_rule, false, std::nullopt, 10.0, false,
       AdmissionReason::warming_up},
      {"no readings", no_battery_rule, false, std::nullopt, std::nullopt, false,
       AdmissionReason::warming_up},
      {"no memory reading", no_battery_rule, false, 10.0, std::nullopt, false,
       AdmissionReason::telemetry_unavailable},
      {"cpu at the threshold", no_battery_rule, false, 60.0, 10.0, false,
       AdmissionReason::cpu_busy},
      {"cpu just below", no_battery_rule, false, 59.999, 10.0, false, AdmissionReason::ready},
      {"cpu NaN", no_battery_rule, false, kNaN, 10.0, false, AdmissionReason::cpu_busy},
      {"cpu infinite", no_battery_rule, false, kInfinity, 10.0, false, AdmissionReason::cpu_busy},
      {"cpu before memory", no_battery_rule, false, 100.0, 100.0, false, AdmissionReason::cpu_busy},
      {"memory at the threshold", no_battery_rule, false, 10.0, 85.0, false,
       AdmissionReason::memory_busy},
      {"memory just below", no_battery_rule, false, 10.0, 84.99, false, AdmissionReason::ready},
      {"memory NaN", no_battery_rule, false, 10.0, kNaN, false, AdmissionReason::memory_busy},
      {"zero load", no_battery_rule, false, 0.0, 0.0, false, AdmissionReason::ready},
  };
  for (const DecisionCase& test : cases) {
    const Status decided =
        worker_desktop::status(test.table, 4, AdmissionPriority::applied, test.manual_pause,
                               test.cpu, test.memory, test.on_battery);
    EXPECT_EQ(decided.reason, test.reason) << test.name;
    // Whether jobs are accepted follows from the reason alone, so a new reason that accepts work
    // must be added here too.
    EXPECT_EQ(decided.accepting_jobs,
              test.reason == AdmissionReason::ready || test.reason == AdmissionReason::server)
        << test.name;
    // The priority is passed through and has no influence on the decision.
    EXPECT_EQ(decided.priority, AdmissionPriority::applied) << test.name;
    EXPECT_TRUE(decided.valid()) << test.name;
    // Server mode drops the readings, so the server rows, which pass 99.0, would fail these
    // comparisons.
    if (test.table.enabled) {
      // Readings are reported when finite, the power reading as given, whatever the reason.
      const bool cpu_finite = test.cpu && std::isfinite(*test.cpu);
      // In the "memory NaN" row the reason is memory_busy, yet memory_percent must be empty while
      // the CPU's 10.0 is still reported.
      const bool memory_finite = test.memory && std::isfinite(*test.memory);
      EXPECT_EQ(decided.cpu_percent.has_value(), cpu_finite) << test.name;
      EXPECT_EQ(decided.memory_percent.has_value(), memory_finite) << test.name;
      EXPECT_EQ(decided.on_battery, test.on_battery) << test.name;
    }
  }
}

// The four thresholds get different values, 50 to 80, so that two swapped fields would show up.
TEST(AdmissionDecision, ModeFields) {
  DesktopConfig table = desktop(false);
  table.max_jobs = 3;
  table.max_cpu_threads = 2;
  table.cpu_pause_percent = 50;
  table.memory_pause_percent = 60;
  table.gpu_pause_percent = 70;
  table.gpu_memory_pause_percent = 80;
  Status decided = worker_desktop::status(table, 5, AdmissionPriority::unavailable, false, 1.0, 2.0,
                                          std::nullopt);
  EXPECT_TRUE(decided.enabled);
  EXPECT_EQ(decided.max_jobs, 3u);
  EXPECT_EQ(decided.max_cpu_threads, 2u);
  EXPECT_EQ(decided.cpu_pause_percent, 50);
  EXPECT_EQ(decided.memory_pause_percent, 60);
  EXPECT_EQ(decided.gpu_pause_percent, 70);
  EXPECT_EQ(decided.gpu_memory_pause_percent, 80);
  EXPECT_FALSE(decided.pause_on_battery);
  EXPECT_EQ(decided.cpu_percent, 1.0);
  EXPECT_EQ(decided.memory_percent, 2.0);
  // The job limit is the smaller of the table's value and the slots: 3 against 5 gave 3 above, and
  // 3 against 2 gives 2 here.
  EXPECT_EQ(
      worker_desktop::status(table, 2, AdmissionPriority::applied, false, 1.0, 2.0, false).max_jobs,
      2u);

  // Server mode reports none of the table, no readings and no power source.
  table.enabled = false;
  // Switched on so that the false expected below must come from server mode and not from the
  // table.
  table.pause_on_battery = true;
  decided =
      worker_desktop::status(table, 12, AdmissionPriority::not_requested, false, 1.0, 2.0, true);
  EXPECT_FALSE(decided.enabled);
  // The table's max_jobs of 3 no longer applies; all 12 slots count.
  EXPECT_EQ(decided.max_jobs, 12u);
  EXPECT_EQ(decided.max_cpu_threads, 2u);
  EXPECT_FALSE(decided.cpu_pause_percent || decided.memory_pause_percent ||
               decided.gpu_pause_percent || decided.gpu_memory_pause_percent);
  EXPECT_FALSE(decided.pause_on_battery);
  // These are optionals, so the test is for presence and not for value: a reported 0.0 would fail
  // it.
  EXPECT_FALSE(decided.cpu_percent || decided.memory_percent || decided.on_battery);
}

// The whole first line must match exactly, including case and spaces. One carriage return before
// the newline is tolerated, two are not, and a match on the second line does not count.
TEST(AdmissionPower, ParsesTheFirstLine) {
  struct Case {
    const char* text;
    // Empty means unknown, which is the answer for other sources such as a UPS as well as for
    // malformed text.
    std::optional<bool> on_battery;
  };
  const Case cases[] = {
      {"Now drawing from 'AC Power'", false},
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; charged\n", false},
      {"Now drawing from 'Battery Power'\n -InternalBattery-0\t80%; discharging\n", true},
      {"Now drawing from 'Battery Power'\r\nmore\r\n", true},
      {"Now drawing from 'UPS Power'\n", std::nullopt},
      {"now drawing from 'AC Power'\n", std::nullopt},
      {"Now drawing from 'AC Power' \n", std::nullopt},
      {" Now drawing from 'AC Power'\n", std::nullopt},
      {"\nNow drawing from 'AC Power'\n", std::nullopt},
      {"Now drawing from 'AC Power'\r\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(worker_desktop::parse_mac_power(test.text), test.on_battery) << test.text;
  }
}

// --- slots -----------------------------------------------------------------------------------

// A tool set with a fixed list of devices and a fixed answer about eligibility.
class FakeGpus final : public worker_capacity::ToolSetGpus {
 public:
  explicit FakeGpus(std::vector<worker_capacity::Gpu> devices) : devices_(std::move(devices)) {}
  std::vector<worker_capacity::Gpu> devices() const override { return devices_; }
  // Counts each call, so that tests can prove when the load was not asked for at all.
  bool any_device_eligible() const override {
    ++load_queries;
    return eligible;
  }

  std::atomic<bool> eligible{true};
  // Mutable because the const query above increments it.
  mutable std::atomic<int> load_queries{0};

 private:
  std::vector<worker_capacity::Gpu> devices_;
};

// The available devices come first. For example, gpus(3, 4) builds seven devices numbered 128 to
// 134, of which 128 to 130 are available.
std::vector<worker_capacity::Gpu> gpus(int available, int unavailable = 0) {
  std::vector<worker_capacity::Gpu> out;
  for (int i = 0; i < available + unavailable; ++i) {
    out.push_back({"vaapi-renderD" + std::to_string(128 + i), "vaapi",
                   static_cast<std::uint32_t>(128 + i), "GPU", i < available, false, std::nullopt,
                   std::nullopt});
  }
  return out;
}

// A server takes its slots unchanged. A desktop takes the smallest of slots, max_jobs and
// available GPUs, but at least one, so a machine without a usable GPU still runs one job.
TEST(AdmissionSlots, Table) {
  struct Case {
    const char* name;
    bool enabled;
    std::uint32_t max_jobs;
    std::uint32_t slots;
    // Empty means there is no tool set and becomes a null pointer below; gpus(0) is a tool set
    // without devices. Both give one slot.
    std::optional<std::vector<worker_capacity::Gpu>> devices;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"server takes the slots", false, 2, 12, gpus(1), 12},
      {"desktop without tools", true, 8, 8, std::nullopt, 1},
      {"desktop with no GPU", true, 8, 8, gpus(0), 1},
      {"three GPUs, two slots", true, 8, 2, gpus(3), 2},
      {"three GPUs, max_jobs two", true, 2, 8, gpus(3), 2},
      {"unavailable GPUs do not count", true, 8, 8, gpus(3, 4), 3},
      {"at most eight GPUs", true, 8, 32, gpus(12), 8},
  };
  for (const Case& test : cases) {
    std::optional<FakeGpus> tools;
    // Built in place because the atomic members make FakeGpus impossible to copy or move.
    if (test.devices) tools.emplace(*test.devices);
    Settings settings;
    settings.desktop.enabled = test.enabled;
    settings.desktop.max_jobs = test.max_jobs;
    settings.slots = test.slots;
    // A plain pointer into the optional, which is declared before the settings and so outlives
    // them.
    settings.gpus = tools ? &*tools : nullptr;
    EXPECT_EQ(worker_desktop::admission_slots(settings), test.expected) << test.name;
  }
}

// --- the controller --------------------------------------------------------------------------

// A sampler that reports what the test sets and counts its refreshes. Like the real one, the
// first refresh has no CPU usage.
class FakeSampler final : public system_load::Sampler {
 public:
  // A new value in cpu is picked up at the next refresh, and from the second one on. A new
  // memory_now is visible at once through memory().
  void refresh() override {
    ++refreshes;
    usage_ = refreshes > 1 ? cpu : std::nullopt;
  }
  std::optional<double> cpu_usage() const override { return usage_; }
  system_load::Memory memory() const override { return memory_now; }

  int refreshes = 0;
  std::optional<double> cpu = 20.0;
  // Used and total: 30 of 100 is the 30.0 percent expected later.
  system_load::Memory memory_now{30, 100};

 private:
  std::optional<double> usage_;
};

// Controllers are locals of each test, so they are gone before the clock they point to is
// destroyed.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() : clock_(1'700'000'000), sampler_(std::make_shared<FakeSampler>()) {
    // The pause marker's path is derived from the database path, so this also keeps the marker
    // inside the temporary directory.
    settings_.database = dir_.file("worker.sqlite3");
  }

  // Reads the probe path and timeout as they are now. All hosts share one sampler, so its refresh
  // count runs across the controllers of a test.
  worker_desktop::Host host() {
    worker_desktop::Host host;
    host.clock = &clock_;
    host.sampler = sampler_;
    host.power.program = probe_path_;
    host.power.timeout = power_timeout_;
    return host;
  }

  // Writes a probe script that counts its runs in a file and prints `output`.
  void write_probe(const std::string& output, int exit_status = 0) {
    probe_path_ = dir_.file("power-source");
    // Opening truncates the old script, but the file of runs is appended to and keeps its count
    // across calls.
    std::ofstream script(probe_path_);
    // The output lands inside single quotes in the shell script, so callers write a quote in it as
    // '\'' to close the string, add an escaped quote and open it again. The %s format prints the
    // text without interpreting it.
    script << "#!/bin/sh\necho run >> '" << dir_.file("runs").native() << "'\nprintf '%s' '"
           << output << "'\nexit " << exit_status << "\n";
    // Flushes the script before it is run; executing a file that is still open for writing can
    // also fail.
    script.close();
    ASSERT_EQ(::chmod(probe_path_.c_str(), 0755), 0);
  }

  // A file that does not exist yields no lines, so a probe that never ran counts as 0.
  int probe_runs() {
    std::ifstream runs(dir_.file("runs"));
    int count = 0;
    std::string line;
    while (std::getline(runs, line)) ++count;
    return count;
  }

  // Stores the mode in settings_ as well, because refresh() is given those settings later. Without
  // GPUs the four slots shrink to one; set settings_.gpus first if the count matters.
  Controller desktop_controller(bool pause_on_battery) {
    settings_.desktop = desktop(pause_on_battery);
    settings_.slots = 4;
    return Controller(settings_.desktop, worker_desktop::admission_slots(settings_),
                      AdmissionPriority::applied, host());
  }

  support::TempDir dir_;
  timekeeping::ManualClock clock_;
  std::shared_ptr<FakeSampler> sampler_;
  // Tests that write no probe keep this path, so they do not depend on the machine's own power
  // source.
  std::filesystem::path probe_path_ = "/nonexistent/power-source";
  // Long enough for a short probe script on a loaded machine: only a probe that never ends meets
  // the deadline, so the probe's answer decides each reading.
  std::chrono::milliseconds power_timeout_ = 60s;
  Settings settings_;
};

// Before any refresh there are no readings: the battery rule gives power_unknown, without it the
// reason is warming_up, and a server accepts jobs at once.
TEST_F(ControllerTest, FirstStatus) {
  Controller battery(desktop(true), 5, AdmissionPriority::applied, host());
  Status first = battery.status();
  EXPECT_TRUE(first.enabled);
  EXPECT_FALSE(first.accepting_jobs);
  EXPECT_EQ(first.reason, AdmissionReason::power_unknown);
  EXPECT_EQ(first.max_jobs, 5u);
  EXPECT_EQ(first.cpu_pause_percent, 60);
  // Checks that the optional is empty. A known mains reading holds false but would still count as
  // set here, and fail.
  EXPECT_FALSE(first.on_battery);
  EXPECT_TRUE(first.valid());

  EXPECT_EQ(Controller(desktop(false), 9, AdmissionPriority::applied, host()).status().reason,
            AdmissionReason::warming_up);
  // Nine slots are cut to the eight that the default table allows.
  EXPECT_EQ(Controller(desktop(false), 9, AdmissionPriority::applied, host()).status().max_jobs,
            8u);

  Status server = Controller(DesktopConfig{}, 1, AdmissionPriority::not_requested, host()).status();
  EXPECT_FALSE(server.enabled);
  EXPECT_TRUE(server.accepting_jobs);
  EXPECT_EQ(server.reason, AdmissionReason::server);
  EXPECT_EQ(server.max_jobs, 1u);
  EXPECT_EQ(server.max_cpu_threads, 2u);
  EXPECT_FALSE(server.pause_on_battery);
  EXPECT_TRUE(server.valid());
  // Neither building a controller nor asking for its status takes a sample.
  EXPECT_EQ(sampler_->refreshes, 0);
}

TEST_F(ControllerTest, FirstRefreshWarmsUpWithTheMachinesSampler) {
  settings_.desktop = desktop(false);
  worker_desktop::Host real = host();
  // Without a sampler in the host the controller uses the machine's real one, so only the range of
  // the memory value can be checked.
  real.sampler = nullptr;
  Controller controller(settings_.desktop, 1, AdmissionPriority::applied, real);
  Status first = controller.refresh(settings_);
  EXPECT_EQ(first.reason, AdmissionReason::warming_up);
  EXPECT_FALSE(first.accepting_jobs);
  EXPECT_FALSE(first.cpu_percent);
  ASSERT_TRUE(first.memory_percent);
  EXPECT_GT(*first.memory_percent, 0.0);
  EXPECT_LE(*first.memory_percent, 100.0);
  EXPECT_TRUE(first.valid());
}

// The interval runs from the last sample, not from the last refresh. Samples fall at 0 and 2000
// ms; the call at 1999 ms reuses the old readings and does not restart the wait.
TEST_F(ControllerTest, SamplesAtMostEveryTwoSeconds) {
  Controller controller = desktop_controller(false);
  EXPECT_EQ(controller.refresh(settings_).reason, AdmissionReason::warming_up);
  EXPECT_EQ(sampler_->refreshes, 1);
  clock_.advance(1999ms);
  EXPECT_EQ(controller.refresh(settings_).reason, AdmissionReason::warming_up);
  EXPECT_EQ(sampler_->refreshes, 1);
  clock_.advance(1ms);
  Status ready = controller.refresh(settings_);
  EXPECT_EQ(sampler_->refreshes, 2);
  EXPECT_EQ(ready.reason, AdmissionReason::ready);
  EXPECT_TRUE(ready.accepting_jobs);
  EXPECT_EQ(ready.cpu_percent, 20.0);
  EXPECT_EQ(ready.memory_percent, 30.0);
  EXPECT_EQ(controller.status().reason, AdmissionReason::ready);

  // Readings outside 0..100 are clamped; a sampler without CPU figures warms up again; an
  // unknown memory total leaves memory unread.
  sampler_->cpu = 180.0;
  clock_.advance(2s);
  EXPECT_EQ(controller.refresh(settings_).cpu_percent, 100.0);
  // Losing the CPU figure later gives the same reason as never having had one.
  sampler_->cpu.reset();
  clock_.advance(2s);
  EXPECT_EQ(controller.refresh(settings_).reason, AdmissionReason::warming_up);
  sampler_->cpu = 5.0;
  // A total of zero allows no percentage, so memory is left empty and the reason becomes
  // telemetry_unavailable, not a load of zero.
  sampler_->memory_now = {0, 0};
  clock_.advance(2s);
  Status no_memory = controller.refresh(settings_);
  EXPECT_EQ(no_memory.reason, AdmissionReason::telemetry_unavailable);
  EXPECT_FALSE(no_memory.memory_percent);
}

// The probe has its own, longer interval: it runs at 0 ms, not at 4999 ms, and again at 5000 ms.
TEST_F(ControllerTest, PowerProbeRunsAfterMoreThanFourSeconds) {
  if (::geteuid() != 0) GTEST_SKIP() << "a trusted probe must belong to root";
  write_probe("Now drawing from '\\''AC Power'\\''\n -No battery present\n");
  Controller controller = desktop_controller(true);
  Status first = controller.refresh(settings_);
  EXPECT_EQ(probe_runs(), 1);
  // The power reading is known and good, so the decision moves on to the CPU, which has no value
  // yet.
  EXPECT_EQ(first.on_battery, false);
  EXPECT_EQ(first.reason, AdmissionReason::warming_up);
  clock_.advance(4999ms);
  // The load is sampled again here, since two seconds have passed, while the power reading of the
  // first refresh is reused.
  EXPECT_EQ(controller.refresh(settings_).reason, AdmissionReason::ready);
  EXPECT_EQ(probe_runs(), 1);
  clock_.advance(1ms);
  controller.refresh(settings_);
  EXPECT_EQ(probe_runs(), 2);
}

// Each case builds a new controller, so its first refresh runs the probe just written. The second,
// two seconds later, ensures a CPU reading and still uses that power reading.
TEST_F(ControllerTest, PowerReadings) {
  if (::geteuid() != 0) GTEST_SKIP() << "a trusted probe must belong to root";
  struct Case {
    const char* name;
    std::string output;
    int exit_status;
    bool pause_on_battery;
    std::optional<bool> on_battery;
    AdmissionReason reason;
  };
  const std::string mains = "Now drawing from '\\''AC Power'\\''\n";
  const std::string battery = "Now drawing from '\\''Battery Power'\\''\n";
  // Text alone is not enough: a correct mains line is discarded when the probe exits with 1 or
  // when a later byte is not valid UTF-8. Without the battery rule the source is still reported
  // but does not pause.
  const std::vector<Case> cases = {
      {"mains", mains, 0, true, false, AdmissionReason::ready},
      {"battery", battery, 0, true, true, AdmissionReason::on_battery},
      {"battery without the rule", battery, 0, false, true, AdmissionReason::ready},
      {"another source", "Now drawing from '\\''UPS Power'\\''\n", 0, true, std::nullopt,
       AdmissionReason::power_unknown},
      {"failing probe", mains, 1, true, std::nullopt, AdmissionReason::power_unknown},
      {"output not UTF-8", mains + "\xff\n", 0, true, std::nullopt, AdmissionReason::power_unknown},
  };
  for (const Case& test : cases) {
    write_probe(test.output, test.exit_status);
    Controller controller = desktop_controller(test.pause_on_battery);
    controller.refresh(settings_);
    clock_.advance(2s);
    Status status = controller.refresh(settings_);
    EXPECT_EQ(status.on_battery, test.on_battery) << test.name;
    EXPECT_EQ(status.reason, test.reason) << test.name;
  }
}

TEST_F(ControllerTest, SlowProbeReadsAsUnknown) {
  if (::geteuid() != 0) GTEST_SKIP() << "a trusted probe must belong to root";
  probe_path_ = dir_.file("slow-power-source");
  // The script prints a valid mains line before it hangs, so the test shows that partial output is
  // dropped at the deadline. With exec, the sleep replaces the shell instead of running as its
  // child. The temporary stream closes at the end of the statement, before chmod.
  std::ofstream(probe_path_) << "#!/bin/sh\necho \"Now drawing from 'AC Power'\"\nexec sleep 30\n";
  ASSERT_EQ(::chmod(probe_path_.c_str(), 0755), 0);
  // This is real time, not the manual clock, and must be set before the controller is built.
  power_timeout_ = 500ms;
  Controller controller = desktop_controller(true);
  Status status = controller.refresh(settings_);
  EXPECT_FALSE(status.on_battery);
  EXPECT_EQ(status.reason, AdmissionReason::power_unknown);
}

TEST_F(ControllerTest, UntrustedOrMissingProbeIsNeverRun) {
  write_probe("Now drawing from '\\''AC Power'\\''\n");
  // Group write permission is enough to refuse the probe. No root check is needed, because the
  // expected result is a refusal for every user.
  ASSERT_EQ(::chmod(probe_path_.c_str(), 0775), 0);
  Controller controller = desktop_controller(true);
  EXPECT_EQ(controller.refresh(settings_).reason, AdmissionReason::power_unknown);
  EXPECT_EQ(probe_runs(), 0);

  probe_path_ = dir_.file("missing");
  Controller missing = desktop_controller(true);
  EXPECT_EQ(missing.refresh(settings_).reason, AdmissionReason::power_unknown);
}

TEST_F(ControllerTest, MarkerPausesEitherMode) {
  const std::filesystem::path marker = dir_.file("worker.paused");
  // The extension is replaced: worker.sqlite3 becomes worker.paused in the same directory.
  EXPECT_EQ(worker_desktop::pause_marker(settings_.database), marker);

  settings_.slots = 3;
  Controller server(DesktopConfig{}, 3, AdmissionPriority::not_requested, host());
  EXPECT_EQ(server.refresh(settings_).reason, AdmissionReason::server);

  // A dangling link must count, so the check looks at the entry itself and not at its target.
  std::filesystem::create_symlink(dir_.file("nowhere"), marker);
  // The clock has not moved: the marker is looked up on each refresh, outside the sampling
  // interval.
  Status paused = server.refresh(settings_);
  EXPECT_EQ(paused.reason, AdmissionReason::manual_pause);
  EXPECT_FALSE(paused.accepting_jobs);
  EXPECT_FALSE(paused.enabled);
  EXPECT_EQ(paused.max_jobs, 3u);
  EXPECT_TRUE(paused.valid());
  EXPECT_EQ(sampler_->refreshes, 0);

  Controller desktop = desktop_controller(false);
  EXPECT_EQ(desktop.refresh(settings_).reason, AdmissionReason::manual_pause);

  // desktop_controller() switched the shared settings to desktop mode; the server's refreshes
  // below need them switched back.
  settings_.desktop = DesktopConfig{};
  std::filesystem::remove(marker);
  // The kind of entry does not matter; a directory pauses too.
  std::filesystem::create_directory(marker);
  EXPECT_EQ(server.refresh(settings_).reason, AdmissionReason::manual_pause);
  std::filesystem::remove(marker);
  EXPECT_EQ(server.refresh(settings_).reason, AdmissionReason::server);
}

// Only a marker known to be absent lets work continue. When its status cannot be read, the answer
// is paused.
TEST(AdmissionMarker, UnreadableStatusPauses) {
  support::TempDir dir;
  std::ofstream(dir.file("file")) << "x";
  EXPECT_FALSE(worker_desktop::manually_paused(dir.file("worker.paused")));
  // A path through a regular file fails with ENOTDIR, not "not found".
  EXPECT_TRUE(worker_desktop::manually_paused(dir.file("file") / "worker.paused"));
  // A database path without an extension gets .paused appended.
  EXPECT_EQ(worker_desktop::pause_marker("/var/lib/velnor/worker"),
            std::filesystem::path("/var/lib/velnor/worker.paused"));
}

TEST_F(ControllerTest, BusyGpusPauseUntilTheNextRefresh) {
  FakeGpus tools(gpus(2));
  // Set before the controller is built, since the two GPUs limit its four slots to two.
  settings_.gpus = &tools;
  Controller controller = desktop_controller(false);
  EXPECT_EQ(controller.status().max_jobs, 2u);
  controller.refresh(settings_);
  EXPECT_EQ(tools.load_queries, 0);  // not asked while the status does not accept work
  clock_.advance(2s);
  EXPECT_EQ(controller.refresh(settings_).reason, AdmissionReason::ready);
  EXPECT_EQ(tools.load_queries, 1);

  tools.eligible = false;
  // No time has passed, yet the answer changes: GPU load is asked on each refresh that would
  // otherwise accept work, while CPU and memory readings are reused.
  Status busy = controller.refresh(settings_);
  EXPECT_EQ(busy.reason, AdmissionReason::gpu_busy);
  EXPECT_FALSE(busy.accepting_jobs);
  EXPECT_TRUE(busy.valid());
  EXPECT_EQ(controller.status().reason, AdmissionReason::gpu_busy);

  tools.eligible = true;
  // The busy state is not sticky, because the refresh decides anew from the readings before it
  // asks about the GPUs.
  EXPECT_EQ(controller.refresh(settings_).reason, AdmissionReason::ready);

  // Only available devices make the load worth asking about.
  FakeGpus unavailable(gpus(0, 2));
  unavailable.eligible = false;
  settings_.gpus = &unavailable;
  EXPECT_EQ(controller.refresh(settings_).reason, AdmissionReason::ready);
  // With no available device the false answer is never requested, so it cannot block work that
  // runs without a GPU.
  EXPECT_EQ(unavailable.load_queries, 0);
}

// gpu_busy() changes only a status that accepts jobs. A controller that is warming up keeps its
// reason; an accepting server is paused, in the returned and in the stored status.
TEST_F(ControllerTest, GpuBusyLeavesOtherPausesAlone) {
  Controller controller = desktop_controller(false);
  Status answer = controller.gpu_busy();
  EXPECT_EQ(answer.reason, AdmissionReason::warming_up);
  EXPECT_FALSE(answer.accepting_jobs);

  Controller server(DesktopConfig{}, 2, AdmissionPriority::not_requested, host());
  answer = server.gpu_busy();
  EXPECT_EQ(answer.reason, AdmissionReason::gpu_busy);
  EXPECT_FALSE(answer.accepting_jobs);
  EXPECT_EQ(server.status().reason, AdmissionReason::gpu_busy);
}

TEST_F(ControllerTest, StartLowersPriorityOnlyInDesktopMode) {
  const int before = ::getpriority(PRIO_PROCESS, 0);
  settings_.slots = 6;
  Controller server = Controller::start(settings_, host());
  EXPECT_EQ(server.status().priority, AdmissionPriority::not_requested);
  EXPECT_EQ(server.status().max_jobs, 6u);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);

  // The server half above needs no privileges, so its checks have already run when the test is
  // skipped here.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can raise the priority back afterwards";
  settings_.desktop = desktop(true);
  Controller lowered = Controller::start(settings_, host());
  EXPECT_EQ(lowered.status().priority, AdmissionPriority::applied);
  EXPECT_EQ(lowered.status().max_jobs, 1u);
  // A nice value of 10 gives the process less CPU preference than the usual 0.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), 10);
  // Restores the value for later tests in the same process. The checks above use EXPECT, so this
  // line is reached even if they fail.
  EXPECT_TRUE(process_priority::set_nice_everywhere(before));
}

}  // namespace
