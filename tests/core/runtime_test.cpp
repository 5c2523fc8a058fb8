#include "core/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/errors.hpp"
#include "support/process_memory.hpp"

namespace {

namespace asio = boost::asio;
using runtime::Runtime;

// A result type that can only be moved and has no default constructor.
struct Token {
  explicit Token(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

TEST(RuntimeBlocking, RunsOffTheIoThreadAndResumesOnTheCallersThread) {
  Runtime rt;
  struct Threads {
    std::thread::id caller, fn, resumed;
  };
  auto task = [&]() -> asio::awaitable<Threads> {
    Threads seen{std::this_thread::get_id(), {}, {}};
    int answer = co_await runtime::blocking([&] {
      seen.fn = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(answer, 42);
    seen.resumed = std::this_thread::get_id();
    co_return seen;
  };
  const Threads seen = rt.block_on(task());
  EXPECT_NE(seen.fn, seen.caller);
  EXPECT_EQ(seen.resumed, seen.caller);
}

// Work started on executor() goes to each I/O thread in turn, and a coroutine with its timers
// stays on the thread it was started on.
TEST(Runtime, SpreadsWorkOverItsIoThreadsAndKeepsEachCoroutineOnOne) {
  Runtime rt(3, 2);
  auto task = [](int waits) -> asio::awaitable<std::pair<std::thread::id, bool>> {
    const std::thread::id started = std::this_thread::get_id();
    bool stayed = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < waits; ++i) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      co_await runtime::blocking([] {});
      stayed = stayed && std::this_thread::get_id() == started;
    }
    co_return std::pair{started, stayed};
  };
  std::vector<std::future<std::pair<std::thread::id, bool>>> done;
  for (int i = 0; i < 6; ++i) {
    done.push_back(asio::co_spawn(rt.executor(), task(5), asio::use_future));
  }
  std::vector<std::thread::id> threads;
  for (auto& each : done) {
    const auto [thread, stayed] = each.get();
    EXPECT_TRUE(stayed);
    threads.push_back(thread);
  }
  // Six in turn over three threads: the first three differ, and the next three repeat them.
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[1], threads[2]);
  EXPECT_NE(threads[0], threads[2]);
  EXPECT_EQ(std::vector(threads.begin() + 3, threads.end()),
            std::vector(threads.begin(), threads.begin() + 3));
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

int own_threads() {
  return support::MemoryFigures{.threads = support::thread_names(::getpid())}.thread_count();
}

// A runtime starts its I/O threads at once and blocking threads only for work (how many, and when
// they end, is BlockingPool's test below).
TEST(RuntimeBlocking, StartsNoBlockingThreadBeforeWork) {
  const int before = own_threads();
  Runtime rt(1, runtime::kBlockingThreads);
  EXPECT_LE(own_threads(), before + 1)
      << support::describe_threads(support::thread_names(::getpid()));
}

// The pool's threads by what is running: work that blocks holds a thread each, up to the bound;
// once the work is over and the keep-alive has passed, no thread is left, and every piece ran.
TEST(BlockingPool, StartsAThreadPerBlockedPieceUpToItsBoundAndEndsThemWhenIdle) {
  struct Case {
    int pieces;
    unsigned bound;
    unsigned threads_while_blocked;
  };
  const Case cases[] = {{0, 4, 0}, {1, 4, 1}, {3, 4, 3}, {9, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pieces) + " pieces, bound " + std::to_string(c.bound));
    runtime::BlockingPool pool(c.bound, std::chrono::milliseconds(50));
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
    int finished = 0;
    for (int i = 0; i < c.pieces; ++i) {
      asio::post(pool.get_executor(), [&] {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        ++finished;
        changed.notify_all();
      });
    }
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return started == std::min<int>(c.pieces, static_cast<int>(c.bound));
      });
    }
    EXPECT_EQ(pool.threads(), c.threads_while_blocked);
    {
      std::unique_lock lock(mutex);
      open = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished == c.pieces; });
      EXPECT_EQ(finished, c.pieces);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.threads() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pool.threads(), 0U);
  }
}

// Counts, slowly, the threads that have run it at their exit.
struct SlowExitHandler {
  std::atomic<int>* ran = nullptr;
  ~SlowExitHandler() {
    if (ran == nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ran->fetch_add(1);
  }
};
thread_local SlowExitHandler exit_handler;

// Libraries free per-thread state in thread-exit handlers (OpenSSL's random generator is one);
// once join() returns, those handlers have run, whether the thread ended idle or at the stop.
TEST(BlockingPool, JoinReturnsOnlyAfterEveryThreadsExitHandlersHaveRun) {
  for (const bool ended_idle : {false, true}) {
    SCOPED_TRACE(ended_idle ? "ended idle" : "ended at the stop");
    std::atomic<int> ran{0};
    std::optional<runtime::BlockingPool> pool;
    pool.emplace(2, std::chrono::milliseconds(ended_idle ? 20 : 10000));
    std::promise<void> both_started;
    std::atomic<int> started{0};
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    for (int i = 0; i < 2; ++i) {
      asio::post(pool->get_executor(), [&, opened] {
        exit_handler.ran = &ran;
        if (started.fetch_add(1) == 1) both_started.set_value();
        opened.wait();
      });
    }
    both_started.get_future().wait();
    open.set_value();
    if (ended_idle) {
      while (pool->threads() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pool.reset();
    EXPECT_EQ(ran.load(), 2);
  }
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

// The ended callback sees every outcome, a cancellation included, after the task left the set.
TEST(TaskSet, EndedCallbackReceivesEachOutcome) {
  Runtime rt;
  std::atomic<int> cancelled{0};
  auto failing = []() -> asio::awaitable<void> {
    throw errors::fixed_message("job failed");
    co_return;
  };
  auto succeeding = []() -> asio::awaitable<void> { co_return; };
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto outcomes = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    runtime::TaskSet tasks(co_await asio::this_coro::executor);
    auto record = [outcomes, mutex](std::exception_ptr error) {
      std::string text = "ok";
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& failure) {
          text = failure.what();
        }
      }
      std::lock_guard lock(*mutex);
      outcomes->push_back(text);
    };
    tasks.spawn(succeeding(), record);
    tasks.spawn(failing(), record);
    tasks.spawn(sleeper(cancelled), record);
    while (tasks.size() > 1) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    tasks.cancel_all();
    try {
      co_await tasks.wait();
    } catch (const errors::Error&) {
    }
    std::lock_guard lock(*mutex);
    std::vector<std::string> sorted = *outcomes;
    std::sort(sorted.begin(), sorted.end());
    co_return sorted;
  };
  const std::vector<std::string> outcomes = rt.block_on(body());
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1], "job failed");
  EXPECT_EQ(outcomes[2], "ok");
  EXPECT_NE(outcomes[0].find("cancel"), std::string::npos) << outcomes[0];
}

// Work on another strand sees the caller's cancellation; and a cancellation racing the work's own
// end must never touch freed memory (the sanitizer build watches this loop).
TEST(RunOn, ForwardsTheCallersCancellationSafely) {
  Runtime rt;
  auto work = [](std::chrono::milliseconds wait) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 7;
  };
  auto caller = [&](std::chrono::milliseconds wait) -> asio::awaitable<int> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await runtime::run_on(strand, work(wait));
  };
  // Runs caller(wait) on a strand of its own, cancels it there after `pause`, as a task set does,
  // and answers whether it was cut short.
  auto cancel_after = [&](std::chrono::milliseconds wait,
                          std::chrono::microseconds pause) -> asio::awaitable<bool> {
    const auto executor = co_await asio::this_coro::executor;
    const auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> outcome = done->get_future();
    auto record = [done](std::exception_ptr error, int) { done->set_value(error != nullptr); };
    asio::co_spawn(strand, caller(wait), asio::bind_cancellation_slot(signal->slot(), record));
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    co_return co_await runtime::blocking([&outcome] { return outcome.get(); });
  };
  // Waits of 0 or 1 ms end about when the cancellation arrives: either outcome is right, and the
  // sanitizer build watches for a signal emitted into a finished operation.
  auto race = [&]() -> asio::awaitable<int> {
    int ended = 0;
    for (int i = 0; i < 200; ++i) {
      co_await cancel_after(std::chrono::milliseconds(i % 2),
                            std::chrono::microseconds(500 * (i % 3)));
      ++ended;
    }
    co_return ended;
  };
  EXPECT_EQ(rt.block_on(race()), 200);
  // A long wait is always cut short.
  EXPECT_TRUE(rt.block_on(cancel_after(std::chrono::seconds(30), std::chrono::milliseconds(20))));
}

TEST(IsCancellation, RecognisesOnlyOperationAborted) {
  EXPECT_FALSE(runtime::is_cancellation(nullptr));
  EXPECT_TRUE(runtime::is_cancellation(
      std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
  EXPECT_FALSE(runtime::is_cancellation(
      std::make_exception_ptr(boost::system::system_error(asio::error::timed_out))));
  EXPECT_FALSE(runtime::is_cancellation(std::make_exception_ptr(errors::fixed_message("failed"))));
}

// How a race member ended, in words: its value, its failure's message, or "aborted".
template <class T>
std::string describe(const runtime::Outcome<T>& outcome) {
  if (runtime::is_cancellation(outcome.error)) return "aborted";
  if (outcome.error) return errors::full_chain(outcome.error);
  if constexpr (std::is_void_v<T>) {
    return "ended";
  } else {
    return outcome.value ? std::to_string(*outcome.value) : "no outcome";
  }
}

// Runs `task` on a strand of its own, cancels it there after `pause` (as a task set does) and
// answers its value, or "aborted" when it ended with operation_aborted.
asio::awaitable<std::string> cancel_after(asio::awaitable<std::string> task,
                                          std::chrono::microseconds pause) {
  const auto executor = co_await asio::this_coro::executor;
  const auto strand = asio::make_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> outcome = done->get_future();
  auto record = [done](std::exception_ptr error, std::string value) {
    done->set_value(error ? (runtime::is_cancellation(error) ? "aborted" : "failed") : value);
  };
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), record));
  co_await runtime::wait_for(pause);
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  co_return co_await runtime::blocking([&outcome] { return outcome.get(); });
}

// A coroutine that turned off Asio's own throw on cancellation reads it with cancelled() and ends
// with throw_if_cancelled() when it chooses; one that did not is stopped at the co_await itself.
TEST(Cancelled, ReadsTheCoroutinesOwnCancellation) {
  Runtime rt;
  auto cleaning_up = []() -> asio::awaitable<std::string> {
    co_await asio::this_coro::throw_if_cancelled(false);
    const bool early = co_await runtime::cancelled();
    try {
      co_await runtime::wait_forever();
    } catch (const boost::system::system_error&) {
    }
    const bool late = co_await runtime::cancelled();
    std::string seen = early ? "cancelled" : "running";
    seen += late ? " cancelled" : " running";
    try {
      co_await runtime::throw_if_cancelled();
      seen += " not thrown";
    } catch (const boost::system::system_error& failure) {
      if (failure.code() == asio::error::operation_aborted) seen += " thrown";
    }
    co_return seen;
  };
  EXPECT_EQ(rt.block_on(cancel_after(cleaning_up(), std::chrono::milliseconds(20))),
            "running cancelled thrown");

  auto plain = []() -> asio::awaitable<std::string> {
    try {
      co_await runtime::wait_forever();
    } catch (const boost::system::system_error&) {
    }
    const bool gone = co_await runtime::cancelled();
    co_return gone ? "went on cancelled" : "went on running";
  };
  EXPECT_EQ(rt.block_on(cancel_after(plain(), std::chrono::milliseconds(20))), "aborted");

  auto untouched = []() -> asio::awaitable<std::string> {
    const bool gone = co_await runtime::cancelled();
    co_await runtime::throw_if_cancelled();
    co_return gone ? "cancelled" : "running";
  };
  EXPECT_EQ(rt.block_on(untouched()), "running");
}

// A race member: ends after `wait` (never without one), then fails or answers 7.
asio::awaitable<int> member(std::optional<std::chrono::milliseconds> wait, bool fails) {
  if (!wait) co_await runtime::wait_forever();
  co_await runtime::wait_for(*wait);
  if (fails) throw errors::fixed_message("member failed");
  co_return 7;
}

TEST(Race, AnswersTheFirstToEndAndCancelsTheOther) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<milliseconds> first_wait;
    bool first_fails;
    std::optional<milliseconds> second_wait;
    bool second_fails;
    std::size_t winner;
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {milliseconds(1), false, std::nullopt, false, 0, "7", "aborted"},
      {milliseconds(1), true, std::nullopt, false, 0, "member failed", "aborted"},
      {std::nullopt, false, milliseconds(0), false, 1, "aborted", "7"},
      {std::nullopt, false, milliseconds(1), true, 1, "aborted", "member failed"},
  };
  Runtime rt;
  for (const Case& one : cases) {
    auto body = [&one]() -> asio::awaitable<runtime::Raced<int, int>> {
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      co_return co_await runtime::race(strand, member(one.first_wait, one.first_fails),
                                       member(one.second_wait, one.second_fails));
    };
    const runtime::Raced<int, int> raced = rt.block_on(body());
    EXPECT_EQ(raced.winner, one.winner);
    EXPECT_EQ(raced.first_won(), one.winner == 0);
    EXPECT_EQ(describe(raced.first), one.first);
    EXPECT_EQ(describe(raced.second), one.second);
  }
}

// Both members run on the strand; the loser has ended by the time the race answers, and one that
// ends on its own while being cancelled keeps its value.
TEST(Race, RunsBothOnTheStrandAndAwaitsTheLoser) {
  Runtime rt;
  auto body = []() -> asio::awaitable<std::vector<std::string>> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    bool loser_ended = false;
    auto quick = [&strand]() -> asio::awaitable<int> {
      co_return strand.running_in_this_thread() ? 1 : 0;
    };
    auto slow = [&strand, &loser_ended]() -> asio::awaitable<int> {
      const bool here = strand.running_in_this_thread();
      try {
        co_await runtime::wait_forever();
      } catch (const boost::system::system_error&) {
      }
      loser_ended = true;
      co_return here&& strand.running_in_this_thread() ? 1 : 0;
    };
    runtime::Raced<int, int> raced = co_await runtime::race(strand, quick(), slow());
    std::vector<std::string> seen = {describe(raced.first), describe(raced.second),
                                     loser_ended ? "loser ended" : "loser running"};
    co_return seen;
  };
  const std::vector<std::string> expected = {"1", "1", "loser ended"};
  EXPECT_EQ(rt.block_on(body()), expected);
}

TEST(Race, ACancelledCallerCancelsBothMembers) {
  Runtime rt;
  auto both = []() -> asio::awaitable<std::string> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    runtime::Raced<void, void> raced =
        co_await runtime::race(strand, runtime::wait_forever(), runtime::wait_forever());
    std::string seen = describe(raced.first) + " " + describe(raced.second);
    const bool gone = co_await runtime::cancelled();
    if (gone) seen += ", caller cancelled";
    co_return seen;
  };
  EXPECT_EQ(rt.block_on(cancel_after(both(), std::chrono::milliseconds(20))),
            "aborted aborted, caller cancelled");
}

// Members that end about when the caller is cancelled: any outcome is right, and the sanitizer
// build watches for a cancellation delivered into a finished member.
TEST(Race, MembersEndingWhileTheCallerIsCancelledStaySafe) {
  Runtime rt;
  auto racer = [](int i) -> asio::awaitable<std::string> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const auto first = std::chrono::milliseconds(i % 2);
    const auto second = std::chrono::milliseconds((i / 2) % 2);
    runtime::Raced<void, void> raced =
        co_await runtime::race(strand, runtime::wait_for(first), runtime::wait_for(second));
    co_return describe(raced.first) + " " + describe(raced.second);
  };
  auto loop = [&]() -> asio::awaitable<int> {
    int ended = 0;
    for (int i = 0; i < 200; ++i) {
      const std::string seen =
          co_await cancel_after(racer(i), std::chrono::microseconds(500 * (i % 3)));
      EXPECT_NE(seen, "failed");
      ++ended;
    }
    co_return ended;
  };
  EXPECT_EQ(rt.block_on(loop()), 200);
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

namespace {

// Work that is abandoned at its limit: the caller resumes although the work never ends, and work
// that ends in time answers how it ended.
TEST(Within, AnswersWorkThatEndsInTimeAndAbandonsWorkThatDoesNot) {
  Runtime rt;
  auto stuck_flag = std::make_shared<std::atomic<bool>>(false);
  auto stuck = [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<int> {
    started->store(true);
    co_await runtime::wait_forever();
    co_return 1;
  };
  auto quick = []() -> asio::awaitable<Token> { co_return Token(7); };
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("preparation failed");
    co_return;
  };
  auto body = [&]() -> asio::awaitable<std::string> {
    std::string seen;
    asio::awaitable<Token> first = quick();
    std::optional<runtime::Outcome<Token>> ended =
        co_await runtime::within(std::chrono::seconds(30), std::move(first));
    seen += ended ? std::to_string(*ended->take().value) : "abandoned";
    asio::awaitable<int> second = stuck(stuck_flag);
    std::optional<runtime::Outcome<int>> abandoned =
        co_await runtime::within(std::chrono::milliseconds(20), std::move(second));
    seen += abandoned ? " ended" : " abandoned";
    asio::awaitable<void> third = failing();
    std::optional<runtime::Outcome<void>> failed =
        co_await runtime::within(std::chrono::seconds(30), std::move(third));
    try {
      if (failed) failed->take();
    } catch (const std::exception& error) {
      seen += std::string(" ") + error.what();
    }
    co_return seen;
  };
  EXPECT_EQ(rt.block_on(body()), "7 abandoned preparation failed");
  EXPECT_TRUE(stuck_flag->load());
}

}  // namespace
