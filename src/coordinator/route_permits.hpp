// The concurrency permits of the HTTP server's routes: a counting semaphore per route and method
// whose waiters are served in arrival order, and a scope that holds one permit.
//
// Thread-safety: a Permits may be used from any thread at once. A Permit belongs to the one request
// that took it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace coordinator {

// A counting semaphore whose waiters are served in arrival order. A waiter that is cancelled
// leaves the queue; a permit granted to it just then is passed on.
class Permits {
 public:
  explicit Permits(std::size_t count) : available_(count) {}

  // Completes once a permit is taken; fails with operation_aborted when cancelled first.
  boost::asio::awaitable<void> acquire();
  // Gives one permit back: to the longest waiter, or to the pool.
  void release();

 private:
  struct Waiter;

  // Takes a permit now (null result) or queues a waiter.
  std::shared_ptr<Waiter> enqueue(const boost::asio::any_io_executor& executor);
  void abandon(Waiter& waiter);

  std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds one permit for a scope.
class Permit {
 public:
  explicit Permit(Permits& permits) : permits_(&permits) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  // Gives the permit back before the scope ends; later calls do nothing.
  void release() {
    if (permits_ != nullptr) permits_->release();
    permits_ = nullptr;
  }

 private:
  Permits* permits_;
};

}  // namespace coordinator
