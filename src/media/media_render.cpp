/*
 * Renders a video into either a JPEG poster or an MP4 by running FFmpeg, then checks the result
 * and describes it in a JSON report. render_output creates the output file in the spool, builds
 * the command line with render_arguments, runs the tool, reopens and inspects the file, and syncs
 * it last. RenderFile owns the file on disk throughout, so an exception at a later step unlinks
 * it. video_slot is a process-wide permit that render_output does not take itself.
 */
#include "media/media_render.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <span>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "media/media_tool.hpp"
#include "media/raster_codec.hpp"
#include "media/tool_runner.hpp"

namespace media_video {
namespace {

namespace asio = boost::asio;

// How far a transcode's duration may stray from its input's, in seconds.
constexpr double kDurationTolerance = 1.0;
constexpr std::uint64_t kTranscodeTimeout = 600;
constexpr std::uint64_t kPosterTimeout = 20;
constexpr std::uint64_t kRenderOutputBytes = 1024;
constexpr std::uint32_t kPosterWidth = 640;
constexpr std::uint32_t kPosterHeight = 480;

// A new, empty file "artifact-render-XXXXXX<suffix>" in `spool`, created exclusively, mode 0600.
RenderFile create_render_file(const std::filesystem::path& spool, std::string_view suffix) {
  // O_EXCL makes an existing name fail with EEXIST, and the loop then tries a fresh random one;
  // other errors end it.
  for (;;) {
    std::string name = "artifact-render-" + crypto::random_name(6);
    name += suffix;
    std::filesystem::path path = spool / name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw errors::last_os_error();
    }
    return RenderFile(std::move(path), security::File(fd));
  }
}

void append(std::vector<std::string>& list, const std::vector<std::string>& more) {
  list.insert(list.end(), more.begin(), more.end());
}

std::string scale_filter(std::string_view width, std::string_view height) {
  // min() keeps small input from being enlarged, and decrease fits both sides inside the box:
  // 3840x2160 becomes 1920x1080, while 640x480 stays as it is. The 4:2:0 pixel formats used for
  // encoding need the even sides. The quotes stop FFmpeg from reading the commas as filter
  // separators.
  return "scale=w='min(" + std::string(width) + ",iw)':h='min(" + std::string(height) +
         ",ih)':force_original_aspect_ratio=decrease:force_divisible_by=2,setsar=1,fps=30";
}

// The whole file, read from its start.
std::vector<std::uint8_t> read_whole(const security::File& file) {
  std::vector<std::uint8_t> bytes(file.size());
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop continues from done; a file that shrank
  // since size() ends it with 0, and the buffer is cut to what arrived.
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw errors::last_os_error();
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// Width and height of the JPEG poster; throws the decoder's error or "invalid poster dimensions".
std::pair<std::uint32_t, std::uint32_t> poster_size(const security::File& file) {
  const std::vector<std::uint8_t> bytes = read_whole(file);
  const std::unique_ptr<raster_codec::Decoder> decoder =
      raster_codec::open(raster_codec::Format::jpeg, bytes, raster_codec::Limits{});
  const std::uint32_t width = decoder->width();
  const std::uint32_t height = decoder->height();
  if (width < 1 || width > kPosterWidth || height < 1 || height > kPosterHeight) {
    throw errors::fixed_message("invalid poster dimensions");
  }
  return {width, height};
}

std::int64_t milliseconds(double seconds) { return std::llround(seconds * 1000.0); }

}  // namespace

// The source path is emptied explicitly, because a moved-from path has no specified value and the
// source's destructor could otherwise unlink the file now owned here.
RenderFile::RenderFile(RenderFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)), kept_(other.kept_) {}

RenderFile& RenderFile::operator=(RenderFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
    kept_ = other.kept_;
  }
  return *this;
}

RenderFile::~RenderFile() { release(); }

// An empty path means nothing is owned, so a second call does not unlink again. Unlink errors are
// ignored, as this runs in the destructor.
void RenderFile::release() noexcept {
  file_.close();
  if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  path_.clear();
}

async_permits::Permits& video_slot() {
  // Allocated once and not destroyed, so references to it stay valid while statics are torn down
  // at exit.
  static async_permits::Permits* const slot = new async_permits::Permits(1);
  return *slot;
}

std::vector<std::string> render_arguments(const RenderTarget& target, std::uint64_t threads,
                                          const std::filesystem::path& input, Container container,
                                          const ProbeReport& input_report,
                                          const std::optional<gpu::Backend>& gpu,
                                          std::uint64_t time_limit_seconds,
                                          const std::filesystem::path& output) {
  const std::string budget = std::to_string(threads);
  const std::uint64_t limit = target.is_poster() ? kPosterTimeLimit : time_limit_seconds;
  std::vector<std::string> list = args(
      {"-hide_banner", "-cpucount", budget, "-loglevel", "error", "-nostdin", "-y", "-max_alloc",
       "268435456", "-filter_threads", budget, "-filter_complex_threads", budget, "-timelimit"});
  list.push_back(std::to_string(limit));
  if (gpu) append(list, gpu->input_arguments());
  if (target.is_poster()) {
    // Written as a negated comparison so that a NaN duration is refused too. A time equal to the
    // duration also fails: a 10 s clip has no frame to show at 10 s.
    if (!(input_report.duration_seconds > target.time_seconds)) {
      throw errors::fixed_message("poster timestamp exceeds video duration");
    }
    // Placed before the input, where FFmpeg applies -ss as a seek in the input instead of decoding
    // from the start up to that time.
    list.push_back("-ss");
    list.push_back(std::to_string(target.time_seconds));
  }
  append(list, input_arguments(container, input));
  append(list, args({"-map", "0:v:0", "-map_metadata", "-1", "-map_metadata:s", "-1",
                     "-map_chapters", "-1", "-sn", "-dn"}));
  if (target.is_poster()) {
    append(list, args({"-an", "-frames:v", "1", "-vf",
                       "scale=w='min(640,iw)':h='min(480,ih)':force_original_aspect_ratio=decrease",
                       "-c:v", "mjpeg", "-threads", budget, "-q:v", "3", "-f", "image2", "-update",
                       "1"}));
  } else {
    const bool full_hd = target.profile() == OutputProfile::p1080;
    std::string filter = full_hd ? scale_filter("1920", "1080") : scale_filter("1280", "720");
    if (gpu) {
      // VAAPI encodes frames held in GPU memory, so they are uploaded after conversion; the other
      // back-ends are given nv12 frames without an upload step.
      filter += gpu->kind() == gpu::Backend::Kind::vaapi ? ",format=nv12,hwupload" : ",format=nv12";
    }
    // The trailing ? makes the audio stream optional, so a video without sound still converts.
    append(list, args({"-map", "0:a:0?", "-vf"}));
    list.push_back(std::move(filter));
    if (gpu) {
      append(list, gpu->encoder_arguments(full_hd));
    } else {
      append(list, args({"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt",
                         "yuv420p", "-profile:v", "high", "-level:v", "4.1"}));
    }
    // 18000 frames is 600 seconds at the filter's 30 frames per second, so the two caps agree.
    // Reaching a cap only ends the output early; the duration comparison in render_output turns
    // that into an error.
    append(list, args({"-threads",  budget,       "-c:a",
                       "aac",       "-b:a",       "128k",
                       "-ac",       "2",          "-ar",
                       "48000",     "-t",         "600",
                       "-frames:v", "18000",      "-max_muxing_queue_size",
                       "1024",      "-fs",        "67108864",
                       "-movflags", "+faststart", "-metadata:s:v:0",
                       "rotate=0",  "-f",         "mp4"}));
  }
  // One thread budget everywhere, the input group's fixed "-threads 2" included.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    // Matches the whole argument, so -filter_threads is left alone. The output path is added after
    // this pass and stays last, behind the options that apply to it.
    if (list[i] == "-threads") list[i + 1] = budget;
  }
  list.push_back(text::lossy_utf8(output.native()));
  return list;
}

// tools is held by reference across the suspensions, so it must outlive the coroutine; the other
// parameters are taken by value and live in its frame.
asio::awaitable<RenderedOutput> render_output(RenderTarget target, const MediaTools& tools,
                                              std::filesystem::path input, Container container,
                                              ProbeReport input_report, std::filesystem::path spool,
                                              std::optional<gpu::Backend> gpu,
                                              std::uint64_t time_limit_seconds) {
  const bool poster = target.is_poster();
  // From here on the file is removed on every way out but success, an abandoned render included.
  RenderFile output = co_await runtime::blocking(
      [&spool, poster] { return create_render_file(spool, poster ? ".jpg" : ".mp4"); });
  std::vector<std::string> arguments =
      render_arguments(target, tools.threads, input, container, input_report, gpu,
                       time_limit_seconds, output.path());

  if (poster) {
    co_await run_tool(tools.ffmpeg, std::move(arguments), spool, kPosterTimeout, kPosterTimeLimit,
                      kMaxPosterBytes, kRenderOutputBytes, gpu);
  } else {
    co_await run_tool(tools.ffmpeg, std::move(arguments), spool, kTranscodeTimeout,
                      time_limit_seconds, kMaxTranscodeBytes, kRenderOutputBytes, gpu);
  }

  boost::json::object report;
  if (poster) {
    // The checked descriptor replaces the one made at creation: what is fingerprinted and staged
    // later is the file that passed the checks.
    const std::pair<std::uint32_t, std::uint32_t> size = co_await runtime::blocking([&output] {
      security::File checked = private_file(output.path(), kMaxPosterBytes);
      const std::pair<std::uint32_t, std::uint32_t> found = poster_size(checked);
      // Done last, once the size has been read through checked; if poster_size throws, the file is
      // still removed through output's path.
      output.file() = std::move(checked);
      return found;
    });
    report["width"] = size.first;
    report["height"] = size.second;
    report["duration_ms"] = milliseconds(input_report.duration_seconds);
    report["time_seconds"] = target.time_seconds;
    report["execution_backend"] = "cpu";
    if (gpu) report["execution_backend"] = gpu->name();
  } else {
    co_await runtime::blocking(
        [&output] { output.file() = private_file(output.path(), kMaxTranscodeBytes); });
    const ProbeReport rendered = co_await probe(tools, output.path(), Container::iso_bmff,
                                                ProbeMode::rendered(target.profile()), spool);
    // A 60 s clip that comes out at 59 s passes, and at 58.9 s it is refused. This catches output
    // cut short by the -t, -fs or -frames:v caps, which FFmpeg does not treat as failures.
    if (std::fabs(rendered.duration_seconds - input_report.duration_seconds) > kDurationTolerance) {
      throw errors::fixed_message("conversion truncated or extended the source clip");
    }
    report["width"] = rendered.width;
    report["height"] = rendered.height;
    report["duration_ms"] = milliseconds(rendered.duration_seconds);
    report["video_codec"] = rendered.video_codec;
    if (rendered.audio_codec) {
      report["audio_codec"] = *rendered.audio_codec;
    } else {
      report["audio_codec"] = nullptr;
    }
    report["pixel_format"] = rendered.pixel_format;
    report["profile"] = profile_name(target.profile());
    report["execution_backend"] = gpu ? gpu->name() : std::string("cpu");
    if (gpu) report["gpu_device_id"] = gpu->id();
  }

  co_await runtime::blocking([&output] { security::sync_file(output.file()); });
  // Moving output hands over the duty to unlink, so leaving this coroutine no longer removes the
  // file.
  RenderedOutput rendered{std::move(report), std::move(output),
                          poster ? std::string("image/jpeg") : std::string("video/mp4")};
  co_return rendered;
}

}  // namespace media_video
