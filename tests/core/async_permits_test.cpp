// The coroutine semaphore: waiting, taking without waiting, and giving back.
#include "core/async_permits.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core/runtime.hpp"
#include "support/process_memory.hpp"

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

// Permits serve coroutines of any runtime and cost no thread of their own: making them and
// taking and giving back permits leaves the process with the threads it had.
TEST(AsyncPermits, StartNoThreads) {
  const int before =
      support::MemoryFigures{.threads = support::thread_names(::getpid())}.thread_count();
  async_permits::Permits permits(2);
  {
    async_permits::Permit first = permits.try_acquire();
    async_permits::Permit second = permits.try_acquire();
    EXPECT_TRUE(first && second);
  }
  const std::map<std::string, int> after = support::thread_names(::getpid());
  EXPECT_LE(support::MemoryFigures{.threads = after}.thread_count(), before)
      << "threads now: " << support::describe_threads(after);
}

// A waiter raced against a timer (an operation whose handler names no executor of its own) gets
// the permit given back, with a runtime alive and without one.
TEST(AsyncPermits, ARacedWaiterGetsThePermitGivenBack) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    bool with_runtime;
  };
  const Case cases[] = {{"with a runtime", true}, {"without a runtime", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<runtime::Runtime> rt;
    if (c.with_runtime) rt.emplace(1, 1);
    async_permits::Permits permits(1);
    async_permits::Permit held = permits.try_acquire();
    ASSERT_TRUE(held);
    asio::io_context io;
    std::promise<std::size_t> winner;
    auto race = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io, std::chrono::seconds(20));
      auto [order, acquired, waited] =
          co_await asio::experimental::make_parallel_group(permits.async_acquire(asio::deferred),
                                                           timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!acquired) async_permits::Permit taken = permits.adopt();
      winner.set_value(order[0]);
    };
    asio::co_spawn(io, race(), asio::detached);
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.release();
    std::future<std::size_t> first = winner.get_future();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.get(), 0U);
    runner.join();
    EXPECT_TRUE(permits.try_acquire());
  }
}

}  // namespace
