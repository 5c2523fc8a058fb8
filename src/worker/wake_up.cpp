/*
 * Passes wake-ups from their sources to one waiting coroutine. A push either queues its event or
 * posts it to the parked taker, and next() either takes the front event or parks itself, both
 * deciding under the same mutex. A taker parks only on an empty queue, so queued events and a
 * parked taker never coexist and arrival order holds.
 */
#include "worker/wake_up.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "core/clock.hpp"

namespace worker {

namespace asio = boost::asio;

struct Mailbox::State {
  std::mutex mutex;
  std::deque<WakeEvent> queue;
  // The waiting taker, if any, and where to resume it.
  std::function<void(WakeEvent)> resume;
  asio::any_io_executor executor;
};

Mailbox::Mailbox() : state_(std::make_shared<State>()) {}

void Mailbox::push(WakeEvent event) const {
  std::function<void(WakeEvent)> resume;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->resume) {
      state_->queue.push_back(std::move(event));
      return;
    }
    resume = std::move(state_->resume);
    executor = std::move(state_->executor);
    state_->resume = nullptr;
  }
  // Posted after the lock is released, so the taker resumes on its own executor and never inside
  // push() on the pusher's thread.
  asio::post(executor, [resume = std::move(resume), event = std::move(event)]() mutable {
    resume(std::move(event));
  });
}

asio::awaitable<WakeEvent> Mailbox::next() const {
  std::shared_ptr<State> state = state_;
  auto initiation = [state](auto handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    // The coroutine's handler can only be moved, while std::function needs a copyable target,
    // hence the shared_ptr around it.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void(WakeEvent)> resume = [shared](WakeEvent event) {
      std::move (*shared)(std::move(event));
    };
    std::unique_lock lock(state->mutex);
    if (state->queue.empty()) {
      state->resume = std::move(resume);
      state->executor = std::move(executor);
      return;
    }
    WakeEvent event = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    asio::post(executor, [resume = std::move(resume), event = std::move(event)]() mutable {
      resume(std::move(event));
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(WakeEvent)>(
      std::move(initiation), asio::use_awaitable);
}

Alarm::Alarm(asio::any_io_executor executor, Mailbox mailbox)
    : timer_(std::move(executor)), mailbox_(std::move(mailbox)) {}

void Alarm::at(std::chrono::steady_clock::time_point when) {
  timer_.expires_at(when);
  // Re-arming aborts the pending wait, whose handler then sees an error and pushes nothing.
  timer_.async_wait([mailbox = mailbox_](const boost::system::error_code& error) {
    if (!error) mailbox.push(WakeEvent{Wake::tick, nullptr});
  });
}

void ClaimSchedule::advance(Clock::time_point now) {
  // The grid is counted from next_, so a reset() also shifts all later ticks.
  next_ = timekeeping::next_on_grid(next_, period_, now);
}

}  // namespace worker
