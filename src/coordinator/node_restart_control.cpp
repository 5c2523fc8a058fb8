/*
 * Carries a worker restart command from the operator to the node and tracks it in
 * `node_restart_commands`. restart() seals the sudo password and queues the command, poll() offers
 * it to the node, claim() hands over the password, and arm() and complete() move it on to
 * executing or failed. The node has no call that reports success: a later poll() under a new boot
 * id completes an executing command. These handlers run their steps through transact(), which
 * first lets maintain() close what has run out, and claim(), arm() and complete() find their
 * command with load().
 */
#include "coordinator/node_restart_control.hpp"

#include <boost/json/value.hpp>
#include <span>
#include <utility>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/store.hpp"
#include "coordinator/vault.hpp"
#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/wiping.hpp"

namespace coordinator::node_restart_control {
namespace {

using node_restart_protocol::CommandArm;
using node_restart_protocol::CommandClaim;
using node_restart_protocol::CommandCompletion;
using node_restart_protocol::CommandGrant;
using node_restart_protocol::CommandMetadata;
using node_restart_protocol::ControlPreflight;
using node_restart_protocol::PollRequest;

// Both labels enter data that outlives the process: stored fingerprints and the associated data of
// sealed credentials. After a change of label, a repeated request would no longer match its stored
// fingerprint and a queued credential would no longer open. The assertions notice only a change of
// length.
static_assert(build::kRestartIntentLabel.size() == 29);
static_assert(build::kRestartCredentialLabel.size() == 22);

// One message serves every refusal made through refuse(), so only the status code tells them
// apart.
constexpr std::string_view kRefusal = "worker restart unavailable or changed";
constexpr std::size_t kMaxPasswordBytes = 1024;

constexpr std::string_view kSelectReport =
    "SELECT boot_id,preflight,observed FROM node_control_reports WHERE node_id=?1";
constexpr std::string_view kStoreReport =
    "INSERT INTO node_control_reports VALUES(?1,?2,?3,?4) ON CONFLICT(node_id)DO UPDATE SET "
    "boot_id=excluded.boot_id,preflight=excluded.preflight,observed=excluded.observed";
// Closes every open command of the node bound to another boot: a restart under way is confirmed
// by the new boot if it came soon enough, anything else failed.
constexpr std::string_view kBootChanged =
    "UPDATE node_restart_commands SET status=CASE WHEN status IN ('executing','unconfirmed') AND "
    "created>=?4 THEN 'completed' ELSE 'failed' END,error_code=CASE WHEN status IN "
    "('executing','unconfirmed') AND created>=?4 THEN NULL ELSE 'boot_changed' END,"
    "credential=NULL,updated=?3 WHERE node_id=?1 AND boot_id<>?2 AND status IN "
    "('queued','claimed','armed','executing','unconfirmed')";
constexpr std::string_view kSelectCommand =
    "SELECT node_id,claim_id,boot_id,status,expires,action,credential FROM node_restart_commands "
    "WHERE id=?1";
constexpr std::string_view kSelectSummary =
    "SELECT id,action,prepare,status,created,expires,error_code FROM node_restart_commands WHERE "
    "id=?1";
// Creation times are whole seconds, so two commands can share one; the larger rowid then decides.
constexpr std::string_view kSelectLatest =
    "SELECT id FROM node_restart_commands WHERE node_id=?1 ORDER BY created DESC,rowid DESC LIMIT "
    "1";
// The values are bound by position, so their order must match the columns of the table. ?9 is the
// expiry, and ?10 fills both the creation and the update time.
constexpr std::string_view kInsertCommand =
    "INSERT INTO node_restart_commands VALUES(?1,?2,?3,?4,?5,?6,'queued',?7,?8,?9,?10,?10,NULL)";
// Handing over the credential and deleting its sealed copy are one update, so a claimed command
// holds no password any more.
constexpr std::string_view kClaimed =
    "UPDATE node_restart_commands SET status='claimed',credential=NULL,updated=?1 WHERE id=?2 AND "
    "status='queued'";
constexpr std::string_view kArmed =
    "UPDATE node_restart_commands SET status='armed',updated=?1 WHERE id=?2";
constexpr std::string_view kExecuting =
    "UPDATE node_restart_commands SET status='executing',credential=NULL,updated=?1 WHERE id=?2";
constexpr std::string_view kFailed =
    "UPDATE node_restart_commands SET status='failed',credential=NULL,error_code=?1,updated=?2 "
    "WHERE id=?3";
// The expiry second itself counts as expired: a command that expires at 1000 is closed at 1000, in
// line with the comparison in fresh_command().
constexpr std::string_view kExpire =
    "UPDATE node_restart_commands SET status='expired',credential=NULL,"
    "error_code='command_expired',updated=?1 WHERE expires<=?1 AND status IN "
    "('queued','claimed','armed')";
// An executing command is not marked expired, because the restart may already be under way. It
// waits as unconfirmed until a poll with another boot id decides between completed and failed.
constexpr std::string_view kUnconfirm =
    "UPDATE node_restart_commands SET status='unconfirmed',credential=NULL,updated=?1 WHERE "
    "expires<=?1 AND status='executing'";
constexpr std::string_view kDeleteReports = "DELETE FROM node_control_reports WHERE observed<?1";
// An open command made later than ?1 is taken as made at ?1, its expiry keeping its term.
constexpr std::string_view kCapExpiries =
    "UPDATE node_restart_commands SET expires=?1+(expires-created),created=?1 WHERE created>?1 AND "
    "status IN ('queued','claimed','armed','executing')";

constexpr std::string_view kAcknowledged = R"({"ok":true})";

// The reply of the restart route.
struct RestartReply {
  CommandSummary command;
};
BOOST_DESCRIBE_STRUCT(RestartReply, (), (command))

// One configured node in the status reply.
struct NodeControl {
  std::string node_id;
  bool online = false;
  std::optional<std::string> boot_id;
  std::optional<ControlPreflight> preflight;
  std::optional<std::string> observed_at;
  std::optional<CommandSummary> command;
};
BOOST_DESCRIBE_STRUCT(NodeControl, (), (node_id, online, boot_id, preflight, observed_at, command))

struct StatusReply {
  std::vector<NodeControl> nodes;
};
BOOST_DESCRIBE_STRUCT(StatusReply, (), (nodes))

[[noreturn]] void refuse(std::uint16_t status) { throw ApiError(status, std::string(kRefusal)); }

std::int64_t now(const Coordinator& state) { return state.clock().now_unix(); }

std::span<const std::uint8_t> bytes_of(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A sudo password the node can use: 1 to 1024 bytes without control characters (C0, DEL, C1).
// The text is valid UTF-8, so U+0080 to U+009F are exactly the pairs 0xC2 0x80-0x9F.
bool acceptable_password(std::string_view password) {
  if (password.empty() || password.size() > kMaxPasswordBytes) return false;
  for (std::size_t i = 0; i < password.size(); ++i) {
    const auto byte = static_cast<unsigned char>(password[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0085 is 0xC2 0x85 and is refused, while U+00A0, 0xC2 0xA0, passes. The second byte need
    // not be tested as a lead byte on the next round, since a continuation byte is never 0xC2.
    if (byte == 0xC2 && i + 1 < password.size()) {
      const auto next = static_cast<unsigned char>(password[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// The request fingerprint: the intent label, a zero byte and the request as compact JSON, the
// password included, so that any changed field makes another fingerprint. Every buffer that held
// the password is sized up front and overwritten.
std::array<std::uint8_t, 32> fingerprint(const postgres_control::Vault& vault,
                                         const RestartRequest& request) {
  wiping::String serialised;
  try {
    serialised = wiping::json_text(request);
  } catch (const errors::Error&) {
    refuse(400);
  }
  std::vector<std::uint8_t> input;
  const wiping::Wipes wiped(input);
  // Without the reservation a growing vector would move its bytes to a new buffer and free the old
  // one with the password still in it. The size is exact: label, one zero byte, JSON.
  input.reserve(build::kRestartIntentLabel.size() + 1 + serialised.size());
  input.insert(input.end(), build::kRestartIntentLabel.begin(), build::kRestartIntentLabel.end());
  input.push_back(0);
  input.insert(input.end(), serialised.begin(), serialised.end());
  wiping::discard(serialised);
  return vault.fingerprint(input);
}

// Runs the steps of a request in one transaction after maintain(). A refusal rolls the steps back
// and is answered as a value, so that the group's commit keeps what maintain() changed; database
// failures pass and take the whole request back.
template <class F>
Response transact(const Coordinator& state, F&& steps) {
  return state.write([&](sqlite::Database& db) -> Response {
    // Outside the savepoint on purpose: when a claim arrives at its expiry, this marks the command
    // expired, the steps then refuse with 409, and the expired status is still committed.
    maintain(state, db);
    try {
      sqlite::Savepoint request(db, "node_control_request");
      Response answer = steps(db);
      request.release();
      return answer;
    } catch (const ApiError& refusal) {
      if (refusal.status() == 500) throw;
      return refusal.into_response();
    }
  });
}

// The metadata of a queued command for the poll reply; an action that no longer decodes is shown
// as null.
boost::json::value metadata(const store::QueuedRestartCommand& row) {
  CommandMetadata out;
  out.command_id = row.id;
  out.claim_id = row.claim_id;
  out.prepare_boot_startup = row.prepare;
  out.expected_boot_id = row.boot_id;
  out.expires_at = row.expires;
  bool decoded = true;
  try {
    out.action = json::from_text<wire::RestartAction>(row.action);
  } catch (const json::DecodeError&) {
    decoded = false;
  }
  boost::json::value value = json::to_value(out);
  // Without this the reply would show the default value of the action as if it had been stored.
  if (!decoded) value.as_object()["action"] = nullptr;
  return value;
}

// An unconfirmed command is not open here, so a late failure report leaves it for the next boot to
// decide.
bool is_open(std::string_view status) {
  return status == "queued" || status == "claimed" || status == "armed" || status == "executing";
}

}  // namespace

bool online(const Coordinator& state, sqlite::Database& db, std::string_view node_id) {
  // EXISTS yields one row whether or not the node is known, which is why the result is
  // dereferenced unchecked. A heartbeat exactly kFreshSeconds old still counts.
  return *db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM nodes WHERE id=?1 AND last_seen>=?2)",
                               node_id, now(state) - kFreshSeconds);
}

// Gathers the conditions for acting on a node: a stored report that decodes, is recent, comes from
// a node with a recent heartbeat and passes its own rule. Any of them failing is the same 409, so
// callers may use the result without further checks of its age.
ControlReport report(const Coordinator& state, sqlite::Database& db, std::string_view node_id) {
  ControlReport out;
  std::string preflight;
  {
    sqlite::Statement row = db.prepare(kSelectReport);
    if (!row.query(node_id)) refuse(409);
    out.boot_id = row.column<std::string>(0);
    preflight = row.column<std::string>(1);
    out.observed = row.column<std::int64_t>(2);
  }
  try {
    out.preflight = json::from_text<ControlPreflight>(preflight);
  } catch (const json::DecodeError&) {
    refuse(409);
  }
  const std::int64_t at = now(state);
  // A report from the future is refused too, because after a step of the clock back it would
  // otherwise look fresh for longer than kFreshSeconds.
  if (out.observed < at - kFreshSeconds || out.observed > at) refuse(409);
  if (!online(state, db, node_id)) refuse(409);
  if (!out.preflight.valid()) refuse(409);
  return out;
}

// Checks that the command can still be acted on now: the node is reporting, the time has not run
// out and the boot is the one the operator saw. The clock is read again because maintain() worked
// with an earlier reading. The status is left to the caller, as each step admits different ones.
void fresh_command(const Coordinator& state, sqlite::Database& db, const StoredCommand& command) {
  const ControlReport current = report(state, db, command.node_id);
  if (now(state) >= command.expires) refuse(409);
  if (current.boot_id != command.boot_id) refuse(409);
}

StoredCommand load(sqlite::Database& db, std::string_view node_id, std::string_view command_id,
                   std::string_view claim_id, std::string_view boot_id) {
  // Malformed ids are 400 and never reach the database; from here on, whatever fails to match is
  // 409.
  if (!codec::is_canonical_uuid(command_id) || !codec::is_canonical_uuid(claim_id) ||
      !codec::is_hex_digest(boot_id)) {
    refuse(400);
  }
  StoredCommand out;
  std::string action;
  {
    sqlite::Statement row = db.prepare(kSelectCommand);
    if (!row.query(command_id)) refuse(409);
    out.id = std::string(command_id);
    out.node_id = row.column<std::string>(0);
    out.claim_id = row.column<std::string>(1);
    out.boot_id = row.column<std::string>(2);
    out.status = row.column<std::string>(3);
    out.expires = row.column<std::int64_t>(4);
    action = row.column<std::string>(5);
    out.credential = row.column<std::optional<std::vector<std::byte>>>(6);
  }
  // The command id alone is not enough: node, claim and boot must all agree with the row. A
  // mismatch is answered like a missing command, so the reply does not show that the id exists.
  if (out.node_id != node_id || out.claim_id != claim_id || out.boot_id != boot_id) refuse(409);
  try {
    out.action = json::from_text<wire::RestartAction>(action);
  } catch (const json::DecodeError&) {
    refuse(409);
  }
  return out;
}

CommandSummary command_summary(sqlite::Database& db, std::string_view command_id) {
  try {
    sqlite::Statement row = db.prepare(kSelectSummary);
    // Callers pass an id they have just found or inserted on the same connection, so a missing row
    // is a database failure and not a refusal.
    if (!row.query(command_id)) throw database_unavailable();
    CommandSummary out;
    out.command_id = row.column<std::string>(0);
    out.action = json::from_text<wire::RestartAction>(row.column<std::string>(1));
    out.prepare_boot_startup = row.column<bool>(2);
    out.status = row.column<std::string>(3);
    out.created_at = iso(row.column<std::int64_t>(4));
    out.expires_at = iso(row.column<std::int64_t>(5));
    out.error_code = row.column<std::optional<std::string>>(6);
    return out;
  } catch (const ApiError&) {
    throw;
  } catch (const errors::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
}

// Joins the label and the three ids with colons, as label:command:node:claim. restart() seals with
// this text and claim() must rebuild it byte for byte from the stored row, so the order and the
// separators cannot change while sealed credentials are waiting.
std::string aad(std::string_view command_id, std::string_view node_id, std::string_view claim_id) {
  std::string out(build::kRestartCredentialLabel);
  for (std::string_view part : {command_id, node_id, claim_id}) {
    out += ':';
    out += part;
  }
  return out;
}

// Runs ahead of the steps in transact() and of the reads in status(), so neither starts from a
// command left open past its expiry. The first two updates cover different statuses and cannot
// undo each other.
void maintain(const Coordinator& state, sqlite::Database& db) {
  db.execute(kExpire, now(state));
  db.execute(kUnconfirm, now(state));
  db.execute(kDeleteReports, state.config().retained_since(now(state)));
}

// Both assignments read the old row, so the term survives: created 1000 and expires 1600 become
// 400 and 1000 when `now` is 400. Unconfirmed commands keep their times.
void cap_expiries(sqlite::Database& db, std::int64_t now) { db.execute(kCapExpiries, now); }

Response restart(const Coordinator& state, const Headers& headers, RestartRequest& request) {
  // Set up before the first check, so that a request refused for its token or its fields is wiped
  // as well.
  const wiping::Wipes wiped(request);
  Coordinator::auth(headers, state.producer_token());
  if (!codec::is_canonical_uuid(request.command_id)) refuse(400);
  if (!codec::is_hex_digest(request.expected_boot_id)) refuse(400);
  if (request.confirm_node_id != request.node_id) refuse(400);
  if (!state.config().nodes.contains(request.node_id)) refuse(400);
  if (request.sudo_password && !acceptable_password(*request.sudo_password)) refuse(400);
  const postgres_control::Vault* vault = state.vault();
  // Needed even without a password, because the fingerprint is made by the vault too.
  if (vault == nullptr) refuse(503);
  // Taken while the request still holds its password, which is scrubbed after sealing; a later
  // fingerprint would not match that of a repeated request.
  const std::array<std::uint8_t, 32> print = fingerprint(*vault, request);

  return transact(state, [&](sqlite::Database& db) {
    // A repeated request answers with the command it made, whatever has happened since.
    if (const auto stored = store::restart_command_fingerprint(db, request.command_id)) {
      // The same command id with any field changed, the password included, is a conflict and not a
      // repeat.
      if (!crypto::equal_constant_time(bytes_of(*stored), print)) refuse(409);
      return Response::json(200,
                            json::to_text(RestartReply{command_summary(db, request.command_id)}));
    }
    // Comes after the check for a repeat, so an operator can still ask for the outcome while the
    // node is offline or already under a new boot.
    const ControlReport current = report(state, db, request.node_id);
    if (current.boot_id != request.expected_boot_id) refuse(409);
    if (!current.preflight.eligible(request.prepare_boot_startup)) refuse(409);
    if (current.preflight.sudo == wire::SudoAccess::password_required && !request.sudo_password) {
      refuse(400);
    }
    if (store::has_active_restart_command(db, request.node_id)) refuse(409);
    if (store::count_restart_commands(db) >= kMaxCommands) refuse(429);

    // A new id for each command. The node has to present it in claim(), arm() and complete(), and
    // it is part of the associated data of the credential.
    const std::string claim_id = codec::new_uuid_v4();
    std::optional<std::vector<std::uint8_t>> credential;
    if (request.sudo_password) {
      try {
        credential =
            vault->seal(codec::as_bytes(aad(request.command_id, request.node_id, claim_id)),
                        codec::as_bytes(*request.sudo_password));
      } catch (const errors::Error&) {
        refuse(503);
      }
      // The clear text is no longer needed once sealed, so it goes before the database work and
      // not only at the end of the request.
      wiping::scrub(request.sudo_password);
    }
    const std::string action = json::to_text(request.action);
    // One reading serves both times, which makes the term exactly kCommandSeconds; cap_expiries()
    // relies on that difference.
    const std::int64_t created = now(state);
    db.execute(kInsertCommand, request.command_id, request.node_id, claim_id, action,
               request.prepare_boot_startup, request.expected_boot_id,
               std::span<const std::uint8_t>(print), credential, created + kCommandSeconds,
               created);
    return Response::json(202,
                          json::to_text(RestartReply{command_summary(db, request.command_id)}));
  });
}

Response status(const Coordinator& state, const Headers& headers) {
  Coordinator::auth(headers, state.producer_token());
  StatusReply reply;
  state.db([&](sqlite::Database& db) {
    maintain(state, db);
    for (const auto& [node_id, access] : state.config().nodes) {
      NodeControl node;
      node.node_id = node_id;
      // Set only when a report row exists, so it also tells a missing report from an old one. An
      // old report is still shown, but does not count as online.
      std::optional<std::int64_t> observed;
      std::string preflight;
      {
        sqlite::Statement row = db.prepare(kSelectReport);
        if (row.query(node_id)) {
          node.boot_id = row.column<std::string>(0);
          preflight = row.column<std::string>(1);
          observed = row.column<std::int64_t>(2);
        }
      }
      if (const auto latest = db.query_value<std::string>(kSelectLatest, node_id)) {
        node.command = command_summary(db, *latest);
      }
      if (observed) {
        node.observed_at = iso(*observed);
        try {
          node.preflight = json::from_text<ControlPreflight>(preflight);
        } catch (const json::DecodeError&) {
          // Shown as null; the node's next poll replaces it.
        }
      }
      const bool heartbeat = online(state, db, node_id);
      const std::int64_t at = now(state);
      // Stricter than online(): a recent heartbeat is not enough, the control report must be
      // recent as well and not from the future. Without a report the first operand ends the test
      // before `observed` is dereferenced.
      node.online = observed && heartbeat && *observed >= at - kFreshSeconds && *observed <= at;
      reply.nodes.push_back(std::move(node));
    }
  });
  return Response::json(200, json::to_text(reply));
}

Response poll(const Coordinator& state, const PollRequest& request) {
  // Checked before the transaction, so a malformed poll is refused without touching the stored
  // report. The function receives no headers and checks no token, which leaves that to its caller.
  if (!codec::is_hex_digest(request.boot_id) || !request.preflight.valid()) refuse(400);
  return transact(state, [&](sqlite::Database& db) {
    // An offline node's report is not kept: it could not be acted on anyway.
    if (!online(state, db, request.node_id)) refuse(409);
    std::string preflight;
    try {
      preflight = json::to_text(request.preflight);
    } catch (const errors::Error&) {
      refuse(400);
    }
    db.execute(kStoreReport, request.node_id, request.boot_id, preflight, now(state));
    const std::int64_t at = now(state);
    // Ends the commands bound to an earlier boot before the next one is looked up. An executing or
    // unconfirmed command created at or after the cut-off is completed; an older one, or one still
    // queued, claimed or armed, fails with boot_changed. Both CASE expressions see the row as it
    // was, so setting the status does not affect the choice of the error code.
    db.execute(kBootChanged, request.node_id, request.boot_id, at, at - kConfirmSeconds);
    const std::optional<store::QueuedRestartCommand> next =
        store::next_restart_command(db, request.node_id, request.boot_id, now(state));
    boost::json::object answer;
    answer["command"] = next ? metadata(*next) : boost::json::value(nullptr);
    return Response::json(200, json::serialize(answer));
  });
}

Response claim(const Coordinator& state, const CommandClaim& request) {
  return transact(state, [&](sqlite::Database& db) {
    const StoredCommand command =
        load(db, request.node_id, request.command_id, request.claim_id, request.boot_id);
    fresh_command(state, db, command);
    // Makes the handover a single one: a second claim gets 409 even if the first reply was lost,
    // and the password cannot be fetched again.
    if (command.status != "queued") refuse(409);
    CommandGrant grant;
    // Declared before the password is filled in, so the refusals further down wipe the grant too.
    const wiping::Wipes wiped(grant);
    grant.command_id = request.command_id;
    grant.claim_id = request.claim_id;
    grant.expires_at = command.expires;
    if (command.credential) {
      // Without the vault the credential stays sealed and the command queued until it expires.
      const postgres_control::Vault* vault = state.vault();
      if (vault == nullptr) refuse(503);
      std::vector<std::uint8_t> opened;
      const wiping::Wipes opened_wiped(opened);
      try {
        opened =
            vault->open_secret(codec::as_bytes(aad(command.id, command.node_id, command.claim_id)),
                               bytes_of(*command.credential));
      } catch (const errors::Error&) {
        refuse(503);
      }
      const std::string_view text(reinterpret_cast<const char*>(opened.data()), opened.size());
      // The bytes become a JSON string in the reply, which has to be valid UTF-8.
      if (!text::valid_utf8(text)) refuse(503);
      grant.sudo_password.emplace(text);
    }
    // Comes after the credential has been opened, so a refusal with 503 leaves the command queued
    // with its sealed copy. If writing the reply throws, the savepoint takes this update back too.
    db.execute(kClaimed, now(state), command.id);
    return Response::secret_json(200, wiping::json_text(grant));
  });
}

Response arm(const Coordinator& state, const CommandArm& request) {
  return transact(state, [&](sqlite::Database& db) {
    const StoredCommand command =
        load(db, request.node_id, request.command_id, request.claim_id, request.boot_id);
    fresh_command(state, db, command);
    // An already armed command is accepted, so the node may repeat the call when it missed the
    // answer.
    if (command.status != "claimed" && command.status != "armed") refuse(409);
    // The boot service must already be in place: an arm never counts on it being prepared later.
    if (!request.preflight.eligible(false)) refuse(409);
    // Only the restart action waits for jobs to finish. The coordinator's own count and the count
    // the node sends must both be zero, since either side may know of a job that the other does
    // not yet show.
    if (command.action == wire::RestartAction::restart &&
        (store::count_node_running_jobs(db, command.node_id) != 0 ||
         request.preflight.active_jobs != 0)) {
      refuse(409);
    }
    db.execute(kArmed, now(state), command.id);
    return Response::json(200, std::string(kAcknowledged));
  });
}

Response complete(const Coordinator& state, const CommandCompletion& report) {
  const bool executing = report.state == wire::CommandState::executing;
  // Exactly one form is valid: executing without an error code, or any other state with one. Since
  // the second branch below records a failure, a state that means success cannot be recorded here.
  if (executing == report.error_code.has_value()) refuse(400);
  return transact(state, [&](sqlite::Database& db) {
    const StoredCommand command =
        load(db, report.node_id, report.command_id, report.claim_id, report.boot_id);
    if (executing) {
      // Only the start of the restart needs a fresh node and an unexpired command; a failure
      // report skips this check. A repeated executing report is accepted.
      fresh_command(state, db, command);
      if (command.status != "armed" && command.status != "executing") refuse(409);
      db.execute(kExecuting, now(state), command.id);
    } else if (is_open(command.status)) {
      // A failure is recorded whenever it arrives; a command already closed stays as it is.
      std::string code;
      try {
        code = json::to_text(*report.error_code);
      } catch (const errors::Error&) {
        refuse(400);
      }
      // The code arrives as a JSON string and is stored without its quotes: "x" has 3 bytes, of
      // which substr(1, 1) keeps the x. The length test stops a lone quote, which would pass as
      // both first and last character.
      if (code.size() < 2 || code.front() != '"' || code.back() != '"') refuse(400);
      db.execute(kFailed, std::string_view(code).substr(1, code.size() - 2), now(state),
                 command.id);
    }
    // Also the answer when a closed command was left unchanged, so a node can repeat a failure
    // report without getting an error.
    return Response::json(200, std::string(kAcknowledged));
  });
}

}  // namespace coordinator::node_restart_control
