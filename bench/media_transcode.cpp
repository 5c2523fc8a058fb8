// A worker's 1080p to 720p transcode of a 30 s clip against the same ffmpeg command run bare.
// The clip (1920x1080, 30 frames a second, stereo AAC) is made once by ffmpeg from its lavfi
// sources. The worker side is the whole media job after the claim: the payload check, the copy of
// the input into a private spool (the download's disk work), the inspection with ffprobe, the
// sandboxed render, the output checks with ffprobe, the flush, the fingerprint and the staging
// copy. The bare side runs the render's exact argument list with the system's ffmpeg, nothing
// around it. Both run in one process on the same disk.
//
// ffmpeg alone varies by more than a tenth between runs on a shared machine, far more than the
// overhead to be seen, so the sides run in interleaved pairs, the worker first in odd pairs and
// the bare command first in even ones, so that a slow stretch of the machine or a warm cache
// favours neither. Each run is measured in wall time and in CPU time: user and system of this
// process and of the children it reaped during the run (every ffmpeg and ffprobe of either side
// is waited for before its run ends). It prints, for each side, the minimum, median (the lower
// middle one for an even count) and maximum of both, the ratios of the medians (worker over
// bare), and each side's spread, (max - min) / median: a ratio whose distance from 1 is smaller
// than the spreads is within the noise. A benchmark, not a test: it asserts nothing about speed.
//
//   media_transcode [--seconds N] [--pairs N]    (defaults 30 and 3; N pairs are at least 3)
#include <sys/resource.h>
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
#include "process_meter.hpp"
#include "support/files.hpp"
#include "support/media_clips.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "worker/media_job.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::print_figure;

struct Options {
  int seconds = 30;
  int pairs = 3;
};

Options parse_options(int argc, char** argv) {
  if (argc % 2 == 0) throw std::runtime_error("every option takes a value");
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--seconds") {
      if (value <= 0 || value > 600) throw std::runtime_error("--seconds must be 1 to 600");
      options.seconds = value;
    } else if (name == "--pairs") {
      // Fewer than three runs a side give no median worth the name and no spread.
      if (value < 3 || value > 50) throw std::runtime_error("--pairs must be 3 to 50");
      options.pairs = value;
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return options;
}

double seconds_of(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// User and system CPU seconds of this process, every thread, and of the children it has reaped
// so far. A child still running (or exited but unreaped) is not in it yet.
double cpu_seconds_so_far() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    if (::getrusage(who, &usage) != 0) throw std::runtime_error("getrusage failed");
    total += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  }
  return total;
}

// One run of one side.
struct Sample {
  double wall = 0;
  double cpu = 0;
};

// Measures `run`, which must have reaped every child it started by the time it returns.
template <class Run>
Sample measure(Run&& run) {
  const double cpu = cpu_seconds_so_far();
  const auto start = Clock::now();
  run();
  Sample sample;
  sample.wall = seconds_of(Clock::now() - start);
  sample.cpu = cpu_seconds_so_far() - cpu;
  return sample;
}

media_video::MediaTools system_tools() {
  return media_video::MediaTools::cpu(media_video::MediaTool{"/usr/bin/ffmpeg", std::nullopt},
                                      media_video::MediaTool{"/usr/bin/ffprobe", std::nullopt});
}

// The worker's media job on `clip`, staged into `staged`. The job awaits each tool it runs to its
// reaping, so its children's CPU is counted when it returns.
Sample run_worker(runtime::Runtime& runtime, const fs::path& clip, const fs::path& spool,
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
  return measure([&] { runtime.block_on(worker::run_media_job(tools, config, claim, transfer)); });
}

// The render's own command line for `clip`, writing `output`: what the bare side runs.
std::vector<std::string> bare_command(runtime::Runtime& runtime, const fs::path& clip,
                                      const fs::path& output) {
  const media_video::MediaTools tools = system_tools();
  const media_video::Container container = media_video::container(clip);
  const media_video::ProbeReport report = runtime.block_on(media_video::probe(
      tools, clip, container, media_video::ProbeMode::input(), clip.parent_path()));
  std::vector<std::string> argv = media_video::render_arguments(
      media_video::RenderTarget::transcode(media_video::OutputProfile::p720), tools.threads, clip,
      container, report, std::nullopt, 280, output);
  argv.insert(argv.begin(), "/usr/bin/ffmpeg");
  return argv;
}

// The render's own command, run bare; support::run reaps ffmpeg before it returns.
Sample run_bare(const std::vector<std::string>& argv) {
  support::RunOptions options;
  options.argv = argv;
  options.timeout = std::chrono::minutes(10);
  support::RunResult result;
  const Sample sample = measure([&] { result = support::run(options); });
  if (result.exit_status != 0)
    throw std::runtime_error("bare ffmpeg failed: " + result.stderr_text);
  return sample;
}

// The smallest, median and largest of some samples.
struct Range {
  double min = 0;
  double median = 0;
  double max = 0;

  explicit Range(std::vector<double> samples) {
    median = bench::percentile(samples, 0.5);  // sorts them
    min = samples.front();
    max = samples.back();
  }
  double spread() const { return (max - min) / median; }
};

void print_range(const std::string& label, const Range& range) {
  print_figure(label + " min", range.min, " s");
  print_figure(label + " median", range.median, " s");
  print_figure(label + " max", range.max, " s");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    const int seconds = options.seconds;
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

    const std::vector<std::string> bare_argv = bare_command(runtime, clip, dir.file("bare.mp4"));

    std::vector<double> worker_wall, worker_cpu, bare_wall, bare_cpu;
    for (int pair = 0; pair < options.pairs; ++pair) {
      const bool worker_first = pair % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == worker_first) {
          const Sample sample = run_worker(runtime, clip, spool, dir.file("staged.mp4"));
          worker_wall.push_back(sample.wall);
          worker_cpu.push_back(sample.cpu);
        } else {
          const Sample sample = run_bare(bare_argv);
          bare_wall.push_back(sample.wall);
          bare_cpu.push_back(sample.cpu);
        }
      }
    }

    std::printf("1080p to 720p transcode of a %d s clip (%ju bytes), %d interleaved pairs\n",
                seconds, static_cast<std::uintmax_t>(fs::file_size(clip)), options.pairs);
    const Range worker_wall_range(worker_wall), worker_cpu_range(worker_cpu);
    const Range bare_wall_range(bare_wall), bare_cpu_range(bare_cpu);
    print_range("worker media job: wall", worker_wall_range);
    print_range("worker media job: CPU (with its children)", worker_cpu_range);
    print_range("bare ffmpeg: wall", bare_wall_range);
    print_range("bare ffmpeg: CPU (with its children)", bare_cpu_range);
    print_figure("overhead ratio of medians, wall (worker / bare)",
                 worker_wall_range.median / bare_wall_range.median);
    print_figure("overhead ratio of medians, CPU (worker / bare)",
                 worker_cpu_range.median / bare_cpu_range.median);
    print_figure("worker spread, wall ((max - min) / median)", worker_wall_range.spread());
    print_figure("worker spread, CPU ((max - min) / median)", worker_cpu_range.spread());
    print_figure("bare spread, wall ((max - min) / median)", bare_wall_range.spread());
    print_figure("bare spread, CPU ((max - min) / median)", bare_cpu_range.spread());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "media_transcode: %s\n", error.what());
    return 1;
  }
}
