// The power probe and the shipped power-source stand-in.
#include "platform/power_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// A deadline that a short script meets however loaded the machine is; only a probe that never
// ends reaches it.
constexpr std::chrono::milliseconds kPatient = 60s;

// The stream is closed at the end of its statement, which matters because Linux refuses to execute
// a file that is still open for writing. The mode is set with chmod because a stream creates files
// without execute permission and chmod ignores the umask. ASSERT_EQ needs a function that returns
// void.
void write_script(const std::filesystem::path& path, const std::string& body, mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// --- the power probe -------------------------------------------------------------------------

TEST(PowerProbe, TrustsOnlyRootOwnedProgramsNobodyElseMayWrite) {
  // Files made here belong to whoever runs the test, and only root can give one away, as the
  // ownership step below does.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and hand over files";
  support::TempDir dir;
  const std::filesystem::path program = dir.file("probe");
  write_script(program, "echo hi\n");
  EXPECT_TRUE(power_probe::trusted(program));

  // The link is judged by the file it leads to, and the query runs through it as well.
  std::filesystem::create_symlink(program, dir.file("link"));
  EXPECT_TRUE(power_probe::trusted(dir.file("link")));
  EXPECT_EQ(power_probe::query({dir.file("link"), kPatient}), "hi\n");

  // 0775 adds write permission for the group and 0757 for others, so each bit is shown to be
  // enough for a refusal by itself.
  ASSERT_EQ(::chmod(program.c_str(), 0775), 0);
  EXPECT_FALSE(power_probe::trusted(program));
  ASSERT_EQ(::chmod(program.c_str(), 0757), 0);
  EXPECT_FALSE(power_probe::trusted(program));
  // Puts the accepted mode back first, so that the change of owner alone accounts for the next
  // refusal.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(power_probe::trusted(program));
  // query makes the same check itself: the script would still print its line, but it must not be
  // run.
  EXPECT_EQ(power_probe::query({program, kPatient}), std::nullopt);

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
    // An empty value means the probe's answer is unknown, whatever text it printed before it went
    // wrong.
    std::optional<std::string> output;
    // Every probe but the one that never ends gets all the time it needs, so that its answer, not
    // the machine's load, decides the outcome.
    std::chrono::milliseconds timeout = kPatient;
  };
  // The first line of the answer is 28 bytes with its newline, so 4068 more make exactly 4096, the
  // longest answer accepted. One further echo adds a newline and goes over the limit.
  const std::string fill = "head -c 4068 /dev/zero | tr '\\000' x\n";
  // The failing cases print a good first line before they exit with 1 or are killed, so the text
  // must not be believed without a clean exit. The byte 0xFF never occurs in UTF-8, and C0 AF is a
  // two-byte spelling of "/" that the encoding forbids. The environment case shows that HOME does
  // not reach the probe.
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
      // Its answer would be complete if it were waited for.
      {"slow", "echo \"Now drawing from 'AC Power'\"\nexec sleep 30\n", std::nullopt, 500ms},
  };
  for (const Case& test : cases) {
    write_script(program, test.body);
    EXPECT_EQ(power_probe::query({program, test.timeout}), test.output) << test.name;
  }
  EXPECT_EQ(power_probe::query({"probe", kPatient}), std::nullopt) << "relative path";
}

// Stopping only the direct child would leave its background process running, so the whole process
// group has to go.
TEST(PowerProbe, ProbeThatMustBeStoppedIsKilledWithItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "a trusted probe must belong to root";
  support::TempDir dir;
  const std::filesystem::path program = dir.file("probe");
  const std::filesystem::path pids = dir.file("pids");
  struct Case {
    const char* name;
    // The shell's $! is the identifier of the sleep put in the background, which inherits standard
    // output and so keeps the pipe from closing.
    std::string body;
  };
  // Either way a grandchild keeps standard output open past the deadline.
  const std::vector<Case> cases = {
      {"probe still running", "sleep 30 &\necho $! > '" + pids.native() + "'\nexec sleep 30\n"},
      {"probe exited, output still open",
       "sleep 30 &\necho $! > '" + pids.native() + "'\nexit 0\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    write_script(program, test.body);
    // The deadline must pass after the script has started its grandchild and named it.
    pid_t grandchild = -1;
    // The lambda returns whether the identifier was written. A deadline too short for the shell to
    // get that far leaves no grandchild to check, so the attempt proves nothing.
    support::with_growing_deadline(300ms, kPatient, [&](std::chrono::milliseconds timeout) {
      // Clears the identifier left by an earlier attempt or case, which would otherwise be taken
      // for this one's.
      std::filesystem::remove(pids);
      // The second script exits with 0 and still yields no answer, because its output has not
      // ended by the deadline.
      EXPECT_EQ(power_probe::query({program, timeout}), std::nullopt);
      // The group has been killed: whatever the file holds now is all it will ever hold.
      grandchild = support::read_pid_file(pids, 0ms);
      return grandchild > 0;
    });
    // Stops before the -1 set above could be used as a process identifier.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(support::process_ends(grandchild));
  }
}

// --- the stand-in ----------------------------------------------------------------------------

// A fake /sys/class/power_supply: supply name, then attribute files and their contents.
using Supply = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

// Runs the script through the shell, with POWER_SUPPLY_ROOT pointing at a made-up tree in place of
// the machine's own. Each call also requires exit status 0 and a silent standard error, so
// attribute files that are missing must not cause complaints.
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
  // The values end in a newline, as the kernel's own attribute files do.
  const Supply mains_online{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}};
  const Supply mains_offline{"AC", {{"type", "Mains\n"}, {"online", "0\n"}}};
  const Supply discharging{
      "BAT0", {{"type", "Battery\n"}, {"status", "Discharging\n"}, {"capacity", "81\n"}}};
  const Supply charging{"BAT0",
                        {{"type", "Battery\n"}, {"status", "Charging\n"}, {"capacity", "40\n"}}};
  // Has no capacity file, which the answer shows as "?%".
  const Supply full{"BAT1", {{"type", "Battery\n"}, {"status", "Full\n"}}};
  // The scope "Device" marks the battery of a peripheral. It is discharging on purpose: if it were
  // counted, the answer would change to battery power.
  const Supply mouse{"hidpp_battery_0",
                     {{"type", "Battery\n"}, {"scope", "Device\n"}, {"status", "Discharging\n"}}};
  // A battery that is not discharging takes its source from the mains entry: "Full" gives battery
  // power when the mains is offline, but AC power when there is no such entry. With no battery of
  // the machine's own the answer is AC power, even with the mains offline.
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
    // A new tree for each case, so no supply is left over from the one before.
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
  // The copy belongs to root and gets a fixed mode below, so the probe accepts it whatever the
  // owner and mode of the source tree are.
  std::filesystem::copy_file(std::string(VELNOR_SOURCE_DIR) + "/platform/power-source", program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // No substitute tree is named here, so the script reports on the real machine. That is why
  // either source is accepted and only the first line is compared.
  std::optional<std::string> text = power_probe::query({program, kPatient});
  ASSERT_TRUE(text);
  const std::string first = text->substr(0, text->find('\n'));
  EXPECT_TRUE(first == "Now drawing from 'AC Power'" || first == "Now drawing from 'Battery Power'")
      << *text;
}

}  // namespace
