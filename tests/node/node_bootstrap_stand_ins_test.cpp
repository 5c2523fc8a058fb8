// The service-manager stand-ins the boot-service tests run instead of the platform's tools, driven
// through the native host exactly as the boot-service steps drive the real ones.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "node/node_bootstrap_definitions.hpp"
#include "node/node_bootstrap_host.hpp"
#include "support/trusted_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using node_bootstrap::CommandOutput;
using node_bootstrap::Invocation;

// Serves as uid and gid alike, and the domain targets further down are built from it, so
// "gui/65534" and the account passed to the host agree.
constexpr std::uint32_t kNobodyUid = 65534;
// The home need not exist: the tests derive paths and definitions from this account and run
// launchctl as it, but write nothing below its home.
const node_bootstrap::Account kNobodyAccount{
    .name = "nobody", .home = "/nonexistent", .uid = kNobodyUid, .gid = kNobodyUid};

class StandInsTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here before the emplace, and gtest then leaves out the test body, so
  // no test dereferences the empty optional.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-ins are installed by root";
    stand_ins_.emplace();
  }

  const platform_paths::Paths& paths() const { return stand_ins_->paths(); }

  // Without an account the tool runs as the root test process. A tool that fails is reported
  // through `success` in the output, which is why callers check that field instead of catching an
  // error.
  CommandOutput run(const fs::path& program, std::vector<std::string> arguments,
                    std::optional<node_bootstrap::Account> account = std::nullopt) const {
    return host_.invoke(Invocation{
        .program = program, .arguments = std::move(arguments), .account = std::move(account)});
  }

  CommandOutput launchctl(std::vector<std::string> arguments,
                          std::optional<node_bootstrap::Account> account = std::nullopt) const {
    return run(paths().launchctl, std::move(arguments), std::move(account));
  }

  // "-o -" sends the JSON to standard output, and "--" ends the options so that the path is taken
  // as a file whatever it starts with.
  CommandOutput plutil(const fs::path& file) const {
    return run(paths().plutil, {"-convert", "json", "-o", "-", "--", file.string()});
  }

  // Writes the daemon definition of `account` as the set-up does; answers its path.
  fs::path install_daemon(const node_bootstrap::Account& account) const {
    const fs::path path = node_bootstrap::layout(account, paths()).daemon_definition;
    host_.create_root_file(
        path, node_bootstrap::plist_document(node_bootstrap::daemon_definition(account)));
    return path;
  }

  node_bootstrap::Native host_;
  // Optional so that construction waits for the root check in SetUp.
  std::optional<support::PlatformStandIns> stand_ins_;
};

TEST_F(StandInsTest, PlutilReadsBackWhatTheDefinitionsWrite) {
  const fs::path daemon = install_daemon(kNobodyAccount);
  const CommandOutput converted = plutil(daemon);
  // Must stop here on failure, since parsing the output of a failed conversion would throw and
  // hide the cause.
  ASSERT_TRUE(converted.success);
  const bjson::value read_back = bjson::parse(converted.stdout);
  EXPECT_TRUE(node_bootstrap::equal(read_back, node_bootstrap::daemon_definition(kNobodyAccount)));
  EXPECT_FALSE(node_bootstrap::equal(read_back, node_bootstrap::agent_definition(kNobodyAccount)));
}

// The documents differ only in the value of the single key "a", so a failure can be put down to
// that value's type.
TEST_F(StandInsTest, PlutilFailsOnWhatTheDefinitionsNeverHold) {
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>a</key>";
  // Gives each body its own file: bad0.plist, bad1.plist and bad2.plist.
  int index = 0;
  for (const std::string body :
       {"<real>1.5</real>", "<data>AAEC</data>", "<date>2024-01-01T00:00:00Z</date>"}) {
    const fs::path file = paths().launch_daemons / ("bad" + std::to_string(index++) + ".plist");
    host_.create_root_file(file, header + body + "</dict></plist>\n");
    EXPECT_FALSE(plutil(file).success) << body;
  }
  host_.create_root_file(paths().launch_daemons / "text.plist", "not a property list\n");
  EXPECT_FALSE(plutil(paths().launch_daemons / "text.plist").success);
  EXPECT_FALSE(plutil(paths().launch_daemons / "missing.plist").success);
  EXPECT_FALSE(
      run(paths().plutil, {"-p", (paths().launch_daemons / "text.plist").string()}).success);
}

TEST_F(StandInsTest, FdesetupPrintsTheScriptedStatus) {
  EXPECT_EQ(run(paths().fdesetup, {"status"}).stdout, "FileVault is Off.\n");
  stand_ins_->script_filevault("FileVault is On.");
  const CommandOutput on = run(paths().fdesetup, {"status"});
  EXPECT_TRUE(on.success);
  EXPECT_EQ(on.stdout, "FileVault is On.\n");
  // The second argument makes the run itself fail; left out, as above, the run succeeds.
  stand_ins_->script_filevault("Error: unknown", 1);
  EXPECT_FALSE(run(paths().fdesetup, {"status"}).success);
  EXPECT_FALSE(run(paths().fdesetup, {"list"}).success);
}

// Walks one job through its life: enable, bootstrap, disable, bootout. The steps build on each
// other's state, so their order matters.
TEST_F(StandInsTest, LaunchctlKeepsTheSystemDomain) {
  const std::string target = node_bootstrap::daemon_target();
  // The listing shows labels in double quotes; the raw string adds them around the label.
  const std::string quoted = fmt::format(R"("{}")", node_bootstrap::kDaemonLabel);
  EXPECT_FALSE(launchctl({"print", target}).success);
  EXPECT_EQ(launchctl({"print-disabled", "system"}).stdout, "disabled services = {\n}\n");

  // Enabling works before the job is loaded and leaves an explicit "=> false" entry, where the
  // listing had no entry at all before.
  ASSERT_TRUE(launchctl({"enable", target}).success);
  EXPECT_EQ(launchctl({"print-disabled", "system"}).stdout,
            "disabled services = {\n\t" + quoted + " => false\n}\n");
  const fs::path daemon = install_daemon(kNobodyAccount);
  ASSERT_TRUE(launchctl({"bootstrap", "system", daemon.string()}).success);
  // The job is loaded by now, so a second bootstrap of the same file is refused.
  EXPECT_FALSE(launchctl({"bootstrap", "system", daemon.string()}).success);

  const CommandOutput printed = launchctl({"print", target});
  ASSERT_TRUE(printed.success);
  const node_bootstrap::Layout layout = node_bootstrap::layout(kNobodyAccount, paths());
  EXPECT_TRUE(node_bootstrap::line(printed.stdout, "path", daemon.string()));
  EXPECT_TRUE(node_bootstrap::arguments_match(printed.stdout, kNobodyAccount));
  EXPECT_TRUE(node_bootstrap::line(printed.stdout, "program", layout.executable.string()));
  EXPECT_TRUE(node_bootstrap::line(printed.stdout, "username", "nobody"));
  // A loaded job has no pid line until a test assigns one.
  EXPECT_EQ(printed.stdout.find("pid ="), std::string::npos);
  stand_ins_->set_job_pid("system", node_bootstrap::kDaemonLabel, 4321);
  EXPECT_TRUE(node_bootstrap::line(launchctl({"print", target}).stdout, "pid", "4321"));

  // Disabling changes the listing but does not unload the job: the bootout that follows still
  // finds it, and only the second bootout fails.
  ASSERT_TRUE(launchctl({"disable", target}).success);
  EXPECT_EQ(launchctl({"print-disabled", "system"}).stdout,
            "disabled services = {\n\t" + quoted + " => true\n}\n");
  ASSERT_TRUE(launchctl({"bootout", target}).success);
  EXPECT_FALSE(launchctl({"print", target}).success);
  EXPECT_FALSE(launchctl({"bootout", target}).success);
  // A disabled job does not load.
  EXPECT_FALSE(launchctl({"bootstrap", "system", daemon.string()}).success);
  EXPECT_FALSE(launchctl({"kickstart", target}).success);

  // Refused calls are recorded too. Index 0 is the failed print, 1 the listing, 2 the enable, and
  // the last is the failed kickstart.
  const std::vector<std::vector<std::string>> calls = stand_ins_->launchctl_calls();
  ASSERT_GE(calls.size(), 3U);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"print", target}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"enable", target}));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"kickstart", target}));
}

// The same launchctl calls are made as the account and as root; the account passed to the host
// decides which are allowed.
TEST_F(StandInsTest, LaunchctlLetsAnAccountChangeOnlyItsOwnDomains) {
  const std::string system_target = node_bootstrap::daemon_target();
  const std::string gui = node_bootstrap::agent_target("gui", kNobodyUid);
  const std::string user = node_bootstrap::agent_target("user", kNobodyUid);
  // Without its domains the account has nothing to change.
  EXPECT_FALSE(launchctl({"disable", gui}, kNobodyAccount).success);
  stand_ins_->open_account_domains(kNobodyUid);

  // The refusal must also leave no trace, so the system listing is checked to be still empty.
  EXPECT_FALSE(launchctl({"enable", system_target}, kNobodyAccount).success);
  EXPECT_EQ(launchctl({"print-disabled", "system"}).stdout, "disabled services = {\n}\n");
  EXPECT_TRUE(launchctl({"disable", gui}, kNobodyAccount).success);
  EXPECT_TRUE(launchctl({"disable", user}, kNobodyAccount).success);
  const std::string quoted = fmt::format(R"("{}")", node_bootstrap::kAgentLabel);
  EXPECT_EQ(launchctl({"print-disabled", "gui/" + std::to_string(kNobodyUid)}).stdout,
            "disabled services = {\n\t" + quoted + " => true\n}\n");
  // Another account's domain stays closed to it.
  stand_ins_->open_account_domains(4242);
  EXPECT_FALSE(
      launchctl({"disable", node_bootstrap::agent_target("gui", 4242)}, kNobodyAccount).success);
  // Root may change any domain.
  EXPECT_TRUE(launchctl({"enable", node_bootstrap::agent_target("gui", 4242)}).success);
}

}  // namespace
