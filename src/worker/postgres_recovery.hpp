// Namespace `postgres::recovery` (the PostgreSQL modules of storage/): the worker's PostgreSQL
// tasks keep that name.
//
// The PostgreSQL recovery monitor: the worker's long-lived PostgreSQL task.
//
// Every tick (the first at once, then every 10 s on a fixed grid; ticks missed by a slow tick are
// skipped, not made up) it runs three steps. The health pass, under the manager's activity lock,
// probes each usable record whose health receipt is due: the receipt is rewritten with its old
// availability before the probe, so a probe that hangs past its limit is not retried on the next
// tick, and again with the probe's outcome after it. Once the lock is released, each change of an
// endpoint's state is recorded as `postgres_ready` or `postgres_failed`; a first successful probe
// of a record without a receipt records nothing. Then one provisioning pass runs, announcing the
// configured endpoints until the first pass that succeeds; its outcome feeds the task's transport
// recovery, and a failed pass prints one line. Nothing here stops the worker or its jobs.
//
// One monitor runs per worker. It owns its Transport (a rebuilt client replaces only its own
// handle) and shares the manager, the health probe and the recorder with the rest of the worker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "storage/postgres_manager.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/coordinator_client.hpp"
#include "worker/worker_health.hpp"

namespace postgres::recovery {

// The line printed for every failed provisioning pass.
inline constexpr std::string_view kCoordinationUnavailable =
    "PostgreSQL coordination unavailable; computation remains active";

// Where the monitor's time comes from, and its period and probe limit.
struct Pacing {
  // Unix time for due receipts, monotonic time for the tick grid.
  const timekeeping::Clock* clock = &timekeeping::system_clock();
  std::chrono::steady_clock::duration period = std::chrono::seconds(10);
  std::chrono::steady_clock::duration probe_limit = std::chrono::seconds(8);
  // Waits until the given point of the clock's monotonic time; empty means a timer (which only
  // fits the system clock).
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point)> sleep_until;
};

// One provisioning pass with the task's current client; `discover` asks it to announce the
// configured endpoints first. Throws why the pass failed.
using ProvisioningPass =
    std::function<boost::asio::awaitable<void>(const security::Client& client, bool discover)>;

// Everything the monitor is given.
struct MonitorTask {
  std::shared_ptr<const PostgresManager> manager;
  worker::Transport transport;
  worker_health::Probe probe;
  operational_events::Recorder events;
  ProvisioningPass provision;
  Pacing pacing{};
  // Rebuilds the client after every third failed pass; empty means security::client().
  worker::ClientFactory build{};
};

// The health pass of one tick, under the activity lock: answers the state changes of the probed
// records in journal order (true: came back, false: failed), or nothing when reading the journal
// or a receipt, or writing a receipt, failed.
boost::asio::awaitable<std::optional<std::vector<bool>>> check_health(
    const PostgresManager& manager, const Pacing& pacing);

// Records the events of a health pass's state changes, in order.
void record_transitions(const operational_events::Recorder& events,
                        const std::vector<bool>& transitions);

// Runs the monitor for the life of the worker; returns only when cancelled.
boost::asio::awaitable<void> monitor(MonitorTask task);

}  // namespace postgres::recovery
