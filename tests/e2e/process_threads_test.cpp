// The threads of an idle coordinator and an idle worker (video processing on, served by that
// coordinator): the real velnor-compute runs no more than the runtime's I/O threads, its bound of
// blocking threads and the main thread, plus the worker's health threads, and nothing else.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/process_memory.hpp"

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::CoordinatorSetup;

// Threads the runtime runs: the main thread, the I/O threads and at most the blocking bound.
constexpr int kRuntimeThreads = 1 + runtime::kIoThreads + runtime::kBlockingThreads;
// The name every thread of the program has unless it names itself.
constexpr const char* kProgramName = "velnor-compute";

// The threads of `pid` that are neither the program's own nor among `named`, and how many it runs
// beyond the runtime's bound plus the named ones it has.
struct ThreadCheck {
  int count = 0;
  int bound = 0;
  std::string unexpected;
  std::string all;
};

ThreadCheck check_threads(pid_t pid, const std::set<std::string>& named) {
  const std::map<std::string, int> threads = support::thread_names(pid);
  ThreadCheck check;
  check.bound = kRuntimeThreads;
  check.all = support::describe_threads(threads);
  for (const auto& [name, number] : threads) {
    check.count += number;
    if (named.contains(name)) {
      check.bound += number;
    } else if (name != kProgramName) {
      check.unexpected += " " + name;
    }
  }
  return check;
}

TEST(ProcessThreads, IdleRolesRunNoMoreThanTheRuntimeAndTheirNamedThreads) {
  CoordinatorSetup setup({"node-1"});
  setup.capabilities = {"sha256", "text_stats", "media.video-transcode.v1",
                        "media.video-poster.v1"};
  setup.write_config();
  BackgroundProcess coordinator(setup.command());
  ASSERT_TRUE(setup.wait_listening(coordinator)) << coordinator.stderr_text();
  const auto config =
      setup.write_worker_config("node-1", "threads", "", {.video_processing = true});
  BackgroundProcess worker(CoordinatorSetup::worker_command(config));
  ASSERT_TRUE(worker.wait_for_stderr(CoordinatorSetup::worker_started_line(), 240s))
      << worker.stderr_text();
  // Start-up work may hold every blocking thread at once; idle, those end after the keep-alive.
  // Past it, a few heartbeats and claim cycles are the steady state of an idle pair.
  std::this_thread::sleep_for(runtime::kBlockingKeepAlive + 5s);

  struct Role {
    const char* name;
    pid_t pid;
    std::set<std::string> named;
  };
  const Role roles[] = {
      {"coordinator", coordinator.pid(), {"process-spawner"}},
      {"worker", worker.pid(), {"process-spawner", "worker-recovery", "worker-recovery-receipt"}},
  };
  for (const Role& role : roles) {
    SCOPED_TRACE(role.name);
    const ThreadCheck check = check_threads(role.pid, role.named);
    EXPECT_LE(check.count, check.bound)
        << role.name << " runs " << check.count << " threads, more than " << check.bound << ": "
        << check.all;
    EXPECT_EQ(check.unexpected, "") << role.name << " threads: " << check.all;
  }
  worker.send_signal(SIGTERM);
  EXPECT_TRUE(worker.wait_exit(60s));
  coordinator.send_signal(SIGTERM);
  EXPECT_TRUE(coordinator.wait_exit(30s));
}

}  // namespace
