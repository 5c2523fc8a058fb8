// The boot-service steps over a scripted host: the inspection's boot facts, the retirement of the
// login agent and the installation of the system daemon, each with the exact tool runs it makes.
#include "node/node_bootstrap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "support/boot_installation.hpp"
#include "support/errors.hpp"
#include "support/fake_boot_host.hpp"
#include "worker/boot_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using node_bootstrap::CommandOutput;
using node_restart_protocol::ControlPreflight;
using support::error_of;
using Blocker = wire::ControlBlocker;

// The uid 501 and the name "ci" are repeated as literals in the targets and job texts below;
// change them together.
const node_bootstrap::Account kCiAccount{.name = "ci", .home = "/Users/ci", .uid = 501, .gid = 20};
// The pid `retire` passes as the calling worker's own. A scripted daemon job counts as this
// process only when it prints 4242.
constexpr std::int64_t kWorkerPid = 4242;

// These constants are initialised in order of declaration, and later ones read earlier ones:
// kRunning needs kLayout, which needs kCiAccount. Keep that order.
const platform_paths::Paths kPaths = platform_paths::Paths::system();
const node_bootstrap::Layout kLayout = node_bootstrap::layout(kCiAccount);
// The targets are written out instead of built with the helpers, so a changed label or target
// format makes the tests fail.
const std::string kDaemonTarget = "system/com.velnor.compute-worker.system";
const std::string kGuiTarget = "gui/501/com.velnor.compute-worker";
const std::string kUserTarget = "user/501/com.velnor.compute-worker";

// Agrees with configuration() in node id, database and token file. The inspection compares the
// two, and the cases below break one value at a time.
const node_bootstrap::Running kRunning{
    .node_id = "node-1", .database = kLayout.database, .token_file = kLayout.token};

// Adds quotes but escapes nothing, so it suits only paths without quotes or backslashes.
std::string toml_path(const fs::path& path) { return "\"" + path.string() + "\""; }

// Everything before "[updates]" is top level. A key added after that heading would belong to the
// updates table instead.
std::string configuration(std::string_view node_id = "node-1") {
  return "node_id = \"" + std::string(node_id) +
         "\"\nlabel = \"ci\"\ncoordinator_url = \"https://coordinator.invalid\"\n"
         "token_file = " +
         toml_path(kLayout.token) + "\ndatabase = " + toml_path(kLayout.database) +
         "\n\n[updates]\nmanifest_url = \"https://coordinator.invalid/release.json\"\n"
         "public_key_base64 = \"AAAA\"\ninstalled_binary = " +
         toml_path(kLayout.executable) + "\nallowed_targets = []\n";
}

// The fake host matches a run by its whole argument vector, so this must equal what the code under
// test passes, element for element.
std::vector<std::string> plutil_arguments(const fs::path& file) {
  return {"-convert", "json", "-o", "-", "--", file.native()};
}

// What launchctl prints about a loaded worker job.
std::string job_lines(const std::string& target, const fs::path& definition,
                      std::optional<std::int64_t> pid, bool with_user = true) {
  // Keys of the job carry one tab and the argument entries two, because the checks tell "program =
  // ..." from the lines inside the arguments block.
  std::string out = target + " = {\n\tactive count = 1\n\tpath = " + definition.native() +
                    "\n\tstate = running\n\n\tprogram = " + kLayout.executable.native() +
                    "\n\targuments = {\n\t\t" + kLayout.executable.native() +
                    "\n\t\tworker\n\t\t--config\n\t\t" + kLayout.configuration.native() + "\n\t}\n";
  // Tests leave the user line out for agent jobs, and for a daemon job that must be refused.
  if (with_user) out += "\tusername = ci\n";
  if (pid) out += "\tpid = " + std::to_string(*pid) + "\n";
  return out + "}\n";
}

// The agent's label is a prefix of the daemon's, and its entry says true. A reader that matched
// only the start of a label would take the agent's value for the daemon's. The value is inserted
// as given, so malformed ones can be tried.
std::string disabled_list(std::string_view daemon_value) {
  return "disabled services = {\n\t\"com.velnor.compute-worker\" => true\n\t"
         "\"com.velnor.compute-worker.system\" => " +
         std::string(daemon_value) + "\n}\n";
}

// A host with a whole installation of kCiAccount and trusted sudo, launchctl and plutil.
class Scripted {
 public:
  // Modes include the file type bits: 040700 is a directory with 0700, 0100600 a regular file with
  // 0600. No definition file exists and no command has an answer yet; each test adds those.
  Scripted() {
    host_.add_directory(kCiAccount.home, kCiAccount.uid, 040700);
    host_.add_file(kLayout.executable, "binary", kCiAccount.uid, 0100755);
    host_.add_file(kLayout.configuration, configuration(), kCiAccount.uid, 0100600);
    host_.add_file(kLayout.token, "token", kCiAccount.uid, 0100600);
    // The tools belong to root and are writable only by it. Tests that need a tool refused
    // overwrite its entry or make it fail.
    for (const fs::path& tool : {kPaths.sudo, kPaths.launchctl, kPaths.plutil, kPaths.fdesetup}) {
      host_.add_file(tool, "tool", 0, 0100755);
    }
    host_.add_directory(kPaths.launch_daemons, 0, 040755);
  }

  // Answers to the same command are consumed in the order they were scripted, one for each run, so
  // a test must script as many as the code will ask for.
  void filevault(std::string_view said, bool success = true) {
    host_.script(kPaths.fdesetup, {"status"}, CommandOutput{std::string(said) + "\n", success});
  }
  // A property-list file at `path` of `owner` that plutil reads as `value`.
  void definition_file(const fs::path& path, const bjson::value& value, std::uint32_t owner,
                       int reads = 1) {
    // The file's text is only a placeholder. What the definition means comes from the scripted
    // plutil answer, and `reads` says how many conversions to provide.
    host_.add_file(path, "<plist/>", owner, 0100644);
    for (int i = 0; i < reads; ++i) plutil_reads(path, value);
  }
  // Separate from definition_file for the cases where the file is not there yet when the answer is
  // scripted, or where its text matters.
  void plutil_reads(const fs::path& path, const bjson::value& value) {
    host_.script(kPaths.plutil, plutil_arguments(path),
                 CommandOutput{bjson::serialize(value), true});
  }
  // Owner 0, since a daemon definition of any other owner is refused; the agent definition below
  // belongs to the account instead.
  void daemon_file(int reads = 1) {
    definition_file(kLayout.daemon_definition, node_bootstrap::daemon_definition(kCiAccount), 0,
                    reads);
  }
  void agent_file() {
    definition_file(kLayout.agent_definition, node_bootstrap::agent_definition(kCiAccount),
                    kCiAccount.uid);
  }
  void launchctl(std::vector<std::string> arguments, std::string out, bool success = true) {
    host_.script(kPaths.launchctl, std::move(arguments), CommandOutput{std::move(out), success});
  }
  // The default pid 99 is neither kWorkerPid nor special: inspection and installation accept a
  // loaded daemon with it, while retirement tests pass the pid they need.
  void daemon_job(std::optional<std::int64_t> pid = 99) {
    launchctl({"print", kDaemonTarget}, job_lines(kDaemonTarget, kLayout.daemon_definition, pid));
  }
  // A failing print is how launchctl says that the job is not loaded, so no error is expected from
  // it.
  void daemon_not_loaded() { launchctl({"print", kDaemonTarget}, "", false); }
  // The listing says whether a job is disabled, so "false" is the good answer.
  void daemon_enabled(std::string_view value = "false") {
    launchctl({"print-disabled", "system"}, disabled_list(value));
  }

  // The argument vectors of every launchctl run so far.
  std::vector<std::vector<std::string>> launchctl_runs() const {
    std::vector<std::vector<std::string>> runs;
    for (const node_bootstrap::Invocation& run : host_.invocations()) {
      // Checked for the runs of all programs, before the filter: the steps must run their tools
      // without switching to an account.
      EXPECT_FALSE(run.account.has_value());
      if (run.program == kPaths.launchctl) runs.push_back(run.arguments);
    }
    return runs;
  }

  ControlPreflight inspect(std::uint32_t active_jobs = 0,
                           const node_bootstrap::Running& running = kRunning) const {
    return node_bootstrap::inspect_account(host_, kCiAccount, running, active_jobs,
                                           worker::installed_configuration);
  }
  // False means that nothing is left over: there was no agent, or it was disabled in both domains.
  // True is returned when disabling it in the user domain failed.
  bool retire() const {
    return node_bootstrap::retire_agent(host_, kCiAccount, kWorkerPid, kRunning,
                                        worker::installed_configuration);
  }
  void install() const { node_bootstrap::install_system_daemon(host_, kCiAccount); }

  // Public so that case tables can change a Scripted other than the fixture itself.
  support::FakeHost host_;
};

// The fixture is itself a Scripted host. Tests that loop over cases mostly build a fresh one
// inside the loop, so unused answers and recorded runs do not leak into the next case.
class BootServiceTest : public ::testing::Test, protected Scripted {};

// ---- inspection -----------------------------------------------------------------------------

void expect_starting_values(const ControlPreflight& found, std::uint32_t active_jobs) {
  // These are the values reported when nothing could be verified. FileVault is unknown here, yet
  // its own blocker is absent: that one is added only once the installation has been verified.
  EXPECT_EQ(found.platform, wire::Platform::macos);
  EXPECT_EQ(found.persistence, wire::Persistence::unknown);
  EXPECT_EQ(found.filevault, wire::FileVaultState::unknown);
  EXPECT_EQ(found.sudo, wire::SudoAccess::unavailable);
  EXPECT_FALSE(found.boot_setup_supported);
  EXPECT_EQ(found.active_jobs, active_jobs);
  EXPECT_EQ(found.blockers,
            (std::vector<Blocker>{Blocker::boot_startup_not_ready, Blocker::sudo_unavailable}));
}

// Root is not a worker account, so both entry points stop at the starting values. The job count
// still passes through: 3 stays 3, and 40 is cut to 32.
TEST(BootInspection, AsRootTheStartingValues) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  expect_starting_values(
      node_bootstrap::inspect_native(kRunning, 3, worker::installed_configuration), 3);
  // `inspect` is the asynchronous form, so it needs a runtime to run it to its end.
  runtime::Runtime runtime(1, 1);
  expect_starting_values(
      runtime.block_on(node_bootstrap::inspect(kRunning, 40, worker::installed_configuration)), 32);
}

// Each case spoils one part of an otherwise complete installation, and every one must give the
// same answer, with no hint of which part failed.
TEST_F(BootServiceTest, AnInstallationThatDoesNotVerifyGivesTheStartingValues) {
  struct Case {
    std::string name;
    std::function<void(support::FakeHost&)> change;
    // The default keeps most cases to two members; only the last two replace the running worker's
    // values.
    node_bootstrap::Running running = kRunning;
  };
  node_bootstrap::Running other_node = kRunning;
  other_node.node_id = "node-2";
  node_bootstrap::Running other_database = kRunning;
  other_database.database = "/Users/ci/other.sqlite3";
  const std::vector<Case> cases = {
      {"worker.toml at 0640",
       [](support::FakeHost& host) {
         host.add_file(kLayout.configuration, configuration(), kCiAccount.uid, 0100640);
       }},
      {"no token", [](support::FakeHost& host) { host.fail_entry(kLayout.token, "gone"); }},
      {"executable without execute bits",
       [](support::FakeHost& host) {
         host.add_file(kLayout.executable, "binary", kCiAccount.uid, 0100644);
       }},
      {"worker.toml of another installation",
       [](support::FakeHost& host) {
         std::string text = configuration();
         // 14 is the length of "worker.sqlite3". The configuration then names a database other
         // than the layout's while staying valid TOML.
         text.replace(text.find("worker.sqlite3"), 14, "other.sqlite3");
         host.add_file(kLayout.configuration, text, kCiAccount.uid, 0100600);
       }},
      {"worker.toml with an unknown key",
       [](support::FakeHost& host) {
         // Put in front so that the unknown key is at top level and not inside the updates table.
         host.add_file(kLayout.configuration, "surprise = 1\n" + configuration(), kCiAccount.uid,
                       0100600);
       }},
      {"another running node", [](support::FakeHost&) {}, other_node},
      {"another running database", [](support::FakeHost&) {}, other_database},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds only the home, executable, configuration and token. No tools are added, because
    // verification has to fail before one is needed.
    support::FakeHost host;
    host.add_directory(kCiAccount.home, kCiAccount.uid, 040700);
    host.add_file(kLayout.executable, "binary", kCiAccount.uid, 0100755);
    host.add_file(kLayout.configuration, configuration(), kCiAccount.uid, 0100600);
    host.add_file(kLayout.token, "token", kCiAccount.uid, 0100600);
    // Runs after the defaults, so an entry added for the same path replaces the good one.
    c.change(host);
    expect_starting_values(node_bootstrap::inspect_account(host, kCiAccount, c.running, 5,
                                                           worker::installed_configuration),
                           5);
    // No tool may be run for an installation that was not verified, not even to read the FileVault
    // state.
    EXPECT_TRUE(host.invocations().empty());
  }
}

// FileVault being on blocks an unattended start but does not make the set-up unsupported: the two
// are reported apart. The installed agent does not lift the first blocker either, as only a loaded
// daemon does.
TEST_F(BootServiceTest, FileVaultOnWithSudoAndTheAgentInstalled) {
  filevault("FileVault is On.");
  agent_file();
  const ControlPreflight found = inspect(2);
  EXPECT_EQ(found.platform, wire::Platform::macos);
  EXPECT_EQ(found.persistence, wire::Persistence::launch_agent);
  EXPECT_EQ(found.filevault, wire::FileVaultState::enabled);
  EXPECT_EQ(found.sudo, wire::SudoAccess::password_required);
  EXPECT_TRUE(found.boot_setup_supported);
  EXPECT_EQ(found.active_jobs, 2u);
  EXPECT_EQ(found.blockers, (std::vector<Blocker>{Blocker::boot_startup_not_ready,
                                                  Blocker::filevault_unlock_required}));
}

// A correct file on disk is not enough: with the daemon not loaded and no agent present, nothing
// starts the worker, so persistence is manual.
TEST_F(BootServiceTest, AnApprovedDaemonNotLoadedAndNoAgentIsManual) {
  filevault("FileVault is Off.");
  daemon_file();
  daemon_not_loaded();
  const ControlPreflight found = inspect();
  EXPECT_EQ(found.persistence, wire::Persistence::manual);
  EXPECT_EQ(found.filevault, wire::FileVaultState::disabled);
  EXPECT_TRUE(found.boot_setup_supported);
  EXPECT_EQ(found.blockers, (std::vector<Blocker>{Blocker::boot_startup_not_ready}));
}

// Only a plain false counts as enabled. The inspection turns the error into an unknown
// persistence, and the direct call at the end shows the message it came from.
TEST_F(BootServiceTest, ADisabledListingOtherThanFalseLeavesPersistenceUnknown) {
  for (const std::string value : {"true", "false extra", "\"false\""}) {
    SCOPED_TRACE(value);
    filevault("FileVault is Off.");
    daemon_file();
    daemon_job();
    daemon_enabled(value);
    const ControlPreflight found = inspect();
    EXPECT_EQ(found.persistence, wire::Persistence::unknown);
    EXPECT_FALSE(found.boot_setup_supported);
    EXPECT_EQ(found.sudo, wire::SudoAccess::password_required);
    EXPECT_EQ(found.blockers, (std::vector<Blocker>{Blocker::boot_startup_not_ready}));
    EXPECT_EQ(error_of([&] {
                // The inspection has used up the first pair of answers, so the direct call needs
                // its own.
                daemon_job();
                daemon_enabled(value);
                node_bootstrap::daemon_loaded(host_, kCiAccount);
              }),
              "system worker daemon is disabled or ambiguous");
  }
}

// The limit itself is kept and anything above is cut to it: 32 gives 32 and 40 gives 32. Each
// inspection consumes one FileVault answer, hence the second script.
TEST_F(BootServiceTest, ActiveJobsAreCappedAt32) {
  filevault("FileVault is Off.");
  EXPECT_EQ(inspect(40).active_jobs, 32u);
  filevault("FileVault is Off.");
  EXPECT_EQ(inspect(32).active_jobs, 32u);
  EXPECT_EQ(node_bootstrap::starting_preflight(40).active_jobs, 32u);
}

TEST_F(BootServiceTest, AHealthyDaemonHasNoBlocker) {
  filevault("FileVault is Off.");
  daemon_file();
  daemon_job();
  // A trailing comma is tolerated, in contrast to "false extra" in the test above.
  daemon_enabled("false,");
  const ControlPreflight found = inspect();
  EXPECT_EQ(found.persistence, wire::Persistence::launch_daemon);
  EXPECT_EQ(found.filevault, wire::FileVaultState::disabled);
  EXPECT_EQ(found.sudo, wire::SudoAccess::password_required);
  EXPECT_TRUE(found.boot_setup_supported);
  EXPECT_TRUE(found.blockers.empty());
  EXPECT_TRUE(found.valid());
}

// The state is known only when the run succeeds and its output, trimmed of surrounding blanks, is
// exactly one of two sentences. A different case, a second line or a stray byte gives unknown, so
// a doubtful answer never reads as off.
TEST_F(BootServiceTest, FileVaultStates) {
  struct Case {
    std::optional<CommandOutput> output;  // none: the run fails
    wire::FileVaultState state;
  };
  const std::vector<Case> cases = {
      {CommandOutput{"FileVault is Off.\n", true}, wire::FileVaultState::disabled},
      {CommandOutput{"  FileVault is On.  \n", true}, wire::FileVaultState::enabled},
      {CommandOutput{"FileVault is Off.\n", false}, wire::FileVaultState::unknown},
      {CommandOutput{"FileVault is off.\n", true}, wire::FileVaultState::unknown},
      {CommandOutput{"FileVault is On.\nDeferred\n", true}, wire::FileVaultState::unknown},
      {CommandOutput{"FileVault is On.\xff", true}, wire::FileVaultState::unknown},
      {std::nullopt, wire::FileVaultState::unknown},
  };
  for (const Case& c : cases) {
    if (c.output) {
      host_.script(kPaths.fdesetup, {"status"}, *c.output);
    } else {
      // Here the host raises an error instead of returning a failed output. `filevault_state` must
      // turn that into unknown as well, and not let it through.
      host_.script_failure(kPaths.fdesetup, {"status"}, "fixed startup command timed out");
    }
    EXPECT_EQ(node_bootstrap::filevault_state(host_), c.state)
        << (c.output ? c.output->stdout : "failure");
  }
}

// Fixes the order of the blockers: startup, then sudo, then FileVault. The agent is still
// recognised, since reading its definition needs plutil and not sudo.
TEST_F(BootServiceTest, UnknownFileVaultAndNoSudoAreBlockers) {
  host_.fail_entry(kPaths.sudo, "no sudo");
  filevault("", false);
  agent_file();
  const ControlPreflight found = inspect();
  EXPECT_EQ(found.sudo, wire::SudoAccess::unavailable);
  EXPECT_EQ(found.persistence, wire::Persistence::launch_agent);
  EXPECT_EQ(found.blockers,
            (std::vector<Blocker>{Blocker::boot_startup_not_ready, Blocker::sudo_unavailable,
                                  Blocker::filevault_state_unknown}));
}

TEST_F(BootServiceTest, ForeignDefinitionsLeavePersistenceUnknown) {
  bjson::value extra = node_bootstrap::daemon_definition(kCiAccount);
  // One additional key is enough to make the definition foreign, even with a value that changes
  // nothing: definitions are compared whole.
  extra.as_object()["Disabled"] = false;
  filevault("FileVault is Off.");
  definition_file(kLayout.daemon_definition, extra, 0);
  ControlPreflight found = inspect();
  EXPECT_EQ(found.persistence, wire::Persistence::unknown);
  EXPECT_FALSE(found.boot_setup_supported);

  // A daemon file of another owner is not read at all.
  support::FakeHost& host = host_;
  // Replaces the entry with one of the account's own. No plutil answer is scripted for it, as the
  // owner check comes before the conversion.
  host.add_file(kLayout.daemon_definition, "<plist/>", kCiAccount.uid, 0100644);
  filevault("FileVault is Off.");
  found = inspect();
  EXPECT_EQ(found.persistence, wire::Persistence::unknown);
}

// The agent definition is held to the same exact comparison as the daemon's. FileVault is read all
// the same, so its blocker appears beside the unknown persistence.
TEST_F(BootServiceTest, AForeignAgentLeavesPersistenceUnknown) {
  bjson::value other = node_bootstrap::agent_definition(kCiAccount);
  other.as_object()["Nice"] = 0;
  filevault("FileVault is On.");
  definition_file(kLayout.agent_definition, other, kCiAccount.uid);
  const ControlPreflight found = inspect();
  EXPECT_EQ(found.persistence, wire::Persistence::unknown);
  EXPECT_FALSE(found.boot_setup_supported);
  EXPECT_EQ(found.blockers, (std::vector<Blocker>{Blocker::boot_startup_not_ready,
                                                  Blocker::filevault_unlock_required}));
}

TEST_F(BootServiceTest, UntrustedToolsMeanNoBootSetup) {
  // Mode 0777 lets anyone replace the tool, so the set-up may not rely on it. Persistence is still
  // manual and not unknown, because there is no definition file that would need converting.
  host_.add_file(kPaths.plutil.parent_path() / "plutil", "tool", 0, 0100777);
  filevault("FileVault is Off.");
  const ControlPreflight found = inspect();
  EXPECT_EQ(found.persistence, wire::Persistence::manual);
  EXPECT_FALSE(found.boot_setup_supported);
}

// Every line that identifies the job is checked: file, program, arguments and user. For the
// refused cases only the print is scripted, as the mismatch is raised before the disabled listing
// is asked for.
TEST_F(BootServiceTest, ALoadedDaemonMustBeTheApprovedOne) {
  struct Case {
    std::string name;
    std::string printed;
  };
  const std::string good = job_lines(kDaemonTarget, kLayout.daemon_definition, 7);
  // Changes the first occurrence only, and `from` must be in the text: `find` would otherwise give
  // npos and `replace` would throw. Replacing "path = /" with "path = /tmp/" puts /tmp in front of
  // the real path.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      {"another definition file", replaced("path = /", "path = /tmp/")},
      {"another program", replaced("program = /", "program = /tmp/")},
      {"other arguments", replaced("\t\tworker\n", "\t\tdesktop\n")},
      {"no user", job_lines(kDaemonTarget, kLayout.daemon_definition, 7, false)},
      {"another user", replaced("username = ci", "username = cj")},
  };
  for (const Case& c : cases) {
    launchctl({"print", kDaemonTarget}, c.printed);
    EXPECT_EQ(error_of([&] { node_bootstrap::daemon_loaded(host_, kCiAccount); }),
              "loaded startup daemon differs from approved definition")
        << c.name;
  }
  // The uid stands in for a missing user name.
  launchctl({"print", kDaemonTarget}, replaced("username = ci", "uid = 501"));
  daemon_enabled();
  EXPECT_TRUE(node_bootstrap::daemon_loaded(host_, kCiAccount));
  // A daemon that is not loaded is a plain false, unlike a loaded one that differs, which is an
  // error. No listing is needed for it.
  daemon_not_loaded();
  EXPECT_FALSE(node_bootstrap::daemon_loaded(host_, kCiAccount));
  daemon_job();
  // A failing listing is an error and not taken as "not disabled", so a loaded daemon is confirmed
  // only with a readable answer.
  launchctl({"print-disabled", "system"}, "", false);
  EXPECT_EQ(error_of([&] { node_bootstrap::daemon_loaded(host_, kCiAccount); }),
            "fixed startup operation failed");
}

// Separates the outcomes: a missing file is an empty result, while a wrong owner, a failed
// conversion, broken JSON and an unusable path all raise errors.
TEST_F(BootServiceTest, ReadingAPropertyList) {
  EXPECT_FALSE(node_bootstrap::read_plist_json(host_, "/nowhere/file.plist", 0));
  daemon_file();
  const std::optional<bjson::value> read =
      node_bootstrap::read_plist_json(host_, kLayout.daemon_definition, 0);
  ASSERT_TRUE(read);
  EXPECT_TRUE(node_bootstrap::equal(*read, node_bootstrap::daemon_definition(kCiAccount)));
  // Owner 5 is expected but the file belongs to 0. The refusal comes before plutil, so no answer
  // is scripted.
  EXPECT_EQ(error_of([&] { node_bootstrap::read_plist_json(host_, kLayout.daemon_definition, 5); }),
            "unsafe startup file owner, links or permissions");
  host_.script(kPaths.plutil, plutil_arguments(kLayout.daemon_definition),
               CommandOutput{"", false});
  EXPECT_EQ(error_of([&] { node_bootstrap::read_plist_json(host_, kLayout.daemon_definition, 0); }),
            "fixed startup operation failed");
  // The conversion succeeds but its JSON breaks off. The test asks only for some error, because
  // the wording comes from the parser.
  host_.script(kPaths.plutil, plutil_arguments(kLayout.daemon_definition),
               CommandOutput{"{\"a\":", true});
  EXPECT_NE(error_of([&] { node_bootstrap::read_plist_json(host_, kLayout.daemon_definition, 0); }),
            "");
  // The file exists with the right owner and mode, so only the byte 0xff in its name can cause the
  // refusal.
  const fs::path binary_name = kPaths.launch_daemons / "bad\xff.plist";
  host_.add_file(binary_name, "<plist/>", 0, 0100644);
  EXPECT_EQ(error_of([&] { node_bootstrap::read_plist_json(host_, binary_name, 0); }),
            "startup path must be UTF-8");
}

// ---- retirement -----------------------------------------------------------------------------

TEST_F(BootServiceTest, OnlyTheRunningDaemonRetiresTheAgent) {
  daemon_file();
  daemon_job(kWorkerPid + 1);
  daemon_enabled();
  agent_file();
  EXPECT_EQ(error_of([&] { retire(); }),
            "only the running system worker may retire its login agent");
  EXPECT_EQ(launchctl_runs(), (std::vector<std::vector<std::string>>{{"print", kDaemonTarget}}));
}

// Both domains are handled, but differently: the loaded gui job is disabled and then booted out,
// while the user job, which is not loaded, is only disabled. Disabling comes first so that the job
// cannot be loaded again between the two steps.
TEST_F(BootServiceTest, AnAgentLoadedOnlyInTheGuiDomain) {
  for (const bool user_disable_works : {true, false}) {
    SCOPED_TRACE(user_disable_works);
    Scripted fresh;
    fresh.daemon_file();
    fresh.daemon_job(kWorkerPid);
    fresh.daemon_enabled();
    fresh.agent_file();
    // Pid 12 is not the worker's own, so the agent may be stopped. The job text has no user line,
    // which the agent check accepts.
    fresh.launchctl({"print", kGuiTarget},
                    job_lines(kGuiTarget, kLayout.agent_definition, 12, false));
    fresh.launchctl({"disable", kGuiTarget}, "");
    fresh.launchctl({"bootout", kGuiTarget}, "");
    fresh.launchctl({"print", kUserTarget}, "", false);
    fresh.launchctl({"disable", kUserTarget}, "", user_disable_works);
    // The failed disable does not raise an error; it only turns the result to true. The calls made
    // are the same in both rounds.
    EXPECT_EQ(fresh.retire(), !user_disable_works);
    EXPECT_EQ(fresh.launchctl_runs(), (std::vector<std::vector<std::string>>{
                                          {"print", kDaemonTarget},
                                          {"print-disabled", "system"},
                                          {"print", kGuiTarget},
                                          {"disable", kGuiTarget},
                                          {"bootout", kGuiTarget},
                                          {"print", kUserTarget},
                                          {"disable", kUserTarget},
                                      }));
  }
}

// Without an agent file neither account domain is queried: the only two calls are those that
// verify the daemon.
TEST_F(BootServiceTest, NoAgentFileMeansNothingToRetire) {
  daemon_file();
  daemon_job(kWorkerPid);
  daemon_enabled();
  EXPECT_FALSE(retire());
  EXPECT_EQ(launchctl_runs(), (std::vector<std::vector<std::string>>{
                                  {"print", kDaemonTarget}, {"print-disabled", "system"}}));
}

// The number of launchctl runs shows how far each refusal got: 0 for a bad daemon file, 1 after
// the print, 2 after the disabled listing, 3 after the print of the gui agent.
TEST_F(BootServiceTest, RetirementRefusals) {
  struct Case {
    std::string name;
    std::function<void(Scripted&)> arrange;
    std::string error;
    std::size_t launchctl_runs;
  };
  // Captured by reference in the case below, so it must outlive the loop that runs the cases.
  bjson::value foreign_agent = node_bootstrap::agent_definition(kCiAccount);
  foreign_agent.as_object()["Nice"] = 1;
  const std::vector<Case> cases = {
      {"no daemon file", [](Scripted&) {}, "system daemon not verified", 0},
      {"another daemon file",
       [](Scripted& t) {
         bjson::value other = node_bootstrap::daemon_definition(kCiAccount);
         // Everything but the user matches the approved definition, so a daemon that runs as root
         // is not accepted as the worker's.
         other.as_object()["UserName"] = "root";
         t.definition_file(kLayout.daemon_definition, other, 0);
       },
       "system daemon not verified", 0},
      {"daemon not loaded",
       [](Scripted& t) {
         t.daemon_file();
         t.daemon_not_loaded();
       },
       "current worker is not the system daemon", 1},
      {"daemon disabled",
       [](Scripted& t) {
         t.daemon_file();
         t.daemon_job(kWorkerPid);
         t.daemon_enabled("true");
       },
       "system worker daemon is disabled or ambiguous", 2},
      {"foreign agent",
       [&](Scripted& t) {
         t.daemon_file();
         t.daemon_job(kWorkerPid);
         t.daemon_enabled();
         t.definition_file(kLayout.agent_definition, foreign_agent, kCiAccount.uid);
       },
       "foreign login agent preserved", 2},
      {"the loaded agent is this process",
       [](Scripted& t) {
         t.daemon_file();
         t.daemon_job(kWorkerPid);
         t.daemon_enabled();
         t.agent_file();
         // The agent job prints the caller's own pid. Booting it out would stop the process doing
         // the retirement, so this must be refused before any change.
         t.launchctl({"print", kGuiTarget},
                     job_lines(kGuiTarget, kLayout.agent_definition, kWorkerPid, false));
       },
       "login agent runtime changed", 3},
      {"the loaded agent runs another definition",
       [](Scripted& t) {
         t.daemon_file();
         t.daemon_job(kWorkerPid);
         t.daemon_enabled();
         t.agent_file();
         t.launchctl({"print", kGuiTarget},
                     job_lines(kGuiTarget, "/Users/ci/Library/LaunchAgents/other.plist", 3));
       },
       "login agent runtime changed", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted fresh;
    c.arrange(fresh);
    EXPECT_EQ(error_of([&] { fresh.retire(); }), c.error);
    EXPECT_EQ(fresh.launchctl_runs().size(), c.launchctl_runs);
    // Whatever the reason for the refusal, no call that changes a job may have been made before
    // it.
    for (const std::vector<std::string>& run : fresh.launchctl_runs()) {
      EXPECT_NE(run.front(), "disable");
      EXPECT_NE(run.front(), "bootout");
    }
  }
}

// Uses the entry point that finds the account itself. As root it fails on the account, before the
// tools are reached.
TEST(BootRetirement, AsRootItFailsWithoutChangingAnything) {
  runtime::Runtime runtime(1, 1);
  EXPECT_EQ(error_of([&] {
              runtime.block_on(
                  node_bootstrap::retire_login_agent(kRunning, worker::installed_configuration));
            }),
            "startup must use the existing non-root worker account");
}

// ---- installation ---------------------------------------------------------------------------

TEST_F(BootServiceTest, FileVaultOnWritesAndReadsNothing) {
  for (const std::string said : {"FileVault is On.", "FileVault is unknown."}) {
    Scripted fresh;
    // Each entry is set to fail with a text of its own, so reading a definition or creating a file
    // too early would show up as a different error.
    fresh.host_.fail_entry(kLayout.agent_definition, "agent read");
    fresh.host_.fail_entry(kLayout.daemon_definition, "daemon read");
    fresh.host_.refuse_creation("created");
    fresh.filevault(said);
    EXPECT_EQ(error_of([&] { fresh.install(); }),
              "FileVault must be verified off before unattended restart setup");
    // Stops the test if the count differs, as the next line indexes the first run.
    ASSERT_EQ(fresh.host_.invocations().size(), 1u);
    EXPECT_EQ(fresh.host_.invocations()[0].program, kPaths.fdesetup);
  }
}

// The daemon is written, read back and compared before launchctl is used at all. It is enabled
// ahead of the bootstrap, since a disabled job does not load, and then checked again once loaded.
TEST_F(BootServiceTest, AFreshInstallationWritesEnablesAndBootstraps) {
  filevault("FileVault is Off.");
  // Only the conversion is scripted, for the file the installation is about to write; the file
  // itself must be absent at this point.
  plutil_reads(kLayout.daemon_definition, node_bootstrap::daemon_definition(kCiAccount));
  launchctl({"enable", kDaemonTarget}, "");
  daemon_not_loaded();
  launchctl({"bootstrap", "system", kLayout.daemon_definition.native()}, "");
  // The second answer to the same print. The first one, not loaded, leads to the bootstrap, and
  // this one confirms it.
  daemon_job();
  daemon_enabled();
  install();
  EXPECT_EQ(host_.contents(kLayout.daemon_definition),
            node_bootstrap::plist_document(node_bootstrap::daemon_definition(kCiAccount)));
  EXPECT_EQ(launchctl_runs(), (std::vector<std::vector<std::string>>{
                                  {"enable", kDaemonTarget},
                                  {"print", kDaemonTarget},
                                  {"bootstrap", "system", kLayout.daemon_definition.native()},
                                  {"print", kDaemonTarget},
                                  {"print-disabled", "system"}}));
}

// Compares definitions by value, so a file that means the same is left byte for byte as it was,
// even when its layout and key order differ.
TEST_F(BootServiceTest, AnEqualDaemonFileInOtherFormattingIsKept) {
  const std::string written = "<plist>\n  <dict>other formatting</dict>\n</plist>\n";
  host_.add_file(kLayout.daemon_definition, written, 0, 0100644);
  // The same definition with its keys in another order.
  bjson::object reordered;
  // Held by value, because the definition it comes from is a temporary that ends with this
  // statement.
  const bjson::object approved = node_bootstrap::daemon_definition(kCiAccount).as_object();
  // Walks backwards, stepping down before each read because end() cannot be read. The object keeps
  // insertion order, so keys a, b, c come out as c, b, a.
  for (auto member = approved.end(); member != approved.begin();) {
    --member;
    reordered[member->key()] = member->value();
  }
  filevault("FileVault is Off.");
  plutil_reads(kLayout.daemon_definition, reordered);
  launchctl({"enable", kDaemonTarget}, "");
  // Two pairs of answers for two checks: one decides whether to bootstrap, and the other confirms
  // the daemon at the end, even when nothing was loaded.
  daemon_job();
  daemon_enabled();
  daemon_job();
  daemon_enabled();
  install();
  EXPECT_EQ(host_.contents(kLayout.daemon_definition), written);
  // Already loaded: enable and two daemon checks, no bootstrap.
  EXPECT_EQ(launchctl_runs(),
            (std::vector<std::vector<std::string>>{{"enable", kDaemonTarget},
                                                   {"print", kDaemonTarget},
                                                   {"print-disabled", "system"},
                                                   {"print", kDaemonTarget},
                                                   {"print-disabled", "system"}}));
}

// The foreign file keeps its text and launchctl is not called, so whatever is installed goes on as
// before.
TEST_F(BootServiceTest, ForeignDefinitionsFailTheInstallationUntouched) {
  bjson::value extra = node_bootstrap::daemon_definition(kCiAccount);
  extra.as_object()["Debug"] = true;
  filevault("FileVault is Off.");
  definition_file(kLayout.daemon_definition, extra, 0);
  EXPECT_EQ(error_of([&] { install(); }), "foreign system daemon preserved");
  EXPECT_EQ(host_.contents(kLayout.daemon_definition), "<plist/>");
  EXPECT_TRUE(launchctl_runs().empty());

  Scripted agent;
  bjson::value other = node_bootstrap::agent_definition(kCiAccount);
  other.as_object()["RunAtLoad"] = false;
  agent.filevault("FileVault is Off.");
  agent.definition_file(kLayout.agent_definition, other, kCiAccount.uid);
  EXPECT_EQ(error_of([&] { agent.install(); }), "foreign login agent preserved");
  // No daemon file was created: the agent is checked before the daemon is written, and a refusal
  // leaves no half-done set-up behind.
  EXPECT_FALSE(agent.host_.contents(kLayout.daemon_definition));
  EXPECT_TRUE(agent.launchctl_runs().empty());
}

// Follows the installation in stages, each case failing one stage later or in another way.
// FileVault is off in all of them, so that check does not get in the way.
TEST_F(BootServiceTest, InstallationRefusals) {
  struct Case {
    std::string name;
    std::function<void(Scripted&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"daemon folder writable by others",
       [](Scripted& t) { t.host_.add_directory(kPaths.launch_daemons, 0, 040777); },
       "unsafe startup path ancestor"},
      {"the written file reads back otherwise",
       [](Scripted& t) {
         // There is no daemon file yet, so this answer is for the read-back of the newly written
         // one. It yields the agent definition, and the comparison fails before enable.
         t.plutil_reads(kLayout.daemon_definition, node_bootstrap::agent_definition(kCiAccount));
       },
       "new startup daemon verification failed"},
      {"enable refused",
       [](Scripted& t) {
         t.daemon_file();
         t.launchctl({"enable", kDaemonTarget}, "", false);
       },
       "fixed startup operation failed"},
      {"bootstrap refused",
       [](Scripted& t) {
         t.daemon_file();
         t.launchctl({"enable", kDaemonTarget}, "");
         t.daemon_not_loaded();
         t.launchctl({"bootstrap", "system", kLayout.daemon_definition.native()}, "", false);
       },
       "fixed startup operation failed"},
      {"still not loaded",
       [](Scripted& t) {
         t.daemon_file();
         t.launchctl({"enable", kDaemonTarget}, "");
         t.daemon_not_loaded();
         t.launchctl({"bootstrap", "system", kLayout.daemon_definition.native()}, "");
         // Bootstrap reported success, but the print after it still fails. The result of the
         // bootstrap alone is therefore not taken as proof.
         t.daemon_not_loaded();
       },
       "new startup daemon did not load"},
      {"the file appears meanwhile", [](Scripted& t) { t.host_.refuse_creation("File exists"); },
       "File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted fresh;
    fresh.filevault("FileVault is Off.");
    c.arrange(fresh);
    EXPECT_EQ(error_of([&] { fresh.install(); }), c.error);
  }
}

// ---- who may run the set-up -----------------------------------------------------------------

TEST(BootSetupCaller, RefusalsBeforeAnythingIsRead) {
  const std::optional<node_bootstrap::Account> account = support::test_account();
  // The fallbacks let the test run on a machine without the test account: all cases are refused
  // before the user name matters.
  const std::string uid = account ? std::to_string(account->uid) : "1";
  const std::string name = account ? account->name : "x";
  struct Case {
    std::uint32_t euid;
    std::optional<std::string> sudo_uid;
    std::optional<std::string> sudo_user;
    std::string error;
  };
  const std::vector<Case> cases = {
      {1000, uid, name, "startup helper requires per-command sudo authorization"},
      {0, std::nullopt, name, "sudo invoking account missing"},
      {0, std::string("1\xff"), name, "sudo invoking account missing"},
      {0, std::string(""), name, "cannot parse integer from empty string"},
      {0, std::string("-5"), name, "invalid digit found in string"},
      {0, std::string("4294967296"), name, "number too large to fit in target type"},
      {0, std::string("0"), name, "startup must use the existing non-root worker account"},
      {0, std::string("+0"), name, "startup must use the existing non-root worker account"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { node_bootstrap::invoking_account(c.euid, c.sudo_uid, c.sudo_user); }),
              c.error)
        << c.euid << " " << c.sudo_uid.value_or("(unset)");
  }
}

// The uid is right every time, so only the name can cause the refusal. Unset, another user's, a
// longer name and bytes outside UTF-8 all give the same error.
TEST(BootSetupCaller, TheSudoUserMustNameTheAccount) {
  const std::optional<node_bootstrap::Account> account = support::test_account();
  if (!account) GTEST_SKIP() << "no test account with a home (scripts/test-accounts)";
  const std::string uid = std::to_string(account->uid);
  for (const std::optional<std::string>& user :
       {std::optional<std::string>(), std::optional<std::string>("root"),
        std::optional<std::string>(account->name + "x"), std::optional<std::string>("\xff")}) {
    EXPECT_EQ(error_of([&] { node_bootstrap::invoking_account(0, uid, user); }),
              "sudo invoking account mismatch");
  }
  // The plus sign parses here as well, and with the matching name the account is returned.
  EXPECT_EQ(node_bootstrap::invoking_account(0, "+" + uid, account->name).name, account->name);
}

TEST(BootSetupCaller, OnlyTheInstalledExecutable) {
  const std::string installed = kLayout.executable.native();
  EXPECT_NO_THROW(node_bootstrap::require_installed_executable(kCiAccount, installed));
  // The doubled slash names the same file, so the comparison must work on paths and not on raw
  // text.
  EXPECT_NO_THROW(node_bootstrap::require_installed_executable(
      kCiAccount, "/Users/ci/.local//lib/velnor-tarvel/bin/velnor-compute"));
  // The near misses include another account's installation and a name that merely begins with the
  // installed path, so neither a suffix nor a prefix match would do.
  for (const std::string& elsewhere : std::vector<std::string>{
           "/tmp/velnor-compute", "/Users/ci/velnor-compute",
           "/Users/cj/.local/lib/velnor-tarvel/bin/velnor-compute", installed + "-copy"}) {
    EXPECT_EQ(
        error_of([&] { node_bootstrap::require_installed_executable(kCiAccount, elsewhere); }),
        "startup helper must be the installed worker executable")
        << elsewhere;
  }
}

}  // namespace
