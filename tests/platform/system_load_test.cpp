// Machine load figures from /proc, and the priority of the whole process.
#include "platform/system_load.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process_priority.hpp"

namespace {

TEST(SystemLoad, ParsesTheAggregateCpuLine) {
  const char* stat =
      "cpu  100 5 50 800 40 3 2 0 7 0\n"
      "cpu0 50 2 25 400 20 1 1 0 3 0\n"
      "intr 12345 0 0\n";
  std::optional<system_load::CpuTimes> times = system_load::parse_cpu_times(stat);
  ASSERT_TRUE(times);
  // The total is 100+5+50+800+40+3+2+0 = 1000, and the 7 of guest time is left out because it
  // would count twice. Idle is the idle and iowait columns together, 800+40 = 840.
  EXPECT_EQ(times->total, 1000u);  // guest time is already part of user time
  EXPECT_EQ(times->idle, 840u);

  // Kernels of old report fewer columns.
  times = system_load::parse_cpu_times("cpu 10 0 10 80\n");
  ASSERT_TRUE(times);
  // Four columns are enough: 10+0+10+80 = 100. With no iowait column, idle is the fourth figure
  // alone.
  EXPECT_EQ(times->total, 100u);
  EXPECT_EQ(times->idle, 80u);

  EXPECT_FALSE(system_load::parse_cpu_times(""));
  // A line for a single processor does not stand in for the aggregate one.
  EXPECT_FALSE(system_load::parse_cpu_times("cpu0 1 2 3 4 5\n"));
  EXPECT_FALSE(system_load::parse_cpu_times("cpu 1 2 x 4 5\n"));
  EXPECT_FALSE(system_load::parse_cpu_times("cpu 1 2 3\n"));
}

TEST(SystemLoad, CpuUsageBetweenTwoReadings) {
  // Readings are idle, then total. Idle grew by 75 while the total grew by 100, which leaves 25
  // percent busy.
  EXPECT_EQ(system_load::cpu_usage({800, 1000}, {875, 1100}), 25.0);
  EXPECT_EQ(system_load::cpu_usage({800, 1000}, {900, 1100}), 0.0);
  EXPECT_EQ(system_load::cpu_usage({800, 1000}, {800, 1100}), 100.0);
  EXPECT_FALSE(system_load::cpu_usage({800, 1000}, {800, 1000}));  // no time passed
  EXPECT_FALSE(system_load::cpu_usage({800, 1000}, {700, 900}));   // counters went back
}

TEST(SystemLoad, ParsesMeminfo) {
  const char* meminfo =
      "MemTotal:       16000000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:   12000000 kB\n"
      "Buffers:          200000 kB\n";
  std::optional<system_load::Memory> memory = system_load::parse_meminfo(meminfo);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total, 16000000ull * 1024);
  // Used memory is the total less MemAvailable, 16000000 - 12000000 = 4000000 kB, and not less
  // MemFree.
  EXPECT_EQ(memory->used, 4000000ull * 1024);

  // Without MemAvailable the free figure takes its place: 1000 - 250 = 750 kB.
  memory = system_load::parse_meminfo("MemTotal: 1000 kB\nMemFree: 250 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->used, 750u * 1024);

  EXPECT_FALSE(system_load::parse_meminfo("MemFree: 250 kB\n"));
  EXPECT_FALSE(system_load::parse_meminfo(""));
}

TEST(SystemLoad, ProcSamplerNeedsTwoRefreshesForCpu) {
  system_load::ProcSampler sampler;
  sampler.refresh();
  EXPECT_FALSE(sampler.cpu_usage());
  EXPECT_GT(sampler.memory().total, 0u);
  EXPECT_LE(sampler.memory().used, sampler.memory().total);
  sampler.refresh();
  // Two refreshes in quick succession may see unchanged counters, so a missing figure is accepted
  // here.
  if (std::optional<double> usage = sampler.cpu_usage()) {
    EXPECT_GE(*usage, 0.0);
    EXPECT_LE(*usage, 100.0);
  }
}

TEST(ProcessPriority, ReachesEveryThreadAndTheirChildren) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can raise the priority back afterwards";
  const int before = ::getpriority(PRIO_PROCESS, 0);

  std::mutex mutex;
  std::condition_variable changed;
  pid_t worker_tid = 0;
  bool lowered = false;
  // Lies outside the nice range of -20 to 19, so a value that was not written cannot pass for a
  // real one.
  int spawned_nice = -100;
  // The worker reports its thread id and then stays blocked, so it is alive while the priority
  // changes. Waiting releases the mutex, which lets the main thread go on.
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    worker_tid = ::gettid();
    changed.notify_all();
    changed.wait(lock, [&] { return lowered; });
    // A thread started by a lowered thread starts lowered.
    std::thread child([&] { spawned_nice = ::getpriority(PRIO_PROCESS, 0); });
    child.join();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return worker_tid != 0; });
  }

  EXPECT_TRUE(process_priority::set_nice_everywhere(10));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), 10);
  // Linux keeps a nice value per thread, so the worker has to be asked for by its own id; 0 means
  // the calling thread.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(worker_tid)), 10);
  {
    std::lock_guard lock(mutex);
    lowered = true;
  }
  changed.notify_all();
  // The worker joins its child before it ends, so after this join spawned_nice can be read without
  // the lock.
  worker.join();
  EXPECT_EQ(spawned_nice, 10);

  EXPECT_TRUE(process_priority::set_nice_everywhere(before));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
}

}  // namespace
