// Preparation of what a worker can run beyond its built-in jobs: managed runtimes and Python
// projects of command capabilities, and the verified media tool set.
//
// A `managed_python` command is offered once its fixed project was synchronised by the signed,
// managed uv runtime; a failure withholds it and prints one fixed line. The media tool set is the
// first discovered pair (the attested one, then the fixed installation directories) or else the
// signed managed FFmpeg and FFprobe, bounded by the worker's job and thread budget; without one
// the video kinds are withheld and one fixed line is printed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "desktop/local_runtime.hpp"
#include "media/media_video.hpp"
#include "worker/prepared.hpp"
#include "worker/worker_config.hpp"

namespace worker {

// Most execution slots a tool set has, whatever the worker's slots.
inline constexpr std::uint32_t kMaxExecutionSlots = 8;

// Prepares the capabilities of `config` into `prepared`. May take long: callers bound it and keep
// what it established by then. Never fails. Both references must outlive the awaitable.
// `discovery` is where discovery looks and makes its scratch directories.
boost::asio::awaitable<void> prepare_capabilities(const config::WorkerConfig& config,
                                                  Prepared& prepared,
                                                  std::optional<local_runtime::AttestedTools> tools,
                                                  media_video::DiscoverySettings discovery);

// Gives `tools` the worker's execution bounds: min(jobs, 8) execution slots, where jobs is `slots`
// or, on a desktop, the smaller of the desktop's max_jobs and `slots`; the thread budget (2, or the
// desktop's max_cpu_threads); and on a desktop its GPU pause thresholds as the device limits.
// False when the bounds are out of range (the tool set must then not be used).
bool apply_execution_bounds(const config::WorkerConfig& config, media_video::MediaTools& tools);

}  // namespace worker
