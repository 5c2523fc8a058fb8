// The worker's heartbeat: every 8 s it tells the coordinator who the node is, what it can run,
// which claims it holds (renewing their leases) and the highest acknowledgement cursor it stored.
// The reply switches five optional reports on or off; after a successful heartbeat the loop also
// sends the health and capacity reports the coordinator asked for.
//
// The loop is one long-lived task beside the claim loop, with its own client handle and failure
// count, so a slow or absent coordinator never blocks computation. The switches it sets are
// shared atomics read by other tasks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/http_client.hpp"
#include "telemetry/metrics_sampler.hpp"
#include "worker/config_watch.hpp"
#include "worker/coordinator_client.hpp"
#include "worker/prepared.hpp"
#include "worker/shared_state.hpp"
#include "worker/worker_capacity.hpp"
#include "worker/worker_config.hpp"
#include "worker/worker_store.hpp"

namespace worker {

inline constexpr std::chrono::seconds kHeartbeatPeriod{8};

// The five reporting switches of a heartbeat reply; each is on only when its key holds true.
struct Switches {
  bool health = false;
  bool node_control = false;
  bool events = false;
  bool mongo_provisioning = false;
  bool capacity = false;

  // Reads exactly the five keys of `reply`; anything but an object switches everything off.
  static Switches from_reply(const boost::json::value& reply);
};

struct HeartbeatOutcome {
  bool failed = false;
  Switches switches;
};

// Builds and sends one heartbeat, offering what `config` offers with what has been `prepared`. A
// journal error, a body that cannot be built or a failed request is a failed heartbeat; a reply
// that is not an object succeeds with every switch off.
boost::asio::awaitable<HeartbeatOutcome> heartbeat(
    const config::WorkerConfig& config, const Prepared& prepared, const WorkerStore& store,
    metrics::Sampler& sampler, const security::Client& client, const std::string& token,
    bool advertise_telemetry);

// POSTs the capacity report with a 2 s limit: "invalid worker capacity snapshot" for a snapshot
// that Capacity::valid refuses, "capacity report unavailable" for any failure or status outside
// 200..299. The reply body is not read.
boost::asio::awaitable<void> report_capacity(const worker_capacity::Capacity& capacity,
                                             const config::WorkerConfig& config,
                                             const security::Client& client,
                                             const std::string& token);

// What the heartbeat loop is given at spawn.
struct HeartbeatTask {
  ConfigWatch snapshot;
  WorkerStore store;
  Transport transport;
  std::string token;
  SharedState shared;
  std::shared_ptr<metrics::Sampler> sampler;
  std::chrono::milliseconds period = kHeartbeatPeriod;
  // Rebuilds the client after every third failure; empty means security::client().
  ClientFactory build;
};

// Ticks every `period`, the first at once, skipping missed ticks; runs until cancelled.
boost::asio::awaitable<void> heartbeat_loop(HeartbeatTask task);

}  // namespace worker
