// The asynchronous reader-writer lock: shared and exclusive holds, a shared wait that ends when
// the exclusive hold goes, cancellation of that wait, and the bound on waiters.
#include "core/reader_writer_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <vector>

#include "support/errors.hpp"

namespace {

namespace asio = boost::asio;
using reader_writer::Hold;
using reader_writer::Lock;

TEST(ReaderWriterLock, SharedHoldsExcludeTheWriterAndTheWriterExcludesAll) {
  const auto lock = Lock::make();
  // Two shared holds coexist and count as two readers; a writer is refused while they last.
  Hold first = lock->try_shared();
  Hold second = lock->try_shared();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lock->readers(), 2u);
  EXPECT_FALSE(lock->try_exclusive());
  first.release();
  second.release();
  Hold writer = lock->try_exclusive();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(lock->try_shared());
  EXPECT_FALSE(lock->try_exclusive());
  writer.release();
  EXPECT_TRUE(lock->try_shared());
}

TEST(ReaderWriterLock, AHoldKeepsItsLockAlive) {
  // A weak pointer adds no owner, so once the block drops the local pointer, only the hold can
  // keep the lock from expiring.
  std::weak_ptr<Lock> weak;
  Hold hold;
  {
    const auto lock = Lock::make();
    weak = lock;
    hold = lock->try_shared();
  }
  EXPECT_FALSE(weak.expired());
  hold.release();
  EXPECT_TRUE(weak.expired());
}

TEST(ReaderWriterLock, ASharedWaitEndsWhenTheWriterLeaves) {
  asio::io_context io;
  const auto lock = Lock::make();
  Hold writer = lock->try_exclusive();
  std::optional<Hold> taken;
  asio::co_spawn(io, lock->shared(), [&](std::exception_ptr error, Hold hold) {
    ASSERT_FALSE(error);
    taken.emplace(std::move(hold));
  });
  // poll() runs what is ready without blocking, so the coroutine gets as far as its wait; run()
  // would block here while the writer holds the lock.
  io.poll();
  EXPECT_FALSE(taken);
  writer.release();
  io.run();
  ASSERT_TRUE(taken && *taken);
  // The hold moved into taken still counts as a reader, which also keeps a new writer out.
  EXPECT_EQ(lock->readers(), 1u);
  EXPECT_FALSE(lock->try_exclusive());
}

TEST(ReaderWriterLock, ACancelledWaitTakesNothing) {
  asio::io_context io;
  const auto lock = Lock::make();
  Hold writer = lock->try_exclusive();
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(io, lock->shared(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Hold) {
                   ended = error;
                   done = true;
                 }));
  io.poll();
  // The writer still has the lock, so only the cancellation can end this wait.
  cancel.emit(asio::cancellation_type::all);
  io.run();
  ASSERT_TRUE(done);
  EXPECT_TRUE(ended);
  writer.release();
  // With the writer gone too, zero readers and a fresh exclusive hold show that the cancelled
  // waiter left no claim behind.
  EXPECT_EQ(lock->readers(), 0u);
  EXPECT_TRUE(lock->try_exclusive());
}

TEST(ReaderWriterLock, WaitersAreBounded) {
  asio::io_context io;
  const auto lock = Lock::make();
  Hold writer = lock->try_exclusive();
  std::size_t refused = 0;
  std::size_t granted = 0;
  std::vector<Hold> holds;
  // One coroutine more than the bound: the exclusive hold keeps them all from being granted, so
  // exactly one must be refused.
  for (std::size_t i = 0; i < reader_writer::kMaxWaiters + 1; ++i) {
    asio::co_spawn(io, lock->shared(), [&](std::exception_ptr error, Hold hold) {
      if (error) {
        EXPECT_EQ(support::error_of([&] { std::rethrow_exception(error); }),
                  "lock has too many waiters");
        ++refused;
      } else {
        ++granted;
        holds.push_back(std::move(hold));
      }
    });
  }
  io.poll();
  EXPECT_EQ(refused, 1u);
  // This one release must admit all the remaining waiters together; their holds stay in the
  // vector, so the final reader count includes each of them.
  writer.release();
  io.run();
  EXPECT_EQ(granted, reader_writer::kMaxWaiters);
  EXPECT_EQ(lock->readers(), reader_writer::kMaxWaiters);
}

}  // namespace
