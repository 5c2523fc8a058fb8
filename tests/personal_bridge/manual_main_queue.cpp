/*
 * Holds posted work and timers until the test's thread runs them. Moving the clock steps from one
 * due timer to the next, so each piece of work sees the time it was due at.
 */
#include "manual_main_queue.hpp"

#include <algorithm>

namespace harness {

void ManualMainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
  posted_.notify_all();
}

std::shared_ptr<personal_bridge::MainQueue::Timer> ManualMainQueue::after(
    std::chrono::steady_clock::duration delay, std::function<void()> work) {
  auto timer = std::make_shared<ManualTimer>();
  timer->due = clock_.now_steady() + delay;
  timer->order = next_order_++;
  timer->work = std::move(work);
  timers_.push_back(timer);
  return timer;
}

void ManualMainQueue::runPosted() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (work_.empty()) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    // Run unlocked, so that work may post more; the loop picks that up too.
    work();
  }
}

bool ManualMainQueue::runPostedFromElsewhere(std::chrono::seconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, timeout, [&] { return !work_.empty(); })) return false;
  }
  runPosted();
  return true;
}

void ManualMainQueue::advance(std::chrono::steady_clock::duration step) {
  const auto target = clock_.now_steady() + step;
  for (;;) {
    runPosted();
    std::erase_if(timers_, [](const auto& timer) { return timer->cancelled; });
    const auto next =
        std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
          // Timers due at the same time run in the order they were made.
          return a->due != b->due ? a->due < b->due : a->order < b->order;
        });
    if (next == timers_.end() || (*next)->due > target) break;
    const std::shared_ptr<ManualTimer> timer = *next;
    timers_.erase(next);
    // A timer already overdue runs without moving the clock back.
    if (timer->due > clock_.now_steady()) clock_.advance(timer->due - clock_.now_steady());
    // This may add timers; those due by `target` still run in this call.
    timer->work();
  }
  if (target > clock_.now_steady()) clock_.advance(target - clock_.now_steady());
  runPosted();
}

}  // namespace harness
