// An idle worker's memory: the real velnor-compute worker with video processing on (ffmpeg and
// ffprobe found on the host), connected over loopback to a real coordinator that has no job for
// it. Measured a settling time after the worker started (60 s unless --settle says otherwise):
// its resident, proportional (PSS) and anonymous memory, its file pages and its threads by name;
// the coordinator it talks to, idle as long, is measured beside it for reference. The goal is at
// most 20 MB resident for each. A benchmark, not a test: it asserts nothing.
//
//   worker_memory [--settle S]
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "process_memory.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNode = "bench-0";
constexpr std::string_view kTranscode = "media.video-transcode.v1";

std::chrono::seconds parse_settle(int argc, char** argv) {
  std::chrono::seconds settle = bench::kIdleSettle;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name != "--settle" || i + 1 >= argc) throw std::runtime_error("usage: [--settle S]");
    settle = bench::settle_value(argv[i + 1]);
  }
  return settle;
}

// True once the coordinator lists the worker online with video work among what it offers, which
// it does only after the worker found and attested ffmpeg and ffprobe.
bool offers_video(const support::CoordinatorSetup& setup, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const support::HttpAnswer answer = setup.send("GET", "/v1/status", setup.observer_token);
    if (answer.status == 200) {
      const boost::json::value status = boost::json::parse(answer.body);
      for (const boost::json::value& node : status.at("nodes").as_array()) {
        if (node.at("id") != kNode.data() || !node.at("online").as_bool()) continue;
        for (const boost::json::value& kind : node.at("capabilities").as_array()) {
          if (kind == kTranscode.data()) return true;
        }
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::chrono::seconds settle = parse_settle(argc, argv);
    support::CoordinatorSetup setup({std::string(kNode)});
    setup.capabilities = {"sha256", "text_stats", std::string(kTranscode), "media.video-poster.v1"};
    setup.write_config();
    const Clock::time_point coordinator_started = Clock::now();
    support::BackgroundProcess coordinator(setup.command());
    if (!setup.wait_listening(coordinator)) {
      throw std::runtime_error("coordinator did not start: " + coordinator.stderr_text());
    }
    const std::filesystem::path config =
        setup.write_worker_config(kNode, "bench", "", {.video_processing = true});
    const Clock::time_point worker_started = Clock::now();
    support::BackgroundProcess worker(support::CoordinatorSetup::worker_command(config));
    if (!worker.wait_for_stderr(support::CoordinatorSetup::worker_started_line(), 240s)) {
      throw std::runtime_error("worker did not start: " + worker.stderr_text());
    }
    if (!offers_video(setup, 120s)) {
      throw std::runtime_error("the worker offers no video work (ffmpeg and ffprobe missing?): " +
                               worker.stderr_text());
    }

    std::this_thread::sleep_until(worker_started + settle);
    const support::MemoryFigures worker_figures = support::memory_figures(worker.pid());
    const support::MemoryFigures coordinator_figures = support::memory_figures(coordinator.pid());
    const double worker_age = std::chrono::duration<double>(Clock::now() - worker_started).count();
    const double coordinator_age =
        std::chrono::duration<double>(Clock::now() - coordinator_started).count();
    worker.send_signal(SIGTERM);
    worker.wait_exit(60s);
    coordinator.send_signal(SIGTERM);
    coordinator.wait_exit(30s);

    std::printf("idle worker with video processing, %.0f s after its start\n", worker_age);
    bench::print_memory("worker", worker_figures);
    std::printf("its coordinator, idle, %.0f s after its start\n", coordinator_age);
    bench::print_memory("coordinator", coordinator_figures);
    bench::print_ratio("worker resident / coordinator resident", worker_figures.resident,
                       coordinator_figures.resident);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "worker_memory: %s\n", error.what());
    return 1;
  }
}
