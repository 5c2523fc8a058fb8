// The process runtime: a fixed set of I/O threads, each running an I/O context of its own, and a
// bounded pool of threads for blocking work (files, SQLite, hashing, waiting for child processes).
//
// A coroutine, and every socket and timer it creates on its own executor, stays on the I/O thread
// it was started on: a completion is run by the thread that saw it, without waking another. Work
// is spread over the threads by where it is started: executor() gives each caller the next
// thread's context in turn.
//
// All asynchronous code is C++20 coroutines (boost::asio::awaitable). A coroutine that must block
// writes `co_await runtime::blocking(fn)`: fn runs on the blocking pool and the coroutine resumes
// on its own executor with fn's result, or with fn's exception rethrown.
//
// The blocking pool starts a thread only when work finds no idle one, up to its bound, and a
// thread that has waited kBlockingKeepAlive for work ends: an idle process keeps none of them.
// Waiting primitives that belong to no runtime (channels used as semaphores and signals) run on
// ChannelExecutor, whose execution context starts no threads of its own.
//
// One Runtime exists per process at a time; it registers itself so that blocking() can find the
// pool. Runtime's methods may be called from any thread except that block_on must not be called
// from one of the runtime's own threads. A TaskSet may be used from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/require.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Declared only: the I/O contexts are the runtime's own business, and most of the program never
// names one.
namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace runtime {

namespace asio = boost::asio;

// Threads that run the I/O context.
inline constexpr unsigned kIoThreads = 4;
// Upper bound of the threads that run blocking work.
inline constexpr unsigned kBlockingThreads = 8;
// How long a blocking thread waits for work before it ends.
inline constexpr std::chrono::seconds kBlockingKeepAlive{10};

// An executor that hands each function to `Sink`, never running it inside the caller: Sink has
// `asio::execution_context& context()` and `submit(F&&)`.
// Copies compare equal when they hand to the same sink.
template <class Sink>
class PostingExecutor {
 public:
  explicit PostingExecutor(Sink* sink) noexcept : sink_(sink) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return sink_->context();
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  PostingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& function) const {
    sink_->submit(std::forward<F>(function));
  }

  friend bool operator==(const PostingExecutor& a, const PostingExecutor& b) noexcept {
    return a.sink_ == b.sink_;
  }
  friend bool operator!=(const PostingExecutor& a, const PostingExecutor& b) noexcept {
    return a.sink_ != b.sink_;
  }

 private:
  Sink* sink_;
};

// Threads for blocking work, started when work arrives and no thread is idle (never more than the
// bound), each ending once it has waited `keep_alive` without work. Work is run in the order it
// was submitted. Thread-safe.
class BlockingPool : public asio::execution_context {
 public:
  using executor_type = PostingExecutor<BlockingPool>;

  BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration keep_alive);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops and joins.
  ~BlockingPool();

  executor_type get_executor() noexcept { return executor_type(this); }
  // Drops the work not yet started and lets no thread start any more.
  void stop() noexcept;
  // Waits for every thread to end (after stop(): for the work they are running).
  void join() noexcept;
  // Threads alive now, busy or idle; a snapshot.
  unsigned threads() const;

  asio::execution_context& context() noexcept { return *this; }
  template <class F>
  void submit(F&& function) {
    enqueue(std::make_unique<Job<std::decay_t<F>>>(std::forward<F>(function)));
  }

 private:
  struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Job final : Work {
    explicit Job(F&& f) : function(std::move(f)) {}
    explicit Job(const F& f) : function(f) {}
    void run() override { function(); }
    F function;
  };
  struct State;

  void enqueue(std::unique_ptr<Work> work);
  static void serve(std::shared_ptr<State> state);

  // Shared with the threads, which may outlive the pool's last moments by their own exit.
  std::shared_ptr<State> state_;
};

// Where the waiting primitives that belong to no runtime (the channels of async_permits, signals
// built on channels) live: their execution context starts no threads, and a completion whose
// handler names no executor of its own runs on the next I/O thread of the live process runtime,
// or on the system executor's threads when none is alive. Thread-safe.
class ChannelHome {
 public:
  // The one home of the process; never destroyed, so channels may outlive any runtime.
  static ChannelHome& instance();

  asio::execution_context& context() noexcept { return context_; }
  template <class F>
  void submit(F&& function) {
    asio::require(target(), asio::execution::blocking.never).execute(std::forward<F>(function));
  }

 private:
  ChannelHome() = default;
  static asio::any_io_executor target();

  asio::execution_context context_;
};
using ChannelExecutor = PostingExecutor<ChannelHome>;

// The executor for such primitives.
inline ChannelExecutor channel_executor() { return ChannelExecutor(&ChannelHome::instance()); }

class Runtime {
 public:
  // Starts the I/O threads and the blocking pool and registers this as the process runtime. Throws
  // errors::Error "create compute runtime" over the system's error when a thread cannot be started,
  // or "compute runtime already exists" when another Runtime is alive.
  explicit Runtime(unsigned io_threads = kIoThreads, unsigned blocking_threads = kBlockingThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the I/O context, joins every thread and destroys the tasks that never finished.
  ~Runtime();

  // The I/O context of the next I/O thread in turn.
  asio::any_io_executor executor();
  // The first I/O thread's context.
  asio::io_context& context();
  BlockingPool::executor_type blocking_executor();

  // Runs `task` on the runtime and blocks the calling thread until it completes; returns its value
  // or rethrows its exception.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // The live process runtime, or null.
  static Runtime* current() noexcept;

 private:
  // Runs `task` on the next I/O thread and blocks until it ends; rethrows its failure. Not a
  // template, so that the machinery of spawning and waiting is compiled once, here.
  void run_until_done(asio::awaitable<void> task);
  void stop() noexcept;

  // The contexts, their threads and the pool; only runtime.cpp needs to see them.
  struct State;
  std::unique_ptr<State> state_;
};

// The next I/O thread's context of the process runtime, for work that should be spread over the
// threads (a server's connections); `fallback` when no runtime is alive.
asio::any_io_executor next_executor(asio::any_io_executor fallback);

namespace detail {
// The blocking pool of the process runtime; throws errors::Error when no runtime is alive.
BlockingPool::executor_type blocking_pool();

// One call of blocking work, shared by the caller and the pool thread that runs it.
struct BlockingCall {
  virtual ~BlockingCall() = default;
  // Runs the function once; its exception propagates.
  virtual void run() = 0;
};

// Runs call->run() on the blocking pool and resumes the caller on its own executor, rethrowing
// what run() threw. The work is not connected to the caller's cancellation slot: a cancelled caller
// would otherwise make the spawned wrapper throw on a pool thread, which ends the process.
asio::awaitable<void> run_blocking(std::shared_ptr<BlockingCall> call);

// The result travels in an optional so that R needs no default constructor. The function is
// destroyed on the pool thread right after it ran, as it was handed over to run there.
template <class R, class F>
struct BlockingCallOf final : BlockingCall {
  explicit BlockingCallOf(F&& f) : function(std::move(f)) {}
  void run() override {
    struct Release {
      std::optional<F>& function;
      ~Release() { function.reset(); }
    } release{function};
    if constexpr (std::is_void_v<R>) {
      (*function)();
    } else {
      result.emplace((*function)());
    }
  }
  std::optional<F> function;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
};
}  // namespace detail

// Runs fn() on the blocking pool and resumes the caller on its own executor with the result; an
// exception thrown by fn is rethrown in the caller. fn runs to completion even when the caller is
// cancelled meanwhile.
template <class F>
asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> blocking(F fn) {
  using R = std::decay_t<std::invoke_result_t<F&>>;
  auto call = std::make_shared<detail::BlockingCallOf<R, F>>(std::move(fn));
  co_await detail::run_blocking(call);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->result);
}

// True when the calling coroutine's cancellation has been requested: its owner wants it to end, so
// it must record and report nothing more. Unless the coroutine turned off
// this_coro::throw_if_cancelled, Asio already throws operation_aborted at this co_await once it is
// cancelled; either way the coroutine goes no further.
asio::awaitable<bool> cancelled();

// Throws boost::system::system_error(operation_aborted) when the calling coroutine's cancellation
// has been requested; for coroutines that finish their clean-up after a cancellation and then end.
asio::awaitable<void> throw_if_cancelled();

// True when `error` is the operation_aborted failure with which a cancelled operation ends.
bool is_cancellation(const std::exception_ptr& error);

// How one member of a race ended: with its failure, or with its value.
template <class T>
struct Outcome {
  std::exception_ptr error;
  std::optional<T> value;  // engaged when the member ended without failure

  // The value; rethrows the failure.
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Outcome<void> {
  std::exception_ptr error;

  // Rethrows the failure, if any.
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

// What runtime::race answers: which member ended first, and how each ended. The loser usually
// ended with operation_aborted; one that ended on its own while being cancelled keeps its outcome.
template <class A, class B>
struct Raced {
  std::size_t winner = 0;  // 0 when the first member ended first, 1 when the second did
  Outcome<A> first;
  Outcome<B> second;

  bool first_won() const { return winner == 0; }
};

namespace detail {
// Which of two members ended first, and how the launch of each failed, if it did.
struct RaceOrder {
  std::size_t winner = 0;
  std::exception_ptr first_failure;
  std::exception_ptr second_failure;
};

// Runs both members on `strand` until one ends, cancels the other and waits for it. The members
// keep their own outcomes.
asio::awaitable<RaceOrder> race_members(asio::any_io_executor strand, asio::awaitable<void> first,
                                        asio::awaitable<void> second);

// Runs `work` on `strand` (see run_on).
asio::awaitable<void> run_on_strand(asio::any_io_executor strand, asio::awaitable<void> work);

// Runs `work` and keeps how it ended in `kept`; ends without failure itself.
template <class T>
asio::awaitable<void> keep_outcome(asio::awaitable<T> work, std::shared_ptr<Outcome<T>> kept) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      T value = co_await std::move(work);
      kept->value.emplace(std::move(value));
    }
  } catch (...) {
    kept->error = std::current_exception();
  }
}
}  // namespace detail

// Runs `work` on `strand` and resumes the caller on its own executor with the result (or the
// work's exception). A cancellation of the caller reaches `work`, emitted on `strand`. Use this
// instead of co_await co_spawn(strand, work, use_awaitable): Asio 1.81 forwards the caller's
// cancellation to the other executor through a pointer into the operation, which dangles when the
// work ends while the cancellation is on its way. Here the signal is owned by both sides.
template <class T, class Strand>
asio::awaitable<T> run_on(Strand strand, asio::awaitable<T> work) {
  auto kept = std::make_shared<Outcome<T>>();
  asio::awaitable<void> keeping = detail::keep_outcome(std::move(work), kept);
  co_await detail::run_on_strand(asio::any_io_executor(std::move(strand)), std::move(keeping));
  co_return kept->take();
}

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  auto kept = std::make_shared<Outcome<T>>();
  run_until_done(detail::keep_outcome(std::move(task), kept));
  return kept->take();
}

// Runs `first` and `second` at once, both on `strand`, until one of them ends; the other is then
// cancelled and awaited. Answers which ended first and how each ended; neither outcome is rethrown
// here. A cancellation of the caller reaches both members (on the strand); the caller decides what
// it means for the answer. One strand matters: Asio 1.81 emits the cancellation of the loser
// inline on the thread of the winner's completion.
template <class A, class B, class Strand>
asio::awaitable<Raced<A, B>> race(Strand strand, asio::awaitable<A> first,
                                  asio::awaitable<B> second) {
  auto first_kept = std::make_shared<Outcome<A>>();
  auto second_kept = std::make_shared<Outcome<B>>();
  asio::awaitable<void> first_member = detail::keep_outcome(std::move(first), first_kept);
  asio::awaitable<void> second_member = detail::keep_outcome(std::move(second), second_kept);
  const detail::RaceOrder order = co_await detail::race_members(
      asio::any_io_executor(strand), std::move(first_member), std::move(second_member));
  Raced<A, B> raced;
  raced.winner = order.winner;
  raced.first = std::move(*first_kept);
  raced.second = std::move(*second_kept);
  if (!raced.first.error) raced.first.error = order.first_failure;
  if (!raced.second.error) raced.second.error = order.second_failure;
  co_return raced;
}

namespace detail {
// Runs `work` detached on a strand of the caller's executor and waits for it at most `limit`:
// true when it ended in time. Past the limit the work goes on unobserved.
asio::awaitable<bool> finish_within(std::chrono::steady_clock::duration limit,
                                    asio::awaitable<void> work);
}  // namespace detail

// Runs `work` for at most `limit` without ever waiting for it beyond that: answers how it ended,
// or nothing once the limit has passed first. Abandoned work is not cancelled (it may be stuck
// where no cancellation reaches); it runs on unobserved and its outcome is dropped, so it must own
// everything it touches. A cancellation of the caller ends the wait with operation_aborted and
// likewise leaves the work running.
template <class T>
asio::awaitable<std::optional<Outcome<T>>> within(std::chrono::steady_clock::duration limit,
                                                  asio::awaitable<T> work) {
  auto kept = std::make_shared<Outcome<T>>();
  const bool ended =
      co_await detail::finish_within(limit, detail::keep_outcome(std::move(work), kept));
  if (!ended) co_return std::nullopt;
  co_return std::move(*kept);
}

// Completes once `deadline` has passed; fails with operation_aborted when cancelled first.
asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

// Completes once `duration` has passed; fails with operation_aborted when cancelled first.
asio::awaitable<void> wait_for(std::chrono::steady_clock::duration duration);

// A set of owned background tasks that can be cancelled and awaited as a whole. Each task runs on
// its own strand of the given executor, so cancelling it never races with its own progress.
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Requests cancellation of the tasks still running without waiting for them; an owner whose
  // tasks refer to it must co_await wait() before it goes away.
  ~TaskSet();

  // Starts `task`. Its failure is kept for wait(); a cancelled task's operation_aborted is not.
  // `ended`, when given, is called with the task's outcome (null for success) on the task's strand
  // just before the task leaves the set.
  void spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> ended = {});
  // Requests terminal cancellation of every task running now.
  void cancel_all();
  // Completes once no task is running; rethrows the first failure of a task, if any.
  asio::awaitable<void> wait();
  // Number of tasks still running.
  std::size_t size() const;

 private:
  struct State;
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// SIGTERM and SIGINT, caught from construction until destruction: a signal that arrives before
// next() is called is kept for it, and later signals change nothing unless waited for. Used by
// one task at a time.
class TerminationSignals {
 public:
  // Installs the handlers now; throws "install termination signal" when they cannot be.
  explicit TerminationSignals(asio::any_io_executor executor);
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  ~TerminationSignals();

  // Completes at the next SIGTERM or SIGINT and returns the signal number.
  asio::awaitable<int> next();

 private:
  struct Set;
  std::unique_ptr<Set> set_;
};

// Waits without end: completes only by cancellation (operation_aborted).
asio::awaitable<void> wait_forever();

// Completes at the first SIGTERM or SIGINT after the call and returns the signal number. Fails with
// "install termination signal" when the handlers cannot be installed.
asio::awaitable<int> termination_signal();

}  // namespace runtime
