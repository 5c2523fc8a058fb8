// Preparation of what a worker can run beyond its built-in jobs: managed runtimes and Python
// projects of command capabilities, and the verified media tool set.
//
// Managed runtimes are not part of this build, so a `managed_python` capability stays unprepared
// (and unoffered). The media tool set is discovered only from attested tools.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "core/config.hpp"
#include "desktop/local_runtime.hpp"

namespace worker {

// Prepares the capabilities of `config` in place. May take long: callers bound it and keep what
// it established by then. Never fails.
boost::asio::awaitable<void> prepare_capabilities(
    config::WorkerConfig& config, std::optional<local_runtime::AttestedTools> tools);

}  // namespace worker
