// An asynchronous reader-writer lock for coroutines, which Asio does not provide.
//
// Shared holds may be taken without waiting (try_shared) or by waiting while an exclusive hold
// exists (shared); the exclusive hold is only ever tried without waiting (try_exclusive), so a
// writer never starves readers and never queues. A hold is an RAII handle: it releases the lock
// when destroyed, from any thread, and may be kept across awaits. Waiting is cancellable through
// the awaiting coroutine's cancellation slot and bounded: at most kMaxWaiters coroutines wait at
// once, further ones are refused at once.
//
// Thread-safety: every member may be called from any thread at once; one internal mutex guards the
// state and is never held across an await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace reader_writer {

// Most coroutines that may wait for one lock at once.
inline constexpr std::size_t kMaxWaiters = 64;

class Lock;

// One hold on a Lock, shared or exclusive; empty when default-built or moved from.
class Hold {
 public:
  Hold() noexcept = default;
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  explicit operator bool() const noexcept { return lock_ != nullptr; }
  // Releases the hold now; nothing when empty.
  void release() noexcept;

 private:
  friend class Lock;
  Hold(std::shared_ptr<Lock> lock, bool exclusive) noexcept
      : lock_(std::move(lock)), exclusive_(exclusive) {}

  // Keeps the lock alive for as long as it is held.
  std::shared_ptr<Lock> lock_;
  bool exclusive_ = false;
};

class Lock : public std::enable_shared_from_this<Lock> {
 public:
  struct Waiter;

  // Locks are always shared: holds keep them alive.
  static std::shared_ptr<Lock> make();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // A shared hold, or an empty one when the exclusive hold is taken.
  Hold try_shared();
  // The exclusive hold, or an empty one when the lock is held in any way.
  Hold try_exclusive();
  // A shared hold, waiting while the exclusive hold is taken. Throws "lock has too many waiters"
  // past kMaxWaiters, and the cancellation error when the awaiting coroutine is cancelled.
  boost::asio::awaitable<Hold> shared();

  // Number of shared holds now (for tests and checks).
  std::size_t readers() const;

 private:
  Lock() = default;
  friend class Hold;
  void release(bool exclusive) noexcept;

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  // Coroutines waiting for the writer to leave; each is woken once when it does.
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace reader_writer
