// The running worker: what a run holds from start-up to its end, and its start-up.
//
// A Worker is built and run by worker::run alone. start() opens the claim journal, starts the
// health monitor and the heartbeat task, prepares the node's capabilities (cut short by a restart
// request), opens the PostgreSQL journal when the `postgres` table is enabled, starts the
// long-lived tasks and the waits that feed the mailbox, and announces the start; it is defined in
// worker_start.cpp. The main loop, its ticks, the drain and the release are defined in
// worker_run.cpp.
//
// A Worker is used by the one task that runs it, on the strand it is given; the tasks it starts
// reach it only through the mailbox and the shared handles they were given.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime.hpp"
#include "node/node_control.hpp"
#include "storage/postgres_manager.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/config_watch.hpp"
#include "worker/coordinator_client.hpp"
#include "worker/job_set.hpp"
#include "worker/output_upload.hpp"
#include "worker/storage_jobs.hpp"
#include "worker/wake_up.hpp"
#include "worker/worker_config.hpp"
#include "worker/worker_desktop.hpp"
#include "worker/worker_health.hpp"
#include "worker/worker_run.hpp"
#include "worker/worker_store.hpp"

namespace worker {

// Runs `work` until it ends or a restart is requested, whichever comes first; the loser is
// cancelled. Answers nullopt when the restart request won, else the work's value (its failure is
// rethrown). Both run on the caller's executor, which must be a strand (the run's own).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_restart(boost::asio::awaitable<T> work,
                                                        const worker_health::Probe& probe) {
  const boost::asio::any_io_executor strand = co_await boost::asio::this_coro::executor;
  runtime::Raced<T, void> raced =
      co_await runtime::race(strand, std::move(work), probe.restart_requested());
  if (!raced.first_won()) co_return std::nullopt;
  co_return std::optional<T>(raced.first.take());
}

// Everything the running worker holds between start-up and its end.
class Worker {
 public:
  using Clock = std::chrono::steady_clock;

  Worker(config::WorkerConfig config, RunOptions options, boost::asio::any_io_executor executor);

  // Start-up steps up to the line "compute worker ... started"; then the main loop.
  boost::asio::awaitable<int> run();

 private:
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<int> loop();
  // One claim-timer tick; answers an exit status when the run ends with success.
  boost::asio::awaitable<std::optional<int>> tick();
  boost::asio::awaitable<int> drain();
  boost::asio::awaitable<void> report_activity();
  // Ends the run with `message` after stopping every job.
  boost::asio::awaitable<void> fail(std::string_view message);
  // Ends the run with the outcome of an ended job, if it failed.
  boost::asio::awaitable<void> take_in(const WakeEvent& ended);
  // Stops every job, waiting at most a short grace for them.
  boost::asio::awaitable<void> stop_jobs();
  // Drops journaled claims without a completion, except those with a staged output in the spool.
  // Blocks on the spool and the journal.
  void preserve_staged_claims();
  // Releases what the run started, in order; the store closes with the object.
  void release();

  // Writes one status line to standard error at once.
  static void print_line(const std::string& line);

  config::WorkerConfig working_;
  // What start-up preparation (and later publishers) established for `working_`.
  Prepared prepared_;
  RunOptions options_;
  boost::asio::any_io_executor executor_;
  Mailbox mailbox_;

  std::string token_;
  std::optional<WorkerStore> store_;
  // Present when the `postgres` table is enabled; shared with the tasks that provision and write.
  std::shared_ptr<const postgres::PostgresManager> postgres_;
  std::optional<worker_health::Monitor> monitor_;
  std::optional<worker_health::Probe> probe_;
  operational_events::Recorder events_;
  std::optional<Transport> transport_;
  node_control::Controller commands_;
  std::optional<worker_desktop::Controller> desktop_;
  std::shared_ptr<std::atomic<bool>> mongo_provisioning_ =
      std::make_shared<std::atomic<bool>>(false);
  // The storage node's metrics and event jobs, handed to every job task.
  std::shared_ptr<handlers::TelemetryJobs> telemetry_ = std::make_shared<handlers::StorageJobs>();
  std::optional<ConfigWatch> snapshot_;

  JobSet jobs_;
  // The long-lived tasks; the ones whose end is fatal at the next tick set `background_ended_`.
  runtime::TaskSet background_;
  // Wakes the output upload task; job tasks hold senders through their context.
  std::shared_ptr<UploadWakeChannel> upload_channel_;
  std::shared_ptr<std::atomic<bool>> background_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> polling_ended_ = std::make_shared<std::atomic<bool>>(false);
  // Waits that feed the mailbox: the stop signal and the restart request.
  runtime::TaskSet watchers_;

  Alarm alarm_;
  ClaimSchedule schedule_;
  Clock::time_point next_update_check_ = Clock::now();
  Clock::time_point next_claim_attempt_ = Clock::now();
  std::uint32_t failed_cycles_ = 0;
};

}  // namespace worker
