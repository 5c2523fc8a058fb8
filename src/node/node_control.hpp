// The worker's operator-command controller: where the job loop and the execution of an operator
// command (a restart asked for by the operator) meet.
//
// While a command is pending the worker claims no work and does not update itself; the main loop
// reports after every pass how much work is still in progress, and the controller marks the
// command drained once the node is ready for it. The controller also carries whether the
// coordinator accepts node-control traffic (set by the heartbeat) and how many claims are active
// (for the restart preflight), and it records the node-control events.
//
// Includes core, protocol and telemetry (the operational event recorder that the node-control
// events go through).
//
// A Controller is a cheap shared handle: copies share one state, and any thread may call any
// method at once. The pending command and the event recorder sit behind two mutexes that are never
// held together; the `changed` signal is raised only after the command lock is let go.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/node_restart_protocol.hpp"
#include "telemetry/operational_events.hpp"

namespace node_control {

// Largest active-claim count the controller keeps: the bound of a preflight's active_jobs.
inline constexpr std::uint32_t kMaxActive = node_restart_protocol::kMaxActiveJobs;

// The operator command now being carried out on this node.
struct PendingCommand {
  std::string command_id;
  // restart waits until no job task runs and no claim is active; force_restart only until no job
  // task runs (the worker aborts its job tasks).
  wire::RestartAction action = wire::RestartAction::restart;
  // Set by activity() once the node is ready for the command; reset by request().
  bool drained = false;
};

class Controller {
 public:
  // A fresh controller: no command, no recorder, no active claims, reporting off.
  Controller();

  // Attaches the event recorder, replacing any earlier one.
  void events(operational_events::Recorder recorder) const;
  // Records a new event of `code` when a recorder is attached; otherwise nothing.
  void event(operational_events::Code code) const;

  // Records control_requested, makes `command` the pending one (replacing any other, not drained)
  // and signals `changed`.
  void request(const node_restart_protocol::CommandMetadata& command) const;
  // Clears the pending command when its id is `command_id`, byte for byte; signals `changed` in
  // every case.
  void release(std::string_view command_id) const;
  // A copy of the pending command, or none.
  std::optional<PendingCommand> pending() const;

  // The main loop's report: stores min(active_claims, 32) as the active count, and marks a pending
  // command drained when no job task runs and either no claim is active or it is a forced
  // restart. Never un-drains.
  void activity(std::size_t running_tasks, std::size_t active_claims) const;
  // The active count last reported.
  std::uint32_t active_jobs() const;

  // Waits for the `changed` signal: one waiter is woken per signal, and a signal given while
  // nobody waits lets the next waiter pass at once (one permit is kept, never more). Cancellable;
  // once a cancelled wait was the last one waiting, no permit is kept until a signal has woken a
  // waiter.
  boost::asio::awaitable<void> changed() const;
  // Ends every `changed` wait now pending with operation_aborted, handed to its own executor. An
  // owner that goes away calls this: a wait left inside the signal would otherwise outlive the
  // executor its coroutine runs on, and be destroyed only when the process's system context is.
  void cancel_waits() const;

  // Whether the coordinator accepts node-control traffic from this node.
  void set_reporting(bool on) const;
  bool reporting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace node_control
