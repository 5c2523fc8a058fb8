// Preparation of what a worker can run beyond its built-in jobs: managed runtimes and Python
// projects of command capabilities, and the verified media tool set.
//
// Managed runtimes are not part of this build, so a `managed_python` capability stays unprepared
// (and unoffered). The media tool set is discovered only from attested tools.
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
