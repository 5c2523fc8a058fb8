// A main queue for in-process bridge tests: work runs on the test's thread when the test says so,
// and timers follow a ManualClock that the test moves.
//
// post may be called from any thread; everything else from the test's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "personal-bridge/main_queue.hpp"

namespace harness {

class ManualMainQueue final : public personal_bridge::MainQueue {
 public:
  explicit ManualMainQueue(timekeeping::ManualClock& clock) : clock_(clock) {}

  void post(std::function<void()> work) override;
  std::shared_ptr<Timer> after(std::chrono::steady_clock::duration delay,
                               std::function<void()> work) override;
  const timekeeping::Clock& clock() const override { return clock_; }

  // Runs posted work until none is left.
  void runPosted();
  // Waits for work posted from another thread and runs it; false when none came in time.
  bool runPostedFromElsewhere(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Moves the clock forward by `step`, running each timer at its time in order, and the work
  // posted before and after each.
  void advance(std::chrono::steady_clock::duration step);

 private:
  struct ManualTimer final : Timer {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order = 0;
    std::function<void()> work;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };

  timekeeping::ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> work_;
  std::vector<std::shared_ptr<ManualTimer>> timers_;
  std::uint64_t next_order_ = 0;
};

}  // namespace harness
