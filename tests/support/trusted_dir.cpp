/*
 * Builds root-owned directory trees under one base and fills them with scripted programs. Control
 * travels through files: script_sudo() writes a mode file, the sudo stub reads it at each call and
 * stores what it received in the records directory, and the reading methods fetch that back. A
 * PlatformStandIns owns its TrustedDir, so stubs, state and records vanish together with it.
 */
#include "support/trusted_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "support/files.hpp"
#include "support/scripts.hpp"

namespace support {
namespace {

const std::filesystem::path kBase = "/var/lib/velnor-compute-tests";

// Walks from `path` up to the root, whose parent is itself, and throws at the first entry that
// breaks the rule. lstat does not follow links, so a symbolic link fails as a non-directory. 022
// masks the write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and is
// refused.
void require_trusted(const std::filesystem::path& path) {
  for (std::filesystem::path entry = path;; entry = entry.parent_path()) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) throw errors::last_os_error();
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0) {
      throw errors::Error(
          "trusted directory needs root-owned ancestors without group or other "
          "write: " +
          entry.string());
    }
    if (entry == entry.parent_path()) break;
  }
}

// Each separator closes a part, so a final one adds no extra part while empty arguments survive:
// "a;;" split at ';' gives "a" and "". Empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char ch : text) {
    if (ch == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part += ch;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// A stand-in program from tests/support/platform, installed root-owned with mode 0755.
void install_stand_in(const std::filesystem::path& path, std::string_view name) {
  const std::filesystem::path source = std::filesystem::path(VELNOR_SOURCE_DIR) /
                                       "tests/support/platform" / (std::string(name) + ".py");
  write_program(path, read_file(source));
  ::chmod(path.c_str(), 0755);
}

// Creates one level only, so the parent has to exist. An existing directory is accepted, and the
// chmod sets exactly 0755 whatever the umask took from mkdir's mode.
void make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw errors::last_os_error();
  ::chmod(path.c_str(), 0755);
}

}  // namespace

TrustedDir::TrustedDir() {
  if (::geteuid() != 0) throw errors::fixed_message("a trusted directory needs root");
  make_directory(kBase);
  std::string pattern = (kBase / "trusted-XXXXXX").string();
  // mkdtemp rewrites the X characters in place, hence the mutable string, and creates the
  // directory with mode 0700; the chmod below opens it to other accounts.
  if (::mkdtemp(pattern.data()) == nullptr) throw errors::last_os_error();
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
  require_trusted(path_);
}

TrustedDir::TrustedDir(const std::filesystem::path& fixed) : path_(fixed) {
  if (::geteuid() != 0) throw errors::fixed_message("a trusted directory needs root");
  // Has to come before remove_all below, which empties the path it is given. kBase / "a" passes,
  // kBase / "a" / "b" does not.
  if (fixed.parent_path() != kBase) {
    throw errors::Error("a fixed trusted directory lies directly below " + kBase.string());
  }
  make_directory(kBase);
  std::filesystem::remove_all(path_);
  make_directory(path_);
  require_trusted(path_);
}

TrustedDir::~TrustedDir() {
  // Passing an error code keeps file system failures from throwing, which in a destructor would
  // end the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

PlatformStandIns::PlatformStandIns() { install(); }

PlatformStandIns::PlatformStandIns(const std::filesystem::path& root) : root_(root) { install(); }

void PlatformStandIns::install() {
  records_ = root_.file("records");
  paths_ = platform_paths::Paths::under(root_.path());
  // Parents stand before their children, since make_directory creates a single level.
  for (const std::filesystem::path& dir :
       {records_, paths_.sudo.parent_path().parent_path(), paths_.sudo.parent_path(),
        paths_.shutdown.parent_path()}) {
    make_directory(dir);
  }
  std::filesystem::create_directories(paths_.boot_id.parent_path());
  const std::string records = records_.string();
  // The stub reads its input to the end before it looks at the mode, so a caller that keeps the
  // pipe open blocks it, and a command started by "run" finds the input used up. "hand" deletes
  // the status file it polled for, so the next call waits for a new one.
  write_script(paths_.sudo,
               "records=" + records + "\n" +
                   R"(for a in "$0" "$@"; do printf '%s\n' "$a"; done > "$records/sudo.argv"
tr '\0' '\n' < /proc/$$/environ > "$records/sudo.environment"
cat > "$records/sudo.input"
mode=$(cat "$records/sudo.mode")
case "$mode" in
  sleep) sleep 600 & echo $! > "$records/sudo.sleeper"; wait; exit 0 ;;
  run) while [ "$1" != "--" ]; do shift; done; shift; exec "$@" ;;
  hand) : > "$records/hand.request"
    while [ ! -e "$records/hand.status" ]; do sleep 0.05; done
    status=$(cat "$records/hand.status"); rm -f "$records/hand.status"; exit "$status" ;;
  *) exit "$mode" ;;
esac
)");
  write_script(paths_.shutdown,
               "records=" + records + "\n" +
                   R"(for a in "$0" "$@"; do printf '%s\n' "$a"; done > "$records/shutdown.argv"
)");
  script_sudo("0");

  for (const std::filesystem::path& dir :
       {paths_.launchctl.parent_path(), paths_.launch_daemons.parent_path(), paths_.launch_daemons,
        launchctl_state(), launchctl_state() / "system"}) {
    make_directory(dir);
  }
  install_stand_in(paths_.launchctl, "launchctl");
  install_stand_in(paths_.plutil, "plutil");
  install_stand_in(paths_.fdesetup, "fdesetup");
  // Every caller, root or not, logs its calls here.
  std::ofstream(launchctl_state() / "calls", std::ios::trunc).close();
  ::chmod((launchctl_state() / "calls").c_str(), 0666);
  script_filevault("FileVault is Off.");
}

void PlatformStandIns::script_filevault(std::string_view output, int exit_status) const {
  boost::json::object state;
  state["output"] = output;
  state["exit"] = exit_status;
  std::ofstream(paths_.fdesetup.string() + ".state", std::ios::trunc)
      << boost::json::serialize(state);
}

std::filesystem::path PlatformStandIns::launchctl_state() const {
  return paths_.launchctl.parent_path() / "launchctl.state";
}

void PlatformStandIns::open_account_domains(std::uint32_t uid) const {
  for (const char* domain : {"gui-", "user-"}) {
    const std::filesystem::path dir = launchctl_state() / (domain + std::to_string(uid));
    make_directory(dir);
    // A group of -1 leaves the group unchanged; only the owner moves to `uid`.
    if (::chown(dir.c_str(), uid, static_cast<gid_t>(-1)) != 0) throw errors::last_os_error();
  }
}

void PlatformStandIns::set_job_pid(std::string_view domain, std::string_view label, int pid) const {
  const std::filesystem::path job =
      launchctl_state() / std::string(domain) / (std::string(label) + ".job");
  // The job is read and parsed before the truncating open below, which would destroy it; its other
  // members are written back unchanged.
  boost::json::value state = boost::json::parse(read_file(job));
  state.as_object()["pid"] = pid;
  std::ofstream(job, std::ios::trunc) << boost::json::serialize(state);
}

std::vector<std::vector<std::string>> PlatformStandIns::launchctl_calls() const {
  std::vector<std::vector<std::string>> calls;
  for (const std::string& line : split(read_file(launchctl_state() / "calls"), '\n')) {
    std::vector<std::string> call;
    // Each log line is one call as a JSON array of strings; anything else makes the parse or the
    // as_ accessors throw.
    const boost::json::value parsed = boost::json::parse(line);
    for (const boost::json::value& argument : parsed.as_array()) {
      call.emplace_back(argument.as_string());
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

void PlatformStandIns::script_sudo(std::string_view mode) const {
  std::ofstream(records_ / "sudo.mode", std::ios::trunc) << mode << "\n";
}

std::vector<std::string> PlatformStandIns::sudo_argv() const {
  return split(read_file(records_ / "sudo.argv"), '\n');
}

std::vector<std::string> PlatformStandIns::sudo_environment() const {
  return split(read_file(records_ / "sudo.environment"), '\n');
}

std::string PlatformStandIns::sudo_input() const { return read_file(records_ / "sudo.input"); }

std::vector<std::string> PlatformStandIns::shutdown_argv() const {
  return split(read_file(records_ / "shutdown.argv"), '\n');
}

int PlatformStandIns::sudo_sleeper() const { return read_pid_file(records_ / "sudo.sleeper"); }

}  // namespace support
