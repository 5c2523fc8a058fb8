// A worker's 1080p to 720p transcode of a 30 s clip against the same ffmpeg command run bare.
// The clip (1920x1080, 30 frames a second, stereo AAC) is made once by ffmpeg from its lavfi
// sources. The worker side is the whole media job after the claim: the payload check, the copy of
// the input into a private spool (the download's disk work), the inspection with ffprobe, the
// sandboxed render, the output checks with ffprobe, the flush, the fingerprint and the staging
// copy. The bare side runs the render's exact argument list with the system's ffmpeg, nothing
// around it. Both run in one process, one after the other, on the same disk; it prints both wall
// times and the overhead ratio (worker over bare). A benchmark, not a test: it asserts nothing
// about speed.
//
//   media_transcode [--seconds N]    (default 30)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "media/media_render.hpp"
#include "media/media_video.hpp"
#include "support/files.hpp"
#include "support/media_clips.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "worker/media_job.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int parse_seconds(int argc, char** argv) {
  int seconds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0 || value > 600) throw std::runtime_error("--seconds must be 1 to 600");
    if (name != "--seconds") throw std::runtime_error("unknown option " + name);
    seconds = value;
  }
  return seconds;
}

double seconds_of(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

media_video::MediaTools system_tools() {
  return media_video::MediaTools::cpu(media_video::MediaTool{"/usr/bin/ffmpeg", std::nullopt},
                                      media_video::MediaTool{"/usr/bin/ffprobe", std::nullopt});
}

// The worker's media job on `clip`, staged into `staged`.
double run_worker(runtime::Runtime& runtime, const fs::path& clip, const fs::path& spool,
                  const fs::path& staged) {
  const std::string bytes = support::read_file(clip);
  Claim claim;
  claim.job_id = codec::new_uuid_v4();
  claim.claim_id = codec::new_uuid_v4();
  claim.kind = "media.video-transcode.v1";
  claim.payload.text = R"({"input_artifact":{"id":")" + claim.job_id + R"(","size":)" +
                       std::to_string(bytes.size()) + R"(,"sha256":")" +
                       codec::hex_digest(crypto::sha256(bytes)) +
                       R"(","mime":"video/mp4"},"profile":"mp4-h264-720p"})";
  config::WorkerConfig config;
  config.node_id = "bench";
  config.coordinator_url = "https://coordinator.example/";

  worker::MediaTransfer transfer;
  transfer.download =
      [&clip, &spool](const Claim&,
                      const video_request::VideoRequest&) -> asio::awaitable<worker::MediaInput> {
    const fs::path path = spool / "input.mp4";
    fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0600);
    worker::MediaInput input;
    input.path = path;
    input.hold = std::shared_ptr<void>(nullptr, [path](void*) { fs::remove(path); });
    co_return input;
  };
  transfer.stage = [&staged](const Claim&, const boost::json::value&,
                             const media_video::RenderFile& rendered) {
    fs::copy_file(rendered.path(), staged, fs::copy_options::overwrite_existing);
  };
  auto tools = std::make_shared<const media_video::MediaTools>(system_tools());
  const auto start = Clock::now();
  runtime.block_on(worker::run_media_job(tools, config, claim, transfer));
  return seconds_of(Clock::now() - start);
}

// The render's own command, run bare.
double run_bare(runtime::Runtime& runtime, const fs::path& clip, const fs::path& output) {
  const media_video::MediaTools tools = system_tools();
  const media_video::Container container = media_video::container(clip);
  const media_video::ProbeReport report = runtime.block_on(media_video::probe(
      tools, clip, container, media_video::ProbeMode::input(), clip.parent_path()));
  std::vector<std::string> argv = media_video::render_arguments(
      media_video::RenderTarget::transcode(media_video::OutputProfile::p720), tools.threads, clip,
      container, report, std::nullopt, 280, output);
  argv.insert(argv.begin(), "/usr/bin/ffmpeg");
  support::RunOptions options;
  options.argv = std::move(argv);
  options.timeout = std::chrono::minutes(10);
  const auto start = Clock::now();
  const support::RunResult result = support::run(options);
  const double elapsed = seconds_of(Clock::now() - start);
  if (result.exit_status != 0)
    throw std::runtime_error("bare ffmpeg failed: " + result.stderr_text);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int seconds = parse_seconds(argc, argv);
    runtime::Runtime runtime(4, 8);
    support::TempDir dir;
    support::ClipSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.rate = 30;
    spec.seconds = std::to_string(seconds);
    spec.audio_rates = {48000};
    const fs::path clip = support::make_clip(dir.file("clip.mp4"), spec);
    const fs::path spool = dir.file("spool");
    fs::create_directory(spool);
    ::chmod(spool.c_str(), 0700);

    const double worker = run_worker(runtime, clip, spool, dir.file("staged.mp4"));
    const double bare = run_bare(runtime, clip, dir.file("bare.mp4"));
    std::printf("1080p to 720p transcode of a %d s clip (%ju bytes)\n", seconds,
                static_cast<std::uintmax_t>(fs::file_size(clip)));
    std::printf("worker media job: %.3f s\n", worker);
    std::printf("bare ffmpeg:      %.3f s\n", bare);
    std::printf("overhead ratio (worker / bare): %.3f\n", worker / bare);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "media_transcode: %s\n", error.what());
    return 1;
  }
}
