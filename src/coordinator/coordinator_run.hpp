// The coordinator role: reads its configuration, opens the coordinator state, serves the HTTP API
// on its loopback address and stops in order on SIGTERM or SIGINT.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

namespace coordinator {

// Runs the coordinator of the configuration file at `config_path` until it is told to stop;
// returns 0 after an orderly stop or throws the failure.
boost::asio::awaitable<int> run(std::filesystem::path config_path);

}  // namespace coordinator
