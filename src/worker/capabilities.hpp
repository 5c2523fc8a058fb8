// Preparation of what a worker can run beyond its built-in jobs: managed runtimes and Python
// projects of command capabilities, and the verified media tool set.
//
// A `managed_python` command is offered once its fixed project was synchronised by the signed,
// managed uv runtime; a failure withholds it and prints one fixed line. The media tool set is
// discovered only from attested tools (managed FFmpeg and FFprobe are not used yet).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "desktop/local_runtime.hpp"
#include "worker/prepared.hpp"
#include "worker/worker_config.hpp"

namespace worker {

// Prepares the capabilities of `config` into `prepared`. May take long: callers bound it and keep
// what it established by then. Never fails. Both references must outlive the awaitable.
boost::asio::awaitable<void> prepare_capabilities(
    const config::WorkerConfig& config, Prepared& prepared,
    std::optional<local_runtime::AttestedTools> tools);

}  // namespace worker
