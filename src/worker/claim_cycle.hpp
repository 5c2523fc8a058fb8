// One turn of the worker's work loop: send every journaled completion, give the release update a
// chance when the worker is idle, then claim jobs one at a time while slots are free, journaling
// each claim before its job task starts.
//
// Both functions run on the main loop's task and never concurrently with themselves; job tasks
// run meanwhile and journal their completions through the store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/http_client.hpp"
#include "node/node_control.hpp"
#include "storage/postgres_manager.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/job_set.hpp"
#include "worker/job_tasks.hpp"
#include "worker/prepared.hpp"
#include "worker/worker_config.hpp"
#include "worker/worker_desktop.hpp"
#include "worker/worker_health.hpp"
#include "worker/worker_store.hpp"

namespace worker {

// Sends the journaled completions in journal order and releases every acknowledged claim. A 409
// is final for its claim: released with cursor 0. A 400, 413 or 422 is final for the body: the
// journaled completion becomes the fixed job failure and is sent at once; when that is refused
// as well, the claim is released as for a 409. Fails at the first other failure:
// RejectedRequest, "completion was not acknowledged", a decoding or journal error.
boost::asio::awaitable<void> send_completions(const WorkerStore& store,
                                              const security::Client& client,
                                              const config::WorkerConfig& config,
                                              const std::string& token,
                                              const worker_health::Probe& probe);

enum class CycleResult { done, update_activated };

// What the main loop lends one claim cycle. Every reference must outlive the cycle.
struct CycleInputs {
  const config::WorkerConfig& config;
  const Prepared& prepared;
  const WorkerStore& store;
  const security::Client& client;
  const std::string& token;
  const worker_health::Probe& probe;
  const node_control::Controller& commands;
  JobSet& jobs;
  // When the next release check is due; the cycle moves it forward.
  std::chrono::steady_clock::time_point& next_update_check;
  const operational_events::Recorder& events;
  // The admission status the main loop computed just before the cycle.
  const worker_desktop::Status& admission;
  worker_desktop::Controller& desktop;
  // What every job task is given besides its claim (store, config, prepared and job_events are
  // filled in per claim).
  const JobContext& job_base;
  // The PostgreSQL manager, when the worker runs one: its activity lock keeps the release check
  // away from provisioning and result writing.
  const postgres::PostgresManager* postgres = nullptr;
};

// Runs one cycle; answers update_activated, at once and without claiming, when the idle worker's
// release check has put a new executable in place. Throws the failure that ended the cycle; a
// failed release check is not one.
boost::asio::awaitable<CycleResult> claim_cycle(CycleInputs inputs);

}  // namespace worker
