// The worker role of a node, from start-up to exit.
//
// run validates the configuration, opens the claim journal, starts the health monitor and the
// heartbeat task, prepares the node's capabilities under a time limit, and then runs one event
// loop: it claims work on a timer, reacts to configuration and operator-command changes, watches
// its job tasks and its long-lived tasks, and stops in one of three ways. A stop signal drains
// (no new claims, every running job awaited, journaled completions sent once; 0); an activated
// release ends at once (75); a failure cancels the running jobs and throws (the entry exits 1).
//
// Completions that jobs journaled survive every way out; the next start sends them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "node/node_control_polling.hpp"
#include "worker/postgres_recovery.hpp"
#include "worker/postgres_writer.hpp"
#include "worker/worker_config.hpp"
#include "worker/worker_health.hpp"

namespace worker {

// What a run is built with besides its configuration. Tests replace the health monitor's clock and
// limits and the operator-command task's timing and host, and watch for the start.
struct RunOptions {
  worker_health::Settings health;
  // The operator-command polling task's timing and host (every 5 s, on this machine's own).
  node_control::PollOptions commands;
  // Called once the worker has announced its start, just before the main loop.
  std::function<void()> started;
  // Called once a stop signal has begun the drain, before the running jobs are awaited.
  std::function<void()> draining;
  // The PostgreSQL tasks' clock, periods and limits (the monitor's clock is also the journal's).
  postgres::recovery::Pacing postgres_monitor;
  postgres::WriterPacing postgres_writer;
};

// Runs the worker role of `config` (as read from its file, not yet validated). Returns 0 after an
// orderly drain or 75 after an activated release; throws a start-up failure (the configuration's
// validation error first of all) or the error that ended the running worker.
boost::asio::awaitable<int> run(config::WorkerConfig config, RunOptions options);

// Seconds to wait after `failures` consecutive failed claim cycles (this one included), with
// `jitter` drawn from 0..3: min(2^min(failures, 5) + jitter, 60).
std::uint32_t retry_delay_seconds(std::uint32_t failures, std::uint32_t jitter);

// Completes at the first SIGTERM or SIGINT after the call. Throws "install termination signal"
// when the handlers cannot be installed.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace worker
