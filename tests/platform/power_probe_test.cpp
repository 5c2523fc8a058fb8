// The probe runner, the power probe and the shipped power-source stand-in.
#include "platform/power_probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "platform/probe_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_script(const std::filesystem::path& path, const std::string& body, mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// True once the process is gone or a zombie waiting for its reaper; waits for the kill to land.
bool ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

probe_process::Request request(std::filesystem::path program, std::vector<std::string> args = {}) {
  probe_process::Request r;
  r.program = std::move(program);
  r.arguments = std::move(args);
  r.environment = {"PATH=/usr/bin:/bin"};
  r.timeout = 5s;
  return r;
}

// --- the runner ------------------------------------------------------------------------------

TEST(ProbeProcess, CapturesOutputAndStatusWithTheGivenEnvironmentOnly) {
  probe_process::Request env = request("/usr/bin/env");
  env.environment = {"A=1", "LC_ALL=C"};
  probe_process::Outcome outcome = probe_process::run(env);
  EXPECT_EQ(outcome.ending, probe_process::Ending::exited);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.output, "A=1\nLC_ALL=C\n");

  outcome = probe_process::run(request("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}));
  EXPECT_EQ(outcome.ending, probe_process::Ending::exited);
  EXPECT_EQ(outcome.exit_status, 3);
  EXPECT_EQ(outcome.output, "out\n");

  // Standard input is empty, so a reader ends at once.
  outcome = probe_process::run(request("/bin/cat"));
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.output, "");

  outcome = probe_process::run(request("/bin/sh", {"-c", "kill -9 $$"}));
  EXPECT_EQ(outcome.ending, probe_process::Ending::exited);
  EXPECT_EQ(outcome.exit_status, -1);
}

TEST(ProbeProcess, KeepsItsOwnDescriptorsFromTheChild) {
  const int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 3);
  const std::string check = "test -e /proc/self/fd/" + std::to_string(stray) + " && echo leaked";
  probe_process::Outcome outcome = probe_process::run(request("/bin/sh", {"-c", check}));
  ::close(stray);
  EXPECT_EQ(outcome.output, "");
}

TEST(ProbeProcess, DeadlineKillsTheWholeGroup) {
  support::TempDir dir;
  const std::filesystem::path pids = dir.file("pids");
  // The child leaves a grandchild holding its output open, then waits itself.
  probe_process::Request slow =
      request("/bin/sh", {"-c", "sleep 30 & echo $! > '" + pids.native() + "'; echo $$ >> '" +
                                    pids.native() + "'; exec sleep 30"});
  slow.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  probe_process::Outcome outcome = probe_process::run(slow);
  EXPECT_EQ(outcome.ending, probe_process::Ending::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  std::ifstream in(pids);
  pid_t grandchild = 0;
  pid_t child = 0;
  in >> grandchild >> child;
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ended(grandchild));
  EXPECT_NE(::kill(child, 0), 0) << "the child was reaped";
}

TEST(ProbeProcess, ChildThatExitsBeforeItsOutputClosesStillMeetsTheDeadline) {
  probe_process::Request orphaning = request("/bin/sh", {"-c", "sleep 30 & exit 0"});
  orphaning.timeout = 300ms;
  EXPECT_EQ(probe_process::run(orphaning).ending, probe_process::Ending::timed_out);
}

TEST(ProbeProcess, OutputBeyondTheCapStopsTheRun) {
  probe_process::Request flood = request("/bin/sh", {"-c", "head -c 4096 /dev/zero"});
  probe_process::Outcome outcome = probe_process::run(flood);
  EXPECT_EQ(outcome.ending, probe_process::Ending::exited);
  EXPECT_EQ(outcome.output.size(), 4096u);

  flood.arguments = {"-c", "head -c 4097 /dev/zero; sleep 30"};
  outcome = probe_process::run(flood);
  EXPECT_EQ(outcome.ending, probe_process::Ending::output_too_large);
  EXPECT_EQ(outcome.output.size(), 4097u);
}

TEST(ProbeProcess, RefusesWhatCannotRun) {
  EXPECT_THROW(probe_process::run(request("sh")), errors::Error);
  EXPECT_THROW(probe_process::run(request("/nonexistent/probe")), errors::Error);
}

// --- the power probe -------------------------------------------------------------------------

TEST(PowerProbe, TrustsOnlyRootOwnedProgramsNobodyElseMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and hand over files";
  support::TempDir dir;
  const std::filesystem::path program = dir.file("probe");
  write_script(program, "echo hi\n");
  EXPECT_TRUE(power_probe::trusted(program));

  std::filesystem::create_symlink(program, dir.file("link"));
  EXPECT_TRUE(power_probe::trusted(dir.file("link")));
  EXPECT_EQ(power_probe::query({dir.file("link"), 2000ms}), "hi\n");

  ASSERT_EQ(::chmod(program.c_str(), 0775), 0);
  EXPECT_FALSE(power_probe::trusted(program));
  ASSERT_EQ(::chmod(program.c_str(), 0757), 0);
  EXPECT_FALSE(power_probe::trusted(program));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(power_probe::trusted(program));
  EXPECT_EQ(power_probe::query({program, 2000ms}), std::nullopt);

  std::filesystem::create_directory(dir.file("directory"));
  EXPECT_FALSE(power_probe::trusted(dir.file("directory")));
  EXPECT_FALSE(power_probe::trusted(dir.file("missing")));
}

TEST(PowerProbe, UnknownForEveryFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "a trusted probe must belong to root";
  support::TempDir dir;
  const std::filesystem::path program = dir.file("probe");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> output;
  };
  const std::string fill = "head -c 4068 /dev/zero | tr '\\000' x\n";
  const std::vector<Case> cases = {
      {"answer", "echo \"Now drawing from 'AC Power'\"\necho ' -No battery present'\n",
       "Now drawing from 'AC Power'\n -No battery present\n"},
      {"arguments and environment", "echo \"$# $1 $2 $PATH $LC_ALL ${HOME:-none}\"\n",
       "2 -g batt /usr/bin:/bin C none\n"},
      {"4096 bytes", "echo \"Now drawing from 'AC Power'\"\n" + fill,
       "Now drawing from 'AC Power'\n" + std::string(4068, 'x')},
      {"4097 bytes", "echo \"Now drawing from 'AC Power'\"\n" + fill + "echo\n", std::nullopt},
      {"failure", "echo \"Now drawing from 'AC Power'\"\nexit 1\n", std::nullopt},
      {"killed", "echo \"Now drawing from 'AC Power'\"\nkill -9 $$\n", std::nullopt},
      {"not UTF-8", "printf 'Now drawing from AC\\377\\n'\n", std::nullopt},
      {"overlong UTF-8", "printf '\\300\\257\\n'\n", std::nullopt},
      {"UTF-8", "printf 'caf\\303\\251\\n'\n", "caf\xC3\xA9\n"},
      {"slow", "echo \"Now drawing from 'AC Power'\"\nexec sleep 30\n", std::nullopt},
  };
  for (const Case& test : cases) {
    write_script(program, test.body);
    EXPECT_EQ(power_probe::query({program, 500ms}), test.output) << test.name;
  }
  EXPECT_EQ(power_probe::query({"probe", 500ms}), std::nullopt) << "relative path";
}

// --- the stand-in ----------------------------------------------------------------------------

// A fake /sys/class/power_supply: supply name, then attribute files and their contents.
using Supply = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

std::string stand_in(const std::filesystem::path& root) {
  support::RunOptions options;
  options.argv = {"/bin/sh", std::string(VELNOR_SOURCE_DIR) + "/platform/power-source", "-g",
                  "batt"};
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C",
                                                 "POWER_SUPPLY_ROOT=" + root.native()};
  support::RunResult result = support::run(options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stderr_text, "");
  return result.stdout_text;
}

TEST(PowerSourceStandIn, AnswersFromPowerSupplyClass) {
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    std::string output;
  };
  const Supply mains_online{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}};
  const Supply mains_offline{"AC", {{"type", "Mains\n"}, {"online", "0\n"}}};
  const Supply discharging{
      "BAT0", {{"type", "Battery\n"}, {"status", "Discharging\n"}, {"capacity", "81\n"}}};
  const Supply charging{"BAT0",
                        {{"type", "Battery\n"}, {"status", "Charging\n"}, {"capacity", "40\n"}}};
  const Supply full{"BAT1", {{"type", "Battery\n"}, {"status", "Full\n"}}};
  const Supply mouse{"hidpp_battery_0",
                     {{"type", "Battery\n"}, {"scope", "Device\n"}, {"status", "Discharging\n"}}};
  const std::vector<Case> cases = {
      {"no supplies", {}, "Now drawing from 'AC Power'\n -No battery present\n"},
      {"mains only", {mains_online}, "Now drawing from 'AC Power'\n -No battery present\n"},
      {"peripheral battery only",
       {mains_offline, mouse},
       "Now drawing from 'AC Power'\n -No battery present\n"},
      {"discharging",
       {mains_offline, discharging},
       "Now drawing from 'Battery Power'\n -BAT0\t81%; Discharging\n"},
      {"discharging without a mains entry",
       {discharging},
       "Now drawing from 'Battery Power'\n -BAT0\t81%; Discharging\n"},
      {"charging on mains",
       {mains_online, charging},
       "Now drawing from 'AC Power'\n -BAT0\t40%; Charging\n"},
      {"mains offline, battery idle",
       {mains_offline, full},
       "Now drawing from 'Battery Power'\n -BAT1\t?%; Full\n"},
      {"full battery, no mains entry", {full}, "Now drawing from 'AC Power'\n -BAT1\t?%; Full\n"},
  };
  for (const Case& test : cases) {
    support::TempDir root;
    for (const auto& [name, attributes] : test.supplies) {
      std::filesystem::create_directory(root.file(name));
      for (const auto& [attribute, value] : attributes) {
        std::ofstream(root.file(name) / attribute) << value;
      }
    }
    EXPECT_EQ(stand_in(root.path()), test.output) << test.name;
  }
}

TEST(PowerSourceStandIn, MachineAnswerIsOneThePowerProbeUnderstands) {
  if (::geteuid() != 0) GTEST_SKIP() << "a trusted probe must belong to root";
  support::TempDir dir;
  const std::filesystem::path program = dir.file("power-source");
  std::filesystem::copy_file(std::string(VELNOR_SOURCE_DIR) + "/platform/power-source", program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  std::optional<std::string> text = power_probe::query({program, 2000ms});
  ASSERT_TRUE(text);
  const std::string first = text->substr(0, text->find('\n'));
  EXPECT_TRUE(first == "Now drawing from 'AC Power'" || first == "Now drawing from 'Battery Power'")
      << *text;
}

}  // namespace
