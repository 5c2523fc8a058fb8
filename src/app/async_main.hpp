// The second level of the command line: every command line that is not a first-level mode runs
// here, on the process runtime. async_main sets the file-creation mask, selects the mode and
// returns its exit status or throws its error; the entry prints the error.
//
// The report modes (self-check, gpu-check, verify-release, local-runtime-check) print one compact
// JSON line on standard output, and only after every step succeeded. The roles (coordinator,
// worker, node-control-helper) run until they return.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace entry {

// The usage error; it names only some of the modes.
inline constexpr std::string_view kUsage =
    "usage: velnor-compute <coordinator|worker> --config /absolute/config.toml | self-check";

// Largest manifest file verify-release reads, in bytes.
inline constexpr std::size_t kMaxManifestFileBytes = 65536;

// Dispatches the arguments (without the program name) to their second-level mode.
boost::asio::awaitable<int> async_main(std::vector<std::string> arguments);

// Builds the process runtime and runs async_main on it, blocking the calling thread. The runtime
// stays alive for the rest of the process. A runtime that cannot be built ends the process at once
// with "create compute runtime" and the system's error.
int run_async_main(std::vector<std::string> arguments);

}  // namespace entry
