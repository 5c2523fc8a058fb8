// A worker's 1080p to 720p transcode of a clip (90 s by default) against the same ffmpeg command
// run bare. The clip (1920x1080, 30 frames a second, stereo AAC) is made once by ffmpeg from its
// lavfi sources, at a quality that keeps 90 s under a job's 96 MiB input limit. The worker side is
// the whole media job after the claim: the payload check, the copy of the input into a private
// spool (standing in for the download's disk work), the inspection with ffprobe, the sandboxed
// render, the output checks with ffprobe, the flush, the fingerprint and the staging copy (standing
// in for the staging). The bare side runs the render's exact argument list with the same ffmpeg,
// environment, working directory and file system (its input is a copy in the same spool), and
// nothing around it.
//
// ffmpeg alone varies by a tenth and more between runs on a shared machine, more than the overhead
// to be seen, so:
// - the sides run in interleaved pairs, the worker first in odd pairs and the bare command first
//   in even ones, so that a slow stretch of the machine or a warm cache favours neither;
// - the whole benchmark, and so both sides and every child, is pinned to the same --cpus CPUs (the
//   last ones it may use; 2 by default, the render's thread budget): unpinned, ffmpeg's threads
//   wander over cores that other work shares and its CPU time varies far more;
// - the clip is long: the job's fixed costs (two ffprobe runs, each mostly the loading of
//   ffprobe's shared libraries, and the worker's own work) do not grow with the clip, so a
//   shorter clip shows a larger ratio, and the per-run noise of a short encode hides it.
// Each run is measured in wall time and in CPU time: user and system of this process and of the
// children it reaped during the run (every ffmpeg and ffprobe of either side is waited for before
// its run ends); for the worker also its own process's share, without children. Each pair also
// times one inspection alone, run as the job runs it, which is what each of the job's two ffprobe
// runs costs. 1 + the worker's own CPU and two inspections over the bare median is the ratio told
// from its parts: steadier than the ratio of two noisy totals, since each part is small and the
// render's ffmpeg is the same command on both sides. It prints the minimum, median (the lower
// middle one for an even count) and maximum of each, the ratios of the medians (worker over bare),
// the minimum, median and maximum of the per-pair ratios, and each side's spread, (max - min) /
// median: a ratio whose distance from 1 is smaller than the spreads is within the noise. A
// benchmark, not a test: it asserts nothing about speed.
//
//   media_transcode [--seconds N] [--pairs N] [--cpus N]
//     defaults 90, 9 and 2; N seconds are 1 to 90, N pairs at least 3; --cpus 0 pins nothing
#include <sched.h>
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
#include "media/tool_runner.hpp"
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
  int seconds = 90;
  int pairs = 9;
  int cpus = 2;
};

Options parse_options(int argc, char** argv) {
  if (argc % 2 == 0) throw std::runtime_error("every option takes a value");
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--seconds") {
      // At the clip's quality, 90 s is the most that stays under a job's input limit.
      if (value <= 0 || value > 90) throw std::runtime_error("--seconds must be 1 to 90");
      options.seconds = value;
    } else if (name == "--pairs") {
      // Fewer than three runs a side give no median worth the name and no spread.
      if (value < 3 || value > 50) throw std::runtime_error("--pairs must be 3 to 50");
      options.pairs = value;
    } else if (name == "--cpus") {
      if (value < 0) throw std::runtime_error("--cpus must be 0 or more");
      options.cpus = value;
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return options;
}

// Pins this process to the last `count` CPUs it may run on and answers them as "6,7". Called
// before any thread or child is started, so that every one of them inherits the same set.
std::string pin_to_last_cpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    throw std::runtime_error("sched_getaffinity failed");
  }
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (static_cast<std::size_t>(count) > cpus.size()) {
    throw std::runtime_error("--cpus is more than the " + std::to_string(cpus.size()) +
                             " CPUs this process may use");
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::string names;
  for (std::size_t i = cpus.size() - static_cast<std::size_t>(count); i < cpus.size(); ++i) {
    CPU_SET(cpus[i], &chosen);
    if (!names.empty()) names += ',';
    names += std::to_string(cpus[i]);
  }
  if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    throw std::runtime_error("sched_setaffinity failed");
  }
  return names;
}

double seconds_of(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// User and system CPU seconds of this process, every thread, and, with `children`, of the
// children it has reaped so far. A child still running (or exited but unreaped) is not in it yet.
double cpu_seconds_so_far(bool children) {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    if (who == RUSAGE_CHILDREN && !children) continue;
    rusage usage{};
    if (::getrusage(who, &usage) != 0) throw std::runtime_error("getrusage failed");
    total += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  }
  return total;
}

// One run of one side.
struct Sample {
  double wall = 0;
  double cpu = 0;  // with the children reaped during the run
  double own = 0;  // this process alone
};

// Measures `run`, which must have reaped every child it started by the time it returns.
template <class Run>
Sample measure(Run&& run) {
  const double cpu = cpu_seconds_so_far(true);
  const double own = cpu_seconds_so_far(false);
  const auto start = Clock::now();
  run();
  Sample sample;
  sample.wall = seconds_of(Clock::now() - start);
  sample.cpu = cpu_seconds_so_far(true) - cpu;
  sample.own = cpu_seconds_so_far(false) - own;
  return sample;
}

media_video::MediaTools system_tools() {
  return media_video::MediaTools::cpu(media_video::MediaTool{"/usr/bin/ffmpeg", std::nullopt},
                                      media_video::MediaTool{"/usr/bin/ffprobe", std::nullopt});
}

// The claim of a transcode of `clip`, whose size and digest it names.
Claim transcode_claim(const fs::path& clip) {
  const std::string bytes = support::read_file(clip);
  Claim claim;
  claim.job_id = codec::new_uuid_v4();
  claim.claim_id = codec::new_uuid_v4();
  claim.kind = "media.video-transcode.v1";
  claim.payload.text = R"({"input_artifact":{"id":")" + claim.job_id + R"(","size":)" +
                       std::to_string(bytes.size()) + R"(,"sha256":")" +
                       codec::hex_digest(crypto::sha256(bytes)) +
                       R"(","mime":"video/mp4"},"profile":"mp4-h264-720p"})";
  return claim;
}

// The worker's media job on `clip`, staged into `staged`. The job awaits each tool it runs to its
// reaping, so its children's CPU is counted when it returns.
Sample run_worker(runtime::Runtime& runtime, const Claim& claim, const fs::path& clip,
                  const fs::path& spool, const fs::path& staged) {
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

// One inspection of `input` in `spool`, run as the media job runs each of its two.
Sample run_inspection(runtime::Runtime& runtime, const fs::path& input, const fs::path& spool) {
  const media_video::MediaTools tools = system_tools();
  return measure([&] {
    runtime.block_on(media_video::probe(tools, input, media_video::Container::iso_bmff,
                                        media_video::ProbeMode::input(), spool));
  });
}

// The render's own command line for `input` (in the spool), writing `output`: what the bare side
// runs.
std::vector<std::string> bare_command(runtime::Runtime& runtime, const fs::path& input,
                                      const fs::path& output) {
  const media_video::MediaTools tools = system_tools();
  const media_video::Container container = media_video::container(input);
  const media_video::ProbeReport report = runtime.block_on(media_video::probe(
      tools, input, container, media_video::ProbeMode::input(), input.parent_path()));
  std::vector<std::string> argv = media_video::render_arguments(
      media_video::RenderTarget::transcode(media_video::OutputProfile::p720), tools.threads, input,
      container, report, std::nullopt, 280, output);
  argv.insert(argv.begin(), tools.ffmpeg.path.string());
  return argv;
}

// The render's own command, run bare in `spool` with the environment the worker gives it;
// support::run reaps ffmpeg before it returns.
Sample run_bare(const std::vector<std::string>& argv, const fs::path& spool) {
  support::RunOptions options;
  options.argv = argv;
  options.environment = media_video::tool_environment(std::nullopt);
  options.working_directory = spool;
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

void print_range(const std::string& label, const Range& range, const char* unit = " s") {
  print_figure(label + " min", range.min, unit);
  print_figure(label + " median", range.median, unit);
  print_figure(label + " max", range.max, unit);
}

// Each side's samples, in the order of the pairs.
struct Side {
  std::vector<double> wall, cpu, own;

  void add(const Sample& sample) {
    wall.push_back(sample.wall);
    cpu.push_back(sample.cpu);
    own.push_back(sample.own);
  }
};

// Worker over bare, pair by pair.
std::vector<double> pair_ratios(const std::vector<double>& worker,
                                const std::vector<double>& bare) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < worker.size(); ++i) ratios.push_back(worker[i] / bare[i]);
  return ratios;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    // First of all: every thread and child started from here on inherits the set.
    const std::string pinned = options.cpus > 0 ? pin_to_last_cpus(options.cpus) : "";
    const int seconds = options.seconds;
    runtime::Runtime runtime(4, 8);
    support::TempDir dir;
    support::ClipSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.rate = 30;
    spec.seconds = std::to_string(seconds);
    spec.audio_rates = {48000};
    spec.crf = "32";
    const fs::path clip = support::make_clip(dir.file("clip.mp4"), spec);
    if (fs::file_size(clip) > media_video::kMaxInputBytes) {
      throw std::runtime_error("the clip is larger than a job's input may be; use fewer --seconds");
    }
    const fs::path spool = dir.file("spool");
    fs::create_directory(spool);
    ::chmod(spool.c_str(), 0700);
    const fs::path bare_input = spool / "bare-input.mp4";
    fs::copy_file(clip, bare_input);
    ::chmod(bare_input.c_str(), 0600);

    const Claim claim = transcode_claim(clip);
    const std::vector<std::string> bare_argv =
        bare_command(runtime, bare_input, spool / "bare-output.mp4");

    Side worker, bare, inspection;
    for (int pair = 0; pair < options.pairs; ++pair) {
      const bool worker_first = pair % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == worker_first) {
          worker.add(run_worker(runtime, claim, clip, spool, dir.file("staged.mp4")));
        } else {
          bare.add(run_bare(bare_argv, spool));
        }
      }
      inspection.add(run_inspection(runtime, bare_input, spool));
    }

    std::printf("1080p to 720p transcode of a %d s clip (%ju bytes), %d interleaved pairs, %s\n",
                seconds, static_cast<std::uintmax_t>(fs::file_size(clip)), options.pairs,
                pinned.empty() ? "not pinned" : ("pinned to CPUs " + pinned).c_str());
    const Range worker_wall(worker.wall), worker_cpu(worker.cpu), worker_own(worker.own);
    const Range bare_wall(bare.wall), bare_cpu(bare.cpu), inspection_cpu(inspection.cpu);
    print_range("worker media job: wall", worker_wall);
    print_range("worker media job: CPU (with its children)", worker_cpu);
    print_range("worker media job: CPU of its own process", worker_own);
    print_range("bare ffmpeg: wall", bare_wall);
    print_range("bare ffmpeg: CPU (with its children)", bare_cpu);
    print_range("one inspection (ffprobe): CPU", inspection_cpu);
    print_figure("overhead ratio of medians, wall (worker / bare)",
                 worker_wall.median / bare_wall.median);
    print_figure("overhead ratio of medians, CPU (worker / bare)",
                 worker_cpu.median / bare_cpu.median);
    print_figure("ratio from the parts, CPU (1 + (own + 2 inspections) / bare)",
                 1 + (worker_own.median + 2 * inspection_cpu.median) / bare_cpu.median);
    print_range("per-pair ratio, wall (worker / bare)", Range(pair_ratios(worker.wall, bare.wall)),
                "");
    print_range("per-pair ratio, CPU (worker / bare)", Range(pair_ratios(worker.cpu, bare.cpu)),
                "");
    print_figure("worker spread, wall ((max - min) / median)", worker_wall.spread());
    print_figure("worker spread, CPU ((max - min) / median)", worker_cpu.spread());
    print_figure("bare spread, wall ((max - min) / median)", bare_wall.spread());
    print_figure("bare spread, CPU ((max - min) / median)", bare_cpu.spread());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "media_transcode: %s\n", error.what());
    return 1;
  }
}
