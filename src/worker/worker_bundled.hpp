// The desktop worker loop: the worker a desktop application runs as its own child with the
// bundled desktop profile. It runs one job at a time, sends completions and claims in one cycle,
// sends heartbeats with telemetry every 30 s, and ends quietly with status 0 when its parent's
// pipe reports the parent gone or a stop signal arrives, cancelling a running job at once.
//
// The loop is one task on its own strand; the telemetry task and the job task run beside it and
// share the store, the HTTP client, the event recorder and the desktop controller, all of which
// are safe to share. bundled_claim is pure apart from the clock it is given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "protocol/job_protocol.hpp"
#include "core/json.hpp"
#include "desktop/desktop_local.hpp"
#include "worker/worker_config.hpp"

namespace worker {

// What a bundled run is built with besides its configuration; tests set the clock and watch the
// start.
struct BundledOptions {
  // The wall clock that leases are checked against; the system clock when null.
  std::shared_ptr<const timekeeping::Clock> clock;
  // Called once the loop is about to start.
  std::function<void()> started;
};

// Runs the bundled desktop worker of `config` (already validated) until `parent` reports the
// parent gone or a stop signal arrives (0), or throws the start-up failure or the error that
// ended it.
boost::asio::awaitable<int> run_bundled(config::WorkerConfig config,
                                        desktop_local::ParentLifetime parent,
                                        BundledOptions options = {});

// Checks the value under "job" of a claim reply, at unix time `now`, and answers its claim:
// "invalid claim", "invalid claim fields", the record reader's error, "invalid claim identity",
// "invalid desktop lease", "unsupported desktop claim", or desktop_local::validate_job's error.
Claim bundled_claim(const config::WorkerConfig& config, const json::Node& job, std::int64_t now);

}  // namespace worker
