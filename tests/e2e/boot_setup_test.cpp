// node-boot-setup end to end: the real executable, installed in the test account's home, started
// as root the way sudo starts it (SUDO_UID and SUDO_USER), against the service-manager stand-ins
// under the build's platform root. No folder of the machine's own service manager is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "node/node_bootstrap.hpp"
#include "support/background_process.hpp"
#include "support/boot_installation.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using namespace std::chrono_literals;

// Compared with the whole of standard output, so the closing newline counts and anything printed
// besides it fails the test.
constexpr std::string_view kOk = "{\"ok\":true}\n";
// Each refusal tested here ends with this one line whatever its cause, so the tests tell the cases
// apart by what they set up and by what was left untouched: the daemon file and the launchctl
// record.
constexpr std::string_view kFailureLine = "Worker boot service setup could not be verified.\n";

using support::read_file;

// Googletest builds a new fixture object for each test, so every test gets an installation of its
// own. The accessors dereference `installation_` and are valid only once SetUp has filled it.
class BootSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = support::boot_installation_unavailable();
    // The skip returns from SetUp before the installation is made, and googletest then leaves out
    // the test body, so no accessor meets the empty optional.
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    installation_.emplace();
  }

  const node_bootstrap::Account& account() const { return installation_->account(); }
  const node_bootstrap::Layout& layout() const { return installation_->layout(); }
  const support::PlatformStandIns& stand_ins() const { return installation_->stand_ins(); }

  // Starts `program` in the set-up mode as sudo would for the test account; other variables of
  // the caller's are there too and must not matter.
  support::RunResult setup(const fs::path& program, std::optional<std::string> sudo_user = {}) {
    // HOME is root's rather than the account's, and PATH leads nowhere, so a run that relied on
    // either would go wrong here. Leak detection is off because, in a sanitizer build, a leak
    // report would add to standard error and change the exit status, both of which the tests
    // compare.
    std::vector<std::string> environment = {"SUDO_UID=" + std::to_string(account().uid),
                                            "SUDO_USER=" + sudo_user.value_or(account().name),
                                            "HOME=/root", "PATH=/nonexistent",
                                            "ASAN_OPTIONS=detect_leaks=0"};
    return support::run({.argv = {program.string(), "node-boot-setup"},
                         .environment = environment,
                         .stdin_text = "",
                         .working_directory = std::nullopt,
                         .timeout = std::chrono::seconds(120)});
  }
  support::RunResult setup() { return setup(layout().executable); }

  // The expected bytes come from the same node_bootstrap functions that define the daemon, so a
  // change to the definition moves this expectation with it. The tests check that this document
  // gets installed, not what it says.
  std::string approved_document() const {
    return node_bootstrap::plist_document(node_bootstrap::daemon_definition(account()));
  }

  // The launchctl calls since the `since`-th one, by verb and first argument.
  std::vector<std::vector<std::string>> calls_since(std::size_t since) const {
    std::vector<std::vector<std::string>> calls = stand_ins().launchctl_calls();
    // `since` must be no larger than the number of calls recorded, or the range runs past the end;
    // callers take it from an earlier size. After a first set-up with 5 calls and a second with 5
    // more, `since` = 5 erases the first five of ten.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(since));
    return calls;
  }

  std::optional<support::BootInstallation> installation_;
};

TEST_F(BootSetupTest, InstallsTheDaemonOnceAndAgainChangesNothing) {
  const fs::path daemon = layout().daemon_definition;
  ASSERT_EQ(daemon.parent_path(), stand_ins().paths().launch_daemons);
  const std::string target = node_bootstrap::daemon_target();

  const support::RunResult first = setup();
  EXPECT_EQ(first.stderr_text, "");
  ASSERT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.stdout_text, kOk);
  EXPECT_EQ(read_file(daemon), approved_document());
  struct stat written {};
  ASSERT_EQ(::stat(daemon.c_str(), &written), 0);
  EXPECT_EQ(written.st_uid, 0u);
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type, so a stray special bit would fail the comparison too.
  EXPECT_EQ(written.st_mode & 07777, 0644u);
  // The order matters: the job is enabled and looked up before it is bootstrapped, then looked up
  // again, and the disabled list is read last.
  EXPECT_EQ(calls_since(0),
            (std::vector<std::vector<std::string>>{{"enable", target},
                                                   {"print", target},
                                                   {"bootstrap", "system", daemon.string()},
                                                   {"print", target},
                                                   {"print-disabled", "system"}}));

  const std::size_t before = stand_ins().launchctl_calls().size();
  const support::RunResult second = setup();
  ASSERT_EQ(second.exit_status, 0) << second.stderr_text;
  EXPECT_EQ(second.stdout_text, kOk);
  struct stat again {};
  ASSERT_EQ(::stat(daemon.c_str(), &again), 0);
  // The same inode shows that the file was not replaced by a new one with equal bytes, which the
  // content comparison alone would miss.
  EXPECT_EQ(again.st_ino, written.st_ino);
  EXPECT_EQ(read_file(daemon), approved_document());
  // No bootstrap this time, since the job is already loaded; the enable is still repeated, and the
  // state is read twice.
  EXPECT_EQ(calls_since(before),
            (std::vector<std::vector<std::string>>{{"enable", target},
                                                   {"print", target},
                                                   {"print-disabled", "system"},
                                                   {"print", target},
                                                   {"print-disabled", "system"}}));
}

TEST_F(BootSetupTest, AForeignDaemonFileIsKept) {
  bjson::value extra = node_bootstrap::daemon_definition(account());
  // One added key keeps the document well formed and otherwise equal to the approved one, so the
  // refusal rests on that difference alone.
  extra.as_object()["Debug"] = true;
  const std::string foreign = node_bootstrap::plist_document(extra);
  { std::ofstream(layout().daemon_definition, std::ios::binary) << foreign; }
  ::chmod(layout().daemon_definition.c_str(), 0644);

  const support::RunResult run = setup();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(run.stderr_text, kFailureLine);
  EXPECT_EQ(read_file(layout().daemon_definition), foreign);
  // An empty record means the refusal came before the service manager was asked or told anything.
  EXPECT_TRUE(stand_ins().launchctl_calls().empty());
}

TEST_F(BootSetupTest, FileVaultOnStopsTheSetUp) {
  stand_ins().script_filevault("FileVault is On.");
  const support::RunResult run = setup();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, kFailureLine);
  EXPECT_FALSE(fs::exists(layout().daemon_definition));
  EXPECT_TRUE(stand_ins().launchctl_calls().empty());
}

TEST_F(BootSetupTest, AnotherSudoUserIsRefused) {
  // SUDO_UID still carries the test account's number, so the two variables disagree about who
  // called sudo.
  const support::RunResult run = setup(layout().executable, std::string("root"));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, kFailureLine);
  EXPECT_FALSE(fs::exists(layout().daemon_definition));
}

TEST_F(BootSetupTest, OnlyTheInstalledExecutableMayRunIt) {
  const support::TempDir elsewhere;
  // The copy has the installed executable's bytes and is executable, so only its location sets it
  // apart.
  const fs::path copy = elsewhere.file("velnor-compute");
  fs::copy_file(layout().executable, copy);
  fs::permissions(copy, fs::perms(0755));
  const fs::path link_to_copy = elsewhere.file("link-to-copy");
  fs::create_symlink(copy, link_to_copy);
  for (const fs::path& refused : {copy, link_to_copy}) {
    const support::RunResult run = setup(refused);
    EXPECT_EQ(run.exit_status, 1) << refused;
    EXPECT_EQ(run.stderr_text, kFailureLine) << refused;
    EXPECT_FALSE(fs::exists(layout().daemon_definition)) << refused;
  }

  // A link is judged by where it leads: this one lies in the same folder as the refused pair but
  // reaches the installed executable. It has to come last, because its success writes the daemon
  // file that the loop expects to be absent.
  const fs::path link_to_installed = elsewhere.file("link-to-installed");
  fs::create_symlink(layout().executable, link_to_installed);
  const support::RunResult run = setup(link_to_installed);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, kOk);
  EXPECT_EQ(read_file(layout().daemon_definition), approved_document());
}

TEST_F(BootSetupTest, AnIncompleteInstallationIsRefused) {
  // Group read on the configuration is the only thing changed in an installation that the other
  // tests set up successfully.
  fs::permissions(layout().configuration, fs::perms(0640));
  const support::RunResult run = setup();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, kFailureLine);
  EXPECT_FALSE(fs::exists(layout().daemon_definition));
}

// The worker started by the approved daemon retires the account's login agent: launchd's daemon
// job names the worker's own pid, the agent is loaded in the gui domain only.
TEST_F(BootSetupTest, TheDaemonRunWorkerRetiresTheLoginAgent) {
  // This must come first: it loads the daemon job whose state file the launcher below opens and
  // rewrites.
  ASSERT_EQ(setup().exit_status, 0);
  const fs::path agent = layout().agent_definition;
  {
    // The temporary stream is closed at the end of the statement, so the whole document is written
    // before launchctl is given the file.
    std::ofstream(agent, std::ios::binary)
        << node_bootstrap::plist_document(node_bootstrap::agent_definition(account()));
  }
  ::chmod(agent.c_str(), 0644);
  ASSERT_EQ(::chown(agent.c_str(), account().uid, account().gid), 0);
  const std::string uid = std::to_string(account().uid);
  const support::RunResult loaded = support::run(
      {stand_ins().paths().launchctl.string(), "bootstrap", "gui/" + uid, agent.string()});
  ASSERT_EQ(loaded.exit_status, 0) << loaded.stderr_text;

  // Root marks the daemon job as this very process, then becomes the account and runs the worker.
  const support::TempDir scratch;
  const fs::path job = stand_ins().launchctl_state() / "system" /
                       (std::string(node_bootstrap::kDaemonLabel) + ".job");
  // `$$` is the shell's pid, and it stays the same through exec into setpriv and from there into
  // the worker, so the number stored in the job is the worker's. Python runs as a child of the
  // shell and therefore gets the pid as an argument. The job is written before setpriv gives up
  // root.
  const fs::path launcher = support::write_script(
      scratch.file("daemon"),
      "/usr/bin/python3 -I -c 'import json, sys\n"
      "job = json.load(open(sys.argv[1]))\njob[\"pid\"] = int(sys.argv[2])\n"
      "json.dump(job, open(sys.argv[1], \"w\"))' " +
          job.string() + " $$\nexec /usr/bin/setpriv --reuid=" + uid +
          " --regid=" + std::to_string(account().gid) + " --clear-groups --pdeathsig=keep -- " +
          layout().executable.string() + " worker --config " + layout().configuration.string() +
          "\n");
  // Taken after the set-up and the agent's bootstrap, so that only the worker's own calls are
  // compared.
  const std::size_t before = stand_ins().launchctl_calls().size();
  support::BackgroundProcess worker(
      {launcher.string()},
      {.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + account().home,
                                               "ASAN_OPTIONS=detect_leaks=0"}});
  const std::string daemon = node_bootstrap::daemon_target();
  const std::string gui = node_bootstrap::agent_target("gui", account().uid);
  const std::string user = node_bootstrap::agent_target("user", account().uid);
  // The daemon is confirmed as loaded and not disabled before the agent is touched. In the gui
  // domain the agent is disabled and then booted out; in the user domain, where it was never
  // loaded, it is only looked up and disabled.
  const std::vector<std::vector<std::string>> expected = {
      {"print", daemon}, {"print-disabled", "system"},
      {"print", gui},    {"disable", gui},
      {"bootout", gui},  {"print", user},
      {"disable", user}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The wait ends at seven calls, after 60 seconds or when the worker exits; any exit status, even
  // 0, fills the optional. wait_exit's 100 ms also paces the polling.
  while (calls_since(before).size() < expected.size() &&
         std::chrono::steady_clock::now() < deadline && !worker.wait_exit(100ms)) {
  }
  EXPECT_EQ(calls_since(before), expected)
      << worker.stderr_text() << "\npid " << worker.pid() << ": " << read_file(job);
  EXPECT_FALSE(fs::exists(stand_ins().launchctl_state() / ("gui-" + uid) /
                          (std::string(node_bootstrap::kAgentLabel) + ".job")));
  // The agent file itself stays.
  EXPECT_TRUE(fs::exists(agent));
  worker.send_signal(SIGTERM);
  worker.wait_exit(30s);
}

}  // namespace
