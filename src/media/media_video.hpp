// The worker's video tool set: which FFmpeg/FFprobe pair it trusts (discovery and the codec
// self-test), which GPU encoders that pair can drive (the encoder probe), how it inspects a file
// with FFprobe, the private scratch directories those steps work in, and the choice of GPU device
// under load.
//
// Includes core, protocol and desktop (the attested tool records).
// A MediaTools value is built once by whoever prepares it and then shared read-only; what clones
// share (devices, execution slots, the pressure cache) carries its own synchronisation, so const
// members may be called from any thread. probe_encoders changes the value and runs before it is
// shared. A ScratchDirectory is owned by one thread at a time; the free functions are stateless.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/capacity_report.hpp"
#include "protocol/video_request.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "desktop/local_runtime.hpp"
#include "media/gpu.hpp"
#include "media/media_tool.hpp"
#include "core/async_permits.hpp"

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

// The container of a stored input.
enum class Container : std::uint8_t {
  iso_bmff,  // MP4 and QuickTime
  matroska,  // Matroska and WebM
};

// What a video payload asks for, its profiles and bounds: the video request's own types, which
// both roles read (protocol/video_request.hpp).
using video_request::kMaxInputBytes;
using video_request::kMaxPosterSeconds;
using video_request::OutputProfile;
using video_request::RenderTarget;

// True for exactly "media.video-poster.v1" and "media.video-transcode.v1".
bool is_video(std::string_view kind);

// Checks a video payload whose "output_delivery" the caller has already removed, for `kind`, and
// answers what it asks for: the media rules of the video request (video_request::render_target),
// with its fixed messages ("invalid media job", "invalid media job fields", ..., "unsupported media
// kind"). No side effects.
RenderTarget parse_spec(std::string_view kind, const json::Node& payload);

// The container of the private media file at `path` (at most 96 MiB), told by its first bytes.
// Throws the error of private_file, the read's OS error, or "unsupported media container".
// Blocks on file I/O.
Container container(const std::filesystem::path& path);

// How ffprobe's answer is read: a producer's input, or a rendered output checked against its
// profile.
struct ProbeMode {
  std::optional<OutputProfile> output;  // absent: input mode

  static ProbeMode input() { return {}; }
  static ProbeMode rendered(OutputProfile profile) { return ProbeMode{profile}; }
};

// What ffprobe tells about a file.
struct ProbeReport {
  std::string video_codec;
  std::string pixel_format;  // empty when ffprobe gives none
  std::optional<std::string> audio_codec;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double duration_seconds = 0;
};

// The words as an owned argument list.
std::vector<std::string> args(std::initializer_list<std::string_view> words);

// The ffmpeg/ffprobe arguments that open one input file safely: whitelisted protocol and formats,
// bounded probing, threads and pixels, the container's demuxer, then "-i" and the path.
std::vector<std::string> input_arguments(Container container, const std::filesystem::path& path);

// Reads ffprobe's JSON answer under the rules of `mode`; throws the JSON syntax error or one of
// the fixed messages ("missing media streams", "invalid video streams", ...).
ProbeReport parse_probe(std::string_view output, const ProbeMode& mode);

// GPU encoders the worker knows without an encoder probe. Nothing adds entries in this build.
class NvidiaInventory {
 public:
  // (back-end, model) pairs.
  std::vector<std::pair<gpu::Backend, std::string>> devices;

  // One entry per NVIDIA-by-UUID device, always unavailable and inactive; others are skipped.
  std::vector<worker_capacity::Gpu> detected_devices() const;
};

// One GPU encoder the encoder probe tries.
struct EncoderCandidate {
  gpu::Backend backend;
  std::string model;
};

// The encoder candidates of this platform: Apple VideoToolbox on macOS, none on Linux.
std::vector<EncoderCandidate> platform_encoder_candidates();

// What discovery takes from its caller.
struct DiscoverySettings {
  // Where scratch directories are made; absent: the system temporary directory.
  std::optional<std::filesystem::path> scratch_parent;
  // Tried by the encoder probe of every candidate pair, in order.
  std::vector<EncoderCandidate> encoder_candidates = platform_encoder_candidates();
  // Searched in order after the attested pair.
  std::vector<FixedDirectory> directories = fixed_directories();
};

// A verified FFmpeg and FFprobe pair with its GPU devices, limits and caches. Copies share the
// devices, the execution slots and the pressure cache.
struct MediaTools {
  MediaTool ffmpeg;
  MediaTool ffprobe;
  // GPU encoders proved usable by the encoder probe; empty means CPU only.
  std::vector<std::shared_ptr<gpu::Device>> devices;
  // One line per failed encoder candidate.
  std::vector<std::string> encoder_diagnostics;
  std::optional<std::filesystem::path> scratch_parent;
  // The NVIDIA query tool for GPU pressure; nothing sets it in this build.
  std::optional<MediaTool> nvidia_smi;
  // Bounds concurrent media work.
  std::shared_ptr<async_permits::Permits> execution_slots =
      std::make_shared<async_permits::Permits>(1);
  // The FFmpeg "-threads" of renders.
  std::uint64_t threads = 2;
  // An NVIDIA device is eligible only below these percentages.
  std::uint8_t gpu_utilization_limit = 90;
  std::uint8_t gpu_memory_limit = 90;
  // Candidates of probe_encoders.
  std::vector<EncoderCandidate> encoder_candidates = platform_encoder_candidates();
  // The time of pressure readings.
  const timekeeping::Clock* clock = &timekeeping::system_clock();

  struct PressureState {
    std::mutex mutex;
    gpu::PressureCache cache;  // guarded by mutex
  };
  std::shared_ptr<PressureState> pressure = std::make_shared<PressureState>();

  // A CPU tool set of the pair with the defaults: no devices, one execution slot.
  static MediaTools cpu(MediaTool ffmpeg, MediaTool ffprobe);

  // Makes a 32x32 sample with audio and reads it back; throws the runner's or the probe's error,
  // or "media tools lack required codecs".
  boost::asio::awaitable<void> self_test() const;

  // Tries each encoder candidate with two short test encodes and keeps those that pass as
  // devices; each failure leaves a line in encoder_diagnostics. Never fails.
  boost::asio::awaitable<void> probe_encoders();

  // The first pair of the attested tools and the fixed directories that passes its self-test,
  // preferring the first one with a GPU device; absent when none passes. Never fails.
  static boost::asio::awaitable<std::optional<MediaTools>> discover(
      std::optional<local_runtime::AttestedTools> attested, DiscoverySettings settings);

  // The backend name of the first available device, or nothing.
  std::optional<std::string> gpu_backend() const;
  // One capacity entry per device, with load figures where a reading at most 10 s old applies.
  std::vector<worker_capacity::Gpu> gpu_devices() const;
  // The available devices a job may use, best first: NVIDIA-by-UUID devices only below the limits
  // when `pressure` is given, then ordered by their load.
  std::vector<std::shared_ptr<gpu::Device>> eligible_devices(
      const std::optional<std::vector<gpu::Pressure>>& pressure) const;
  // The NVIDIA load, at most 3 s old; nothing without nvidia_smi or when the query failed.
  boost::asio::awaitable<std::optional<std::vector<gpu::Pressure>>> gpu_pressure() const;
};

// Runs the tool set's ffprobe on `path` in `cwd` and reads its answer under `mode`.
boost::asio::awaitable<ProbeReport> probe(const MediaTools& tools, std::filesystem::path path,
                                          Container container, ProbeMode mode,
                                          std::filesystem::path cwd);

}  // namespace media_video
