// A directory that passes the root-program trust rules: owned by root with mode 0755, and every
// ancestor owned by root and not writable by group or others. Programs placed in it (with mode
// 0755) count as trusted root programs, which a temporary directory under /tmp never does.
//
// TrustedDir creates a fresh directory under /var/lib/velnor-compute-tests and removes it with
// everything inside when destroyed. Tests run as root; the constructor throws otherwise. Not
// thread-safe; each test owns its own TrustedDir.
//
// PlatformStandIns fills a TrustedDir with stand-ins for the platform's privileged programs, laid
// out as platform_paths::Paths::under() expects: a stub sudo that records its argument vector,
// environment and standard input and then exits as scripted, sleeps, or runs the command after
// "--"; a stub shutdown that records its call; and the service manager's stand-ins from
// tests/support/platform: a stateful launchctl (state in "launchctl.state" beside it: a root-owned
// "system" domain, account domains opened per account, a "calls" log of every argument vector), a
// plutil that converts the definitions' property-list subset to JSON, and an fdesetup whose status
// is scripted; plus the (empty, root-owned) system daemon folder. The real programs are never run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_paths.hpp"

namespace support {

class TrustedDir {
 public:
  TrustedDir();
  // The directory at `fixed` (below /var/lib/velnor-compute-tests), emptied if it existed. Whoever
  // uses a fixed directory keeps others out of it meanwhile (see BootInstallation).
  explicit TrustedDir(const std::filesystem::path& fixed);
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;
  ~TrustedDir();

  // The directory's absolute path.
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory; creates nothing.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class PlatformStandIns {
 public:
  // Installs the stubs under a fresh trusted root; sudo starts out exiting with status 0.
  PlatformStandIns();
  // The same under the fixed root `root`: the build's own platform root, for the real executable.
  explicit PlatformStandIns(const std::filesystem::path& root);

  // The stubs' paths (boot_id names a file the test may write).
  const platform_paths::Paths& paths() const { return paths_; }
  const std::filesystem::path& root() const { return root_.path(); }
  // Where the stubs record their calls.
  const std::filesystem::path& records() const { return records_; }

  // What the stub sudo does after recording: "0".."255" exits with that status, "sleep" waits
  // (in a child of its own) until killed, "run" executes the command after "--", "hand" hands
  // the call to the test (it creates "hand.request" in the records directory and exits with the
  // status the test writes to "hand.status" there).
  void script_sudo(std::string_view mode) const;

  // What the last sudo call recorded: its arguments (argv[0] first), its environment entries, its
  // standard input; and the arguments of the last shutdown call. Empty when there was no call.
  std::vector<std::string> sudo_argv() const;
  std::vector<std::string> sudo_environment() const;
  std::string sudo_input() const;
  std::vector<std::string> shutdown_argv() const;
  // The process id of the sleeping child of a sudo scripted to sleep, or -1.
  int sudo_sleeper() const;

  // What "fdesetup status" prints (a line feed is added) and its exit status.
  void script_filevault(std::string_view output, int exit_status = 0) const;
  // The launchctl stand-in's state directory.
  std::filesystem::path launchctl_state() const;
  // Creates the gui and user domains of `uid`, owned by that account.
  void open_account_domains(std::uint32_t uid) const;
  // Sets the pid that "launchctl print" reports for a loaded job; `domain` as the stand-in names
  // its directories ("system", "gui-<uid>", "user-<uid>").
  void set_job_pid(std::string_view domain, std::string_view label, int pid) const;
  // Every launchctl call so far, each as its argument vector.
  std::vector<std::vector<std::string>> launchctl_calls() const;

 private:
  void install();

  TrustedDir root_;
  std::filesystem::path records_;
  platform_paths::Paths paths_;
};

}  // namespace support
