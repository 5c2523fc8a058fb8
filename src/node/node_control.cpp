#include "node/node_control.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace node_control {

struct Controller::State {
  mutable std::mutex mutex;
  std::optional<PendingCommand> pending;
  Activity activity;
  operational_events::Recorder recorder;
  std::vector<std::function<void()>> callbacks;
  std::atomic<bool> reporting{false};

  void notify() {
    std::vector<std::function<void()>> copy;
    {
      std::lock_guard lock(mutex);
      copy = callbacks;
    }
    for (const auto& callback : copy) callback();
  }
};

Controller::Controller() : state_(std::make_shared<State>()) {}

void Controller::events(operational_events::Recorder recorder) const {
  std::lock_guard lock(state_->mutex);
  state_->recorder = std::move(recorder);
}

std::optional<PendingCommand> Controller::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

void Controller::activity(std::size_t running_jobs, std::size_t journaled_claims) const {
  std::lock_guard lock(state_->mutex);
  state_->activity.active =
      static_cast<std::uint32_t>(std::min<std::size_t>(running_jobs, kMaxActive));
  if (state_->pending && running_jobs == 0 && (journaled_claims == 0 || state_->pending->force)) {
    state_->activity.drained = true;
  }
}

Activity Controller::activity_state() const {
  std::lock_guard lock(state_->mutex);
  return state_->activity;
}

void Controller::take_in(PendingCommand command) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = std::move(command);
    state_->activity.drained = false;
  }
  state_->notify();
}

void Controller::release() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.reset();
    state_->activity.drained = false;
  }
  state_->notify();
}

void Controller::on_change(std::function<void()> callback) const {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.push_back(std::move(callback));
}

void Controller::set_reporting(bool on) const { state_->reporting.store(on); }
bool Controller::reporting() const { return state_->reporting.load(); }

boost::asio::awaitable<void> poll_commands(PollTarget, security::Client, std::string, Controller) {
  co_await runtime::wait_forever();
}

}  // namespace node_control
