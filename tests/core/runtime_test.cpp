#include "core/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace {

namespace asio = boost::asio;
using runtime::Runtime;

// A result type that can only be moved and has no default constructor.
struct Token {
  explicit Token(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

TEST(RuntimeBlocking, RunsOffTheIoThreadsAndResumesOnThem) {
  Runtime rt;
  auto task = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool fn_on_io = true;
    int answer = co_await runtime::blocking([&] {
      fn_on_io = rt.context().get_executor().running_in_this_thread();
      return 42;
    });
    EXPECT_EQ(answer, 42);
    co_return std::pair{fn_on_io, rt.context().get_executor().running_in_this_thread()};
  };
  const auto [fn_on_io, resumed_on_io] = rt.block_on(task());
  EXPECT_FALSE(fn_on_io);
  EXPECT_TRUE(resumed_on_io);
}

TEST(RuntimeBlocking, RethrowsTheFunctionsErrorInTheCaller) {
  Runtime rt;
  auto task = []() -> asio::awaitable<std::string> {
    try {
      co_await runtime::blocking(
          [] { throw errors::Error("outer", std::make_exception_ptr(errors::OsError(ENOENT))); });
    } catch (const errors::Error& error) {
      co_return errors::full_chain(error);
    }
    co_return "no error";
  };
  EXPECT_EQ(rt.block_on(task()), "outer: No such file or directory");
}

TEST(RuntimeBlocking, CarriesMoveOnlyResults) {
  Runtime rt;
  auto task = []() -> asio::awaitable<int> {
    Token token = co_await runtime::blocking([] { return Token(7); });
    co_return *token.value;
  };
  EXPECT_EQ(rt.block_on(task()), 7);
}

TEST(RuntimeBlocking, NeverRunsMoreThanTheBlockingBound) {
  Runtime rt;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto one = [&]() -> asio::awaitable<void> {
    co_await runtime::blocking([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
    });
  };
  auto many = [&]() -> asio::awaitable<void> {
    runtime::TaskSet tasks(co_await asio::this_coro::executor);
    for (int i = 0; i < 24; ++i) tasks.spawn(one());
    co_await tasks.wait();
  };
  rt.block_on(many());
  EXPECT_LE(most.load(), static_cast<int>(runtime::kBlockingThreads));
  EXPECT_GE(most.load(), 1);
}

TEST(RuntimeBlocking, FailsWithoutARuntime) {
  asio::io_context io;
  std::string message;
  asio::co_spawn(
      io, []() -> asio::awaitable<void> { co_await runtime::blocking([] { return 1; }); },
      [&](std::exception_ptr error) { message = errors::full_chain(error); });
  io.run();
  EXPECT_EQ(message, "compute runtime is not running");
}

TEST(Runtime, OnlyOneAtATime) {
  Runtime rt;
  EXPECT_EQ(Runtime::current(), &rt);
  try {
    Runtime second;
    FAIL() << "a second runtime was built";
  } catch (const errors::Error& error) {
    EXPECT_STREQ(error.what(), "compute runtime already exists");
  }
  EXPECT_EQ(Runtime::current(), &rt);
}

// A task that sleeps "forever" unless cancelled.
asio::awaitable<void> sleeper(std::atomic<int>& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    ++cancelled;
    throw;
  }
}

TEST(TaskSet, CancelAllEndsEveryTaskAndWaitReportsNoCancellation) {
  Runtime rt;
  std::atomic<int> cancelled{0};
  auto body = [&]() -> asio::awaitable<std::size_t> {
    runtime::TaskSet tasks(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) tasks.spawn(sleeper(cancelled));
    const std::size_t running = tasks.size();
    tasks.cancel_all();
    co_await tasks.wait();
    EXPECT_EQ(tasks.size(), 0u);
    co_return running;
  };
  EXPECT_EQ(rt.block_on(body()), 5u);
  EXPECT_EQ(cancelled.load(), 5);
}

// Cancelling a task while its blocking work runs must neither end the process nor cut the work
// short.
TEST(TaskSet, CancellingATaskInsideBlockingWorkLetsTheWorkFinish) {
  Runtime rt;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto task = [&]() -> asio::awaitable<void> {
    co_await runtime::blocking([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished = true;
    });
  };
  auto body = [&]() -> asio::awaitable<void> {
    runtime::TaskSet tasks(co_await asio::this_coro::executor);
    tasks.spawn(task());
    while (!started) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    tasks.cancel_all();
    co_await tasks.wait();
  };
  rt.block_on(body());
  EXPECT_TRUE(finished.load());
}

TEST(TaskSet, WaitRethrowsTheFirstFailure) {
  Runtime rt;
  auto failing = []() -> asio::awaitable<void> {
    throw errors::fixed_message("maintenance failed");
    co_return;
  };
  auto body = [&]() -> asio::awaitable<std::string> {
    runtime::TaskSet tasks(co_await asio::this_coro::executor);
    tasks.spawn(failing());
    try {
      co_await tasks.wait();
    } catch (const errors::Error& error) {
      co_return error.message();
    }
    co_return "no failure";
  };
  EXPECT_EQ(rt.block_on(body()), "maintenance failed");
}

TEST(TaskSet, WaitOnAnEmptySetCompletesAtOnce) {
  Runtime rt;
  auto body = []() -> asio::awaitable<bool> {
    runtime::TaskSet tasks(co_await asio::this_coro::executor);
    co_await tasks.wait();
    co_return true;
  };
  EXPECT_TRUE(rt.block_on(body()));
}

TEST(TerminationSignal, CompletesWithTheSignalReceived) {
  // One thread, driven step by step: poll() runs the coroutine until it waits for the signal, so
  // the handler is installed before the signal is raised.
  asio::io_context io;
  int received = 0;
  asio::co_spawn(io, runtime::termination_signal(), [&](std::exception_ptr error, int signal) {
    ASSERT_FALSE(error);
    received = signal;
  });
  io.poll();
  ASSERT_EQ(received, 0);
  ::raise(SIGTERM);
  io.run();
  EXPECT_EQ(received, SIGTERM);
}

}  // namespace
