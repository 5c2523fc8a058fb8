// A counting semaphore for coroutines: at most N holders at a time, the others wait without
// blocking a thread. With N = 1 it is an asynchronous mutex.
//
// Waiting is cancellable (a cancelled waiter holds nothing) and waiters are served in order. A
// Permit may be released on any thread; Permits may be used from any number of threads at once.
// Permits must outlive every Permit taken from it.
//
// Built on a concurrent channel whose buffer holds one message per permit: a holder's message sits
// in the buffer, and a waiter's send completes as soon as a release takes one out. The channel runs
// on runtime::ChannelExecutor, so it depends on no runtime and starts no threads: completions go to
// each waiter's own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

#include "core/runtime.hpp"

namespace async_permits {

class Permits;

// One held permit, given back when destroyed or released.
class Permit {
 public:
  Permit() noexcept = default;
  Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permit back now; nothing when it is already given back.
  void release() noexcept;
  explicit operator bool() const noexcept { return owner_ != nullptr; }

 private:
  friend class Permits;
  explicit Permit(Permits* owner) noexcept : owner_(owner) {}
  Permits* owner_ = nullptr;
};

class Permits {
 public:
  explicit Permits(std::size_t count);
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Waits for a permit.
  boost::asio::awaitable<Permit> acquire();

  // A permit taken now, or an empty Permit when none is free; never waits. A free permit is never
  // taken ahead of a waiter, since permits are only free while nobody waits.
  Permit try_acquire();

  // True while at least one permit is held; a snapshot.
  bool held() const noexcept { return channel_.ready(); }

  // The waiting operation alone, for callers that race it against something else: it completes
  // with no error once a permit is held for the caller, who must then take it with adopt().
  template <class Token>
  auto async_acquire(Token&& token) {
    return channel_.async_send(boost::system::error_code{}, std::forward<Token>(token));
  }
  // The permit that a successful async_acquire took.
  Permit adopt() noexcept { return Permit(this); }

 private:
  friend class Permit;
  void give_back() noexcept;

  using Channel = boost::asio::experimental::basic_concurrent_channel<
      runtime::ChannelExecutor, boost::asio::experimental::channel_traits<>,
      void(boost::system::error_code)>;
  Channel channel_;
};

}  // namespace async_permits
