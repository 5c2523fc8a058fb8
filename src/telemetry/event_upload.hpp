// The worker's event upload: the task that moves buffered operational events from the recorder to
// the coordinator (POST v1/nodes/events) and deletes exactly the events the coordinator confirms.
//
// Every 5 s, while the recorder's reporting switch is on, it runs up to 8 passes; each takes a
// batch, posts it and acknowledges the reply's ids, and another pass follows at once only after a
// full batch of 32. A batch carries the buffer's loss and backlog counters even without events,
// so the coordinator hears of them every period; the desktop application's own worker sends an
// empty batch at most once per 30 s after a success. Failures are silent and retried at the next
// wake-up; the third failure in a row replaces the task's HTTP client. Only an acknowledgement
// removes events, so an event is delivered at least once.
//
// The task owns its client and counters; the recorder is shared with every emitting task and
// orders their calls itself. The task runs until it is cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "telemetry/operational_events.hpp"

namespace operational_events {

// The sleep after each wake-up's work.
inline constexpr std::chrono::seconds kUploadPeriod{5};
// Upload passes one wake-up runs at most.
inline constexpr int kMaxUploadPasses = 8;
// How long the desktop application's own worker stays quiet with nothing to send after a success.
inline constexpr std::chrono::seconds kQuietPeriod{30};
// Largest reply body read.
inline constexpr std::size_t kMaxReceiptBytes = 8192;
// Consecutive failures after which the task builds a new HTTP client.
inline constexpr std::uint8_t kFailuresBeforeNewClient = 3;

// What the task takes of the worker configuration.
struct UploadTarget {
  std::string node_id;
  // The coordinator base URL, its path ending in "/".
  std::string coordinator_url;
  // The worker is the desktop application's own: empty batches keep the quiet period.
  bool bundled_desktop = false;
};

// Where the task's time and clients come from: the machine's clock and timers and
// security::client() unless a test sets its own.
struct UploadPacing {
  const timekeeping::Clock* clock = &timekeeping::system_clock();
  // Waits for the given period; empty means a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
  // Builds the replacement client; empty means security::client().
  std::function<security::Client()> build_client;
};

// Uploads the recorder's events to the coordinator with `client` and the node `token`, forever.
// Prints nothing and records no event about its own failures.
boost::asio::awaitable<void> upload_events(UploadTarget target, Recorder recorder,
                                           security::Client client, std::string token,
                                           UploadPacing pacing = {});

}  // namespace operational_events
