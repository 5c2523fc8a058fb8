// Host attestation: which local executables (FFmpeg, FFprobe, nvidia-smi) and which local
// PostgreSQL CA this host lets the worker trust, recorded privately and read back verified.
//
// Not part of this build yet: the helper fails with a fixed error and attest_host answers the
// empty trust, which is what a failed attestation yields. Records are plain values; the functions
// may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "core/codec.hpp"
#include "core/json.hpp"

namespace local_runtime {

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

// Attests the host into "host-assets.json" in the private `directory`, bound to `nonce`. The body
// of `local-runtime-prepare`.
void run_helper(const std::filesystem::path& directory, const codec::Uuid& nonce);

// Attests the host for the worker whose journal database is `worker_database` (its private runtime
// directory is named after it). Never fails: a failed attestation is the empty trust.
boost::asio::awaitable<RuntimeTrust> attest_host(std::filesystem::path worker_database);

}  // namespace local_runtime
