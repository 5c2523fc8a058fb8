// Capability handlers: what the worker does with one claimed job of every kind but the two video
// kinds, and the handler protocol of the programs that carry some of them out.
//
// The dispatch picks the handler by the exact job kind: the built-in text jobs `sha256` and
// `text_stats`, the telemetry jobs of the designated storage node, the image-preview child, and
// finally the operator's command capabilities. A fixed handler (a command, or this executable in
// its `image-preview` mode) gets an emptied environment with a fixed list of variables, the payload
// as compact JSON on standard input, and must print exactly one JSON value on standard output and
// exit with status 0 within its time and size limits. Every failure kills the handler's process
// group, and so does abandoning the awaitable.
//
// Errors carry fixed texts that stay inside the worker (the job task reports one generic sentence).
// Nothing here keeps state between jobs; any number of jobs may run handlers at once. Arguments
// passed by reference must outlive the returned awaitable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "worker/prepared.hpp"
#include "worker/worker_config.hpp"

namespace handlers {

// The image-preview child: this executable in its `image-preview` mode.
inline constexpr std::uint64_t kImagePreviewTimeoutSeconds = 8;
inline constexpr json::usize kImagePreviewMaxOutputBytes = 1398232;

// The MongoDB-backed telemetry jobs of the designated storage node. Each is called only after the
// dispatch has checked the storage role and the `mongodb` table, and does the rest of its job
// (reading and checking the payload, the storage deadline, the connection, the write or query, the
// receipt) with its own fixed messages. Implemented by the telemetry subsystem.
class TelemetryJobs {
 public:
  virtual ~TelemetryJobs() = default;
  // `metrics.store.v1`: answers {"stored_samples": n}.
  virtual boost::asio::awaitable<boost::json::value> store_metrics(
      const metrics::MongoConfig& mongodb, const boost::json::value& payload) = 0;
  // `events.store.v1`: answers {"batch_id": id, "stored_events": n}.
  virtual boost::asio::awaitable<boost::json::value> store_events(
      const metrics::MongoConfig& mongodb, const boost::json::value& payload) = 0;
  // `events.query.v1`: answers the history value.
  virtual boost::asio::awaitable<boost::json::value> query_events(
      const metrics::MongoConfig& mongodb, const boost::json::value& payload) = 0;
};

// Counts of a text, by the rules of `text_stats` (their home is the core text rules).
using text::count_text;
using text::TextStats;

// The `sha256` job: {"sha256": 64 lower-case hex digits, "bytes": n} of the payload's "text".
// Throws "sha256 needs text" unless the payload is an object whose "text" is a string.
boost::json::value sha256_job(const boost::json::value& payload);

// The `text_stats` job: {"bytes", "characters", "words", "lines"} of the payload's "text". Throws
// "text_stats needs text" unless the payload is an object whose "text" is a string.
boost::json::value text_stats_job(const boost::json::value& payload);

// The environment of every fixed handler, in order: PATH and LANG with fixed values, then HOME,
// USER and LOGNAME as far as this program has them.
std::vector<std::string> fixed_environment();

// Runs the fixed handler `handler` on `payload` and answers the one JSON value it printed;
// `python_ready` tells whether the managed Python project of a `managed_python` handler has been
// prepared (it means nothing for other handlers). Fails with "managed Python capability is not
// ready" (before anything starts), "start fixed handler" (over the system's error),
// "handler output too large", "handler failed", "handler returned invalid JSON" (over the
// reader's error), "handler timed out", or an I/O error of the exchange as it is.
boost::asio::awaitable<boost::json::value> run_fixed_handler(const config::CommandConfig& handler,
                                                             const boost::json::value& payload,
                                                             bool python_ready = false);

// Carries out one job of `kind` on `payload` for the worker configured by `config`, with what has
// been `prepared` for it, and answers its result. `telemetry` serves the storage node's telemetry
// jobs; null where that subsystem is not available, which fails them as storage that cannot be
// reached. Fails with the fixed message of the kind's handler, or "unsupported capability" for a
// kind no handler takes.
boost::asio::awaitable<boost::json::value> run_capability(std::string_view kind,
                                                          const boost::json::value& payload,
                                                          const config::WorkerConfig& config,
                                                          const worker::Prepared& prepared,
                                                          TelemetryJobs* telemetry);

}  // namespace handlers
