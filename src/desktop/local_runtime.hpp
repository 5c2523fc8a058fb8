// Host attestation: which local executables (FFmpeg, FFprobe, nvidia-smi) and which local
// PostgreSQL CA this host lets the worker trust, recorded in "host-assets.json" inside a private
// runtime directory and read back verified.
//
// The helper (the `local-runtime-prepare` mode, and attest_host inside the worker) checks where
// the tools live and who owns them and everything above them, then writes their digests with a
// fresh nonce; the reader accepts only a fresh record with the expected nonce and hashes every
// file it names again. Includes core only.
//
// Records are plain values; every function is stateless and may be called from any thread. The
// functions block on file I/O and hash executables of up to 128 MiB, except attest_host, which
// runs that work on the blocking pool of the process runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"

namespace local_runtime {

// The record's file name inside the runtime directory.
inline constexpr std::string_view kRecordName = "host-assets.json";
// Largest record, in bytes.
inline constexpr std::uint64_t kMaxRecordBytes = 16384;
// Largest PostgreSQL CA file, in bytes.
inline constexpr std::uint64_t kMaxCertificateBytes = 1048576;
// Largest attested executable, in bytes.
inline constexpr std::uint64_t kMaxToolBytes = 134217728;
// How old a record may be when it is read, in seconds; and how far ahead of the clock.
inline constexpr std::int64_t kMaxRecordAge = 30;
inline constexpr std::int64_t kMaxRecordLead = 5;

// An attested executable: its canonical absolute path and SHA-256 digest (64 hex digits).
struct Tool {
  std::filesystem::path path;
  std::string sha256;
};
BOOST_DESCRIBE_STRUCT(Tool, (), (path, sha256))

struct AttestedTools {
  Tool ffmpeg;
  Tool ffprobe;
};
BOOST_DESCRIBE_STRUCT(AttestedTools, (), (ffmpeg, ffprobe))

// The local PostgreSQL server's CA file and the name its certificate presents.
struct PostgresTrust {
  std::filesystem::path ca_file;
  std::string server_name;
};
BOOST_DESCRIBE_STRUCT(PostgresTrust, (), (ca_file, server_name))

// What the host lets the worker trust; each part may be absent.
struct RuntimeTrust {
  std::optional<PostgresTrust> postgres;
  std::optional<AttestedTools> tools;
  std::optional<Tool> nvidia_smi;
};
BOOST_DESCRIBE_STRUCT(RuntimeTrust, (), (postgres, tools, nvidia_smi))
// Writes `nvidia_smi` only when present; `postgres` and `tools` as null when absent.
void json_encode(std::string& out, const RuntimeTrust& trust);

// The whole "host-assets.json".
struct Record {
  std::uint32_t schema = 0;
  std::string nonce;  // a UUID, compared by value
  std::uint64_t created = 0;
  RuntimeTrust trust;
  std::optional<std::string> ca_sha256;
};
BOOST_DESCRIBE_STRUCT(Record, (), (schema, nonce, created, trust, ca_sha256))

// Reads "host-assets.json" from `directory` and verifies it against `nonce` and the current time
// of `clock`, re-hashing every file it names. Throws the first failure: the private-file errors,
// "host assets record too large", the decoding error, "stale host assets record", "certificate
// hash required", "invalid certificate path", "local certificate changed", "invalid local tool
// attestation", "local tool changed", the errors of asset_digest, certificate_name and
// verify_nvidia_smi.
RuntimeTrust read_record(const std::filesystem::path& directory, const codec::Uuid& nonce,
                         const timekeeping::Clock& clock = timekeeping::system_clock());

// The SHA-256 of the regular file at `path` (a final link is not followed) in lower-case hex.
// Throws the OS error, "local asset must be a bounded regular file" when it is no regular file or
// larger than `limit`, "local asset exceeds limit" when it grows past `limit` while read.
std::string asset_digest(const std::filesystem::path& path, std::uint64_t limit);

// The name the first certificate of `pem` presents: its first plain DNS name, else its first IP
// address. Throws "invalid local certificate", "local certificate is not currently valid", "local
// certificate has no SAN", "local certificate has no supported SAN" or the certificate reader's
// error.
std::string certificate_name(std::string_view pem,
                             const timekeeping::Clock& clock = timekeeping::system_clock());

// Requires `tool` to be the canonical target of /usr/bin/nvidia-smi or /usr/local/bin/nvidia-smi
// with the recorded digest. Throws "invalid local NVIDIA tool attestation", "local NVIDIA tool
// changed", the OS error or that of asset_digest.
void verify_nvidia_smi(const Tool& tool);

// Requires `path` to be an absolute, canonical directory (not a link) owned by the effective user
// without group or other permissions. Throws "absolute private directory required", "private
// directory required", "private account directory required", "canonical private directory
// required" or the OS error.
void private_directory(const std::filesystem::path& path);

// The directories searched for an ffmpeg and ffprobe pair, in order, and the prefixes a tool's
// resolved path must lie under. Tests replace them; the worker and the mode use the defaults.
struct SearchPaths {
  std::vector<std::filesystem::path> candidates = {"/usr/bin", "/usr/local/bin",
                                                   "/opt/homebrew/bin"};
  std::vector<std::filesystem::path> trusted_prefixes = {"/usr", "/opt/homebrew"};
};

// Attests the host into "host-assets.json" in the private `directory` (whose parent must be
// private too), bound to `nonce`. A pair of tools that does not pass is left out, never a failure.
// The body of `local-runtime-prepare`. Throws the directory checks' errors, "private parent
// required", the private-file errors of a record in place, or the OS error of writing.
void run_helper(const std::filesystem::path& directory, const codec::Uuid& nonce);
// run_helper over other search paths.
void run_helper_searching(const std::filesystem::path& directory, const codec::Uuid& nonce,
                          const SearchPaths& search);

// The runtime directory of the worker whose journal database is `worker_database`: the database
// path with its extension replaced by "runtime".
std::filesystem::path runtime_directory(const std::filesystem::path& worker_database);

// Attests the host for the worker whose journal database is `worker_database`, in its private
// runtime directory (created when missing). Never fails: a failed attestation is the empty trust.
// The file work, the hashing and the record's write run on the blocking pool, never on the
// calling task's thread.
boost::asio::awaitable<RuntimeTrust> attest_host(std::filesystem::path worker_database);
// attest_host over other search paths.
boost::asio::awaitable<RuntimeTrust> attest_host(std::filesystem::path worker_database,
                                                 SearchPaths search);

}  // namespace local_runtime
