/*
 * Adapts the worker's configuration to the login agent's retirement and runs that retirement. Both
 * coroutines hand node_bootstrap::retire_login_agent the running node id, database and token file,
 * with installed_configuration as the callback that decodes configuration text. The start-up pass
 * answers whether more is left to do, which is what the periodic loop is for.
 */
#include "worker/boot_service.hpp"

#include <exception>
#include <utility>

#include "core/config_file.hpp"
#include "core/runtime.hpp"

namespace worker {

node_bootstrap::InstalledConfiguration installed_configuration(std::string_view text) {
  config::WorkerConfig file = config::from_toml<config::WorkerConfig>(text);
  node_bootstrap::InstalledConfiguration installed{.node_id = std::move(file.node_id),
                                                   .database = std::move(file.database),
                                                   .token_file = std::move(file.token_file),
                                                   .installed_binary = std::nullopt};
  if (file.updates) installed.installed_binary = std::move(file.updates->installed_binary);
  return installed;
}

node_bootstrap::Running boot_running(const config::WorkerConfig& config) {
  return node_bootstrap::Running{
      .node_id = config.node_id, .database = config.database, .token_file = config.token_file};
}

boost::asio::awaitable<bool> retire_login_agent_at_start(const config::WorkerConfig& config) {
  // The coroutine starts only when it is awaited, so config must still be alive then; the pass
  // itself works on this copy.
  node_bootstrap::Running running = boot_running(config);
  bool repeat = false;
  try {
    repeat =
        co_await node_bootstrap::retire_login_agent(std::move(running), installed_configuration);
  } catch (const std::exception&) {
    // A worker that is not (yet) the system daemon has nothing to retire.
    repeat = false;
  }
  co_return repeat;
}

boost::asio::awaitable<void> keep_retiring_login_agent(node_bootstrap::Running running) {
  for (;;) {
    co_await runtime::wait_for(kRetirementPeriod);
    // Each pass consumes its argument, so a copy goes in and running stays intact for the next
    // round.
    node_bootstrap::Running pass = running;
    bool repeat = false;
    try {
      repeat =
          co_await node_bootstrap::retire_login_agent(std::move(pass), installed_configuration);
    } catch (const std::exception&) {
      co_return;
    }
    if (!repeat) co_return;
  }
}

}  // namespace worker
