// The output upload task: turns staged media outputs into journaled completions.
//
// A media job stages its output with an output journal in the artifact spool and wakes this task;
// each pass sweeps the spool, lists the pending outputs and delivers, one at a time, every output
// whose claim is journaled without a completion, then journals the completion the delivery gives
// back. The completion sender posts it and deletes the staged files once the coordinator has
// acknowledged it. Outputs whose journal expired, whose claim left the journal, or whose delivery
// was fenced are dropped with their claim. The task never sends completions itself.
//
// The task owns everything in its UploadTask; the store, probe and recorder are shared handles.
// It ends (without error) when every sender of its wake-up channel is gone, i.e. the channel is
// closed; the worker treats that end as fatal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/coordinator_client.hpp"
#include "worker/job_tasks.hpp"
#include "worker/result_cache.hpp"
#include "worker/worker_config.hpp"
#include "worker/worker_health.hpp"
#include "worker/worker_store.hpp"

namespace worker {

// The bounded channel that wakes the task; messages carry nothing.
using UploadWakeChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// Its capacity, and the period of passes when nothing wakes the task.
inline constexpr std::size_t kUploadWakeCapacity = 8;
inline constexpr std::chrono::seconds kUploadPeriod{10};

// A wake-up of `channel` offered without waiting (dropped when full or closed).
WakeUp upload_wake(const std::shared_ptr<UploadWakeChannel>& channel);

struct UploadTask {
  config::WorkerConfig config;
  WorkerStore store;
  Transport transport;
  std::string token;
  worker_health::Probe probe;
  operational_events::Recorder events;
  // The receiving end; closing it ends the task.
  std::shared_ptr<UploadWakeChannel> wake;
  std::optional<result_cache::CacheSettings> cache{};
  WakeUp writer_wake{};
  const timekeeping::Clock* clock = &timekeeping::system_clock();
};

// One pass over the pending outputs; throws the error that ended it ("media output upload remains
// queued" for a delivery to retry).
boost::asio::awaitable<void> upload_pass(UploadTask& task);

// The task: a pass at once, then one after every wake-up or 10 s without one.
boost::asio::awaitable<void> upload_outputs(UploadTask task);

}  // namespace worker
