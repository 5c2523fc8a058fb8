/*
 * Runs posted and delayed work through one Asio context, in the thread that calls run. Delayed
 * work is a steady timer whose handler checks both Asio's error and a flag of its own before
 * running.
 */
#include "personal-bridge/main_queue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace personal_bridge {
namespace {

class AsioTimer final : public MainQueue::Timer {
 public:
  explicit AsioTimer(boost::asio::io_context& context) : timer(context) {}
  // A timer whose handler is already queued is not stopped by the timer's own cancel.
  void cancel() override {
    cancelled = true;
    timer.cancel();
  }

  boost::asio::steady_timer timer;
  bool cancelled = false;
};

}  // namespace

struct AsioMainQueue::Context {
  boost::asio::io_context io{1};
  // Keeps run from returning while the queue is idle. Declared after `io`, so it is built from a
  // live context and released before it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

AsioMainQueue::AsioMainQueue() : context_(std::make_unique<Context>()) {}

AsioMainQueue::~AsioMainQueue() = default;

void AsioMainQueue::run() { context_->io.run(); }

void AsioMainQueue::post(std::function<void()> work) {
  boost::asio::post(context_->io, std::move(work));
}

std::shared_ptr<MainQueue::Timer> AsioMainQueue::after(std::chrono::steady_clock::duration delay,
                                                       std::function<void()> work) {
  auto timer = std::make_shared<AsioTimer>(context_->io);
  timer->timer.expires_after(delay);
  // The handler holds the timer alive; without that, dropping the returned handle would destroy
  // the timer and cancel the wait.
  timer->timer.async_wait([timer, work = std::move(work)](const boost::system::error_code& error) {
    // The error covers a wait that was cancelled in time, the flag one whose handler was already
    // queued.
    if (!error && !timer->cancelled) work();
  });
  return timer;
}

const timekeeping::Clock& AsioMainQueue::clock() const { return timekeeping::system_clock(); }

}  // namespace personal_bridge
