// The media job: one claimed video job (transcode or poster) carried from its claim to a staged
// output. It checks the payload, downloads the input into the worker's private spool, inspects it,
// chooses where to encode (one GPU device or the CPU), renders under a deadline, falls back to the
// CPU when a GPU encode fails, fingerprints the rendered file and hands it, with the result, to
// the output staging. The job task owns what comes after: the upload and the completion.
//
// Several media jobs may run at once. They meet only in the admission objects: the process's one
// CPU render slot (media_video::video_slot), the tool set's execution slots and each device's own
// permit; a device's availability flag is a shared atomic. The transfer road is shared by every
// job and must be safe to use from several at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "protocol/job_protocol.hpp"
#include "protocol/video_request.hpp"
#include "media/media_render.hpp"
#include "media/media_video.hpp"
#include "worker/job_tasks.hpp"
#include "worker/worker_config.hpp"

namespace worker {

// A downloaded input: its absolute path in the spool, kept there while `hold` lives.
struct MediaInput {
  std::filesystem::path path;
  std::shared_ptr<void> hold;
};

// The road a media job's files travel outside the render.
struct MediaTransfer {
  // Downloads the claim's input, named by its decoded payload, into the worker's private spool.
  std::function<boost::asio::awaitable<MediaInput>(const Claim&,
                                                   const video_request::VideoRequest&)>
      download;
  // Blocking: stages the rendered file with the job's result (copied into the spool beside its
  // output journal). Called on the blocking pool.
  std::function<void(const Claim&, const boost::json::value& result,
                     const media_video::RenderFile& rendered)>
      stage;
};

// The limits of one media job. The defaults are the job's own; tests shorten them.
struct MediaLimits {
  // The deadline of the computation, from the end of the download.
  std::chrono::steady_clock::duration transcode_deadline = std::chrono::seconds(600);
  std::chrono::steady_clock::duration poster_deadline = std::chrono::seconds(20);
  // A GPU render's own time-out inside the deadline.
  std::chrono::steady_clock::duration gpu_render = std::chrono::seconds(120);
  // Pauses of the device choice: no eligible device, a chosen device no longer eligible; every
  // still-available device busy.
  std::chrono::steady_clock::duration gpu_retry = std::chrono::seconds(1);
  std::chrono::steady_clock::duration gpu_busy = std::chrono::milliseconds(50);
};

// The line printed when a GPU encode failed and the job falls back to the CPU.
inline constexpr std::string_view kGpuFallbackLine =
    "Verified GPU media encode failed; device disabled until restart and CPU fallback queued";

// Carries `claim` (a video kind) up to its staged output with the tool set `tools` (null when the
// worker has none); its payload is decoded once and every later step reads that record. Throws
// "verified media tools unavailable", the payload's JSON syntax error, the errors of the delivery
// request, of parse_spec, of the download, "private media input directory", "media spool must be
// private", the errors of inspection and rendering, "media computation timed out", "media output
// exceeds limit", or the staging's error. Every file of the job is gone when it fails. Callers
// that co_await it name the limits first (a defaulted argument inside the co_await is destroyed
// twice by g++ 12).
boost::asio::awaitable<void> run_media_job(
    std::shared_ptr<const media_video::MediaTools> tools, const config::WorkerConfig& config,
    const Claim& claim, const MediaTransfer& transfer, MediaLimits limits = {},
    const timekeeping::Clock& clock = timekeeping::system_clock());

// The result handed to the staging: the render's report followed by "output_artifact", the
// rendered file's descriptor under the claim id.
boost::json::value media_result(const boost::json::object& report, const Claim& claim,
                                std::uint64_t size, const std::string& sha256,
                                const std::string& mime);

// The worker's video jobs over its own transfer road: the input downloaded from the coordinator
// into the worker's artifact spool, the output staged there with its journal for the upload task.
// Shared by every job task; any number of jobs may use it at once (the client and the token are
// only read).
class SpoolMediaJobs : public MediaJobs {
 public:
  SpoolMediaJobs(security::Client client, std::string token)
      : client_(std::move(client)), token_(std::move(token)) {}

  boost::asio::awaitable<void> run_media_job(const Claim& claim, const config::WorkerConfig& config,
                                             const Prepared& prepared) override;

 private:
  security::Client client_;
  std::string token_;
};

}  // namespace worker
