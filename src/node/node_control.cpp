#include "node/node_control.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <mutex>
#include <utility>

#include "core/runtime.hpp"

namespace node_control {

namespace asio = boost::asio;

struct Controller::State {
  // The `changed` signal: a channel with room for one message is a notify-one primitive. A send
  // hands the message to a waiting receiver, or keeps it as the one permit for the next; a send
  // into a full buffer is dropped, as the permit is already there. A cancelled receive (by
  // cancel_waits or its own cancellation) that was the last one waiting leaves the channel keeping
  // nothing: Asio 1.81 then blocks sends, so a send while nobody waits is dropped until a send has
  // woken a waiting receiver, which makes room for the permit again. It runs on the channel
  // executor, which starts no threads, so each waiter resumes on its own executor.
  using Signal = asio::experimental::basic_concurrent_channel<runtime::ChannelExecutor,
                                                              asio::experimental::channel_traits<>,
                                                              void(boost::system::error_code)>;
  Signal changed{runtime::channel_executor(), 1};

  mutable std::mutex command_mutex;
  std::optional<PendingCommand> command;  // guarded by command_mutex

  mutable std::mutex recorder_mutex;
  std::optional<operational_events::Recorder> recorder;  // guarded by recorder_mutex

  // Written by the main loop alone, read by the preflight builder.
  std::atomic<std::uint32_t> active_jobs{0};
  std::atomic<bool> reporting{false};

  void signal() { changed.try_send(boost::system::error_code{}); }
};

Controller::Controller() : state_(std::make_shared<State>()) {}

void Controller::events(operational_events::Recorder recorder) const {
  std::lock_guard lock(state_->recorder_mutex);
  state_->recorder = std::move(recorder);
}

void Controller::event(operational_events::Code code) const {
  std::lock_guard lock(state_->recorder_mutex);
  if (state_->recorder) state_->recorder->emit(operational_events::Event::make(code));
}

void Controller::request(const node_restart_protocol::CommandMetadata& command) const {
  // The event first: the two locks are never held together.
  event(operational_events::Code::control_requested);
  {
    std::lock_guard lock(state_->command_mutex);
    state_->command = PendingCommand{command.command_id, command.action, false};
  }
  state_->signal();
}

void Controller::release(std::string_view command_id) const {
  {
    std::lock_guard lock(state_->command_mutex);
    if (state_->command && state_->command->command_id == command_id) state_->command.reset();
  }
  state_->signal();
}

std::optional<PendingCommand> Controller::pending() const {
  std::lock_guard lock(state_->command_mutex);
  return state_->command;
}

void Controller::activity(std::size_t running_tasks, std::size_t active_claims) const {
  state_->active_jobs.store(
      static_cast<std::uint32_t>(std::min<std::size_t>(active_claims, kMaxActive)),
      std::memory_order_relaxed);
  std::lock_guard lock(state_->command_mutex);
  if (running_tasks == 0 && state_->command &&
      (active_claims == 0 || state_->command->action == wire::RestartAction::force_restart)) {
    state_->command->drained = true;
  }
}

std::uint32_t Controller::active_jobs() const {
  return state_->active_jobs.load(std::memory_order_relaxed);
}

asio::awaitable<void> Controller::changed() const {
  // The handle keeps the state alive while the receive waits.
  std::shared_ptr<State> state = state_;
  co_await state->changed.async_receive(asio::use_awaitable);
}

void Controller::cancel_waits() const { state_->changed.cancel(); }

void Controller::set_reporting(bool on) const { state_->reporting.store(on); }
bool Controller::reporting() const { return state_->reporting.load(std::memory_order_acquire); }

}  // namespace node_control
