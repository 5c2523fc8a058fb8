#include "support/boot_installation.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/build_constants.hpp"
#include "core/errors.hpp"
#include "support/files.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

const fs::path kLockFile = "/var/lib/velnor-compute-tests/boot-installation.lock";

// The lock file's path, its folder made first.
fs::path lock_file() {
  fs::create_directories(kLockFile.parent_path());
  return kLockFile;
}

// How long a process of the account may take to go after SIGKILL (one in uninterruptible sleep
// goes only when its I/O ends).
constexpr std::chrono::seconds kEndWait{30};

// Whether process `pid` is alive (not a zombie) with `uid` as its real or effective user.
bool runs_as(pid_t pid, uid_t uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool alive = false;
  bool matches = false;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "State:") {
      std::string state;
      fields >> state;
      alive = state != "Z" && state != "X";
    } else if (key == "Uid:") {
      uid_t real = 0;
      uid_t effective = 0;
      matches = (fields >> real >> effective) && (real == uid || effective == uid);
    }
  }
  return alive && matches;
}

std::vector<pid_t> processes_of(uid_t uid) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (runs_as(pid, uid)) found.push_back(pid);
  }
  if (error) throw errors::OsError(error.value());
  return found;
}

// SIGKILL for the process that is `pid` now, if it still runs as `uid`: the number is pinned by a
// process descriptor before the check, so a number that passed to another process in between is
// never signalled.
void kill_if_runs_as(pid_t pid, uid_t uid) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return;
  if (runs_as(pid, uid)) ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
  ::close(handle);
}

// Sends SIGKILL to every process whose real or effective user is `uid` (zombies aside) until none
// is left; throws when one is still there after `limit`.
void end_processes_of(uid_t uid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<pid_t> left = processes_of(uid);
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Appended piece by piece: g++ 12 at -O3 takes `" " + std::to_string(pid)` for a copy
      // between overlapping buffers (-Wrestrict), which it is not.
      std::string pids;
      for (const pid_t pid : left) {
        pids += ' ';
        pids += std::to_string(pid);
      }
      throw errors::Error("processes of uid " + std::to_string(uid) +
                          " still run after SIGKILL:" + pids);
    }
    for (const pid_t pid : left) kill_if_runs_as(pid, uid);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void give_to(const fs::path& path, const node_bootstrap::Account& account, fs::perms mode) {
  fs::permissions(path, mode);
  if (::chown(path.c_str(), account.uid, account.gid) != 0) throw errors::last_os_error();
}

// Creates the directories from `home` down to `directory`, each the account's with mode 0700.
void account_directories(const fs::path& home, const fs::path& directory,
                         const node_bootstrap::Account& account) {
  fs::path current = home;
  for (const fs::path& part : directory.lexically_relative(home)) {
    current /= part;
    fs::create_directory(current);
    give_to(current, account, fs::perms::owner_all);
  }
}

}  // namespace

std::optional<node_bootstrap::Account> test_account() {
  const std::string name(kTestAccount);
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  try {
    return node_bootstrap::account(entry->pw_uid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string boot_installation_unavailable() {
  if (::geteuid() != 0) return "the boot-service installation is built by root";
  if (build::kPlatformRoot.empty()) return "this build uses the machine's own platform root";
  if (!test_account()) return "no test account with a home (scripts/test-accounts)";
  return "";
}

BootInstallation::BootInstallation() : lock_(lock_file(), "the boot installation", kLockWait) {
  const std::string unavailable = boot_installation_unavailable();
  if (!unavailable.empty()) throw errors::Error(unavailable);
  account_ = *test_account();
  end_processes_of(account_.uid, kEndWait);
  layout_ = node_bootstrap::layout(account_);
  stand_ins_.emplace(fs::path(std::string(build::kPlatformRoot)));
  stand_ins_->open_account_domains(account_.uid);
  empty_home();

  const fs::path home = account_.home;
  for (const fs::path& file : {layout_.executable, layout_.configuration, layout_.database}) {
    account_directories(home, file.parent_path(), account_);
  }
  account_directories(home, layout_.agent_definition.parent_path(), account_);
  write_release_copy(layout_.executable);
  give_to(layout_.executable, account_, fs::perms(0755));
  write_private_file(layout_.configuration, configuration_text());
  give_to(layout_.configuration, account_, fs::perms(0600));
  write_private_file(layout_.token, random_token());
  give_to(layout_.token, account_, fs::perms(0600));
}

BootInstallation::~BootInstallation() {
  try {
    end_processes_of(account_.uid, kEndWait);
  } catch (const std::exception&) {
    // The next installation tries again, and fails if they are still there.
  }
  try {
    empty_home();
  } catch (const std::exception&) {
    // What is left is emptied by the next installation.
  }
  stand_ins_.reset();
}

std::string BootInstallation::configuration_text() const {
  return "node_id = \"boot-node\"\n"
         "label = \"boot node\"\n"
         "coordinator_url = \"https://coordinator.invalid\"\n"
         "token_file = " +
         toml_string(layout_.token) +
         "\n"
         "database = " +
         toml_string(layout_.database) +
         "\n"
         "\n"
         "[updates]\n"
         "manifest_url = \"https://coordinator.invalid/release.json\"\n"
         "public_key_base64 = \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\n"
         "installed_binary = " +
         toml_string(layout_.executable) +
         "\n"
         "allowed_targets = [\"" +
         std::string(build::kTarget) + "\"]\n";
}

void BootInstallation::empty_home() const {
  for (const fs::directory_entry& entry : fs::directory_iterator(account_.home)) {
    fs::remove_all(entry.path());
  }
}

}  // namespace support
