/*
 * Hands out a counted resource in arrival order. A release gives its permit straight to the first
 * waiter not abandoned, and the count grows only when none is left. One mutex guards the count,
 * the queue and each waiter's flags, so a grant racing a cancellation has a single outcome.
 */
#include "coordinator/route_permits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace coordinator {

namespace asio = boost::asio;
using boost::system::error_code;

struct Permits::Waiter {
  // Room for one message lets a grant sent before the receive begins wait in the channel.
  explicit Waiter(const asio::any_io_executor& executor) : ready(executor, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> ready;
  bool granted = false;    // guarded by Permits::mutex_
  bool abandoned = false;  // guarded by Permits::mutex_
};

asio::awaitable<void> Permits::acquire() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter = enqueue(executor);
  if (!waiter) co_return;
  auto [failure] = co_await waiter->ready.async_receive(asio::as_tuple(asio::use_awaitable));
  if (failure) {
    abandon(*waiter);
    throw boost::system::system_error(failure);
  }
}

void Permits::release() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->abandoned) continue;
    next->granted = true;
    next->ready.try_send(error_code());
    return;
  }
  ++available_;
}

std::shared_ptr<Permits::Waiter> Permits::enqueue(const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  // A newcomer does not overtake queued waiters.
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return nullptr;
  }
  auto waiter = std::make_shared<Waiter>(executor);
  waiters_.push_back(waiter);
  return waiter;
}

void Permits::abandon(Waiter& waiter) {
  bool pass_on = false;
  {
    std::lock_guard lock(mutex_);
    if (waiter.granted) {
      pass_on = true;
    } else {
      waiter.abandoned = true;
    }
  }
  // Runs after the lock is dropped, because release() takes the same non-recursive mutex.
  if (pass_on) release();
}

}  // namespace coordinator
