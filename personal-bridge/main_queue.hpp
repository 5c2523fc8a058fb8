// The bridge's main queue: the one thread that owns all bridge state, runs its timers and makes
// every write to standard output, so that nothing it does needs a lock and lines never
// interleave. Work reaches it from other threads through post.
//
// MainQueue is the interface the bridge is written against; AsioMainQueue runs it on one Asio
// I/O context on the thread that calls run, with the machine's monotonic clock. Tests drive a
// queue of their own with a settable clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.hpp"

namespace personal_bridge {

class MainQueue {
 public:
  // A delayed work item. cancel keeps it from running if it has not run yet; dropping the handle
  // does not cancel it. On the queue only.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
  };

  virtual ~MainQueue() = default;

  // Runs `work` on the queue, after the work posted before it. Any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the queue once `delay` has passed on clock(), unless cancelled. On the queue
  // only.
  virtual std::shared_ptr<Timer> after(std::chrono::steady_clock::duration delay,
                                       std::function<void()> work) = 0;
  // The clock the timers follow.
  virtual const timekeeping::Clock& clock() const = 0;
};

class AsioMainQueue final : public MainQueue {
 public:
  AsioMainQueue();
  ~AsioMainQueue() override;

  // Runs the queue on the calling thread; returns only when work throws, with its exception.
  void run();

  void post(std::function<void()> work) override;
  std::shared_ptr<Timer> after(std::chrono::steady_clock::duration delay,
                               std::function<void()> work) override;
  const timekeeping::Clock& clock() const override;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace personal_bridge
