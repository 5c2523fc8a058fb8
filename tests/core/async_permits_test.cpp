// The coroutine semaphore: waiting, taking without waiting, and giving back.
#include "core/async_permits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <memory>

#include "core/runtime.hpp"

namespace {

// Waits for a permit, keeps it in `kept` and says so.
boost::asio::awaitable<void> wait_and_keep(async_permits::Permits* permits,
                                           std::shared_ptr<async_permits::Permit> kept,
                                           std::promise<void>* granted) {
  *kept = co_await permits->acquire();
  granted->set_value();
}

TEST(AsyncPermits, TryAcquireTakesOnlyAFreePermit) {
  async_permits::Permits permits(1);
  async_permits::Permit first = permits.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_TRUE(permits.held());
  EXPECT_FALSE(permits.try_acquire());
  first.release();
  EXPECT_FALSE(permits.held());
  EXPECT_TRUE(permits.try_acquire());
}

TEST(AsyncPermits, TryAcquireNeverJumpsAWaiter) {
  runtime::Runtime runtime{2, 2};
  async_permits::Permits permits(1);
  async_permits::Permit held = runtime.block_on(permits.acquire());
  std::promise<void> granted;
  std::future<void> waiter = granted.get_future();
  auto keep = std::make_shared<async_permits::Permit>();
  boost::asio::co_spawn(runtime.executor(), wait_and_keep(&permits, keep, &granted),
                        boost::asio::detached);
  EXPECT_FALSE(permits.try_acquire());
  held.release();
  waiter.wait();
  // The waiter got the permit that was given back.
  EXPECT_FALSE(permits.try_acquire());
  keep->release();
  EXPECT_TRUE(permits.try_acquire());
}

}  // namespace
