// The worker's side of its boot service: how worker.toml is read for the boot-service steps, what
// they see of the running configuration, and the retirement of the account's login agent once the
// worker runs as the approved system daemon (at start-up, then every 60 s while a pass answers
// that more is left to do).
//
// Stateless functions; the retirement task owns what it is given and may run on any executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "node/node_bootstrap.hpp"
#include "worker/worker_config.hpp"

namespace worker {

// How long the retirement waits before trying again.
inline constexpr std::chrono::seconds kRetirementPeriod{60};

// Decodes worker.toml's text as the configuration loader does (not validated) and keeps what the
// boot service reads of it; throws the decoding error.
node_bootstrap::InstalledConfiguration installed_configuration(std::string_view text);

// What the boot service reads of the configuration the worker runs with.
node_bootstrap::Running boot_running(const config::WorkerConfig& config);

// One retirement pass at start-up: true when it should be tried again later. A failure counts as
// nothing left to do.
boost::asio::awaitable<bool> retire_login_agent_at_start(const config::WorkerConfig& config);

// Waits kRetirementPeriod and retires again, for as long as each pass answers true; ends silently
// at false or a failure.
boost::asio::awaitable<void> keep_retiring_login_agent(node_bootstrap::Running running);

}  // namespace worker
