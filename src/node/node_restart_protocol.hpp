// The records of operator restart commands that both roles speak: the worker's restart preflight,
// the failure codes of a command, and the command records of the node-control routes. The
// enumerations inside a preflight (platform, persistence, disk encryption, sudo, blockers, the
// restart action) are the wire enumerations of core.
//
// The worker builds preflights and reads commands; the coordinator reads preflights and tests them
// with the same two rules, valid() and eligible(), before it accepts or arms a restart.
//
// Plain values; every function is stateless and may run on any thread.
#pragma once

#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "protocol/wire_enums.hpp"

namespace node_restart_protocol {

// Why a command failed on the worker; also kept in the worker's operator-command journal.
enum class ControlFailure {
  boot_changed,
  command_expired,
  preflight_failed,
  credential_missing,
  sudo_denied,
  os_command_failed,
  drain_timeout,
  local_state_unavailable,
  arm_unconfirmed
};
VELNOR_WIRE_ENUM(ControlFailure, "boot_changed", "command_expired", "preflight_failed",
                 "credential_missing", "sudo_denied", "os_command_failed", "drain_timeout",
                 "local_state_unavailable", "arm_unconfirmed")
VELNOR_WIRE_ENUM_OBJECT_FORM(ControlFailure)

// Most active jobs a preflight may report, and most blockers it may list.
inline constexpr std::uint32_t kMaxActiveJobs = 32;
inline constexpr std::size_t kMaxBlockers = 8;

// How ready the worker's host is for an unattended restart.
struct ControlPreflight {
  wire::Platform platform = wire::Platform::linux_;
  wire::Persistence persistence = wire::Persistence::unknown;
  wire::FileVaultState filevault = wire::FileVaultState::not_applicable;
  wire::SudoAccess sudo = wire::SudoAccess::unavailable;
  bool boot_setup_supported = false;
  std::uint32_t active_jobs = 0;
  std::vector<wire::ControlBlocker> blockers;

  // At most 32 active jobs, at most 8 blockers, none listed twice. The reader does not check this.
  bool valid() const;
  // True when the host may be restarted unattended under a command whose prepare_boot_startup flag
  // is `prepare_boot_startup`.
  bool eligible(bool prepare_boot_startup) const;
};
BOOST_DESCRIBE_STRUCT(ControlPreflight, (),
                      (platform, persistence, filevault, sudo, boot_setup_supported, active_jobs,
                       blockers))

// One operator command as the coordinator hands it to a node.
struct CommandMetadata {
  std::string command_id;
  std::string claim_id;
  wire::RestartAction action = wire::RestartAction::restart;
  bool prepare_boot_startup = false;
  // The boot identity the command was issued for.
  std::string expected_boot_id;
  // UTC unix seconds.
  std::int64_t expires_at = 0;
};
BOOST_DESCRIBE_STRUCT(CommandMetadata, (),
                      (command_id, claim_id, action, prepare_boot_startup, expected_boot_id,
                       expires_at))

// Body of POST /v1/nodes/control/poll.
struct PollRequest {
  std::string node_id;
  std::string boot_id;
  ControlPreflight preflight;
};
BOOST_DESCRIBE_STRUCT(PollRequest, (), (node_id, boot_id, preflight))

// Reply of the poll route: the oldest queued, unexpired command for the node and boot, if any.
struct Poll {
  std::optional<CommandMetadata> command;
};
BOOST_DESCRIBE_STRUCT(Poll, (), (command))

// Body of POST /v1/nodes/control/claim.
struct CommandClaim {
  std::string node_id;
  std::string command_id;
  std::string claim_id;
  std::string boot_id;
};
BOOST_DESCRIBE_STRUCT(CommandClaim, (), (node_id, command_id, claim_id, boot_id))

// Reply of the claim route. The one-time credential is handed out once.
struct CommandGrant {
  std::string command_id;
  std::string claim_id;
  std::optional<std::string> sudo_password;
  std::int64_t expires_at = 0;
};
BOOST_DESCRIBE_STRUCT(CommandGrant, (), (command_id, claim_id, sudo_password, expires_at))
constexpr json::Options json_options(const CommandGrant*) { return {.secret = "sudo_password"}; }

// Body of POST /v1/nodes/control/arm.
struct CommandArm {
  std::string node_id;
  std::string command_id;
  std::string claim_id;
  std::string boot_id;
  ControlPreflight preflight;
};
BOOST_DESCRIBE_STRUCT(CommandArm, (), (node_id, command_id, claim_id, boot_id, preflight))

// Body of POST /v1/nodes/control/complete.
struct CommandCompletion {
  std::string node_id;
  std::string command_id;
  std::string claim_id;
  std::string boot_id;
  wire::CommandState state = wire::CommandState::failed;
  std::optional<ControlFailure> error_code;
};
BOOST_DESCRIBE_STRUCT(CommandCompletion, (),
                      (node_id, command_id, claim_id, boot_id, state, error_code))

}  // namespace node_restart_protocol
