#include "worker/result_wake.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime.hpp"

namespace worker {

namespace asio = boost::asio;

// A counter rather than an Asio channel: a buffered channel whose receive is cancelled (as each
// wait that ends by its period does) stops buffering until the next receive begins, which would
// drop every message sent during a pass.
struct WakeReceiver::State {
  explicit State(std::size_t capacity) : capacity(capacity) {}

  // Wakes the waiting receiver, if any, on its own strand. Called with the mutex held.
  void notify() {
    if (!waiting) return;
    std::shared_ptr<asio::steady_timer> timer = waiting;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  std::mutex mutex;
  const std::size_t capacity;
  std::size_t pending = 0;
  bool closed = false;
  // The timer of the wait in progress; its executor is the strand the wait runs on.
  std::shared_ptr<asio::steady_timer> waiting;
};

namespace {

// Closes the channel when the last copy of the sending end goes.
struct Sender {
  explicit Sender(std::shared_ptr<WakeReceiver::State> state) : state(std::move(state)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->notify();
  }
  std::shared_ptr<WakeReceiver::State> state;
};

// Takes one message: true for a message, false when closed, nothing when neither.
std::optional<bool> take(WakeReceiver::State& state) {
  if (state.pending > 0) {
    --state.pending;
    return true;
  }
  if (state.closed) return false;
  return std::nullopt;
}

// Runs on a strand, which also runs every cancel a sender posts to the timer.
asio::awaitable<bool> wait_on(std::shared_ptr<WakeReceiver::State> state,
                              std::chrono::steady_clock::duration period) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, period);
  {
    std::lock_guard lock(state->mutex);
    if (const std::optional<bool> taken = take(*state)) co_return *taken;
    state->waiting = timer;
  }
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(state->mutex);
  state->waiting.reset();
  // Neither a message nor the end: the period passed (or the wait was cancelled).
  co_return take(*state).value_or(true);
}

}  // namespace

asio::awaitable<bool> WakeReceiver::wait(std::chrono::steady_clock::duration period) const {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const bool woken = co_await runtime::run_on(strand, wait_on(state_, period));
  co_await runtime::throw_if_cancelled();
  co_return woken;
}

WakeChannel wake_channel(std::size_t capacity) {
  auto state = std::make_shared<WakeReceiver::State>(capacity);
  auto sender = std::make_shared<Sender>(state);
  WakeUp offer = [sender] {
    WakeReceiver::State& shared = *sender->state;
    std::lock_guard lock(shared.mutex);
    if (shared.pending < shared.capacity) ++shared.pending;
    shared.notify();
  };
  return WakeChannel{std::move(offer), WakeReceiver(std::move(state))};
}

}  // namespace worker
