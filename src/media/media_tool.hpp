// Trust in media executables: the record of one trusted tool and the checks that establish and
// re-establish that trust (a fixed installation directory and its owners, or an attested digest),
// the opening of private media files, and the flattening of tool output for an error message.
//
// Includes core and desktop (the attested tool record). Records are plain values; every function
// is stateless and may be called from any thread. trusted_tool, attested_tool, verify_attested and
// private_file block on file I/O (hashing reads up to 256 MiB): call them off the I/O threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/security.hpp"
#include "desktop/local_runtime.hpp"

namespace media_video {

// One trusted executable.
struct MediaTool {
  // Absolute and canonical (no link, no "." or "..") for discovered and attested tools.
  std::filesystem::path path;
  // Expected SHA-256 in lower-case hex; absent for a tool found by discovery.
  std::optional<std::string> sha256;
};

// An installation directory that discovery searches, and the prefix its tools must resolve under.
struct FixedDirectory {
  std::filesystem::path directory;
  std::filesystem::path prefix;
};

// /usr/bin under /usr, /usr/local/bin under /usr/local, /opt/homebrew/bin under /opt/homebrew, in
// search order.
const std::vector<FixedDirectory>& fixed_directories();

// True when `path` equals `prefix` or lies below it, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The canonical form of `path`, which must lie under `prefix` and be a regular executable file
// whose every ancestor is a directory, each owned by root or the effective user and writable by
// neither group nor others. Throws "media executable escaped trusted installation prefix",
// "media executable path is shared writable", "invalid media executable path" or the OS error.
MediaTool trusted_tool(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The attested executable named `name` (its last path component), which must lie under /usr/bin,
// /usr/local or /opt/homebrew and match its digest now. Throws "attested media tool is outside
// fixed installation paths" or the error of verify_attested.
MediaTool attested_tool(const local_runtime::Tool& attestation, std::string_view name);

// Checks the tool against its origin again: a discovered tool (no digest) always passes; an
// attested one must still be at its canonical path, a regular file of at most 256 MiB, with the
// recorded SHA-256. Throws "invalid media tool attestation", "media tool path changed", "invalid
// media tool file", "media tool too large", "media tool changed after host attestation" or the OS
// error.
void verify_attested(const MediaTool& tool);

// Opens the absolute `path` read-only without following a final link: a regular file with one
// link, owned by the effective user, without group or other permissions, of 1 to `largest` bytes.
// Throws "media file path must be absolute", "invalid private media file" or the OS error.
security::File private_file(const std::filesystem::path& path, std::uint64_t largest);

// Tool output as one line for an error message: UTF-8 (invalid sequences replaced), at most 1024
// characters, control characters and runs of white space folded into single spaces, trimmed;
// "(empty)" when nothing is left.
std::string inventory_error_text(std::string_view bytes);

}  // namespace media_video
