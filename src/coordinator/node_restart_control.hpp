// Operator restart commands: the producer asks for the restart of one worker node
// (POST /v1/node-control/restart) and follows it (GET /v1/node-control/status); the node fetches,
// claims, arms and completes the command through POST /v1/nodes/control/poll, /claim, /arm and
// /complete. Commands live in `node_restart_commands`, the last poll of every node in
// `node_control_reports`; the coordinator expires commands on its own clock (maintain()) and a
// node's next poll with a new boot identity settles whether a restart happened.
//
// The operator's sudo password is sealed in the vault before it is stored and leaves the
// coordinator once, in the answer to the claim; every buffer that held it in the clear is
// overwritten once it is no longer needed. Every refusal of these routes reads "worker restart
// unavailable or changed" (400, 409, 429 or 503), so a caller never learns which check failed;
// database failures are 500 "database unavailable" and a wrong token 401 "unauthorized".
//
// The route handlers take the database lock themselves and run each request in one transaction
// after maintain(); a refusal keeps only what maintain() changed. The other functions take the
// caller's connection inside its transaction, with the lock held; maintain() passes the database
// error unchanged.
#pragma once

#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/http_message.hpp"
#include "core/json.hpp"
#include "protocol/wire_enums.hpp"
#include "node/node_restart_protocol.hpp"

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace node_restart_control {

// A control report or heartbeat counts for at most this many seconds.
inline constexpr std::int64_t kFreshSeconds = 30;
// A command may be acted on for this many seconds after its creation.
inline constexpr std::int64_t kCommandSeconds = 300;
// A new boot identity confirms a restart only within this many seconds of the command's creation.
inline constexpr std::int64_t kConfirmSeconds = 3600;
// New commands are refused once the table holds this many rows.
inline constexpr std::int64_t kMaxCommands = 65536;

// The body of POST /v1/node-control/restart.
struct RestartRequest {
  std::string command_id;
  std::string node_id;
  std::string expected_boot_id;
  wire::RestartAction action = wire::RestartAction::restart;
  bool prepare_boot_startup = false;
  // The node id typed a second time by the operator.
  std::string confirm_node_id;
  std::optional<std::string> sudo_password;
};
BOOST_DESCRIBE_STRUCT(RestartRequest, (),
                      (command_id, node_id, expected_boot_id, action, prepare_boot_startup,
                       confirm_node_id, sudo_password))
constexpr json::Options json_options(const RestartRequest*) { return {.secret = "sudo_password"}; }

// A command as the operator sees it.
struct CommandSummary {
  std::string command_id;
  wire::RestartAction action = wire::RestartAction::restart;
  bool prepare_boot_startup = false;
  std::string status;
  std::string created_at;  // RFC 3339
  std::string expires_at;  // RFC 3339
  std::optional<std::string> error_code;
};
BOOST_DESCRIBE_STRUCT(CommandSummary, (),
                      (command_id, action, prepare_boot_startup, status, created_at, expires_at,
                       error_code))

// A node's last poll, once it has passed the freshness and validity checks of report().
struct ControlReport {
  std::string boot_id;
  node_restart_protocol::ControlPreflight preflight;
  std::int64_t observed = 0;
};

// A command as load() reads it for the node that presents its ids.
struct StoredCommand {
  std::string id;
  std::string node_id;
  std::string claim_id;
  std::string boot_id;
  std::string status;
  std::int64_t expires = 0;
  wire::RestartAction action = wire::RestartAction::restart;
  // The sealed sudo password, while the command still holds one.
  std::optional<std::vector<std::byte>> credential;
};

// True when the node's heartbeat is at most 30 seconds old.
bool online(const Coordinator& state, sqlite::Database& db, std::string_view node_id);

// The node's last control report: 409 when there is none, it does not decode, is older than 30
// seconds or dated in the future, the node is offline or the preflight is not valid; 500 for a
// database failure.
ControlReport report(const Coordinator& state, sqlite::Database& db, std::string_view node_id);

// Checks that `command` may still be acted on: its node's report() holds, the command has not
// expired and the report names the command's boot. Refusals as report(), 409 for the rest.
void fresh_command(const Coordinator& state, sqlite::Database& db, const StoredCommand& command);

// Reads the command a node presents: 400 for ids that are not canonical UUIDs or a boot id that is
// not 64 lower-case hexadecimal digits (checked before the database is read), 409 for an unknown
// command or one whose node, claim id or boot id differ, or whose action does not decode; 500 for
// a database failure. The status is not checked.
StoredCommand load(sqlite::Database& db, std::string_view node_id, std::string_view command_id,
                   std::string_view claim_id, std::string_view boot_id);

// The operator's view of a command; 500 "database unavailable" for any failure, a missing row
// included.
CommandSummary command_summary(sqlite::Database& db, std::string_view command_id);

// The associated data that binds a sealed credential to its command, node and claim.
std::string aad(std::string_view command_id, std::string_view node_id, std::string_view claim_id);

// Expires the commands whose time ran out (queued, claimed and armed ones as expired, executing
// ones as unconfirmed, dropping their credential) and deletes the control reports older than the
// retention. The first failing statement ends the pass; earlier ones stay.
void maintain(const Coordinator& state, sqlite::Database& db);

// Caps the expiry of every open command (queued, claimed, armed or executing) at `now` plus its own
// term, the span from its creation to its expiry, and takes a creation later than `now` as `now`
// with it, so that the span stays the term the command was given. After a step of the wall clock
// back, or a clock set back while the coordinator was stopped, a command (with the sealed password
// it may hold) stays open no longer than that term, and maintain() ends it then. Never moves a time
// later; finished commands keep theirs. Database failures are sqlite::Error.
void cap_expiries(sqlite::Database& db, std::int64_t now);

// POST /v1/node-control/restart: 202 {"command": summary} for a new command, 200 for a repeated
// request. The password of `request` is overwritten before this returns.
Response restart(const Coordinator& state, const Headers& headers, RestartRequest& request);

// GET /v1/node-control/status: every configured node with its last report and latest command.
Response status(const Coordinator& state, const Headers& headers);

// POST /v1/nodes/control/poll: keeps the node's report, closes the commands a reboot overtook and
// hands out the oldest queued command of the reported boot. The route has checked the node's
// token.
Response poll(const Coordinator& state, const node_restart_protocol::PollRequest& request);

// POST /v1/nodes/control/claim: hands out the command's password once and marks it claimed.
Response claim(const Coordinator& state, const node_restart_protocol::CommandClaim& request);

// POST /v1/nodes/control/arm: arms a claimed command of a node fit for an unattended restart.
Response arm(const Coordinator& state, const node_restart_protocol::CommandArm& request);

// POST /v1/nodes/control/complete: records that the restart is under way or failed.
Response complete(const Coordinator& state, const node_restart_protocol::CommandCompletion& report);

}  // namespace node_restart_control
}  // namespace coordinator
