/*
 * Checks facts about the host by asking the operating system afresh on each call, keeping no state
 * between calls. Path lookups go through two small helpers that turn a failed system call into an
 * operating-system error, while a broken rule ends in a fixed message. The digest made from the
 * boot text is what a command's expected boot is later compared with. The directory, program and
 * image checks read ownership, mode and identity from stat results, and each throws at the first
 * rule that does not hold.
 */
#include "node/node_control_host.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/security.hpp"
#include "core/text.hpp"
#include "platform/self_executable.hpp"

namespace node_control {
namespace {

// The kernel's boot-session text is short; more than this is not a boot identity.
constexpr std::size_t kMaxBootIdBytes = 128;
constexpr std::size_t kMinBootIdBytes = 2;
// Room for the strings of one account entry; an entry that does not fit makes getpwuid_r return an
// error, reported as "service account unavailable".
constexpr std::size_t kPasswordBufferBytes = 16384;

// With `follow` false a final symbolic link is described itself, so a link to a directory does not
// count as a directory.
struct stat stat_or_throw(const std::filesystem::path& path, bool follow) {
  struct stat info {};
  const int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) throw errors::last_os_error();
  return info;
}

// Every component must exist, since canonical() fails on a missing one.
std::filesystem::path canonical_or_throw(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) throw errors::OsError(error.value());
  return resolved;
}

// The path and each of its ancestors up to the root, as written (not resolved).
std::vector<std::filesystem::path> with_ancestors(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> entries;
  std::filesystem::path current = path;
  for (;;) {
    entries.push_back(current);
    std::filesystem::path parent = current.parent_path();
    // The root is its own parent and a one-part relative path has an empty one; either ends the
    // walk. "/usr/bin/x" gives itself, "/usr/bin", "/usr" and "/".
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  return entries;
}

}  // namespace

std::string boot_id(const std::filesystem::path& source) {
  std::string bytes;
  try {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw errors::last_os_error();
    const security::File file(fd);
    // One byte more than allowed tells a long value from a value of the longest length.
    bytes = security::read_at_most(file, kMaxBootIdBytes + 1);
  } catch (...) {
    throw errors::Error("kernel boot identity unavailable", std::current_exception());
  }
  if (bytes.size() < kMinBootIdBytes || bytes.size() > kMaxBootIdBytes) {
    throw errors::fixed_message("kernel boot identity unavailable");
  }
  if (!text::valid_utf8(bytes)) throw errors::fixed_message("stream did not contain valid UTF-8");
  std::string_view value(bytes);
  while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
  // NULs go first: after a newline they would otherwise shield it from the trim.
  value = text::trim(value);
  codec::Uuid uuid;
  try {
    uuid = codec::parse_uuid(value);
  } catch (...) {
    throw errors::Error("invalid kernel boot identity", std::current_exception());
  }
  // The decoded bytes are hashed, not the text, so padding around the UUID does not change the
  // identity.
  return codec::hex_digest(crypto::sha256(uuid.bytes));
}

void validate_command(const node_restart_protocol::CommandMetadata& command,
                      std::string_view boot_id, std::int64_t now) {
  // Both ids are parsed just for the exception a malformed one raises; the results are dropped.
  codec::parse_uuid(command.command_id);
  codec::parse_uuid(command.claim_id);
  // With now at 1000, expiry times 1001 to 1300 pass, while 1000 and 1301 are refused.
  if (command.expected_boot_id != boot_id || command.expires_at <= now ||
      command.expires_at > now + kMaxCommandWindowSeconds) {
    throw errors::fixed_message("operator command expired or boot changed");
  }
}

std::string account_home() {
  std::vector<char> buffer(kPasswordBufferBytes, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  // A user without an entry gives rc 0 and a null `found`, so both must be tested.
  if (rc != 0 || found == nullptr) throw errors::fixed_message("service account unavailable");
  // pw_dir points into `buffer`, which dies with this call, hence the copy.
  const std::string home = found->pw_dir != nullptr ? found->pw_dir : "";
  if (!text::valid_utf8(home)) throw errors::fixed_message("stream did not contain valid UTF-8");
  if (home.empty() || home.front() != '/') {
    throw errors::fixed_message("absolute account home required");
  }
  return home;
}

void private_directory(const std::filesystem::path& path) {
  const struct stat info = stat_or_throw(path, false);
  // Mode 0700 passes; 0750 leaves 050 under the mask and fails.
  const bool owned =
      S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
  if (!owned) throw errors::fixed_message("private worker directory required");
  // lstat looked at the last component alone; comparing with the resolved path also catches a link
  // higher up.
  const std::filesystem::path resolved = canonical_or_throw(path);
  // Component by component: a trailing or doubled separator does not count, a link or a relative
  // path does.
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      if (!part.empty()) parts.push_back(part.native());
    }
    return parts;
  };
  if (!path.is_absolute() || components(resolved) != components(path)) {
    throw errors::fixed_message("private worker directory required");
  }
}

void trusted_root_program(const std::filesystem::path& program) {
  const std::filesystem::path resolved = canonical_or_throw(program);
  const struct stat info = stat_or_throw(resolved, true);
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
    throw errors::fixed_message("fixed executable unavailable");
  }
  // Both chains count: whoever can write a directory on the given path could redirect a link
  // there, and whoever can write one on the resolved path could replace the file itself.
  std::vector<std::filesystem::path> entries = with_ancestors(program);
  for (std::filesystem::path& entry : with_ancestors(resolved)) entries.push_back(std::move(entry));
  for (const std::filesystem::path& entry : entries) {
    // Links are followed because a link's own mode bits are usually 0777 on Linux and would fail
    // the write test.
    const struct stat checked = stat_or_throw(entry, true);
    if (checked.st_uid != 0 || (checked.st_mode & 022) != 0) {
      throw errors::fixed_message("fixed executable trust unavailable");
    }
  }
}

std::string running_image(const std::filesystem::path& installed,
                          const std::filesystem::path& image) {
  struct stat running {};
  struct stat named {};
  // stat follows the kernel's reference to the running file, while lstat makes a symbolic link at
  // `installed` fail the regular-file test. The fields are read after both calls succeeded.
  if (::stat(image.c_str(), &running) != 0 || ::lstat(installed.c_str(), &named) != 0 ||
      !S_ISREG(named.st_mode) || named.st_dev != running.st_dev || named.st_ino != running.st_ino ||
      named.st_nlink != 1 || (named.st_mode & 022) != 0) {
    throw errors::fixed_message("running executable changed");
  }
  // The kernel's reference is returned rather than `installed`, because that name could be pointed
  // at another file after this check.
  return image.native();
}

std::string own_running_image() {
  return running_image(self_executable::path(), self_executable::image_reference());
}

}  // namespace node_control
