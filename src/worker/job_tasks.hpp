// Job tasks: carrying out one journaled claim and leaving its outcome in the claim journal.
//
// run_job runs the claim's capability (or, for the two video kinds, the media job) and journals a
// completion with the result, or with the one sentence kJobFailure whatever went wrong: the cause
// stays in the worker. The next claim cycle sends the completion; a job task never talks to the
// coordinator. A video job journals nothing here: the output upload task journals its completion
// once the output has been delivered, so the task only wakes that task. Job failures are never
// task failures; only a completion that cannot be journaled ends the task with an error. A task
// that is cancelled journals nothing, and its claim stays journaled without a completion.
//
// Each task owns its JobContext. Tasks run concurrently; the store, the event recorder and the
// wake-ups are safe to share between them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/job_protocol.hpp"
#include "core/security.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/handlers.hpp"
#include "worker/prepared.hpp"
#include "worker/result_cache.hpp"
#include "worker/worker_config.hpp"
#include "worker/worker_store.hpp"

namespace worker {

// The error text of every failed job, as the coordinator receives it.
inline constexpr std::string_view kJobFailure = "computation failed or exceeded configured limits";
// The error of a job task that ended with anything but an errors::Error, or was cancelled.
inline constexpr std::string_view kJobPanicked = "computation task panicked or was cancelled";
// How long the desktop worker loop lets one job run.
inline constexpr std::chrono::milliseconds kBundledJobLimit{std::chrono::seconds(10)};
// Largest rendered media output.
inline constexpr std::uint64_t kMaxMediaOutputBytes = 67108864;

// Offers one empty wake-up message to a bounded channel without waiting; when the channel is full
// (a wake-up is already pending) or closed, the message is dropped. Never throws.
using WakeUp = std::function<void()>;

// Runs the video jobs: downloads the input, renders, and stages the output with its output
// journal. Implemented by the media subsystem.
class MediaJobs {
 public:
  virtual ~MediaJobs() = default;
  // Runs `claim` up to its staged output with the tools `prepared` holds; throws when the job
  // failed.
  virtual boost::asio::awaitable<void> run_media_job(const Claim& claim,
                                                     const config::WorkerConfig& config,
                                                     const Prepared& prepared) = 0;
};

// Everything a job task is given besides its claim.
struct JobContext {
  WorkerStore store;
  std::string node_id{};
  // The working configuration: `max_result_bytes` and what the handlers read.
  config::WorkerConfig config{};
  // What has been prepared for it, as the handlers read it.
  Prepared prepared{};
  operational_events::Recorder events{};
  // True when the claim cycle recorded `job_started` for this claim (every kind but the three
  // telemetry kinds).
  bool job_events = true;
  // Wakes the output upload task.
  WakeUp upload_wake{};
  // Wakes the PostgreSQL result writer; empty without a PostgreSQL result store.
  WakeUp writer_wake{};
  // The result outbox's settings; absent without a PostgreSQL result store.
  std::optional<result_cache::CacheSettings> cache{};
  // The storage node's telemetry jobs; null where that subsystem is not available.
  std::shared_ptr<handlers::TelemetryJobs> telemetry{};
  // The video jobs; null where the media subsystem is not available, which fails every video job.
  std::shared_ptr<MediaJobs> media{};
};

// How one job went: its result, or the reason it failed (never sent anywhere).
struct JobOutcome {
  std::optional<boost::json::value> result;
  std::exception_ptr cause;
};

// Judges a handler's value: JSON null, a number JSON cannot spell (NaN, infinities) and a compact
// text longer than `max_result_bytes` fail the job; anything else is its result.
JobOutcome judge_result(boost::json::value value, std::uint64_t max_result_bytes);

// The completion of `claim` for `outcome`: its result, or the error kJobFailure.
Completion completion_for(const Claim& claim, const std::string& node_id,
                          const JobOutcome& outcome);

// Carries out `claim` and journals its completion (with the result outbox when the context has
// cache settings and job events). Fails only with "cannot persist computation result" over the
// store's error.
boost::asio::awaitable<void> run_job(Claim claim, JobContext context);

// The desktop worker loop's job: the capability dispatch under `limit` (reaching it abandons the
// dispatch and fails the job), journaled without the outbox; always records the job's end event.
// Fails only with the store's error.
boost::asio::awaitable<void> run_bundled_job(Claim claim, JobContext context,
                                             std::chrono::milliseconds limit = kBundledJobLimit);

struct MediaDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// Size and SHA-256 of a rendered output, read from its start on the blocking pool; closes the
// file. Fails with "media output exceeds limit" past 64 MiB, or the I/O error.
boost::asio::awaitable<MediaDigest> media_output_digest(security::File file);

}  // namespace worker
