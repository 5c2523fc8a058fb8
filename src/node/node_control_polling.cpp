#include "node/node_control_polling.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/wiping.hpp"
#include "node/node_control_host.hpp"

namespace node_control {
namespace {

namespace asio = boost::asio;
using node_restart_protocol::CommandMetadata;
using node_restart_protocol::ControlFailure;

constexpr std::string_view kUnavailable =
    "Worker host controls unavailable; computation remains active\n";
// A failed pass in a row of this many rebuilds the client.
constexpr std::uint8_t kRebuildAfter = 3;

// A refusal the coordinator will repeat for good: the report names a command it no longer knows
// in that form (another boot, a reset database) or a body it cannot take.
bool final_refusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlRefused& refused) {
    return refused.status() == 400 || refused.status() == 409;
  } catch (...) {
    return false;
  }
}

void rethrow_cancellation(const std::exception_ptr& error) {
  if (runtime::is_cancellation(error)) std::rethrow_exception(error);
}

}  // namespace

CommandPoller::CommandPoller(PollTarget target, CoordinatorLink link, Controller controller,
                             PollOptions options, Journal journal, std::string boot_id)
    : target_(std::move(target)),
      link_(std::move(link)),
      controller_(std::move(controller)),
      options_(std::move(options)),
      journal_(std::move(journal)),
      boot_id_(std::move(boot_id)) {}

std::unique_ptr<CommandPoller> CommandPoller::start(PollTarget target, security::Client client,
                                                    std::string token, Controller controller,
                                                    PollOptions options) {
  if (!options.host.inspect && !options.host.decode) {
    options.host.running = node_bootstrap::Running{
        .node_id = target.node_id, .database = target.database, .token_file = target.token_file};
    options.host.decode = target.decode;
  }
  Journal journal = Journal::open(journal_path(target.database), *options.host.clock);
  std::string boot = node_control::boot_id(options.host.paths.boot_id);
  CoordinatorLink link{std::move(client), security::parse_url(target.coordinator_url),
                       std::move(token)};
  return std::unique_ptr<CommandPoller>(new CommandPoller(std::move(target), std::move(link),
                                                          std::move(controller), std::move(options),
                                                          std::move(journal), std::move(boot)));
}

asio::awaitable<PassOutcome> CommandPoller::pass() {
  if (!controller_.reporting()) co_return PassOutcome::idle;
  // A failure report that cannot be delivered now is tried again on a later pass; the poll still
  // runs, so a coordinator that refuses one old report never keeps new commands away.
  const bool reported = co_await report_failures();
  const bool polled = co_await poll();
  const bool succeeded = reported && polled;
  count(succeeded);
  co_return succeeded ? PassOutcome::succeeded : PassOutcome::failed;
}

void CommandPoller::count(bool succeeded) {
  if (succeeded) {
    failures_ = 0;
    return;
  }
  if (failures_ < 255) ++failures_;
  if (failures_ < kRebuildAfter) return;
  // A failing rebuild ends the run.
  link_.client = options_.new_client ? options_.new_client() : security::client();
  failures_ = 0;
}

asio::awaitable<bool> CommandPoller::report_failures() {
  using Failed = std::vector<std::pair<CommandMetadata, ControlFailure>>;
  Failed failed;
  try {
    failed = co_await runtime::blocking([this] { return journal_.failures(); });
  } catch (...) {
    rethrow_cancellation(std::current_exception());
    co_return false;
  }
  for (const auto& [command, code] : failed) {
    std::exception_ptr error;
    try {
      co_await complete_command(link_, target_.node_id, command.command_id, command.claim_id,
                                boot_id_, wire::CommandState::failed, code);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      rethrow_cancellation(error);
      // Anything but a final refusal leaves the row failed and ends this pass's reports.
      if (!final_refusal(error)) co_return false;
    }
    const std::string id = command.command_id;
    const ControlFailure reported_code = code;
    bool marked = true;
    try {
      co_await runtime::blocking(
          [this, &id, reported_code] { journal_.state(id, "reported", reported_code); });
    } catch (...) {
      rethrow_cancellation(std::current_exception());
      marked = false;
    }
    if (!marked) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> CommandPoller::poll() {
  const node_restart_protocol::ControlPreflight preflight =
      co_await control_preflight(options_.host, controller_);
  const node_restart_protocol::PollRequest body{target_.node_id, boot_id_, preflight};
  std::optional<CommandMetadata> command;
  try {
    const wiping::String reply = co_await control_exchange(link_, kPollPath, json::to_text(body));
    command = json::from_text<node_restart_protocol::Poll>(reply).command;
  } catch (...) {
    rethrow_cancellation(std::current_exception());
    co_return false;
  }
  if (!command) co_return true;
  co_return co_await handle(std::move(*command));
}

asio::awaitable<bool> CommandPoller::handle(CommandMetadata command) {
  try {
    validate_command(command, boot_id_, options_.host.clock->now_unix());
  } catch (const std::exception&) {
    // Nothing is recorded or reported for a command this node cannot take.
    co_return false;
  }
  std::optional<bool> fresh;
  try {
    fresh = co_await runtime::blocking([this, &command] { return journal_.remember(command); });
  } catch (...) {
    rethrow_cancellation(std::current_exception());
    co_return false;
  }
  if (!*fresh) co_return true;

  const std::optional<ControlFailure> failure = co_await execute_command(
      command, target_.node_id, link_, controller_, journal_, boot_id_, options_.host);
  if (!failure) co_return true;

  controller_.event(operational_events::Code::control_failed);
  const std::string id = command.command_id;
  const ControlFailure code = *failure;
  bool marked = true;
  try {
    co_await runtime::blocking([this, &id, code] { journal_.state(id, "failed", code); });
  } catch (...) {
    rethrow_cancellation(std::current_exception());
    marked = false;
  }
  // Released even when the journal could not take the failure: a pending command would keep the
  // worker from taking work until the process ends.
  controller_.release(id);
  co_return marked;
}

asio::awaitable<void> poll_commands(PollTarget target, security::Client client, std::string token,
                                    Controller controller, PollOptions options) {
  for (;;) {
    try {
      std::unique_ptr<CommandPoller> poller =
          co_await runtime::blocking([&target, &client, &token, &controller, &options] {
            return CommandPoller::start(target, client, token, controller, options);
          });
      for (;;) {
        co_await runtime::wait_for(options.period);
        co_await poller->pass();
      }
    } catch (...) {
      rethrow_cancellation(std::current_exception());
      // The cause is not shown: the line below is all this task ever prints.
    }
    controller.set_reporting(false);
    std::fwrite(kUnavailable.data(), 1, kUnavailable.size(), stderr);
    std::fflush(stderr);
    co_await runtime::wait_for(options.pause);
  }
}

}  // namespace node_control
