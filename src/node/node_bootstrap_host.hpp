// The host as the boot-service steps see it: one narrow interface (Host) for creating a root-owned
// file, reading a bounded file, describing a path and running a trusted fixed program, with the
// system's own implementation (Native) and the two trusted-path checks built on `entry` alone.
// The steps are written against Host so that tests can drive them with a scripted one. Uses core
// and node_bootstrap_definitions.
//
// Every operation blocks; asynchronous callers run it on the blocking pool. Native holds no state:
// any number of threads may call it at once. A Host implementation must allow the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/node_bootstrap_definitions.hpp"

namespace node_bootstrap {

// Largest standard output a fixed program may write.
inline constexpr std::size_t kMaxCommandOutputBytes = 65536;
// Largest program file invoke runs.
inline constexpr std::uint64_t kMaxProgramBytes = 268435456;

enum class EntryKind { regular_file, directory, other };

// What lstat says about a path that exists; a final symbolic link is described as itself.
struct Entry {
  EntryKind kind = EntryKind::other;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint64_t links = 0;
  std::uint64_t size = 0;
};

// One run of a fixed program.
struct Invocation {
  std::filesystem::path program;       // absolute
  std::vector<std::string> arguments;  // after the program name
  std::optional<Account> account{};    // run as this account; absent: as the caller
};

// What a fixed program that ran to its end produced.
struct CommandOutput {
  std::string stdout;    // at most 65536 bytes
  bool success = false;  // exited with status 0
};

class Host {
 public:
  virtual ~Host() = default;

  // Creates a new root-owned file of mode 0644 at `path` holding `contents`, atomically; never
  // replaces an existing file and leaves no temporary file behind on failure. Root only ("root
  // startup installation required"); "startup parent missing" for a path without a parent.
  virtual void create_root_file(const std::filesystem::path& path,
                                std::string_view contents) const = 0;

  // The bytes of the regular file at `path` (a final symbolic link is not followed), of at most
  // `limit` bytes ("bounded regular startup file required", "startup file exceeded limit").
  virtual std::string read(const std::filesystem::path& path, std::uint64_t limit) const = 0;

  // The entry at `path`, or none when nothing exists there.
  virtual std::optional<Entry> entry(const std::filesystem::path& path) const = 0;

  // Runs a trusted fixed program (check_startup_file: root-owned, one link, not writable by group
  // or others, below such directories) with only PATH and LANG set, in "/", in a process group of
  // its own, for at most 8 s, keeping at most 65536 bytes of its standard output. Fails with the
  // check's error, "startup command account mismatch", "fixed startup command unavailable",
  // "fixed startup command timed out" or "startup command output too large".
  virtual CommandOutput invoke(Invocation invocation) const = 0;
};

// The host of this machine, by plain system calls and the process layer.
class Native final : public Host {
 public:
  void create_root_file(const std::filesystem::path& path,
                        std::string_view contents) const override;
  std::string read(const std::filesystem::path& path, std::uint64_t limit) const override;
  std::optional<Entry> entry(const std::filesystem::path& path) const override;
  CommandOutput invoke(Invocation invocation) const override;
};

// Succeeds when `path` is absolute without "." or ".." components ("fixed canonical startup path
// required") and every directory above it exists ("startup ancestor missing"), is a directory
// owned by `uid` or root and is not writable by group or others ("unsafe startup path ancestor").
void check_ancestors(const Host& host, const std::filesystem::path& path, std::uint32_t uid);

// The entry of `path` once its ancestors pass check_ancestors and it is a regular file owned by
// `uid` with one link, at most `max_size` bytes, and no group or other bits (`private_file`) or no
// group or other write bit; else "startup file missing" or "unsafe startup file owner, links or
// permissions".
Entry check_startup_file(const Host& host, const std::filesystem::path& path, std::uint32_t uid,
                         bool private_file, std::uint64_t max_size);

}  // namespace node_bootstrap
