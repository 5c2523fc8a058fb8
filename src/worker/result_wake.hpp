// The result writer's wake channel: a bounded channel of empty messages. Job tasks hold sending
// ends (a WakeUp each) and offer one message after journaling a result for the outbox; the writer
// holds the one receiving end and runs a pass for every message, or when its period passes.
//
// Offering never waits: a message that finds the channel full is dropped, which loses nothing,
// since the next pass reads the whole outbox anyway. The channel closes when the last copy of the
// sending end is destroyed. Senders may be copied and used on any thread; the receiver belongs to
// one task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "worker/job_tasks.hpp"

namespace worker {

class WakeReceiver {
 public:
  struct State;
  explicit WakeReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Waits for a message or until `period` has passed, whichever comes first, and answers true;
  // answers false once every sender is gone and nothing is queued. A message that arrives as the
  // period ends is taken, never lost.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration period) const;

 private:
  std::shared_ptr<State> state_;
};

struct WakeChannel {
  WakeUp sender;
  WakeReceiver receiver;
};

// How many messages wait at most.
inline constexpr std::size_t kWakeCapacity = 4;

// A new channel holding up to `capacity` messages.
WakeChannel wake_channel(std::size_t capacity = kWakeCapacity);

}  // namespace worker
