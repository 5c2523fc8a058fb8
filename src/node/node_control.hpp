// The worker's operator-command controller: the one place where a pending operator command (a
// restart asked for by the operator) waits until the worker is ready for it.
//
// The polling task takes commands in and releases them; the main loop and the claim cycle read
// the pending command and report how busy the worker is; the heartbeat task sets the reporting
// switch from the coordinator's reply. Command polling itself is not part of this build:
// poll_commands stays idle, so no command is ever pending yet.
//
// A Controller is a cheap shared handle: copies refer to the same state and any thread may call
// any method at once. Methods hold a short internal mutex; change callbacks run outside it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http_client.hpp"
#include "telemetry/operational_events.hpp"

namespace node_control {

// Largest active-job count the restart preflight keeps.
inline constexpr std::uint32_t kMaxActive = 32;

struct PendingCommand {
  std::string id;
  // Set when the command does not wait for running jobs (a forced restart).
  bool force = false;
};

struct Activity {
  std::uint32_t active = 0;
  // The pending command may run now: no job runs and no claim waits for it.
  bool drained = false;
};

class Controller {
 public:
  // A controller with no pending command and reporting off.
  Controller();

  // Attaches the event recorder that command events go to.
  void events(operational_events::Recorder recorder) const;

  // A copy of the pending command, or none.
  std::optional<PendingCommand> pending() const;

  // Stores the active count (capped at kMaxActive) and, with a command pending, marks it drained
  // when no job runs and either no claim is journaled or the command does not wait for jobs.
  void activity(std::size_t running_jobs, std::size_t journaled_claims) const;
  Activity activity_state() const;

  // Takes `command` in as pending, or releases the pending one; both wake the change callbacks.
  void take_in(PendingCommand command) const;
  void release() const;

  // Calls `callback` after every later take_in or release, on the caller's thread.
  void on_change(std::function<void()> callback) const;

  // The operator-command reporting switch, set from the coordinator's heartbeat reply.
  void set_reporting(bool on) const;
  bool reporting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the polling task needs to know of the worker it runs in, taken from the worker's
// configuration.
struct PollTarget {
  std::string node_id;
  std::string coordinator_url;
  // The worker's journal database; the operator-command journal is named after it.
  std::filesystem::path database;
};

// The long-lived operator-command polling task. Not part of this build: it waits, doing
// nothing, until it is cancelled.
boost::asio::awaitable<void> poll_commands(PollTarget target, security::Client client,
                                           std::string token, Controller controller);

}  // namespace node_control
