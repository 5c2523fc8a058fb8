/*
 * Grants shared and exclusive holds by changing a reader count and a writer flag under one mutex.
 * A coroutine that finds the writer present queues a waiter and suspends. Releasing the exclusive
 * hold wakes the whole queue, and each woken coroutine checks the flag again before it gets a
 * hold.
 */
#include "core/reader_writer_lock.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "core/errors.hpp"

namespace reader_writer {

namespace asio = boost::asio;

// A waiter's wake-up: a thread-safe channel of one message, so a wake-up sent before the waiter
// starts to receive is kept rather than lost.
struct Lock::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Hold::Hold(Hold&& other) noexcept : lock_(std::move(other.lock_)), exclusive_(other.exclusive_) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

Hold::~Hold() { release(); }

void Hold::release() noexcept {
  if (!lock_) return;
  // Emptying lock_ first makes a second release do nothing; the local pointer keeps the lock alive
  // until its release returns, even if this was the last reference.
  std::shared_ptr<Lock> lock = std::move(lock_);
  lock->release(exclusive_);
}

std::shared_ptr<Lock> Lock::make() { return std::shared_ptr<Lock>(new Lock()); }

Lock::~Lock() = default;

Hold Lock::try_shared() {
  const std::lock_guard guard(mutex_);
  if (writer_) return {};
  ++readers_;
  return Hold(shared_from_this(), false);
}

Hold Lock::try_exclusive() {
  const std::lock_guard guard(mutex_);
  if (writer_ || readers_ != 0) return {};
  writer_ = true;
  return Hold(shared_from_this(), true);
}

asio::awaitable<Hold> Lock::shared() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      const std::lock_guard guard(mutex_);
      if (!writer_) {
        ++readers_;
        co_return Hold(shared_from_this(), false);
      }
      if (waiters_.size() >= kMaxWaiters) throw errors::fixed_message("lock has too many waiters");
      waiter = std::make_shared<Waiter>(executor);
      // Queued under the same mutex hold that saw writer_ set, so a release cannot slip in between
      // and miss this waiter.
      waiters_.push_back(waiter);
    }
    boost::system::error_code error;
    co_await waiter->channel.async_receive(asio::redirect_error(asio::use_awaitable, error));
    {
      const std::lock_guard guard(mutex_);
      // Does nothing after a wake-up, since release already emptied the list; after a cancellation
      // it frees the place counted against kMaxWaiters.
      waiters_.remove(waiter);
    }
    if (error == asio::error::operation_aborted) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

std::size_t Lock::readers() const {
  const std::lock_guard guard(mutex_);
  return readers_;
}

void Lock::release(bool exclusive) noexcept {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    const std::lock_guard guard(mutex_);
    if (exclusive) {
      writer_ = false;
      woken.swap(waiters_);
    } else if (readers_ > 0) {
      --readers_;
    }
  }
  // Sent with the mutex free. A new writer may get in first, in which case the woken coroutines
  // queue again.
  for (const std::shared_ptr<Waiter>& waiter : woken) {
    waiter->channel.try_send(boost::system::error_code());
  }
}

}  // namespace reader_writer
