#include "node/node_control_command.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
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
using node_restart_protocol::ControlPreflight;

using Failure = std::optional<ControlFailure>;

// The coordinator arms a command only on a control report of the last 30 seconds, and the polling
// task, which awaits this run, sends none meanwhile. A run that has lasted a polling period since
// the poll that brought the command reports its fresh preflight before it arms.
constexpr std::int64_t kReportRefreshSeconds = 5;

bool command_valid(const CommandMetadata& command, std::string_view boot, std::int64_t now) {
  try {
    validate_command(command, boot, now);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool boot_unchanged(const ControlHost& host, std::string_view boot) {
  try {
    return boot_id(host.paths.boot_id) == boot;
  } catch (const std::exception&) {
    return false;
  }
}

// Holds a password only if it is one sudo can take: at most 1024 bytes, no NUL, LF or CR.
bool acceptable_credential(std::string_view credential) {
  return credential.size() <= kMaxCredentialBytes &&
         credential.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool boot_time_persistence(wire::Persistence persistence) {
  return persistence == wire::Persistence::systemd_linger ||
         persistence == wire::Persistence::systemd_system ||
         persistence == wire::Persistence::launch_daemon;
}

// Decodes the grant of a claim reply into `grant` (the caller's, fresh); its password, if any, is
// copied into `credential` (the caller's buffer) and wiped where it was decoded.
void take_grant(std::string_view reply, node_restart_protocol::CommandGrant& grant,
                std::string& credential) {
  wiping::decode_into(reply, grant);
  if (grant.sudo_password) {
    // Copied, then wiped in full: a swap or move could leave the bytes of a short text behind.
    try {
      credential.assign(*grant.sudo_password);
    } catch (...) {
      wiping::scrub(grant);
      throw;
    }
    wiping::scrub(*grant.sudo_password);
    grant.sudo_password.reset();
  }
}

// The claim exchange: the grant, or none for any failure. Its password, if any, is copied into
// `credential` (the caller's buffer) and wiped where it was read.
asio::awaitable<std::optional<node_restart_protocol::CommandGrant>> claim(
    const CoordinatorLink& link, node_restart_protocol::CommandClaim body,
    std::string& credential) {
  try {
    const wiping::String reply = co_await control_exchange(link, kClaimPath, json::to_text(body));
    // Without its password once taken: the grant may be moved.
    node_restart_protocol::CommandGrant grant;
    take_grant(reply, grant, credential);
    co_return grant;
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
  }
  // The reader's message may quote the reply, password included: only the outcome is kept.
  co_return std::nullopt;
}

asio::awaitable<bool> arm(const CoordinatorLink& link, node_restart_protocol::CommandArm body) {
  wiping::String reply;
  try {
    reply = co_await control_exchange(link, kArmPath, json::to_text(body));
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    co_return false;
  }
  co_return acknowledged(reply);
}

// Stores `preflight` as the node's control report with a poll. The reply is not read: a command it
// might name is offered again to the polling task's next poll. A failure is left to the arm.
asio::awaitable<void> refresh_report(const CoordinatorLink& link,
                                     node_restart_protocol::PollRequest body) {
  try {
    (void)co_await control_exchange(link, kPollPath, json::to_text(body));
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
  }
}

asio::awaitable<PrivilegedResult> privileged(HelperOperation operation, std::string_view credential,
                                             std::int64_t deadline, const ControlHost& host) {
  // The deadline wrapper: nothing starts once the command has expired.
  if (host.clock->now_unix() >= deadline) {
    co_return PrivilegedResult::failed(ControlFailure::command_expired);
  }
  co_return co_await run_privileged(operation, credential, deadline, host.privileged());
}

// The steps from the claim on, with the password held by the caller.
asio::awaitable<Failure> claimed_steps(const CommandMetadata& command, const std::string& node_id,
                                       const CoordinatorLink& link, const Controller& controller,
                                       Journal& journal, const std::string& boot,
                                       const ControlHost& host, const ControlPreflight& first,
                                       std::int64_t started, std::string& credential) {
  const timekeeping::Clock& clock = *host.clock;
  node_restart_protocol::CommandClaim claim_body{node_id, command.command_id, command.claim_id,
                                                 boot};
  std::optional<node_restart_protocol::CommandGrant> grant =
      co_await claim(link, std::move(claim_body), credential);
  if (!grant) co_return ControlFailure::arm_unconfirmed;
  if (!acceptable_credential(credential)) co_return ControlFailure::credential_missing;
  if (grant->command_id != command.command_id || grant->claim_id != command.claim_id ||
      grant->expires_at != command.expires_at) {
    co_return ControlFailure::arm_unconfirmed;
  }
  if (credential.empty() && first.sudo == wire::SudoAccess::password_required) {
    co_return ControlFailure::credential_missing;
  }

  controller.request(command);

  if (command.prepare_boot_startup && !boot_time_persistence(first.persistence)) {
    const PrivilegedResult prepared =
        co_await privileged(HelperOperation::prepare, credential, command.expires_at, host);
    if (prepared != PrivilegedResult::done()) co_return ControlFailure::preflight_failed;
  }

  for (;;) {
    if (clock.now_unix() >= command.expires_at) co_return ControlFailure::drain_timeout;
    const std::optional<PendingCommand> pending = controller.pending();
    if (pending && pending->command_id == command.command_id && pending->drained) break;
    co_await runtime::wait_for(host.drain_check);
  }

  const ControlPreflight second = co_await control_preflight(host, controller);
  if (!second.eligible(false)) co_return ControlFailure::preflight_failed;
  if (!boot_unchanged(host, boot)) co_return ControlFailure::boot_changed;
  if (!command_valid(command, boot, clock.now_unix())) co_return ControlFailure::command_expired;

  if (clock.now_unix() - started >= kReportRefreshSeconds) {
    node_restart_protocol::PollRequest report{node_id, boot, second};
    co_await refresh_report(link, std::move(report));
  }
  node_restart_protocol::CommandArm arm_body{node_id, command.command_id, command.claim_id, boot,
                                             second};
  const bool armed = co_await arm(link, std::move(arm_body));
  if (!armed) co_return ControlFailure::arm_unconfirmed;

  const bool consumed = co_await runtime::blocking([&journal, &command] {
    try {
      journal.consume(command.command_id);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!consumed) co_return ControlFailure::local_state_unavailable;

  bool reported = true;
  try {
    co_await complete_command(link, node_id, command.command_id, command.claim_id, boot,
                              wire::CommandState::executing, std::nullopt);
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    reported = false;
  }
  if (!reported) co_return ControlFailure::arm_unconfirmed;
  controller.event(operational_events::Code::control_executing);

  if (!boot_unchanged(host, boot)) co_return ControlFailure::boot_changed;
  if (!command_valid(command, boot, clock.now_unix())) co_return ControlFailure::command_expired;

  // The coordinator already counts the command as executing; a restart that sudo refused or that
  // outlived its limit is reported failed, so that neither the coordinator nor this worker waits
  // on a restart that is not coming.
  const PrivilegedResult restarted =
      co_await privileged(HelperOperation::restart, credential, command.expires_at, host);
  switch (restarted.kind) {
    case PrivilegedResult::Kind::done:
      co_return std::nullopt;
    case PrivilegedResult::Kind::not_finished:
      co_return ControlFailure::os_command_failed;
    case PrivilegedResult::Kind::failed:
      break;
  }
  co_return restarted.failure;
}

}  // namespace

PrivilegedHost ControlHost::privileged() const {
  PrivilegedHost host;
  host.paths = paths;
  host.clock = clock;
  host.running_image = running_image;
  return host;
}

asio::awaitable<wiping::String> control_exchange(const CoordinatorLink& link, std::string_view path,
                                                 std::string body) {
  std::vector<security::Header> headers;
  headers.push_back(security::Header{"Authorization", "Bearer " + link.token});
  security::Request request = security::json_request("POST", security::resolve_url(link.base, path),
                                                     std::move(body), std::move(headers));
  request.time_limit = kControlTimeLimit;
  security::Answer answer = co_await link.client.start(std::move(request));
  if (answer.status() < 200 || answer.status() > 299) throw ControlRefused(answer.status());
  wiping::String reply;
  try {
    reply = co_await answer.read_secret(kMaxControlReplyBytes);
  } catch (const security::ResponseTooLarge&) {
    throw errors::fixed_message("operator control response too large");
  }
  co_return reply;
}

bool acknowledged(std::string_view reply) {
  try {
    const boost::json::value value = json::from_text<boost::json::value>(reply);
    const boost::json::object* object = value.if_object();
    if (object == nullptr) return false;
    const boost::json::value* ok = object->if_contains("ok");
    return ok != nullptr && ok->is_bool() && ok->get_bool();
  } catch (const std::exception&) {
    return false;
  }
}

asio::awaitable<void> complete_command(const CoordinatorLink& link, std::string node_id,
                                       std::string command_id, std::string claim_id,
                                       std::string boot_id, wire::CommandState state,
                                       std::optional<ControlFailure> error_code) {
  const node_restart_protocol::CommandCompletion body{
      std::move(node_id), std::move(command_id), std::move(claim_id), std::move(boot_id), state,
      error_code};
  const wiping::String reply = co_await control_exchange(link, kCompletePath, json::to_text(body));
  const bool ok = acknowledged(reply);
  if (!ok) throw errors::fixed_message("operator command acknowledgment missing");
}

asio::awaitable<ControlPreflight> control_preflight(const ControlHost& host,
                                                    const Controller& controller) {
  const std::uint32_t active = controller.active_jobs();
  ControlPreflight preflight;
  if (host.inspect) {
    preflight = co_await host.inspect(active);
  } else {
    preflight = co_await node_bootstrap::inspect(host.running, active, host.decode);
  }
  const std::filesystem::path source = host.paths.boot_id;
  bool readable = true;
  try {
    co_await runtime::blocking([&source] { (void)boot_id(source); });
  } catch (const std::exception&) {
    readable = false;
  }
  const auto unavailable = wire::ControlBlocker::boot_identity_unavailable;
  if (!readable && std::find(preflight.blockers.begin(), preflight.blockers.end(), unavailable) ==
                       preflight.blockers.end()) {
    preflight.blockers.push_back(unavailable);
  }
  co_return preflight;
}

asio::awaitable<std::optional<ControlFailure>> execute_command(
    CommandMetadata command, std::string node_id, CoordinatorLink link, Controller controller,
    Journal& journal, std::string boot_id, const ControlHost& host) {
  // Close to the poll that brought the command.
  const std::int64_t started = host.clock->now_unix();
  // Nothing reaches the coordinator for a command that is stale, foreign or not eligible.
  if (!command_valid(command, boot_id, started)) {
    co_return ControlFailure::command_expired;
  }
  const ControlPreflight first = co_await control_preflight(host, controller);
  if (!first.eligible(command.prepare_boot_startup)) co_return ControlFailure::preflight_failed;

  // The one buffer that holds the password, from the claim to the end of the run, with room for
  // the longest password up front, so that taking one leaves no copy behind.
  std::string credential;
  const wiping::Wipes wiped(credential);
  credential.reserve(kMaxCredentialBytes);
  co_return co_await claimed_steps(command, node_id, link, controller, journal, boot_id, host,
                                   first, started, credential);
}

}  // namespace node_control
