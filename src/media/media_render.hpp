// Rendering one video job's output with FFmpeg: an H.264/AAC MP4 at the 720p or 1080p profile,
// encoded on the CPU or on one GPU back-end, or a JPEG poster frame taken at a given second. It
// builds the whole FFmpeg command line, runs it through the tool runner, checks what came out
// against the profile, flushes it to stable storage and answers it with the render report that
// becomes the job's result. Which device renders, the time budget and the CPU fallback are the
// caller's choice.
//
// Includes core, protocol and desktop (through media_video). A render is one task; nothing in it
// is shared with other renders. A RenderFile belongs to one owner at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/security.hpp"
#include "media/gpu.hpp"
#include "media/media_video.hpp"
#include "protocol/video_request.hpp"
#include "core/async_permits.hpp"

namespace media_video {

// Largest transcode output, in bytes: FFmpeg's "-fs" and the run's file-size limit.
inline constexpr std::uint64_t kMaxTranscodeBytes = 67108864;
// Largest poster, in bytes.
inline constexpr std::uint64_t kMaxPosterBytes = 1048576;
// FFmpeg's CPU budget of a poster ("-timelimit" and the run's CPU limit).
inline constexpr std::uint64_t kPosterTimeLimit = 15;

// The process's one CPU render slot: every render without a GPU holds it, so a worker encodes at
// most one video on its CPU at a time. Never destroyed: waiters may outlive static destruction.
async_permits::Permits& video_slot();

// A rendered file in the media spool: "artifact-render-" and 6 random characters, created
// exclusively with mode 0600. It is removed when its owner lets it go without keep().
class RenderFile {
 public:
  RenderFile() = default;
  RenderFile(std::filesystem::path path, security::File file)
      : path_(std::move(path)), file_(std::move(file)) {}
  RenderFile(RenderFile&& other) noexcept;
  // Lets go of the file held so far (removed unless kept) and takes over `other`'s.
  RenderFile& operator=(RenderFile&& other) noexcept;
  RenderFile(const RenderFile&) = delete;
  RenderFile& operator=(const RenderFile&) = delete;
  // Closes the file and, unless kept, removes it; a failure to remove is dropped.
  ~RenderFile();

  const std::filesystem::path& path() const { return path_; }
  // The open file; replaced by the checked one once the render has checked its output.
  security::File& file() { return file_; }
  const security::File& file() const { return file_; }
  // The caller takes the file over: it is no longer removed at the end.
  void keep() { kept_ = true; }

 private:
  void release() noexcept;

  std::filesystem::path path_;  // empty once moved from
  security::File file_;
  bool kept_ = false;
};

// A render's outcome.
struct RenderedOutput {
  // Transcode: width, height, duration_ms, video_codec, audio_codec (null without audio),
  // pixel_format, profile, execution_backend, then gpu_device_id only for a GPU render. Poster:
  // width, height, duration_ms (of the input), time_seconds, execution_backend.
  boost::json::object report;
  RenderFile output;
  std::string mime;  // "video/mp4" or "image/jpeg"
};

// The profile's name, as the payload asks for it: "mp4-h264-720p" or "mp4-h264-1080p".
using video_request::profile_name;

// The complete FFmpeg argument list of one render, ending with `output`. `threads` replaces the
// value after every "-threads"; `time_limit_seconds` is the transcode's "-timelimit" (a poster
// uses 15). Throws "poster timestamp exceeds video duration" when a poster's second is not before
// the input's end.
std::vector<std::string> render_arguments(const RenderTarget& target, std::uint64_t threads,
                                          const std::filesystem::path& input, Container container,
                                          const ProbeReport& input_report,
                                          const std::optional<gpu::Backend>& gpu,
                                          std::uint64_t time_limit_seconds,
                                          const std::filesystem::path& output);

// Renders `target` from the input at `input` into a new file in `spool` (also FFmpeg's working
// directory) with the tool set's FFmpeg, checks the output and flushes it. Throws the OS error of
// the file's creation or flush, "poster timestamp exceeds video duration", the runner's errors,
// the errors of private_file, the JPEG decoder's error, "invalid poster dimensions", the output
// checks of parse_probe, or "conversion truncated or extended the source clip". On every failure,
// and when the render is abandoned, the output file is removed.
boost::asio::awaitable<RenderedOutput> render_output(RenderTarget target, const MediaTools& tools,
                                                     std::filesystem::path input,
                                                     Container container, ProbeReport input_report,
                                                     std::filesystem::path spool,
                                                     std::optional<gpu::Backend> gpu,
                                                     std::uint64_t time_limit_seconds);

}  // namespace media_video
