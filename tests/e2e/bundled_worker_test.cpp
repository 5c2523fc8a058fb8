// The bundled desktop worker, the real executable against a scripted coordinator on loopback: it
// claims an image preview and, when its parent closes the pipe on its standard input while the
// preview runs, cancels the job and ends with status 0, leaving the claim without a completion.
//
// The worker's power probe lives at a fixed path that this machine lacks; the worker runs in a
// private mount namespace where the shipped stand-in is mounted at that path, so the machine
// itself is never changed. The same namespace shows the worker CPU and memory figures that the
// test writes instead of the machine's, so that desktop admission lets the job in however busy
// the machine is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "support/background_process.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "worker/worker_store.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kBase = "/api/v1/desktop-compute/worker/";
constexpr std::string_view kJobId = "0b6f1e1c-5a43-4b8e-9c4e-3f1d2a6b7c80";
constexpr std::string_view kClaimId = "7d2c9a4e-1f3b-4c5d-8e6f-9a0b1c2d3e4f";

// The file's bytes; "" when it cannot be read (a process that ended while it was looked at).
std::string read_text(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// A preview that takes the child a while: the largest image the preview allows.
std::string slow_preview_payload(const support::TempDir& dir) {
  const fs::path png = dir.file("large.png");
  const support::RunResult made = support::run(
      {"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "color=c=gray:s=16384x2441", "-frames:v", "1", "-pix_fmt", "rgb24", png.string()});
  EXPECT_EQ(made.exit_status, 0) << made.stderr_text;
  const std::string bytes = read_text(png);
  return R"({"data_base64":")" + codec::base64_encode(codec::as_bytes(bytes)) +
         R"(","mime":"image/png","page":1,"time_seconds":0})";
}

// Children of `pid` whose command line holds `word`.
std::vector<pid_t> children_running(pid_t pid, std::string_view word) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream children(read_text(task.path() / "children"));
    pid_t child = 0;
    while (children >> child) {
      if (read_text("/proc/" + std::to_string(child) + "/cmdline").find(word) !=
          std::string::npos) {
        found.push_back(child);
      }
    }
  }
  return found;
}

// CPU counters in the form of /proc/stat's aggregate line that advance with the steady clock at a
// light, even load. The file keeps one length and is rewritten in place: a file bound over
// /proc/stat stays the same file, and a reader never sees it short.
class SteadyCpuCounters {
 public:
  explicit SteadyCpuCounters(const fs::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0) << file;
    advance();
  }
  SteadyCpuCounters(const SteadyCpuCounters&) = delete;
  SteadyCpuCounters& operator=(const SteadyCpuCounters&) = delete;
  ~SteadyCpuCounters() { ::close(fd_); }

  // Writes the counters of now: one busy tick in ten.
  void advance() {
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started_)
                           .count() /
                       10;
    char line[80];
    const int length = std::snprintf(line, sizeof line, "cpu  %015lld 0 0 %015lld 0 0 0 0 0 0\n",
                                     static_cast<long long>(1000 + ticks / 10),
                                     static_cast<long long>(9000 + ticks - ticks / 10));
    EXPECT_EQ(::pwrite(fd_, line, static_cast<std::size_t>(length), 0), length);
  }

 private:
  int fd_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

bool has_path(const support::ReceivedRequest& request, std::string_view path) {
  return request.head.find(std::string(kBase) + std::string(path)) != std::string::npos;
}

TEST(BundledWorker, EndsWithSuccessWhenTheParentGoesMidJob) {
  // The worker runs in a private mount namespace that holds the power-source program; a container
  // without the right to make one cannot run this test.
  if (support::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"})
          .exit_status != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  support::TempDir dir;
  const fs::path state = dir.file("state");
  fs::create_directory(state);
  ::chmod(state.c_str(), 0700);
  support::write_private_file(state / "worker.token", support::random_token());

  const std::string payload = slow_preview_payload(dir);
  int claims = 0;
  std::mutex mutex;
  support::LoopbackServer coordinator([&](const support::ReceivedRequest& request) {
    if (has_path(request, "v1/nodes/claim")) {
      const std::lock_guard lock(mutex);
      if (claims++ > 0) return support::LoopbackServer::answer(200, R"({"job":null})");
      const std::string job =
          R"({"job":{"job_id":")" + std::string(kJobId) + R"(","claim_id":")" +
          std::string(kClaimId) + R"(","kind":"media.image-preview.v1","payload":)" + payload +
          R"(,"lease_expires_at":)" + std::to_string(std::time(nullptr) + 120) + "}}";
      return support::LoopbackServer::answer(200, job);
    }
    if (has_path(request, "v1/nodes/complete")) {
      return support::LoopbackServer::answer(200, R"({"acknowledged":true,"cursor":1})");
    }
    if (has_path(request, "v1/nodes/heartbeat")) {
      // Capacity reports tell the test why the worker holds work back.
      return support::LoopbackServer::answer(200, R"({"worker_capacity_reporting":true})");
    }
    return support::LoopbackServer::answer(200, "{}");
  });

  std::string config;
  config += "bundled_desktop = true\n";
  config += "node_id = \"desktop-1\"\n";
  config += "label = \"Laptop\"\n";
  config += "coordinator_url = \"" + coordinator.url(kBase) + "\"\n";
  config += "allow_loopback_http = true\n";
  config += "token_file = " + support::toml_string(state / "worker.token") + "\n";
  config += "database = " + support::toml_string(state / "worker.sqlite3") + "\n";
  config += "video_processing = false\n";
  config += "max_payload_bytes = 4194304\n";
  config +=
      "desktop = { enabled = true, max_jobs = 1, cpu_pause_percent = 95, "
      "memory_pause_percent = 95 }\n";
  const fs::path config_path = dir.file("worker.toml");
  support::write_private_file(config_path, config);

  const std::string probe = std::string(VELNOR_SOURCE_DIR) + "/platform/power-source";
  SteadyCpuCounters cpu(dir.file("stat"));
  support::write_file(dir.file("meminfo"),
                      "MemTotal:       16000000 kB\nMemFree:         8000000 kB\n"
                      "MemAvailable:   12000000 kB\n",
                      0644);
  const std::string script =
      "mount -t tmpfs tmpfs /usr/local && mkdir -p /usr/local/libexec/velnor-compute && "
      "cp \"$1\" /usr/local/libexec/velnor-compute/power-source && "
      "chmod 755 /usr/local/libexec/velnor-compute/power-source && "
      "mount --bind \"$4\" /proc/stat && mount --bind \"$5\" /proc/meminfo && "
      "exec \"$2\" worker --config \"$3\"";
  support::BackgroundOptions options;
  options.piped_input = true;
  support::BackgroundProcess worker(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
       probe, VELNOR_COMPUTE_BINARY, config_path.string(), dir.file("stat").string(),
       dir.file("meminfo").string()},
      options);

  // Wait for the preview child of the claimed job; the CPU counters move on meanwhile, since
  // admission needs a change between two readings.
  std::vector<pid_t> previews;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (previews.empty() && std::chrono::steady_clock::now() < deadline) {
    previews = children_running(worker.pid(), "image-preview");
    if (previews.empty()) {
      cpu.advance();
      std::this_thread::sleep_for(5ms);
    }
  }
  if (previews.empty()) {
    std::string last_capacity;
    for (const support::ReceivedRequest& request : coordinator.requests()) {
      if (has_path(request, "v1/nodes/capacity")) last_capacity = request.body;
    }
    ADD_FAILURE() << "last capacity report: " << last_capacity;
  }
  ASSERT_FALSE(previews.empty()) << worker.stderr_text();

  worker.close_input();
  EXPECT_EQ(worker.wait_exit(60s), 0) << worker.stderr_text();
  EXPECT_EQ(worker.stderr_text(), "");

  for (const support::ReceivedRequest& request : coordinator.requests()) {
    EXPECT_FALSE(has_path(request, "v1/nodes/complete")) << request.head;
  }
  // The cancelled job journaled no completion; its claim waits for the next start to drop it.
  const worker::WorkerStore store = worker::WorkerStore::open(state / "worker.sqlite3");
  EXPECT_EQ(store.active(), std::vector<std::string>{std::string(kClaimId)});
  EXPECT_TRUE(store.pending().empty());
}

}  // namespace
