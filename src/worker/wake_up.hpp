// What wakes the worker's main loop: the mailbox every source pushes its events into, the alarm
// that pushes a tick at a set time, and the claim timer's schedule.
//
// A Mailbox is a cheap shared handle: copies refer to the same queue, any thread may push at any
// time, and one task at a time takes events. An Alarm and a ClaimSchedule belong to the main loop
// and are used by it alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

namespace worker {

// What wakes the main loop.
enum class Wake { stop, snapshot, command, restart, job_ended, heartbeat_ended, tick };

struct WakeEvent {
  Wake what = Wake::tick;
  // The outcome of an ended job (null for success) and the job set's generation it belongs to.
  std::exception_ptr outcome;
  std::uint64_t generation = 0;
};

// The main loop's queue of wake-ups. Every source (signals, timers, job and long-lived tasks,
// the snapshot channel and the operator-command controller) pushes from its own thread; the loop
// takes them one at a time in arrival order, so no source can starve another and nothing that
// was pushed is lost. Unbounded: each source pushes a bounded number of events per loop step.
class Mailbox {
 public:
  Mailbox();

  // Queues `event`, or hands it to the waiting taker on the taker's executor.
  void push(WakeEvent event) const;
  // The next event; one waiter at a time. Not cancellable.
  boost::asio::awaitable<WakeEvent> next() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A one-shot timer that pushes `tick` when it expires. Re-arming replaces the pending expiry; a
// tick already on its way may still arrive, which every receiver tolerates.
class Alarm {
 public:
  Alarm(boost::asio::any_io_executor executor, Mailbox mailbox);

  // Pushes a tick at `when`, instead of at the time set before.
  void at(std::chrono::steady_clock::time_point when);

 private:
  boost::asio::steady_timer timer_;
  Mailbox mailbox_;
};

// The claim timer's schedule: a fixed period whose first tick is due at once; missed ticks are
// skipped so that the next one stays on the period's grid.
class ClaimSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClaimSchedule(Clock::duration period) : period_(period), next_(Clock::now()) {}

  Clock::time_point due() const { return next_; }
  // The tick due now was taken; the next one keeps to the grid.
  void advance(Clock::time_point now);
  // The next tick is due at once.
  void reset(Clock::time_point now) { next_ = now; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace worker
