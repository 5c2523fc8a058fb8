/*
 * Finds a usable FFmpeg and FFprobe pair, proves it by running it, and inspects media files with
 * it. Discovery gathers pairs that pass the trust checks, has each encode and read back a tiny
 * clip, then tries the hardware encoders and keeps the ones that work as devices. Inspection
 * builds a restricted FFprobe command line, runs it and turns the JSON into a report, with
 * stricter rules for rendered output than for input. GPU load readings sit in a cache behind a
 * mutex: the pressure query fills it and the device listing reads it. Test files live in scratch
 * directories that remove themselves.
 */
#include "media/media_video.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "core/json.hpp"
#include "core/json_node.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/text.hpp"
#include "media/tool_runner.hpp"

namespace media_video {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxStreams = 8;
// The same bound is given to FFmpeg as "-max_pixels" in input_arguments; change both together.
constexpr std::uint64_t kMaxPixels = 16000000;
// The extra tenth lets a ten-minute clip pass when its container reports slightly more, such as
// 600.05 seconds.
constexpr double kMaxDurationSeconds = 600.1;
// Both 30/1 and 30000/1001 (about 29.97) pass; 31/1 does not.
constexpr double kMaxFramesPerSecond = 30.001;
// A pressure reading still describes a device this long (inclusive).
constexpr auto kFreshReading = std::chrono::seconds(10);
// A pressure query is not repeated within this time.
constexpr auto kPressureReuse = std::chrono::seconds(3);

using json_node::member;
using json_node::string_member;
using json_node::unsigned_member;

// A decimal floating-point number ("inf" and "nan" included), optionally signed; nothing else.
std::optional<double> parse_float(std::string_view text) {
  // std::from_chars takes a minus sign but no plus sign, so one plus is dropped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed, so "12.5s" is refused, as is a number out of the range of a
  // double.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The result points into `readings` and is valid only while that vector lives unchanged; null
// means the device has no reading.
const gpu::Pressure* reading_of(const std::vector<gpu::Pressure>& readings, std::string_view uuid) {
  for (const gpu::Pressure& reading : readings) {
    if (reading.uuid == uuid) return &reading;
  }
  return nullptr;
}

// A real directory (not a link) owned by the effective user with no group or other access.
bool is_private_directory(const std::filesystem::path& path) {
  const struct stat status = security::link_status(path);
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// Unlike the destructor below, this reports a failed removal. A path that no longer exists is not
// an error.
void remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) throw errors::OsError(error.value());
}

}  // namespace

// The source is left with an empty path, which the destructor takes as nothing to remove. A plain
// move would leave its value unspecified, and the directory could then be removed while the new
// owner still uses it.
ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

// The fallback for early exits and exceptions. A destructor must not throw, so errors are dropped;
// callers that need to know call remove() first.
ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDirectory::remove() {
  if (path_.empty()) return;
  remove_tree(path_);
  // Cleared only after the removal succeeded. If remove_tree throws, the path stays and the
  // destructor tries once more; after a success both a second call and the destructor do nothing.
  path_.clear();
}

// A given parent must already be private and is refused otherwise. Without one, the system's
// temporary directory serves as the base, and only the new directory itself has to be private.
ScratchDirectory scratch_directory(const std::optional<std::filesystem::path>& parent) {
  std::filesystem::path base;
  std::string prefix;
  if (parent) {
    if (!is_private_directory(*parent)) throw errors::fixed_message("media spool must be private");
    base = *parent;
    prefix = "media-probe-";
  } else {
    std::error_code error;
    base = std::filesystem::temp_directory_path(error);
    if (error) throw errors::OsError(error.value());
    prefix = ".tmp";
  }
  for (;;) {
    std::filesystem::path path = base / (prefix + crypto::random_name(6));
    // mkdir fails when the name exists in any form, so a directory made by someone else is never
    // adopted; a clash just draws another random name.
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw errors::last_os_error();
    }
    // Ownership is taken before the mode is set and checked, so a failure in either step still
    // removes the new directory.
    ScratchDirectory directory(std::move(path));
    // The creation mode is reduced by the file-creation mask; set it exactly, then check what is
    // really there.
    if (::chmod(directory.path().c_str(), 0700) != 0) throw errors::last_os_error();
    if (!is_private_directory(directory.path())) {
      throw errors::fixed_message("media spool must be private");
    }
    return directory;
  }
}

// ---------------------------------------------------------------------------------------------
// Payload

bool is_video(std::string_view kind) { return job_kinds::is_video(kind); }

RenderTarget parse_spec(std::string_view kind, const json::Node& payload) {
  return video_request::render_target(kind, payload);
}

// Judges the file by its first bytes, not by its name. The result picks the demuxer that
// input_arguments forces on FFmpeg.
Container container(const std::filesystem::path& path) {
  security::File file = private_file(path, kMaxInputBytes);
  // Zero-filled, so the bytes past the end of a short file are defined; the length checks below
  // still decide which of them count.
  std::array<std::uint8_t, 16> head{};
  ssize_t got = 0;
  do {
    got = ::read(file.fd(), head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw errors::last_os_error();
  const auto length = static_cast<std::size_t>(got);
  // In an ISO media file a box starts with a four-byte size followed by its four-letter type,
  // hence the offset of 4. A file that begins 00 00 00 18 "ftyp" matches the first name.
  const auto tag = [&head](std::string_view name) {
    return std::equal(name.begin(), name.end(), head.begin() + 4,
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (length >= 12) {
    for (std::string_view box : {"ftyp", "moov", "mdat", "free", "wide"}) {
      if (tag(box)) return Container::iso_bmff;
    }
  }
  // The EBML magic number, with which both Matroska and WebM files begin.
  if (length >= 4 && head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3) {
    return Container::matroska;
  }
  throw errors::fixed_message("unsupported media container");
}

// ---------------------------------------------------------------------------------------------
// Inspection

std::vector<std::string> args(std::initializer_list<std::string_view> words) {
  std::vector<std::string> list;
  list.reserve(words.size());
  for (std::string_view word : words) list.emplace_back(word);
  return list;
}

// FFmpeg applies options to the file named after them, so all the limits and the demuxer have to
// stand before "-i". Only local files and the listed formats may be opened.
std::vector<std::string> input_arguments(Container container, const std::filesystem::path& path) {
  std::vector<std::string> list =
      args({"-protocol_whitelist", "file", "-format_whitelist", "mov,matroska,webm", "-probesize",
            "5242880", "-analyzeduration", "2000000", "-threads", "2", "-max_pixels", "16000000"});
  // Naming the demuxer stops FFmpeg from guessing another one. For the MOV family, external data
  // references and absolute paths are switched off, so the input cannot pull in other files.
  const std::vector<std::string> demuxer =
      container == Container::matroska
          ? args({"-f", "matroska"})
          : args({"-f", "mov", "-enable_drefs", "0", "-use_absolute_path", "0"});
  list.insert(list.end(), demuxer.begin(), demuxer.end());
  list.push_back("-i");
  list.push_back(text::lossy_utf8(path.native()));
  return list;
}

// The checks down to the early return hold for any file; the ones after it apply only when the
// mode names an output profile. The report is filled on the way and handed out only if nothing
// throws.
ProbeReport parse_probe(std::string_view output, const ProbeMode& mode) {
  const json::Node root = json::parse(output);
  const json::Node* streams = member(root, "streams");
  if (streams == nullptr || streams->kind != json::Kind::array) {
    throw errors::fixed_message("missing media streams");
  }
  if (streams->elements.empty() || streams->elements.size() > kMaxStreams) {
    throw errors::fixed_message("too many media streams");
  }
  // These pointers, and the string views taken later, refer into `root`. The report copies its
  // strings because `root` ends with this function.
  std::vector<const json::Node*> videos;
  std::vector<const json::Node*> audios;
  for (const json::Node& stream : streams->elements) {
    const std::optional<std::string_view> type = string_member(stream, "codec_type");
    if (type == "video") videos.push_back(&stream);
    if (type == "audio") audios.push_back(&stream);
  }
  // An input may have several video streams, of which the first is used. An output must have
  // exactly one.
  if (videos.empty() || (mode.output && videos.size() != 1)) {
    throw errors::fixed_message("invalid video streams");
  }
  const json::Node& video = *videos.front();
  ProbeReport report;
  const std::optional<std::uint64_t> width = unsigned_member(video, "width");
  if (!width) throw errors::fixed_message("invalid video width");
  const std::optional<std::uint64_t> height = unsigned_member(video, "height");
  if (!height) throw errors::fixed_message("invalid video height");
  report.width = *width;
  report.height = *height;
  // Dividing avoids the overflow that width times height could cause. With height 4000 the bound
  // is 16000000 / 4000 = 4000, so 4000x4000 passes and 4001x4000 does not. The zero tests come
  // first because of the division.
  if (report.width == 0 || report.height == 0 || report.width > kMaxPixels / report.height) {
    throw errors::fixed_message("video dimensions exceed limit");
  }
  const json::Node* format = member(root, "format");
  const std::optional<std::string_view> duration_text =
      format == nullptr ? std::nullopt : string_member(*format, "duration");
  // FFprobe writes the duration as a JSON string such as "12.500000", so it is parsed here and not
  // read as a number.
  const std::optional<double> duration = duration_text ? parse_float(*duration_text) : std::nullopt;
  if (!duration) throw errors::fixed_message("video duration unavailable");
  // parse_float lets "inf" and "nan" through, so they are stopped here. NaN would slip past both
  // comparisons, since each is false for it.
  if (!std::isfinite(*duration) || *duration <= 0 || *duration > kMaxDurationSeconds) {
    throw errors::fixed_message("video duration exceeds limit");
  }
  report.duration_seconds = *duration;
  const std::optional<std::string_view> codec = string_member(video, "codec_name");
  if (!codec) throw errors::fixed_message("video codec unavailable");
  report.video_codec = std::string(*codec);
  if (!audios.empty()) {
    // An audio stream without a codec name leaves audio_codec unset. That is accepted for an
    // input, but for an output the AAC check below refuses it.
    if (const std::optional<std::string_view> audio =
            string_member(*audios.front(), "codec_name")) {
      report.audio_codec = std::string(*audio);
    }
  }
  // A missing pixel format becomes an empty string, which an input may have and an output may not.
  report.pixel_format = std::string(string_member(video, "pix_fmt").value_or(""));
  if (!mode.output) return report;

  // One video stream is certain by now, so any surplus in the total is a subtitle, data or other
  // stream and is refused.
  if (audios.size() > 1 || streams->elements.size() != 1 + audios.size()) {
    throw errors::fixed_message("unexpected output streams");
  }
  // yuv420p stores colour at half the width and height, so both sides have to be even.
  if (report.video_codec != "h264" || report.pixel_format != "yuv420p" || report.width % 2 != 0 ||
      report.height % 2 != 0) {
    throw errors::fixed_message("output is not browser-compatible H264");
  }
  // The rate arrives as a fraction, for instance "30000/1001". Without a slash both parts stay
  // empty and the rate counts as unavailable.
  const std::optional<std::string_view> rate = string_member(video, "avg_frame_rate");
  const std::size_t slash = rate ? rate->find('/') : std::string_view::npos;
  const std::optional<double> numerator =
      slash == std::string_view::npos ? std::nullopt : parse_float(rate->substr(0, slash));
  const std::optional<double> denominator =
      slash == std::string_view::npos ? std::nullopt : parse_float(rate->substr(slash + 1));
  if (!numerator || !denominator) throw errors::fixed_message("output frame rate unavailable");
  const double frames_per_second = *numerator / *denominator;
  // A rate of "0/0" gives NaN and "30/0" gives infinity; the finiteness test catches both, so the
  // denominator needs no check of its own.
  if (!std::isfinite(frames_per_second) || frames_per_second <= 0 ||
      frames_per_second > kMaxFramesPerSecond) {
    throw errors::fixed_message("output frame rate exceeds profile");
  }
  const bool full_hd = *mode.output == OutputProfile::p1080;
  // The bounds are per side and not swapped for portrait video: 720x1280 fails the 720p profile
  // because its height exceeds 720.
  if (report.width > (full_hd ? 1920u : 1280u) || report.height > (full_hd ? 1080u : 720u)) {
    throw errors::fixed_message("output dimensions exceed profile");
  }
  if (!audios.empty()) {
    const json::Node& audio = *audios.front();
    const std::optional<std::uint64_t> channels = unsigned_member(audio, "channels");
    // FFprobe gives the channel count as a number but the sample rate as a string, hence the two
    // kinds of comparison.
    if (report.audio_codec != "aac" || !channels || (*channels != 1 && *channels != 2) ||
        string_member(audio, "sample_rate") != "48000") {
      throw errors::fixed_message("output audio is not browser-compatible AAC");
    }
  }
  return report;
}

// The path and working directory are taken by value, so they live in the coroutine across its
// suspension. `tools` is a reference and has to outlive the awaited call.
asio::awaitable<ProbeReport> probe(const MediaTools& tools, std::filesystem::path path,
                                   Container container, ProbeMode mode, std::filesystem::path cwd) {
  std::vector<std::string> arguments =
      args({"-hide_banner", "-cpucount", "2", "-loglevel", "error", "-max_alloc", "268435456"});
  const std::vector<std::string> input = input_arguments(container, path);
  arguments.insert(arguments.end(), input.begin(), input.end());
  // Just the fields that parse_probe reads are requested. A new check there needs its field added
  // here, or the member will be missing from the JSON.
  const std::vector<std::string> entries =
      args({"-show_entries",
            "stream=codec_type,codec_name,width,height,pix_fmt,channels,sample_rate,avg_frame_rate:"
            "format=duration",
            "-of", "json"});
  arguments.insert(arguments.end(), entries.begin(), entries.end());
  const std::string output = co_await run_fixed_tool(tools.ffprobe, std::move(arguments),
                                                     std::move(cwd), 10, 8, 67108864, 65536);
  co_return parse_probe(output, mode);
}

// ---------------------------------------------------------------------------------------------
// GPU inventory

std::vector<worker_capacity::Gpu> NvidiaInventory::detected_devices() const {
  // Reports the NVIDIA devices that were seen, without claiming that they can encode. Back-ends
  // not identified by an NVIDIA UUID are left out.
  std::vector<worker_capacity::Gpu> gpus;
  for (const auto& [backend, model] : devices) {
    if (backend.kind() != gpu::Backend::Kind::nvidia_uuid) continue;
    const std::shared_ptr<gpu::Device> device = gpu::Device::verified(backend, model);
    // Has to come before info(), so that the record taken from the device describes it as
    // unavailable. The device object itself is dropped after each round.
    device->mark_unavailable();
    gpus.push_back(device->info());
  }
  return gpus;
}

std::vector<EncoderCandidate> platform_encoder_candidates() {
#if defined(__APPLE__)
  return {EncoderCandidate{gpu::Backend::apple_videotoolbox(), "Apple VideoToolbox"}};
#else
  // No encoder back-end is offered on this platform: its tool sets are CPU only.
  return {};
#endif
}

// ---------------------------------------------------------------------------------------------
// The tool set

MediaTools MediaTools::cpu(MediaTool ffmpeg, MediaTool ffprobe) {
  // Everything besides the two tools keeps its default. Devices appear only once probe_encoders
  // has run on the set.
  MediaTools tools;
  tools.ffmpeg = std::move(ffmpeg);
  tools.ffprobe = std::move(ffprobe);
  return tools;
}

// Encodes 0.2 seconds of black 32x32 video with silent stereo sound, two frames at 10 per second,
// and reads the file back. This exercises libx264, the AAC encoder, the MP4 muxer and FFprobe in
// one go.
asio::awaitable<void> MediaTools::self_test() const {
  const std::optional<std::filesystem::path> parent = scratch_parent;
  // The scratch directory is created on a blocking thread; the lambda may refer to the local
  // because this coroutine stays suspended until it is done.
  ScratchDirectory scratch =
      co_await runtime::blocking([&parent] { return scratch_directory(parent); });
  const std::filesystem::path sample = scratch.path() / "sample.mp4";
  std::vector<std::string> arguments = args({"-hide_banner",
                                             "-cpucount",
                                             "2",
                                             "-loglevel",
                                             "error",
                                             "-nostdin",
                                             "-y",
                                             "-max_alloc",
                                             "67108864",
                                             "-filter_threads",
                                             "1",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "color=c=black:s=32x32:r=10",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "anullsrc=r=48000:cl=stereo",
                                             "-t",
                                             "0.2",
                                             "-c:v",
                                             "libx264",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-threads",
                                             "2",
                                             "-c:a",
                                             "aac",
                                             "-ac",
                                             "2",
                                             "-ar",
                                             "48000",
                                             "-movflags",
                                             "+faststart",
                                             "-f",
                                             "mp4"});
  arguments.push_back(sample.string());
  co_await run_fixed_tool(ffmpeg, std::move(arguments), scratch.path(), 10, 5, 1048576, 1024);
  const ProbeReport report =
      co_await probe(*this, sample, Container::iso_bmff, ProbeMode::input(), scratch.path());
  if (report.width != 32 || report.height != 32 || report.audio_codec != "aac") {
    throw errors::fixed_message("media tools lack required codecs");
  }
  // Removal is explicit so that a failure surfaces as an error and the file work stays off the I/O
  // thread. On an earlier throw the destructor cleans up instead.
  co_await runtime::blocking([&scratch] { scratch.remove(); });
}

namespace {

// One test size. `size` is the text for FFmpeg's test source and must agree with `width` and
// `height`, against which the probed result is compared.
struct EncoderProfile {
  std::string_view size;
  bool full_hd;
  std::uint64_t width;
  std::uint64_t height;
};
constexpr std::array<EncoderProfile, 2> kEncoderProfiles = {{
    {"1280x720", false, 1280, 720},
    {"1920x1080", true, 1920, 1080},
}};
// Serves both as a limit passed to the encoding run and as the largest file private_file accepts
// afterwards.
constexpr std::uint64_t kEncoderOutputBytes = 2097152;
// Bounds all candidates together, while the next limit bounds a single one. Three candidates that
// each use up 15 seconds leave 5 for a fourth.
constexpr auto kEncoderProbeLimit = std::chrono::seconds(50);
constexpr auto kCandidateLimit = std::chrono::seconds(15);

// A new empty private file in `directory`, named `prefix`, 6 random characters and `suffix`.
std::filesystem::path create_private_file(const std::filesystem::path& directory,
                                          std::string_view prefix, std::string_view suffix) {
  for (;;) {
    std::filesystem::path path =
        directory / (std::string(prefix) + crypto::random_name(6) + std::string(suffix));
    // O_EXCL guarantees a file created here, even if the name exists as a dangling link. The
    // descriptor is then closed, since FFmpeg opens the file again by name; its "-y" is needed
    // because the file already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw errors::last_os_error();
    }
    ::close(fd);
    return path;
  }
}

// Throws when the file is already gone, so a vanished test output counts against the candidate.
void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) throw errors::last_os_error();
}

// Two short test encodes with the candidate's back-end, each read back by FFprobe.
asio::awaitable<void> try_encoder(const MediaTools& tools, const EncoderCandidate& candidate) {
  const std::optional<std::filesystem::path> parent = tools.scratch_parent;
  ScratchDirectory scratch = co_await runtime::blocking([&parent] {
    ScratchDirectory directory = scratch_directory(parent);
    if (!is_private_directory(directory.path())) {
      throw errors::fixed_message("media spool must be private");
    }
    return directory;
  });
  // A device has to manage both sizes; the first failure throws and ends the attempt for this
  // candidate.
  for (const EncoderProfile& profile : kEncoderProfiles) {
    const std::filesystem::path& directory = scratch.path();
    const std::filesystem::path output = co_await runtime::blocking(
        [&directory] { return create_private_file(directory, "artifact-gpu-probe-", ".mp4"); });
    std::vector<std::string> arguments =
        args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-cpucount", "2",
              "-max_alloc", "268435456", "-filter_threads", "1", "-filter_complex_threads", "1"});
    // The back-end's own options go ahead of the generated inputs, and its encoder options follow
    // the filter further down.
    const std::vector<std::string> hardware = candidate.backend.input_arguments();
    arguments.insert(arguments.end(), hardware.begin(), hardware.end());
    arguments.push_back("-f");
    arguments.push_back("lavfi");
    arguments.push_back("-i");
    arguments.push_back("testsrc2=size=" + std::string(profile.size) + ":rate=30");
    // The list ends in "-vf", so the filter pushed next is its value; nothing may be inserted
    // between them. Six frames at 30 per second match the 0.2 seconds of sound.
    const std::vector<std::string> audio = args(
        {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "0.2", "-frames:v", "6", "-vf"});
    arguments.insert(arguments.end(), audio.begin(), audio.end());
    // VAAPI encoders read frames from GPU surfaces, so the picture has to be uploaded first. The
    // other back-ends are given nv12 frames without that step.
    arguments.push_back(candidate.backend.kind() == gpu::Backend::Kind::vaapi
                            ? "setsar=1,format=nv12,hwupload"
                            : "setsar=1,format=nv12");
    const std::vector<std::string> encoder = candidate.backend.encoder_arguments(profile.full_hd);
    arguments.insert(arguments.end(), encoder.begin(), encoder.end());
    const std::vector<std::string> tail = args({"-threads", "2", "-c:a", "aac", "-ac", "2", "-ar",
                                                "48000", "-movflags", "+faststart", "-f", "mp4"});
    arguments.insert(arguments.end(), tail.begin(), tail.end());
    arguments.push_back(output.string());
    std::optional<gpu::Backend> backend = candidate.backend;
    co_await run_tool(tools.ffmpeg, std::move(arguments), directory, 8, 5, kEncoderOutputBytes,
                      1024, std::move(backend));
    // Confirms that the encoder left a private, non-empty file within the limit. The returned
    // handle is discarded, which closes the file at once.
    co_await runtime::blocking([&output] { private_file(output, kEncoderOutputBytes); });
    const ProbeReport report =
        co_await probe(tools, output, Container::iso_bmff, ProbeMode::input(), directory);
    // Reading the size back catches an encoder that runs but writes a picture of other dimensions
    // than asked.
    if (report.width != profile.width || report.height != profile.height ||
        report.audio_codec != "aac") {
      throw errors::fixed_message("GPU probe output did not match profile");
    }
    // Each output goes before the next size is tried, so the directory holds at most one at a
    // time.
    co_await runtime::blocking([&output] { remove_file(output); });
  }
  co_await runtime::blocking([&scratch] { scratch.remove(); });
}

}  // namespace

// Needs scratch_parent and encoder_candidates set beforehand, as discover does. It appends to
// devices and encoder_diagnostics, so it is meant to run once per tool set. A failing encoder is
// noted there and does not make the tool set unusable.
asio::awaitable<void> MediaTools::probe_encoders() {
  const auto executor = co_await asio::this_coro::executor;
  // The attempt and its timer run on one strand, so the two sides of the race do not execute at
  // the same time.
  const auto strand = asio::make_strand(executor);
  const auto probe_deadline = std::chrono::steady_clock::now() + kEncoderProbeLimit;
  for (const EncoderCandidate& candidate : encoder_candidates) {
    // Once a device works, the first candidate that is not NVIDIA ends the search. Several NVIDIA
    // devices can therefore be collected, but another back-end is added only when nothing came
    // before it.
    if (!candidate.backend.is_nvidia() && !devices.empty()) break;
    // The earlier of the two limits applies: a candidate started at 45 seconds gets 5 seconds, not
    // 15.
    const auto candidate_deadline =
        std::min(std::chrono::steady_clock::now() + kCandidateLimit, probe_deadline);
    asio::awaitable<void> trying = try_encoder(*this, candidate);
    runtime::Raced<void, void> raced =
        co_await runtime::race(strand, std::move(trying), runtime::wait_until(candidate_deadline));
    // Comes before the result is looked at; otherwise a cancelled caller would be recorded as an
    // encoder that timed out or failed.
    co_await runtime::throw_if_cancelled();
    if (!raced.first_won()) {
      // The whole probe's time is up: what was not finished is not reported.
      if (std::chrono::steady_clock::now() >= probe_deadline) break;
      encoder_diagnostics.push_back(candidate.backend.id() + ": encoder probe timed out");
      continue;
    }
    // The attempt finished in time but threw. Its whole error chain goes into the diagnostics and
    // the next candidate gets its turn.
    if (raced.first.error) {
      encoder_diagnostics.push_back(candidate.backend.id() + ": " +
                                    errors::full_chain(raced.first.error));
      continue;
    }
    devices.push_back(gpu::Device::verified(candidate.backend, candidate.model));
    // One device of another back-end is enough, so the remaining candidates are not tried.
    if (!candidate.backend.is_nvidia()) break;
  }
}

// Returns the first pair with a working GPU encoder, else the first pair that passed the
// self-test, else nothing. An attested pair is tried ahead of the fixed directories.
asio::awaitable<std::optional<MediaTools>> MediaTools::discover(
    std::optional<local_runtime::AttestedTools> attested, DiscoverySettings settings) {
  const std::vector<FixedDirectory>& directories = settings.directories;
  std::vector<MediaTools> candidates = co_await runtime::blocking([&attested, &directories] {
    std::vector<MediaTools> found;
    // A pair that fails a trust check is dropped; the search goes on.
    if (attested) {
      // Both tools are checked inside one try, so FFmpeg from one place is never paired with
      // FFprobe from another after a failure.
      try {
        MediaTool ffmpeg = attested_tool(attested->ffmpeg, "ffmpeg");
        MediaTool ffprobe = attested_tool(attested->ffprobe, "ffprobe");
        found.push_back(cpu(std::move(ffmpeg), std::move(ffprobe)));
      } catch (const std::exception&) {
      }
    }
    for (const FixedDirectory& fixed : directories) {
      try {
        MediaTool ffmpeg = trusted_tool(fixed.directory / "ffmpeg", fixed.prefix);
        MediaTool ffprobe = trusted_tool(fixed.directory / "ffprobe", fixed.prefix);
        found.push_back(cpu(std::move(ffmpeg), std::move(ffprobe)));
      } catch (const std::exception&) {
      }
    }
    return found;
  });

  std::optional<MediaTools> passed;
  std::vector<std::filesystem::path> tried;
  for (MediaTools& candidate : candidates) {
    const std::filesystem::path ffmpeg_path = candidate.ffmpeg.path;
    // The attested path and a fixed directory may name the same FFmpeg. The first entry wins,
    // which keeps the attested record with its digest and spares a second round of tests.
    if (std::find(tried.begin(), tried.end(), ffmpeg_path) != tried.end()) continue;
    tried.push_back(ffmpeg_path);
    // Both settings have to be in place before the next calls: self_test uses the scratch parent,
    // and probe_encoders uses it together with the candidates.
    candidate.scratch_parent = settings.scratch_parent;
    candidate.encoder_candidates = settings.encoder_candidates;
    try {
      co_await candidate.self_test();
    } catch (...) {
      // A failed self-test only rules out this pair, but cancellation has to reach the caller, or
      // the search would carry on with the next one.
      if (runtime::is_cancellation(std::current_exception())) throw;
      continue;
    }
    co_await candidate.probe_encoders();
    // A GPU ends the search at once. If /usr/bin holds a CPU-only pair and /usr/local one with a
    // working encoder, the first is kept in `passed` and the second is returned.
    if (!candidate.devices.empty()) co_return std::move(candidate);
    if (!passed) passed = std::move(candidate);
  }
  co_return passed;
}

// Names the back-end of the first device still available, in the order in which they were found.
// Devices marked unavailable are skipped, so the answer can change over time.
std::optional<std::string> MediaTools::gpu_backend() const {
  for (const std::shared_ptr<gpu::Device>& device : devices) {
    if (device->available()) return device->backend().name();
  }
  return std::nullopt;
}

// Lists every device, available or not, and adds load figures only from a fresh cache. It starts
// no query of its own; gpu_pressure has to have filled the cache.
std::vector<worker_capacity::Gpu> MediaTools::gpu_devices() const {
  std::lock_guard lock(pressure->mutex);
  const gpu::PressureCache& cache = pressure->cache;
  bool fresh = false;
  if (cache.fetched_at && cache.readings) {
    const auto now = clock->now_steady();
    // A fetch time later than `now` counts as age zero instead of producing a negative duration.
    const auto age = now > *cache.fetched_at ? now - *cache.fetched_at
                                             : std::chrono::steady_clock::duration::zero();
    fresh = age <= kFreshReading;
  }
  std::vector<worker_capacity::Gpu> gpus;
  for (const std::shared_ptr<gpu::Device>& device : devices) {
    worker_capacity::Gpu gpu = device->info();
    // Readings are matched by UUID, so other back-ends keep whatever info() returned, as does a
    // device missing from the readings.
    if (fresh && device->backend().kind() == gpu::Backend::Kind::nvidia_uuid) {
      if (const gpu::Pressure* reading = reading_of(*cache.readings, device->backend().uuid())) {
        gpu.utilization_percent = reading->utilization;
        gpu.memory_percent = reading->memory;
      }
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

// Returns the devices a render may use, the least loaded first. Without a pressure list, load is
// ignored and all available devices stay in their found order.
std::vector<std::shared_ptr<gpu::Device>> MediaTools::eligible_devices(
    const std::optional<std::vector<gpu::Pressure>>& pressure_list) const {
  struct Ranked {
    std::shared_ptr<gpu::Device> device;
    std::uint16_t key = 0;
  };
  std::vector<Ranked> kept;
  for (const std::shared_ptr<gpu::Device>& device : devices) {
    if (!device->available()) continue;
    const bool by_uuid = device->backend().kind() == gpu::Backend::Kind::nvidia_uuid;
    const gpu::Pressure* reading =
        pressure_list && by_uuid ? reading_of(*pressure_list, device->backend().uuid()) : nullptr;
    // When a list exists, an NVIDIA device absent from it is dropped, and so is one that has
    // reached either limit: a reading equal to the limit already excludes it.
    if (by_uuid && pressure_list &&
        (reading == nullptr || reading->utilization >= gpu_utilization_limit ||
         reading->memory >= gpu_memory_limit)) {
      continue;
    }
    // Utilization and memory weigh the same: 40 and 30 give 70, which ranks behind 10 and 50 with
    // 60. A device without a reading gets 0 and so comes first.
    const std::uint16_t key =
        reading == nullptr ? 0 : static_cast<std::uint16_t>(reading->utilization + reading->memory);
    kept.push_back(Ranked{device, key});
  }
  if (pressure_list) {
    // The sort is stable, so devices with equal load keep their found order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Ranked& a, const Ranked& b) { return a.key < b.key; });
  }
  std::vector<std::shared_ptr<gpu::Device>> chosen;
  for (Ranked& ranked : kept) chosen.push_back(std::move(ranked.device));
  return chosen;
}

// Returns nothing when there is no nvidia-smi or when the query failed. eligible_devices then
// chooses without regard to load.
asio::awaitable<std::optional<std::vector<gpu::Pressure>>> MediaTools::gpu_pressure() const {
  if (!nvidia_smi) co_return std::nullopt;
  {
    // The lock covers only this look at the cache. It must not be held across the co_await below,
    // since the coroutine may resume on another thread.
    std::lock_guard lock(pressure->mutex);
    const gpu::PressureCache& cache = pressure->cache;
    // The bound is exclusive: a result 2 seconds old is reused, one exactly 3 seconds old is
    // fetched again.
    if (cache.fetched_at && clock->now_steady() - *cache.fetched_at < kPressureReuse) {
      co_return cache.readings;
    }
  }
  std::optional<std::vector<gpu::Pressure>> readings;
  try {
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) throw errors::OsError(error.value());
    std::vector<std::string> arguments =
        args({"--query-gpu=index,uuid,utilization.gpu,memory.used,memory.total",
              "--format=csv,noheader,nounits"});
    const std::string output = co_await run_fixed_tool(*nvidia_smi, std::move(arguments),
                                                       std::move(temporary), 3, 2, 1024, 4096);
    readings = gpu::pressure_inventory(output);
  } catch (...) {
    // Only cancellation leaves the function. Any other error, including one from reading the
    // tool's output, leaves `readings` empty.
    if (runtime::is_cancellation(std::current_exception())) throw;
    // A failed query is remembered like a good one: no readings for the next 3 s.
  }
  std::lock_guard lock(pressure->mutex);
  // The time is taken after the query, so its own duration does not count towards the age of the
  // result.
  pressure->cache.fetched_at = clock->now_steady();
  pressure->cache.readings = readings;
  co_return readings;
}

}  // namespace media_video
