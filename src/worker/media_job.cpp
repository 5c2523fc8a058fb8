/*
 * Runs one video job as a chain of coroutines. The payload is decoded and checked before the
 * download, the input's parent directory becomes the spool, and compute() then races a timer while
 * it probes the input, picks a device and renders. The finished file is digested, described in a
 * result record and passed to the stage callback. A GPU attempt has its own timer inside the outer
 * deadline, and if it yields no output the CPU gets what is left of that deadline. Permits live in
 * coroutine locals, so leaving their scope gives them back.
 */
#include "worker/media_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <cstdio>
#include <utility>
#include <vector>

#include "protocol/artifact_descriptor.hpp"
#include "protocol/direct_delivery.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/async_permits.hpp"
#include "worker/artifact_download.hpp"
#include "worker/artifact_spool.hpp"
#include "worker/job_tasks.hpp"

namespace worker {
namespace {

namespace asio = boost::asio;
using media_video::RenderedOutput;
using media_video::RenderTarget;

// ffmpeg's CPU budget: on a GPU, on the CPU, and on the CPU after a failed GPU attempt (what is
// left of the deadline).
constexpr std::uint64_t kGpuTimeLimit = 60;
constexpr std::uint64_t kCpuTimeLimit = 280;
constexpr std::uint64_t kFallbackTimeLimit = 212;

// Joins text and newline first and writes them in one fwrite, so that lines from jobs running at
// once are not split before the newline.
void print_line(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Accepts only a directory owned by the effective user with no permission bits for group or
// others: mode 0700 passes, while 0750 fails because 0750 & 077 is 050.
void require_private_spool(const std::filesystem::path& spool) {
  struct stat status {};
  try {
    status = security::link_status(spool);
  } catch (const std::exception&) {
    // A failed status call gives the same message as a failed check, with the original error
    // nested as its cause.
    std::throw_with_nested(errors::fixed_message("media spool must be private"));
  }
  if (!S_ISDIR(status.st_mode) || (status.st_mode & 077) != 0 || status.st_uid != ::geteuid()) {
    throw errors::fixed_message("media spool must be private");
  }
}

// One GPU chosen for a render: the device, its permit and one of the tool set's execution slots.
struct GpuLease {
  std::shared_ptr<media_video::gpu::Device> device;
  async_permits::Permit slot;
  async_permits::Permit permit;
};

// Compares pointers, so it asks whether this very device object is in the list.
bool contains(const std::vector<std::shared_ptr<media_video::gpu::Device>>& devices,
              const std::shared_ptr<media_video::gpu::Device>& device) {
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// Waits for a GPU under the load limits; nothing when no device of the tool set is available any
// more, so the render goes to the CPU.
asio::awaitable<std::optional<GpuLease>> choose_gpu(const media_video::MediaTools& tools,
                                                    const MediaLimits& limits) {
  // Each round starts from the device list and a new load reading, since both can change while the
  // coroutine waits. The loop has no limit of its own: while devices are available but overloaded,
  // it goes on until the deadline race in run_media_job ends it.
  for (;;) {
    bool any = false;
    for (const auto& device : tools.devices) {
      if (device->info().available) {
        any = true;
        break;
      }
    }
    if (!any) co_return std::nullopt;

    const std::optional<std::vector<media_video::gpu::Pressure>> load =
        co_await tools.gpu_pressure();
    const std::vector<std::shared_ptr<media_video::gpu::Device>> eligible =
        tools.eligible_devices(load);
    if (eligible.empty()) {
      co_await runtime::wait_for(limits.gpu_retry);
      continue;
    }

    GpuLease lease;
    // The job waits only for the slot; device permits are merely tried, in turn. It therefore
    // never queues on one busy device while another becomes free.
    lease.slot = co_await tools.execution_slots->acquire();
    bool vanished = false;
    while (!lease.device) {
      bool still_available = false;
      for (const auto& device : eligible) {
        // Read again on each try, because another job may have disabled the device since the list
        // was made.
        if (!device->available()) continue;
        still_available = true;
        async_permits::Permit permit = device->permit().try_acquire();
        if (permit) {
          lease.device = device;
          lease.permit = std::move(permit);
          break;
        }
      }
      if (lease.device) break;
      if (!still_available) {
        // Only the devices of this list are known to be gone. Another one may still be usable, so
        // the outer loop decides again instead of sending the job to the CPU.
        vanished = true;
        break;
      }
      co_await runtime::wait_for(limits.gpu_busy);
    }
    if (vanished) continue;  // the lease's slot is given back here

    // Waiting for the slot and the permit can take long enough to outdate the first load reading,
    // so the chosen device must also pass a second one.
    const std::optional<std::vector<media_video::gpu::Pressure>> again =
        co_await tools.gpu_pressure();
    if (contains(tools.eligible_devices(again), lease.device)) co_return std::move(lease);
    // Gives back slot and permit before the pause, so that other jobs can use them meanwhile.
    lease = GpuLease{};
    co_await runtime::wait_for(limits.gpu_retry);
  }
}

// What the deadline covers: the spool check, inspection, device choice and the render.
asio::awaitable<RenderedOutput> compute(RenderTarget target,
                                        std::shared_ptr<const media_video::MediaTools> tools,
                                        std::filesystem::path input, std::filesystem::path spool,
                                        MediaLimits limits) {
  // The check comes before the probe and the render because both are given this directory.
  co_await runtime::blocking([&spool] { require_private_spool(spool); });
  const media_video::Container container =
      co_await runtime::blocking([&input] { return media_video::container(input); });
  const media_video::ProbeReport report =
      co_await media_video::probe(*tools, input, container, media_video::ProbeMode::input(), spool);

  std::uint64_t cpu_limit = kCpuTimeLimit;
  // Posters skip the device choice and go straight to the CPU slot with the full kCpuTimeLimit.
  if (!target.is_poster()) {
    std::optional<GpuLease> lease = co_await choose_gpu(*tools, limits);
    if (lease) {
      const auto strand = asio::make_strand(co_await asio::this_coro::executor);
      std::optional<media_video::gpu::Backend> backend = lease->device->backend();
      asio::awaitable<RenderedOutput> rendering = media_video::render_output(
          target, *tools, input, container, report, spool, std::move(backend), kGpuTimeLimit);
      runtime::Raced<RenderedOutput, void> raced = co_await runtime::race(
          strand, std::move(rendering), runtime::wait_for(limits.gpu_render));
      // Must come before the result is judged. A cancelled job has no rendered value either, and
      // would otherwise be taken for a GPU failure that disables the device and starts a CPU
      // render.
      co_await runtime::throw_if_cancelled();
      // A render error and a win by the timer are treated alike: both fall through to the CPU.
      if (raced.first_won() && !raced.first.error) co_return std::move(*raced.first.value);
      // The GPU's error is dropped: the job goes on on the CPU, within the same deadline.
      lease->device->mark_unavailable();
      print_line(kGpuFallbackLine);
      // The CPU render queues on a slot of its own, so the GPU permits are returned first and not
      // held for its whole length.
      lease.reset();
      cpu_limit = kFallbackTimeLimit;
    }
  }
  // Time spent queueing here counts against the deadline, because compute() is raced as a whole.
  async_permits::Permit slot = co_await media_video::video_slot().acquire();
  RenderedOutput output = co_await media_video::render_output(
      target, *tools, input, container, report, spool, std::nullopt, cpu_limit);
  slot.release();
  co_return output;
}

}  // namespace

// Works on a copy of the report; an "output_artifact" already in it would be replaced.
boost::json::value media_result(const boost::json::object& report, const Claim& claim,
                                std::uint64_t size, const std::string& sha256,
                                const std::string& mime) {
  boost::json::object result = report;
  const ArtifactDescriptor output{claim.claim_id, size, sha256, mime};
  result["output_artifact"] = json::to_value(output);
  return result;
}

asio::awaitable<void> run_media_job(std::shared_ptr<const media_video::MediaTools> tools,
                                    const config::WorkerConfig& config, const Claim& claim,
                                    const MediaTransfer& transfer, MediaLimits limits,
                                    const timekeeping::Clock& clock) {
  // Tools, payload, delivery request and settings are all checked before the download, so a job
  // that fails on them transfers nothing.
  if (!tools) throw errors::fixed_message("verified media tools unavailable");
  const video_request::VideoRequest request = video_request::decode(claim.payload.text);
  // Only checked here: the output upload reads the request again when it delivers.
  direct_delivery::parse(config, claim, request, true, clock.now_unix());
  // The settings are the payload without its delivery request, which its owner has just checked.
  const RenderTarget target = media_video::parse_spec(claim.kind, request.settings);

  // This local keeps `hold` alive until staging is over; compute() receives only the path.
  const MediaInput input = co_await transfer.download(claim, request);
  // The last test catches the root: the parent of "/" is "/" itself, so it passes the first two.
  if (!input.path.is_absolute() || !input.path.has_parent_path() ||
      input.path.parent_path() == input.path) {
    throw errors::fixed_message("private media input directory");
  }
  const std::filesystem::path spool = input.path.parent_path();

  const auto deadline = target.is_poster() ? limits.poster_deadline : limits.transcode_deadline;
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::awaitable<RenderedOutput> computing = compute(target, tools, input.path, spool, limits);
  runtime::Raced<RenderedOutput, void> raced =
      co_await runtime::race(strand, std::move(computing), runtime::wait_for(deadline));
  // Tells a stopped job from one that ran out of time, before the timer's win is reported.
  co_await runtime::throw_if_cancelled();
  if (!raced.first_won()) throw errors::fixed_message("media computation timed out");
  RenderedOutput rendered = raced.first.take();

  // The digest is handed a File of its own, so the descriptor is duplicated and rendered.output
  // keeps its own for staging. F_DUPFD_CLOEXEC sets close-on-exec in the same step, leaving no
  // moment in which a child process could inherit the copy.
  const int copy = ::fcntl(rendered.output.file().fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw errors::last_os_error();
  const MediaDigest digest = co_await media_output_digest(security::File(copy));
  const boost::json::value result =
      media_result(rendered.report, claim, digest.size, digest.sha256, rendered.mime);
  co_await runtime::blocking(
      [&transfer, &claim, &result, &rendered] { transfer.stage(claim, result, rendered.output); });
}

// Builds the callbacks for the free function of the same name. They capture `this` and `config` by
// reference, which holds because `road` is a local that is awaited to the end here.
asio::awaitable<void> SpoolMediaJobs::run_media_job(const Claim& claim,
                                                    const config::WorkerConfig& config,
                                                    const Prepared& prepared) {
  namespace transfer = coordinator::artifacts::transfer;
  MediaTransfer road;
  road.download = [this, &config](
                      const Claim& leased,
                      const video_request::VideoRequest& request) -> asio::awaitable<MediaInput> {
    transfer::DownloadedInput downloaded =
        co_await transfer::download_input(config, client_, token_, leased, request);
    // The shared_ptr<void> in MediaInput still destroys a DownloadedInput correctly, since the
    // deleter is fixed when the pointer is made. The path is read before the move, which leaves
    // `input` null.
    auto input = std::make_shared<transfer::DownloadedInput>(std::move(downloaded));
    MediaInput held;
    held.path = input->path();
    held.hold = std::move(input);
    co_return held;
  };
  road.stage = [&config](const Claim& leased, const boost::json::value& result,
                         const media_video::RenderFile& rendered) {
    transfer::stage_output(config, leased, rendered.path(), result);
  };
  const MediaLimits limits;
  co_await worker::run_media_job(prepared.media_tools, config, claim, road, limits);
}

}  // namespace worker
