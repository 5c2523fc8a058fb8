// Executables the worker fetches and keeps itself, and the fixed Python projects that run on them.
//
// Managed runtimes ("uv", "ffmpeg", "ffprobe") are signed releases published per runtime and
// target on the coordinator's origin; install_runtime keeps the last verified manifest beside the
// runtime as its marker, so an installed runtime survives an unreachable coordinator and never
// rolls back. Everything lives in private directories under the worker's runtime directory and is
// re-verified (path, size, SHA-256) before it is trusted. A managed Python project is checked for a
// fixed, trusted, pinned location and fingerprinted over its locked inputs.
//
// Includes core and protocol (the signed release records). Records are plain values. Every function
// but install_runtime is synchronous file-system work that may be called from any thread (it
// blocks; Tool::verify hashes up to 128 MiB). install_runtime is one asynchronous task that runs
// its file work on the blocking pool; calls for the same runtime must not overlap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/update.hpp"

namespace security {
class Answer;
}

namespace worker_dependencies {

// Largest managed runtime executable, in bytes.
inline constexpr std::uint64_t kMaxRuntimeBytes = 134217728;
// Largest channel file and marker, in bytes.
inline constexpr std::size_t kMaxChannelBytes = 65536;
inline constexpr std::string_view kMarkerName = "release.json";
// The project files and their limits, in bytes.
inline constexpr std::uint64_t kMaxPythonVersionBytes = 64;
inline constexpr std::uint64_t kMaxPyprojectBytes = 1048576;
inline constexpr std::uint64_t kMaxLockBytes = 16777216;

// The runtime names that may be installed, in this order.
const std::vector<std::string_view>& registered_runtimes();
// The one release target a runtime manifest may name: this build's own target.
std::string_view runtime_target();

// One managed executable (never stored): where it is and what it must be.
struct Tool {
  std::filesystem::path path;  // absolute; its parent is `directory`
  std::string sha256;          // 64 lower-case hex digits
  std::filesystem::path directory;
  std::uint64_t size = 0;

  // Re-checks the installed executable: private directory, the path unchanged and canonical, a
  // private file of `size` bytes with the digest `sha256`. Throws the first failure ("runtime path
  // changed", "runtime size changed", "runtime digest changed", the directory and private-file
  // errors, the OS error).
  void verify() const;
};

// A checked fixed Python project.
struct PythonProject {
  std::filesystem::path project;
  std::string python_version;  // "3.X.Y"
  std::string fingerprint;     // 64 lower-case hex digits over the locked inputs
};

// Requires an existing private, canonical directory. Throws "runtime directory must be private",
// "canonical runtime directory required" or the OS error. (The module's own word for it, as
// `private` is reserved.)
void private_directory(const std::filesystem::path& path);

// Creates the one directory `path` (mode 0700, parents not created) unless it exists, then applies
// private_directory.
void directory(const std::filesystem::path& path);

// Installs `bytes` as `tool`: they must have its size and digest ("downloaded runtime mismatch");
// they replace whatever private file is at its path by an atomic rename of a flushed temporary
// file, and the result must pass Tool::verify. A failure leaves the previous file in place.
void install_verified(const Tool& tool, std::string_view bytes);

// The identity, size and origin rules of a verified runtime manifest for the runtime `name` of a
// worker whose coordinator is `coordinator_url`. Throws "runtime manifest identity mismatch",
// "runtime too large", the error of security::same_origin_url or "runtime download requires
// same-origin HTTPS".
void validate(std::string_view coordinator_url, std::string_view name,
              const update::Manifest& manifest);

// The bytes of the project file `name` in `project`, read through one descriptor opened without
// following a link: a regular file of at most `limit` bytes ("bounded Python lock file required"),
// owned by root or us and writable by neither group nor others ("untrusted Python lock file").
std::string read_project_file(const std::filesystem::path& project, std::string_view name,
                              std::uint64_t limit);

// Checks the fixed Python project of a managed command (its `working_directory` and `argv`) and
// fingerprints it. Throws "managed Python requires a fixed project", "canonical Python project
// required", "untrusted Python project ancestor", "managed Python executable must belong to the
// fixed project venv", "pin an exact Python patch version", the errors of read_project_file.
PythonProject python_project(const std::optional<std::filesystem::path>& working_directory,
                             const std::vector<std::string>& argv);

// The body of `answer`, at most `bound` bytes. Throws "runtime unavailable" for a status outside
// 200..299, "runtime exceeds bound" for a longer body, or the transport error.
boost::asio::awaitable<std::string> read_bounded(security::Answer& answer, std::size_t bound);

// What install_runtime reads of the worker configuration.
struct InstallSettings {
  std::string coordinator_url;
  std::filesystem::path database;
  bool bundled_desktop = false;
  // The `updates` table's key of signed manifests; none without that table.
  std::optional<std::string> public_key_base64;
};

// Installs or refreshes the managed runtime `name` from its signed channel on the coordinator's
// origin and answers the verified executable; none when no runtime is available (a bundled
// desktop, no update key, no channel and nothing installed). Throws "unregistered runtime",
// "worker state parent required", "runtime marker too large", "runtime rollback rejected", and the
// errors of the checks above, of manifest verification, of the URL rules and of the transport.
boost::asio::awaitable<std::optional<Tool>> install_runtime(InstallSettings settings,
                                                            std::string name);

}  // namespace worker_dependencies
