#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace runtime {
namespace {

std::atomic<Runtime*> process_runtime{nullptr};

}  // namespace

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// BlockingPool

struct BlockingPool::State {
  State(unsigned max_threads, std::chrono::steady_clock::duration keep_alive)
      : max_threads(std::max(max_threads, 1U)), keep_alive(keep_alive) {}

  const unsigned max_threads;
  const std::chrono::steady_clock::duration keep_alive;
  mutable std::mutex mutex;
  std::condition_variable work_ready;       // work queued, or stopped
  std::condition_variable all_ended;        // threads reached 0
  std::deque<std::unique_ptr<Work>> queue;  // guarded by mutex
  // Guarded by mutex. A thread moves its own handle from `live` to `ended` as its last step under
  // the lock; the next thread to start, or join(), joins the ended ones, so that no thread is
  // still running its thread-exit handlers (OpenSSL frees its per-thread state there) once join()
  // has returned.
  std::map<std::thread::id, std::thread> live;
  std::vector<std::thread> ended;
  unsigned threads = 0;                     // guarded by mutex; alive, busy or idle
  unsigned idle = 0;                        // guarded by mutex; waiting for work
  bool stopped = false;                     // guarded by mutex
};

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration keep_alive)
    : state_(std::make_shared<State>(max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::enqueue(std::unique_ptr<Work> work) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopped) return;
  state_->queue.push_back(std::move(work));
  // Every idle thread is already claimed by queued work when the queue is longer than the idle
  // count: only then does a new thread help.
  if (state_->queue.size() <= state_->idle || state_->threads >= state_->max_threads) {
    state_->work_ready.notify_one();
    return;
  }
  ++state_->threads;
  try {
    std::thread thread(serve, state_);
    const std::thread::id id = thread.get_id();
    state_->live.emplace(id, std::move(thread));
  } catch (...) {
    --state_->threads;
    // Queued work waits for a thread that ends its current work; with none alive it is lost.
    if (state_->threads == 0) {
      state_->queue.pop_back();
      throw;
    }
  }
}

void BlockingPool::serve(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  // The enqueue that started this thread registered it before releasing the lock.
  std::vector<std::thread> reap;
  reap.swap(state->ended);
  lock.unlock();
  for (std::thread& thread : reap) thread.join();
  reap.clear();
  lock.lock();
  for (;;) {
    if (state->queue.empty() && !state->stopped) {
      ++state->idle;
      state->work_ready.wait_for(lock, state->keep_alive,
                                 [&] { return !state->queue.empty() || state->stopped; });
      --state->idle;
    }
    if (state->stopped || state->queue.empty()) break;
    std::unique_ptr<Work> work = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    work->run();
    work.reset();
    lock.lock();
  }
  auto self = state->live.find(std::this_thread::get_id());
  state->ended.push_back(std::move(self->second));
  state->live.erase(self);
  if (--state->threads == 0) state->all_ended.notify_all();
}

void BlockingPool::stop() noexcept {
  std::deque<std::unique_ptr<Work>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->queue);
  }
  state_->work_ready.notify_all();
}

void BlockingPool::join() noexcept {
  std::vector<std::thread> reap;
  {
    std::unique_lock lock(state_->mutex);
    state_->all_ended.wait(lock, [&] { return state_->threads == 0; });
    reap.swap(state_->ended);
  }
  for (std::thread& thread : reap) thread.join();
}

unsigned BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

// ---------------------------------------------------------------------------------------------
// ChannelHome

ChannelHome& ChannelHome::instance() {
  // Never destroyed: a channel may be destroyed after main has returned.
  static ChannelHome* home = new ChannelHome();
  return *home;
}

asio::any_io_executor ChannelHome::target() {
  return next_executor(asio::any_io_executor(asio::system_executor()));
}

// ---------------------------------------------------------------------------------------------
// Runtime

// An I/O context run by one thread, whose services can be shut down before any context is
// destroyed: work left on one context may own sockets and timers of another.
class Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
};

struct Runtime::State {
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::vector<std::unique_ptr<Context>> contexts;  // one per I/O thread, at least one
  std::vector<WorkGuard> work;
  std::atomic<std::size_t> next_context{0};
  std::optional<BlockingPool> pool;  // engaged for the whole life of a constructed Runtime
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : state_(std::make_unique<State>()) {
  io_threads = std::max(io_threads, 1U);
  state_->contexts.reserve(io_threads);
  state_->work.reserve(io_threads);
  for (unsigned i = 0; i < io_threads; ++i) {
    // Each context is run by one thread, which lets Asio skip waking another for a completion.
    state_->contexts.push_back(std::make_unique<Context>());
    state_->work.emplace_back(state_->contexts.back()->get_executor());
  }
  Runtime* expected = nullptr;
  if (!process_runtime.compare_exchange_strong(expected, this)) {
    throw errors::fixed_message("compute runtime already exists");
  }
  try {
    state_->pool.emplace(blocking_threads, kBlockingKeepAlive);
    state_->threads.reserve(io_threads);
    for (const std::unique_ptr<Context>& context : state_->contexts) {
      state_->threads.emplace_back([&io = *context] { io.run(); });
    }
  } catch (...) {
    stop();
    errors::rethrow_with_context("create compute runtime");
  }
}

Runtime::~Runtime() {
  stop();
  // The tasks that never finished are destroyed with every context still in place.
  for (const std::unique_ptr<Context>& context : state_->contexts) context->shut_down();
}

asio::any_io_executor Runtime::executor() {
  const std::size_t turn = state_->next_context.fetch_add(1, std::memory_order_relaxed);
  return state_->contexts[turn % state_->contexts.size()]->get_executor();
}

asio::io_context& Runtime::context() { return *state_->contexts.front(); }

BlockingPool::executor_type Runtime::blocking_executor() { return state_->pool->get_executor(); }

void Runtime::run_until_done(asio::awaitable<void> task) {
  auto done = asio::co_spawn(executor(), std::move(task), asio::use_future);
  done.get();
}

void Runtime::stop() noexcept {
  for (State::WorkGuard& work : state_->work) work.reset();
  for (const std::unique_ptr<Context>& context : state_->contexts) context->stop();
  for (std::thread& thread : state_->threads) {
    if (thread.joinable()) thread.join();
  }
  if (state_->pool) {
    state_->pool->stop();
    state_->pool->join();
  }
  Runtime* self = this;
  process_runtime.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() noexcept { return process_runtime.load(); }

asio::any_io_executor next_executor(asio::any_io_executor fallback) {
  Runtime* runtime = Runtime::current();
  return runtime == nullptr ? std::move(fallback) : runtime->executor();
}

namespace detail {
BlockingPool::executor_type blocking_pool() {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) throw errors::fixed_message("compute runtime is not running");
  return runtime->blocking_executor();
}

namespace {

asio::awaitable<void> call_blocking(std::shared_ptr<BlockingCall> call) {
  call->run();
  co_return;
}

// The completion token of blocking work: connected to no cancellation slot.
auto uncancellable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_blocking(std::shared_ptr<BlockingCall> call) {
  asio::awaitable<void> work = call_blocking(std::move(call));
  co_await asio::co_spawn(blocking_pool(), std::move(work), uncancellable());
}

asio::awaitable<void> run_on_strand(asio::any_io_executor strand, asio::awaitable<void> work) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  co_await asio::co_spawn(strand, std::move(work),
                          asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// TaskSet

// A suspended wait(): where to resume it and how.
struct Waiter {
  asio::any_io_executor executor;
  std::function<void(std::exception_ptr)> resume;
};

struct TaskSet::State {
  struct Task {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  mutable std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Task> tasks;
  std::vector<Waiter> waiters;
  std::exception_ptr first_failure;

  // Runs on the task's strand once the task has ended.
  void finished(std::uint64_t id, std::exception_ptr error) {
    std::vector<Waiter> ready;
    std::exception_ptr failure;
    {
      std::lock_guard lock(mutex);
      tasks.erase(id);
      if (error && !first_failure && !is_cancellation(error)) first_failure = error;
      if (tasks.empty()) {
        ready.swap(waiters);
        failure = first_failure;
      }
    }
    for (Waiter& waiter : ready) complete(std::move(waiter), failure);
  }

  // Resumes a waiter on its own executor, never inside the caller.
  static void complete(Waiter waiter, std::exception_ptr failure) {
    asio::post(waiter.executor, [resume = std::move(waiter.resume), failure] { resume(failure); });
  }
};

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> ended) {
  auto strand = asio::make_strand(executor_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The lock covers registration and start, so cancel_all either misses the task entirely or
  // reaches it after its cancellation slot is connected.
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->next_id++;
  state_->tasks.emplace(id, State::Task{strand, signal});
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(),
                                              [state = state_, id, signal,
                                               ended = std::move(ended)](std::exception_ptr error) {
                                                // First, so that a wait() that completes
                                                // has seen the callbacks of its tasks.
                                                if (ended) ended(error);
                                                state->finished(id, std::move(error));
                                              }));
}

void TaskSet::cancel_all() {
  std::lock_guard lock(state_->mutex);
  for (auto& [id, task] : state_->tasks) {
    // Emitting on the task's strand serialises the cancellation with the task itself; a task that
    // finished meanwhile is skipped.
    asio::post(task.strand, [state = state_, id = id] {
      std::shared_ptr<asio::cancellation_signal> signal;
      {
        std::lock_guard lock(state->mutex);
        auto found = state->tasks.find(id);
        if (found == state->tasks.end()) return;
        signal = found->second.signal;
      }
      signal->emit(asio::cancellation_type::terminal);
    });
  }
}

asio::awaitable<void> TaskSet::wait() {
  std::shared_ptr<State> state = state_;
  // Named before the co_await: g++ 12 destroys a capturing lambda written inside it twice.
  auto initiation = [state](auto handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    // std::function needs a copyable target; the handler itself is move-only.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    Waiter waiter{executor, [shared](std::exception_ptr failure) {
                    std::move (*shared)(std::move(failure));
                  }};
    std::exception_ptr failure;
    {
      std::lock_guard lock(state->mutex);
      if (!state->tasks.empty()) {
        state->waiters.push_back(std::move(waiter));
        return;
      }
      failure = state->first_failure;
    }
    State::complete(std::move(waiter), failure);
  };
  // A non-null exception_ptr completion is rethrown here by use_awaitable.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

// ---------------------------------------------------------------------------------------------
// Cancellation and races

asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> throw_if_cancelled() {
  // Named first: g++ 12 miscompiles `if (co_await ...) throw ...;` (the process dies of SIGILL).
  const bool gone = co_await cancelled();
  if (gone) throw boost::system::system_error(asio::error::operation_aborted);
}

namespace detail {
namespace {

// The race itself; runs on `strand`, so that the group's cancellation of the loser, emitted from
// the winner's completion, is serialised with the loser.
asio::awaitable<RaceOrder> race_on_strand(asio::any_io_executor strand, asio::awaitable<void> first,
                                          asio::awaitable<void> second) {
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, std::move(first), asio::deferred),
      asio::co_spawn(strand, std::move(second), asio::deferred));
  auto [order, first_failure, second_failure] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  RaceOrder answer;
  answer.winner = order[0];
  answer.first_failure = first_failure;
  answer.second_failure = second_failure;
  co_return answer;
}

}  // namespace

asio::awaitable<RaceOrder> race_members(asio::any_io_executor strand, asio::awaitable<void> first,
                                        asio::awaitable<void> second) {
  asio::awaitable<RaceOrder> race = race_on_strand(strand, std::move(first), std::move(second));
  co_return co_await run_on(strand, std::move(race));
}

}  // namespace detail

asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
namespace {

// The meeting point of work run within a limit and the caller waiting for it; touched only on
// the strand both run on.
struct Deadline {
  explicit Deadline(asio::any_io_executor strand) : timer(std::move(strand)) {}
  asio::steady_timer timer;
  bool ended = false;
};

asio::awaitable<void> run_then_signal(std::shared_ptr<Deadline> deadline,
                                      asio::awaitable<void> work) {
  co_await std::move(work);
  deadline->ended = true;
  deadline->timer.cancel();
}

asio::awaitable<bool> await_deadline(std::shared_ptr<Deadline> deadline) {
  if (!deadline->ended) {
    // Ends at the limit, or earlier when the work cancels the timer.
    co_await deadline->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return deadline->ended;
}

}  // namespace

asio::awaitable<bool> finish_within(std::chrono::steady_clock::duration limit,
                                    asio::awaitable<void> work) {
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto deadline = std::make_shared<Deadline>(strand);
  deadline->timer.expires_after(limit);
  asio::co_spawn(strand, run_then_signal(deadline, std::move(work)), asio::detached);
  co_return co_await run_on(strand, await_deadline(deadline));
}

}  // namespace detail

asio::awaitable<void> wait_for(std::chrono::steady_clock::duration duration) {
  co_await wait_until(std::chrono::steady_clock::now() + duration);
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

struct TerminationSignals::Set {
  explicit Set(asio::any_io_executor executor) : signals(std::move(executor)) {}
  asio::signal_set signals;
};

TerminationSignals::TerminationSignals(asio::any_io_executor executor)
    : set_(std::make_unique<Set>(std::move(executor))) {
  try {
    set_->signals.add(SIGTERM);
    set_->signals.add(SIGINT);
  } catch (...) {
    errors::rethrow_with_context("install termination signal");
  }
}

TerminationSignals::~TerminationSignals() = default;

asio::awaitable<int> TerminationSignals::next() {
  co_return co_await set_->signals.async_wait(asio::use_awaitable);
}

asio::awaitable<int> termination_signal() {
  TerminationSignals signals(co_await asio::this_coro::executor);
  co_return co_await signals.next();
}

}  // namespace runtime
