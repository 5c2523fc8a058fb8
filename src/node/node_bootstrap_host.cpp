/*
 * Does the boot service's file and command work through direct system calls, and decides whether a
 * path meets the ownership and permission rules for startup files. Both path checks learn about
 * the file system through Host::entry alone, so they work the same over a scripted Host. A command
 * run starts with check_startup_file, which has check_ancestors walk the directories before it
 * judges the program file itself. Broken rules and failed system calls come out as exceptions, and
 * nothing is remembered between calls.
 */
#include "node/node_bootstrap_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/security.hpp"

namespace node_bootstrap {
namespace {

constexpr auto kCommandDeadline = std::chrono::seconds(8);
constexpr mode_t kRootFileMode = 0644;

// The non-empty components of an absolute path, after its root.
std::vector<std::string> components_below_root(std::string_view path) {
  std::vector<std::string> parts;
  // "/usr//bin/" yields "usr" and "bin": the empty pieces before the first slash and between the
  // doubled ones are skipped, and the loop ends once the trailing slash is consumed.
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    const std::string_view part = path.substr(0, end);
    if (!part.empty()) parts.emplace_back(part);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

// Joins the first `depth` parts under the root: for {"usr", "bin"}, depth 0 gives "/" and depth 1
// gives "/usr". `depth` must not exceed the number of parts.
std::filesystem::path ancestor(const std::vector<std::string>& parts, std::size_t depth) {
  std::filesystem::path path = "/";
  for (std::size_t i = 0; i < depth; ++i) path /= parts[i];
  return path;
}

}  // namespace

void Native::create_root_file(const std::filesystem::path& path, std::string_view contents) const {
  if (::geteuid() != 0) throw errors::fixed_message("root startup installation required");
  const std::filesystem::path parent = path.parent_path();
  // The parent of "/" is "/" itself, not empty, so the second test is what refuses the root; the
  // first refuses a bare file name.
  if (parent.empty() || path.relative_path().empty()) {
    throw errors::fixed_message("startup parent missing");
  }
  security::TemporaryFile temporary = security::create_temporary(parent, ".tmp");
  try {
    // Set explicitly: the mode given at creation is cut by the umask.
    while (::fchmod(temporary.file.fd(), kRootFileMode) != 0) {
      if (errno != EINTR) throw errors::last_os_error();
    }
    security::write_all(temporary.file, contents);
  } catch (...) {
    ::unlink(temporary.path.c_str());
    throw;
  }
  // Flushes, then renames without replacing; the temporary file is removed on failure.
  security::persist_private(std::move(temporary), path, false);
  // The new name is an entry in the directory, so it needs its own flush to survive a crash. If
  // this throws, the finished file is already in place.
  security::sync_directory(parent);
}

std::string Native::read(const std::filesystem::path& path, std::uint64_t limit) const {
  int fd;
  // O_NONBLOCK keeps a FIFO at this path from stalling the open before the file type can be
  // checked.
  while ((fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != EINTR) throw errors::last_os_error();
  }
  const security::File file(fd);
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer describes the very file read below even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0) throw errors::last_os_error();
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) {
    throw errors::fixed_message("bounded regular startup file required");
  }
  // One byte past the limit shows a file that grew after fstat.
  std::string bytes = security::read_at_most(file, static_cast<std::size_t>(limit) + 1);
  if (bytes.size() > limit) throw errors::fixed_message("startup file exceeded limit");
  return bytes;
}

std::optional<Entry> Native::entry(const std::filesystem::path& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only ENOENT means absent; a refused lookup, for example, throws, so callers cannot mistake
    // it for a missing file.
    if (errno == ENOENT) return std::nullopt;
    throw errors::last_os_error();
  }
  EntryKind kind = EntryKind::other;
  if (S_ISREG(info.st_mode)) kind = EntryKind::regular_file;
  if (S_ISDIR(info.st_mode)) kind = EntryKind::directory;
  return Entry{.kind = kind,
               .owner = info.st_uid,
               .mode = static_cast<std::uint32_t>(info.st_mode) & 0xFFFF,
               .links = static_cast<std::uint64_t>(info.st_nlink),
               .size = static_cast<std::uint64_t>(info.st_size)};
}

CommandOutput Native::invoke(Invocation invocation) const {
  // Owner 0 is demanded even when the command will run as another account. Mode 0755 passes, while
  // 0775 fails on the group write bit.
  check_startup_file(*this, invocation.program, 0, false, kMaxProgramBytes);

  process::Command command;
  command.argv.push_back(invocation.program.native());
  for (std::string& argument : invocation.arguments) command.argv.push_back(std::move(argument));
  command.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
  command.working_directory = "/";
  command.output = process::OutputPolicy::at_most(kMaxCommandOutputBytes);
  command.timeout = kCommandDeadline;
  if (invocation.account) {
    const Account& account = *invocation.account;
    const std::string uid = std::to_string(account.uid);
    command.environment.push_back("HOME=" + account.home);
    command.environment.push_back("USER=" + account.name);
    command.environment.push_back("LOGNAME=" + account.name);
    command.environment.push_back("XDG_RUNTIME_DIR=/run/user/" + uid);
    command.environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus");
    // Only root can switch identity. Any other caller must already be the account, and then runs
    // the command without a switch.
    if (::geteuid() == 0) {
      command.identity = process::Command::Identity{.uid = account.uid, .gid = account.gid};
    } else if (account.uid != ::geteuid()) {
      throw errors::fixed_message("startup command account mismatch");
    }
  }

  process::Result result;
  try {
    result = process::run_blocking(std::move(command));
  } catch (const process::StartError& failure) {
    throw errors::Error("fixed startup command unavailable", failure.cause());
  }
  // A non-zero exit status is not an error here: it returns with its output and `success` false.
  switch (result.ending) {
    case process::Ending::timed_out:
      throw errors::fixed_message("fixed startup command timed out");
    case process::Ending::output_too_large:
      throw errors::fixed_message("startup command output too large");
    case process::Ending::exited:
      break;
  }
  return CommandOutput{.stdout = std::move(result.output), .success = result.succeeded()};
}

void check_ancestors(const Host& host, const std::filesystem::path& path, std::uint32_t uid) {
  const std::string_view text = path.native();
  if (text.empty() || text.front() != '/') {
    throw errors::fixed_message("fixed canonical startup path required");
  }
  const std::vector<std::string> parts = components_below_root(text);
  for (const std::string& part : parts) {
    if (part == "." || part == "..") {
      throw errors::fixed_message("fixed canonical startup path required");
    }
  }
  if (parts.empty()) return;
  // For "/usr/bin/tool" this visits "/usr/bin", "/usr" and "/", leaving the path itself to the
  // caller.
  for (std::size_t depth = parts.size(); depth-- > 0;) {
    const std::optional<Entry> found = host.entry(ancestor(parts, depth));
    if (!found) throw errors::fixed_message("startup ancestor missing");
    // Write access to any directory above would allow swapping what lies below it. A symbolic link
    // is not a directory here, and a sticky 1777 directory is refused too.
    if (found->kind != EntryKind::directory || (found->owner != uid && found->owner != 0) ||
        (found->mode & 022) != 0) {
      throw errors::fixed_message("unsafe startup path ancestor");
    }
  }
}

Entry check_startup_file(const Host& host, const std::filesystem::path& path, std::uint32_t uid,
                         bool private_file, std::uint64_t max_size) {
  check_ancestors(host, path, uid);
  const std::optional<Entry> found = host.entry(path);
  if (!found) throw errors::fixed_message("startup file missing");
  // With 077, mode 0600 passes and 0640 fails; with 022, 0644 passes and 0664 fails.
  const std::uint32_t forbidden = private_file ? 077 : 022;
  // Unlike for the directories above, root is no substitute for `uid` as owner. A second hard link
  // would make the file reachable under a name whose directories were not checked.
  if (found->kind != EntryKind::regular_file || found->owner != uid || found->links != 1 ||
      found->size > max_size || (found->mode & forbidden) != 0) {
    throw errors::fixed_message("unsafe startup file owner, links or permissions");
  }
  return *found;
}

}  // namespace node_bootstrap
