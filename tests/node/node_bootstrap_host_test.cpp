/*
 * Tests the host through which startup files are written, read and inspected and fixed commands
 * are run. The first half drives the native host against real files and processes and needs root,
 * because owners, modes and user ids are part of what is checked. Programs are placed in a trusted
 * directory, since each ancestor of a program is vetted before it starts. The second half applies
 * the same path rules to a scripted host, where any owner or mode can be stated without creating
 * it, and then checks the scripted host itself. Failures are compared by message through error_of
 * or by errno through os_code_of.
 */
#include "node/node_bootstrap_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/errors.hpp"
#include "support/fake_boot_host.hpp"
#include "support/files.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_dir.hpp"

namespace {

namespace fs = std::filesystem;
using node_bootstrap::CommandOutput;
using node_bootstrap::EntryKind;
using node_bootstrap::Invocation;
using support::error_of;

// Used as both user id and group id.
constexpr std::uint32_t kNobody = 65534;

// Runs the scope with the effective user id of nobody (the real and saved ids stay root, so the
// destructor can return).
class AsNobody {
 public:
  // A throwing constructor means the destructor never runs, so a failed switch does not lead to an
  // attempt to switch back.
  AsNobody() {
    if (::seteuid(kNobody) != 0) throw errors::last_os_error();
  }
  // A destructor cannot report a failure by throwing, and going on under the wrong user would
  // change what every later test means.
  ~AsNobody() {
    if (::seteuid(0) != 0) std::abort();
  }
};

using support::read_file;

void write_file(const fs::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Sorted, because a directory is listed in no particular order and the callers compare whole
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Gives 0 when nothing was thrown, so comparing with an errno value also proves that the call
// failed. Exceptions of other types pass through to the test.
int os_code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::OsError& error) {
    return error.code();
  }
  return 0;
}

class BootHostTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running. The members are built before this point,
  // so they exist even in a skipped test.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the host tests run as root";
  }

  // A trusted program running `body` under /bin/sh.
  fs::path program(std::string_view name, std::string_view body) const {
    return support::write_script(trusted_->file(name), body);
  }

  CommandOutput run(const fs::path& program, std::vector<std::string> arguments = {},
                    std::optional<node_bootstrap::Account> account = std::nullopt) const {
    // Without an account the command runs as the current user; the tests that pass one check the
    // change of ids.
    return host_.invoke(Invocation{
        .program = program, .arguments = std::move(arguments), .account = std::move(account)});
  }

  node_bootstrap::Native host_;
  // Built in place inside the optional, so the directory object is neither copied nor moved.
  std::optional<support::TrustedDir> trusted_{std::in_place};
};

TEST_F(BootHostTest, CreateRootFileWritesANewFileWhateverTheUmask) {
  support::TempDir dir;
  // Under this umask a file requested with 0644 would end up as 0600, so the expected mode holds
  // only if it is set regardless of the umask. The old value is restored right after the call
  // because the umask belongs to the whole process.
  const mode_t previous = ::umask(077);
  host_.create_root_file(dir.file("daemon.plist"), "<plist/>\n");
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::lstat(dir.file("daemon.plist").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644U);
  EXPECT_EQ(info.st_uid, 0U);
  EXPECT_EQ(read_file(dir.file("daemon.plist")), "<plist/>\n");
  // The target is the sole entry, so no temporary file was left beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"daemon.plist"});
}

TEST_F(BootHostTest, CreateRootFileNeverReplacesAndLeavesNoTemporaryFile) {
  support::TempDir dir;
  // Content and mode both differ from what a new file would get, so a replacement or a change of
  // mode would show.
  write_file(dir.file("daemon.plist"), "original");
  ::chmod(dir.file("daemon.plist").c_str(), 0600);
  EXPECT_EQ(os_code_of([&] { host_.create_root_file(dir.file("daemon.plist"), "new"); }), EEXIST);
  EXPECT_EQ(read_file(dir.file("daemon.plist")), "original");
  struct stat info {};
  ASSERT_EQ(::lstat(dir.file("daemon.plist").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"daemon.plist"});

  // A link at the target is not replaced either.
  fs::create_symlink(dir.file("elsewhere"), dir.file("link"));
  // The link points at nothing. A creation that followed it would succeed and make "elsewhere",
  // which the next line rules out.
  EXPECT_EQ(os_code_of([&] { host_.create_root_file(dir.file("link"), "new"); }), EEXIST);
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));

  EXPECT_EQ(os_code_of([&] { host_.create_root_file(dir.file("missing/daemon.plist"), "x"); }),
            ENOENT);
  // Also covers the failed attempts above: none of them left a temporary file.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"daemon.plist", "link"}));
  // The root has no parent directory and a bare name does not state one, so both are refused
  // before anything is written.
  EXPECT_EQ(error_of([&] { host_.create_root_file("/", "x"); }), "startup parent missing");
  EXPECT_EQ(error_of([&] { host_.create_root_file("daemon.plist", "x"); }),
            "startup parent missing");
}

TEST_F(BootHostTest, CreateRootFileIsForRootOnly) {
  support::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  {
    // The directory is open to everyone, so the refusal comes from the check for root and not from
    // a lack of write permission. The block ends before the directory is listed, which puts the
    // root id back.
    AsNobody nobody;
    EXPECT_EQ(error_of([&] { host_.create_root_file(dir.file("daemon.plist"), "x"); }),
              "root startup installation required");
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(BootHostTest, ReadIsBoundedAndNeverFollowsALink) {
  support::TempDir dir;
  write_file(dir.file("ten"), "0123456789");
  // The bound is inclusive: ten bytes pass at 10. At 9 the read fails as a whole instead of
  // returning a shortened text.
  EXPECT_EQ(host_.read(dir.file("ten"), 10), "0123456789");
  EXPECT_EQ(error_of([&] { host_.read(dir.file("ten"), 9); }),
            "bounded regular startup file required");
  fs::create_symlink(dir.file("ten"), dir.file("link"));
  // The file behind the link would fit the bound, so the link alone causes the failure.
  EXPECT_EQ(os_code_of([&] { host_.read(dir.file("link"), 10); }), ELOOP);
  EXPECT_EQ(os_code_of([&] { host_.read(dir.file("missing"), 10); }), ENOENT);
  // A fifo is refused at once instead of blocking the open.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { host_.read(dir.file("fifo"), 10); }),
            "bounded regular startup file required");
  // The bound is generous here, so the kind of the entry decides and not its size.
  EXPECT_EQ(error_of([&] { host_.read(dir.path(), 1 << 20); }),
            "bounded regular startup file required");
}

TEST_F(BootHostTest, EntryDescribesThePathItself) {
  support::TempDir dir;
  write_file(dir.file("file"), "abc");
  ::chmod(dir.file("file").c_str(), 0640);
  ::link(dir.file("file").c_str(), dir.file("second").c_str());
  // The mode keeps the file type bits, 0100000 for a regular file plus 0640. The second hard link
  // made above is why the link count is 2.
  const std::optional<node_bootstrap::Entry> file = host_.entry(dir.file("file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, EntryKind::regular_file);
  EXPECT_EQ(file->owner, 0U);
  EXPECT_EQ(file->mode, 0100640U);
  EXPECT_EQ(file->links, 2U);
  EXPECT_EQ(file->size, 3U);
  EXPECT_EQ(host_.entry(dir.path())->kind, EntryKind::directory);
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  // A link is described as itself and not through its target, so a dangling one still has an
  // entry.
  const std::optional<node_bootstrap::Entry> dangling = host_.entry(dir.file("dangling"));
  ASSERT_TRUE(dangling);
  EXPECT_EQ(dangling->kind, EntryKind::other);
  // A missing path is an empty result and not an error. Other failures do throw, as the path below
  // a regular file shows on the next line.
  EXPECT_FALSE(host_.entry(dir.file("nowhere")));
  EXPECT_EQ(os_code_of([&] { host_.entry(dir.file("file/below")); }), ENOTDIR);
}

TEST_F(BootHostTest, InvokeRunsOnlyTrustedPrograms) {
  // All programs share one body, so a single marker tells whether any of them ran.
  const fs::path marker = trusted_->file("ran");
  const std::string body = "touch " + marker.string() + "\n";
  program("good", body);
  fs::create_symlink(trusted_->file("good"), trusted_->file("symlinked"));
  // The second name raises the link count of the file to 2, which is enough to refuse it through
  // the first name.
  program("linked", body);
  ASSERT_EQ(::link(trusted_->file("linked").c_str(), trusted_->file("linked-too").c_str()), 0);
  ::chmod(program("group-writable", body).c_str(), 0775);
  ::chmod(program("other-writable", body).c_str(), 0757);
  ::chown(program("foreign", body).c_str(), kNobody, 0);
  // The program placed here is acceptable in itself; the group write bit on its directory makes it
  // untrusted.
  fs::create_directory(trusted_->file("open"));
  ::chmod(trusted_->file("open").c_str(), 0775);
  program("open/program", body);
  fs::create_directory(trusted_->file("foreign-dir"));
  ::chown(trusted_->file("foreign-dir").c_str(), kNobody, 0);
  program("foreign-dir/program", body);

  struct Case {
    fs::path program;
    std::string error;
  };
  const std::string unsafe = "unsafe startup file owner, links or permissions";
  // The path through "open/.." leads to the good program and is still refused, since the spelling
  // is checked and not just the destination. A missing file and a missing directory above it give
  // different messages.
  for (const Case& c :
       {Case{trusted_->file("symlinked"), unsafe}, Case{trusted_->file("linked"), unsafe},
        Case{trusted_->file("group-writable"), unsafe},
        Case{trusted_->file("other-writable"), unsafe}, Case{trusted_->file("foreign"), unsafe},
        Case{trusted_->file("open/program"), "unsafe startup path ancestor"},
        Case{trusted_->file("foreign-dir/program"), "unsafe startup path ancestor"},
        Case{trusted_->file("missing"), "startup file missing"},
        Case{trusted_->file("missing/program"), "startup ancestor missing"},
        Case{trusted_->path() / "open/../good", "fixed canonical startup path required"},
        Case{"good", "fixed canonical startup path required"}}) {
    EXPECT_EQ(error_of([&] { run(c.program); }), c.error) << c.program;
  }
  EXPECT_FALSE(fs::exists(marker));
  // The counterpart to the refusals: the same body does run from a trusted file and does create
  // the marker, so the earlier absence means something.
  EXPECT_TRUE(run(trusted_->file("good")).success);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(BootHostTest, InvokeReportsAnUnsuccessfulRunWithItsOutput) {
  // An exit status of 1 is a result and not an exception, and the output is kept. "a b" arrives as
  // one argument, otherwise the line would read "a b" without the c.
  const CommandOutput failed = run(program("fails", "echo \"$1 $2\"\nexit 1\n"), {"a b", "c"});
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.stdout, "a b c\n");
  // Death by a signal is reported in the same way, with whatever was printed before it.
  const CommandOutput killed = run(program("killed", "echo before\nkill -KILL $$\n"));
  EXPECT_FALSE(killed.success);
  EXPECT_EQ(killed.stdout, "before\n");
  const CommandOutput ok = run(program("ok", "printf done\n"));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.stdout, "done");
}

TEST_F(BootHostTest, InvokeCapsStandardOutput) {
  // The size is passed as an argument, so one program serves all three cases. The cap is
  // inclusive: 65536 bytes, or 64 KiB, come back complete, and one byte more is an error rather
  // than a cut.
  const fs::path writer = program("writer", "head -c \"$1\" /dev/zero\n");
  const CommandOutput full = run(writer, {"65536"});
  EXPECT_TRUE(full.success);
  EXPECT_EQ(full.stdout, std::string(65536, '\0'));
  // More than a pipe holds: the excess is seen while the child runs, not at the deadline.
  for (const char* size : {"65537", "1048576"}) {
    EXPECT_EQ(error_of([&] { run(writer, {size}); }), "startup command output too large") << size;
  }
}

TEST_F(BootHostTest, InvokeKillsTheGroupOfAStuckProgram) {
  const fs::path pid_file = trusted_->file("grandchild.pid");
  // Both sleeps outlast the deadline. The pid is written before the second one starts, so it is
  // there when the group is killed.
  const fs::path sleeper =
      program("sleeper", "sleep 30 &\necho $! > " + pid_file.string() + "\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { run(sleeper); }), "fixed startup command timed out");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // At least 8 s shows that the program was not given up early, and less than 25 s that nobody
  // waited for the 30 s sleeps to finish.
  EXPECT_GE(elapsed, std::chrono::seconds(8));
  EXPECT_LT(elapsed, std::chrono::seconds(25));
  const pid_t grandchild = support::read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  // The background sleep is not the direct child, so its end shows that the kill reached the whole
  // group.
  EXPECT_TRUE(support::process_ends(grandchild));
}

TEST_F(BootHostTest, InvokeGivesAClearedEnvironmentAndTheRoot) {
  // Reads the environment the process was started with, so variables the shell sets for itself do
  // not appear. Entries there are separated by zero bytes, which tr turns into newlines. The
  // working directory, the user id and the groups follow.
  const fs::path show = program("show", "tr '\\0' '\\n' < /proc/$$/environ\npwd\nid -u\nid -G\n");
  const CommandOutput plain = run(show);
  ASSERT_TRUE(plain.success);
  // Nothing of the environment of the test process gets through, and group 0 is the only group
  // left.
  EXPECT_EQ(plain.stdout, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\n/\n0\n0\n");

  // Run as root for another account, the child takes on its ids and drops other groups.
  const node_bootstrap::Account nobody{
      .name = "nobody", .home = "/nonexistent", .uid = kNobody, .gid = kNobody};
  const CommandOutput as_account = run(show, {}, nobody);
  ASSERT_TRUE(as_account.success);
  // The account adds its variables after the two fixed ones, and the paths below /run/user are
  // built from its uid. The single 65534 on the last line shows that no group of root was kept.
  EXPECT_EQ(as_account.stdout,
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\nHOME=/nonexistent\nUSER=nobody\n"
            "LOGNAME=nobody\nXDG_RUNTIME_DIR=/run/user/65534\n"
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus\n/\n65534\n65534\n");
}

TEST_F(BootHostTest, InvokeRefusesAnotherAccountWhenNotRoot) {
  const fs::path marker = trusted_->file("ran");
  const fs::path touch = program("touch", "touch " + marker.string() + "\n");
  // This uid is neither root nor nobody. The program itself is trusted, so the account is the only
  // reason left for a refusal.
  const node_bootstrap::Account other{.name = "other", .home = "/", .uid = 4242, .gid = 4242};
  {
    AsNobody nobody;
    EXPECT_EQ(error_of([&] { run(touch, {}, other); }), "startup command account mismatch");
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(BootPathChecks, AncestorsAndFilesOnAScriptedHost) {
  // The cases rely on the scripted host supplying missing parents: /opt/w/bin is never added by
  // itself, yet the tool below it passes.
  support::FakeHost host;
  host.add_file("/opt/w/bin/tool", "#!", 0, 0100755);
  host.add_directory("/home/ci", 501, 040700);
  host.add_file("/home/ci/worker.toml", "x", 501, 0100600);
  host.add_file("/home/ci/shared.toml", "x", 501, 0100640);
  host.add_file("/home/ci/big", std::string(11, 'x'), 501, 0100600);
  host.add_directory("/srv/open", 0, 040777);
  host.add_file("/srv/open/tool", "#!", 0, 0100755);
  // The mode carries the type bits of a symbolic link, but the kind "other" already makes it unfit
  // as an ancestor.
  host.add_entry("/srv/link", {.kind = EntryKind::other, .owner = 0, .mode = 0120777, .links = 1});
  host.add_file("/srv/link-target/tool", "#!", 0, 0100755);
  host.add_file("/srv/not-dir", "x", 0, 0100644);
  // Makes the lookup itself fail, to show that such an error is passed on and not taken for a
  // missing directory.
  host.fail_entry("/broken", "lstat failed");

  struct Case {
    fs::path path;
    std::uint32_t uid;
    bool private_file;
    std::string error;
  };
  const std::string unsafe = "unsafe startup file owner, links or permissions";
  // A file must belong to the given uid: the root-owned tool fails for 501, although its
  // root-owned ancestors are fine for that uid. shared.toml, mode 0640, passes until it has to be
  // private. The file named big has 11 bytes against a bound of 10. For uid 502 the check already
  // stops at /home/ci, which belongs to 501. Doubled slashes are tolerated, while "." and ".." are
  // not.
  const std::vector<Case> cases = {
      {"/opt/w/bin/tool", 0, false, ""},
      {"/opt//w/bin/tool", 0, false, ""},
      {"/opt/w/bin/tool", 501, false, unsafe},
      {"/home/ci/worker.toml", 501, true, ""},
      {"/home/ci/shared.toml", 501, false, ""},
      {"/home/ci/shared.toml", 501, true, unsafe},
      {"/home/ci/big", 501, true, unsafe},
      {"/home/ci/worker.toml", 502, true, "unsafe startup path ancestor"},
      {"/home/ci", 501, false, unsafe},
      {"/srv/open/tool", 0, false, "unsafe startup path ancestor"},
      {"/srv/link/tool", 0, false, "unsafe startup path ancestor"},
      {"/srv/not-dir/tool", 0, false, "unsafe startup path ancestor"},
      {"/srv/missing/tool", 0, false, "startup ancestor missing"},
      {"/srv/tool", 0, false, "startup file missing"},
      {"/broken/tool", 0, false, "lstat failed"},
      {"/opt/./w/bin/tool", 0, false, "fixed canonical startup path required"},
      {"/opt/w/../w/bin/tool", 0, false, "fixed canonical startup path required"},
      {"opt/w/bin/tool", 0, false, "fixed canonical startup path required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] {
                node_bootstrap::check_startup_file(host, c.path, c.uid, c.private_file, 10);
              }),
              c.error)
        << c.path;
  }
  // A successful check returns the entry it found, so a caller can use the size without looking
  // again.
  EXPECT_EQ(node_bootstrap::check_startup_file(host, "/home/ci/worker.toml", 501, true, 10).size,
            1U);
  // The root has nothing above it to check. For /nothing-here only the directories above are
  // looked at, so the path itself need not exist.
  EXPECT_EQ(error_of([&] { node_bootstrap::check_ancestors(host, "/", 0); }), "");
  EXPECT_EQ(error_of([&] { node_bootstrap::check_ancestors(host, "/nothing-here", 0); }), "");
}

TEST(FakeBootHost, AnswersAsScriptedAndRecordsEveryCall) {
  support::FakeHost host;
  // Answers for the same command are used up in the order they were scripted: first the output,
  // then the failure. The third call finds nothing left and is refused.
  host.script("/bin/launchctl", {"print", "system"}, {.stdout = "one", .success = true});
  host.script_failure("/bin/launchctl", {"print", "system"}, "fixed startup command timed out");
  EXPECT_EQ(host.invoke({.program = "/bin/launchctl", .arguments = {"print", "system"}}).stdout,
            "one");
  EXPECT_EQ(error_of([&] {
              host.invoke({.program = "/bin/launchctl", .arguments = {"print", "system"}});
            }),
            "fixed startup command timed out");
  EXPECT_EQ(error_of([&] {
              host.invoke({.program = "/bin/launchctl", .arguments = {"print", "system"}});
            }),
            "unscripted startup command");
  // Calls that failed are recorded as well, including the unscripted one.
  EXPECT_EQ(host.invocations().size(), 3U);

  host.add_directory("/Library/LaunchDaemons");
  // A file created through the host can be read and inspected like one added by a test, with the
  // same inclusive bound and the same 0644 mode as on the native host.
  host.create_root_file("/Library/LaunchDaemons/d.plist", "abc");
  EXPECT_EQ(host.contents("/Library/LaunchDaemons/d.plist"), "abc");
  EXPECT_EQ(host.read("/Library/LaunchDaemons/d.plist", 3), "abc");
  EXPECT_EQ(error_of([&] { host.read("/Library/LaunchDaemons/d.plist", 2); }),
            "bounded regular startup file required");
  EXPECT_EQ(error_of([&] { host.create_root_file("/Library/LaunchDaemons/d.plist", "x"); }),
            "File exists");
  EXPECT_EQ(host.entry("/Library/LaunchDaemons/d.plist")->mode, 0100644U);
}

}  // namespace
