// The worker's operator-command polling task: every 5 seconds, while the coordinator accepts
// node-control traffic, it reports the failed commands the coordinator has not acknowledged yet,
// then polls with the node's boot identity and a fresh preflight, and carries out the command it
// gets (journaled first, so that each runs at most once). The task never ends on its own and none
// of its failures stops computation: a run that cannot go on pauses 30 seconds and starts over.
//
// A CommandPoller is one run: it owns the journal and the run's HTTP client, and is used by one
// task at a time. poll_commands owns its poller; the controller it shares with the worker is
// thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/http_client.hpp"
#include "node/node_bootstrap.hpp"
#include "node/node_control.hpp"
#include "node/node_control_command.hpp"
#include "node/node_control_journal.hpp"

namespace node_control {

// What the polling task needs to know of the worker it runs in, taken from its configuration.
struct PollTarget {
  std::string node_id;
  std::string coordinator_url;
  // The worker's journal database; the operator-command journal is named after it.
  std::filesystem::path database;
  std::filesystem::path token_file;
  // How worker.toml is read for the boot facts of a preflight.
  node_bootstrap::ConfigurationDecoder decode;
};

// The task's timing and host; tests shorten the waits and give stand-ins.
struct PollOptions {
  // The boot facts are read with the target's configuration unless `host.inspect` is set.
  ControlHost host;
  // The wait before each pass, and the pause after a run ended.
  std::chrono::steady_clock::duration period = std::chrono::seconds(5);
  std::chrono::steady_clock::duration pause = std::chrono::seconds(30);
  // Builds the client that replaces a failing one (security::client when unset).
  std::function<security::Client()> new_client;
};

enum class PassOutcome {
  idle,       // reporting is off: nothing was sent or read
  succeeded,  // the pass did what it came for
  failed,     // some step failed; counted towards a client rebuild
};

class CommandPoller {
 public:
  // Starts a run: opens the operator-command journal and reads the boot identity. Blocks (SQLite,
  // files); the errors of both pass up.
  static std::unique_ptr<CommandPoller> start(PollTarget target, security::Client client,
                                              std::string token, Controller controller,
                                              PollOptions options);

  // One pass: failure reports, the poll, and the command it brings. Counts failed passes and
  // rebuilds the client at the third in a row; throws only when that rebuild fails, which ends
  // the run.
  boost::asio::awaitable<PassOutcome> pass();

  // Consecutive failed passes since the last success or rebuild.
  std::uint8_t failures() const { return failures_; }
  // The run's boot identity.
  const std::string& boot_id() const { return boot_id_; }

 private:
  CommandPoller(PollTarget target, CoordinatorLink link, Controller controller, PollOptions options,
                Journal journal, std::string boot_id);

  boost::asio::awaitable<bool> report_failures();
  boost::asio::awaitable<bool> poll();
  boost::asio::awaitable<bool> handle(node_restart_protocol::CommandMetadata command);
  void count(bool succeeded);

  PollTarget target_;
  CoordinatorLink link_;
  Controller controller_;
  PollOptions options_;
  Journal journal_;
  std::string boot_id_;
  std::uint8_t failures_ = 0;
};

// The long-lived task: runs passes every `period` until cancelled; a run that ends sets the
// controller's reporting off, prints "Worker host controls unavailable; computation remains
// active" and starts again after `pause`.
boost::asio::awaitable<void> poll_commands(PollTarget target, security::Client client,
                                           std::string token, Controller controller,
                                           PollOptions options);

}  // namespace node_control
