// Video media tooling: private scratch directories for probes and self-tests, the NVIDIA device
// inventory, and discovery of a usable FFmpeg/FFprobe pair.
//
// Discovery of verified tools is not part of this build: MediaTools::discover finds none, so every
// caller takes its "no usable tools" path. A ScratchDirectory is owned by one thread at a time; the
// other functions may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/capacity_report.hpp"

namespace media_video {

// A private directory for one probe or self-test, removed with everything in it when released.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  ScratchDirectory(ScratchDirectory&& other) noexcept;
  ScratchDirectory& operator=(ScratchDirectory&&) = delete;
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  // Removes the directory unless remove() already did; a failure here is dropped.
  ~ScratchDirectory();

  const std::filesystem::path& path() const { return path_; }
  // Removes the directory and its contents now; throws the operating system's error.
  void remove();

 private:
  std::filesystem::path path_;  // empty once removed or moved from
};

// Creates a private scratch directory: "media-probe-" and 6 random letters and digits under
// `parent` (a directory owned by the effective user without group or other access), or ".tmp" and
// 6 random characters in the system's temporary directory without one. Mode 0700; any other
// outcome fails with "media spool must be private".
ScratchDirectory scratch_directory(const std::optional<std::filesystem::path>& parent);

// NVIDIA devices known without an encoder probe. Nothing adds entries in this build.
class NvidiaInventory {
 public:
  // One unavailable GPU entry per detected device, in inventory order; empty when none.
  std::vector<worker_capacity::Gpu> detected_devices() const { return {}; }
};

// A verified FFmpeg and FFprobe pair with its GPU back-end.
class MediaTools {
 public:
  // The diagnostic lines of the encoder probe that prepared these tools.
  const std::vector<std::string>& encoder_diagnostics() const { return encoder_diagnostics_; }

  // The first usable tool pair, or null when none is usable.
  static boost::asio::awaitable<std::shared_ptr<const MediaTools>> discover(
      std::filesystem::path scratch, std::shared_ptr<NvidiaInventory> inventory);

 private:
  std::vector<std::string> encoder_diagnostics_;
};

}  // namespace media_video
