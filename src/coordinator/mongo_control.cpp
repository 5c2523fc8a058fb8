/*
 * Moves one MongoDB admin credential from the producer to the designated storage node and records
 * how its use ended. approve() seals the credential into a queued `mongo_grants` row, claim()
 * opens it, hands it over and erases the sealed copy in one transaction, and complete() closes the
 * claimed row with the node's outcome. These three run through expire_then(), which first closes
 * overdue grants, so a request never acts on one past its term; status() does the same before
 * reading. Plain copies of the credential sit behind wiping guards set up before they are filled.
 */
#include "coordinator/mongo_control.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/store.hpp"
#include "coordinator/vault.hpp"
#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/wiping.hpp"

namespace coordinator::mongo_control {
namespace {

// The one text of the 400, 409, 429 and 503 refusals made by refused(), so a caller can tell the
// causes apart by the status code alone.
constexpr std::string_view kRefusal = "MongoDB provisioning unavailable or changed";
constexpr std::string_view kAdminUser = "admin";
// Counted in UTF-8 bytes, not characters: 512 two-byte characters reach the limit.
constexpr std::size_t kMaxPasswordBytes = 1024;

// The bound is inclusive: a grant with `expires` 1000 is still open at 999 and closed at 1000.
// Closing also erases the sealed credential, and rows already closed keep their outcome.
constexpr std::string_view kExpire =
    "UPDATE mongo_grants SET status='expired',admin_cipher=NULL,error_code='command_expired',"
    "updated=?1 WHERE expires<=?1 AND status IN ('queued','claimed')";
// An open grant made later than ?1 is taken as made at ?1, its expiry keeping its term.
constexpr std::string_view kCapExpiries =
    "UPDATE mongo_grants SET expires=?1+(expires-created),created=?1 WHERE created>?1 AND status "
    "IN ('queued','claimed')";
// There is no column list, so the values must stay in the table's column order. ?6 fills two
// columns, the making and the last update, which start out equal; the two NULLs are the claim id
// and error code, not yet known.
constexpr std::string_view kInsert =
    "INSERT INTO mongo_grants VALUES(?1,?2,?3,?4,NULL,'queued',?5,?6,?6,NULL)";
// The update that marks the claim also erases the sealed credential, so nothing is left in the row
// for a second claim to open.
constexpr std::string_view kClaim =
    "UPDATE mongo_grants SET status='claimed',admin_cipher=NULL,claim_id=?1,updated=?2 WHERE "
    "id=?3 AND status='queued'";
// Selects by id alone; complete() has checked the node, the claim id and the status earlier in the
// same transaction.
constexpr std::string_view kComplete =
    "UPDATE mongo_grants SET status=?1,admin_cipher=NULL,error_code=?2,updated=?3 WHERE id=?4";
// `created` holds whole seconds and cap_expiries() can make it equal in several rows, so the rowid
// decides between ties.
constexpr std::string_view kLatest =
    "SELECT id FROM mongo_grants WHERE node_id=?1 ORDER BY created DESC,rowid DESC LIMIT 1";
// approval() reads these columns by position, so both must change together.
constexpr std::string_view kView =
    "SELECT id,node_id,status,expires,error_code FROM mongo_grants WHERE id=?1";

constexpr std::string_view kDesignated = build::kDesignatedStorageNode;

ApiError refused(std::uint16_t status) { return ApiError(status, std::string(kRefusal)); }

// 1 to 1024 bytes of UTF-8 without a C0 or C1 control character or DEL.
bool password_valid(std::string_view password) {
  if (password.empty() || password.size() > kMaxPasswordBytes) return false;
  // Tests decoded characters, not bytes: É is C3 89, whose second byte lies in the refused range
  // 7F to 9F, yet the character is U+00C9 and passes. A decoded length of 0 marks malformed input
  // and also has to stop the loop, which would otherwise not advance.
  for (std::size_t i = 0; i < password.size();) {
    char32_t c = 0;
    const std::size_t length = text::decode_utf8(password, i, c);
    if (length == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    i += length;
  }
  return true;
}

// Checks the form of the request only; approve() has already checked its node through target().
bool approval_valid(const MongoApproval& request) {
  return uuid(request.approval_id) && request.admin_user == kAdminUser &&
         password_valid(request.admin_password);
}

// The vault's fingerprint of the intent label followed by the canonical approval text.
std::array<std::uint8_t, 32> fingerprint(const postgres_control::Vault& vault,
                                         std::string_view canonical) {
  std::vector<std::uint8_t> input;
  const wiping::Wipes wiped(input);
  // Reserving the full size keeps the inserts from reallocating, which would leave part of the
  // password in freed memory beyond the guard's reach.
  input.reserve(build::kMongoIntentLabel.size() + canonical.size());
  const auto label = codec::as_bytes(build::kMongoIntentLabel);
  const auto text = codec::as_bytes(canonical);
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), text.begin(), text.end());
  return vault.fingerprint(input);
}

// A view, not a copy: the blob must outlive it.
std::span<const std::uint8_t> bytes_of(const std::vector<std::byte>& blob) {
  return {reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()};
}

// Decodes the approval sealed in the row of `grant_id` into `approval`, the caller's own fresh
// object, so that no moved-from copy of the password is left behind; a box that does not open or
// decode is the 503 of the claim, its cause dropped, and leaves `approval` scrubbed.
void open_approval(const postgres_control::Vault& vault, std::string_view grant_id,
                   const std::vector<std::byte>& box, MongoApproval& approval) {
  std::vector<std::uint8_t> plaintext;
  const wiping::Wipes wiped(plaintext);
  try {
    // The associated text must equal the one used at sealing, so a box copied into the row of
    // another grant does not open.
    plaintext = vault.open_secret(codec::as_bytes(aad(grant_id, kDesignated)), bytes_of(box));
  } catch (const errors::Error&) {
    throw refused(503);
  }
  try {
    wiping::decode_into(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()),
        approval);
  } catch (const json::DecodeError&) {
    throw refused(503);
  }
}

Response approval_answer(std::uint16_t status, boost::json::object view) {
  boost::json::object answer;
  answer["approval"] = std::move(view);
  return Response::json(status, json::serialize(answer));
}

Response ok_answer() { return Response::json(200, R"({"ok":true})"); }

// One write request of the group commit: the expiry at the request's time, then `work(db, now,
// transaction)` in a savepoint of its own that it releases to keep what it did. A refusal from
// `work` undoes its savepoint only, so the expiry before it is committed with the group, and is
// thrown once that commit is on disk. A database failure fails the whole request, as any other.
template <class F>
Response expire_then(const Coordinator& state, F&& work) {
  std::exception_ptr refusal;
  std::optional<Response> answer =
      state.write([&](sqlite::Database& db) -> std::optional<Response> {
        const std::int64_t now = state.clock().now_unix();
        // Runs before the savepoint is opened, so undoing the savepoint leaves the expiry in
        // place.
        maintain(db, now);
        try {
          sqlite::Savepoint transaction(db, "mongo_request");
          return work(db, now, transaction);
        } catch (const ApiError&) {
          refusal = std::current_exception();
          // Returning normally, instead of letting the refusal leave the callback, is what lets
          // the write commit. The empty answer is never read, since the refusal is rethrown first.
          return std::nullopt;
        }
      });
  if (refusal) std::rethrow_exception(refusal);
  return std::move(*answer);
}

}  // namespace

// The storage node must be set to the designated one and also be listed among the nodes; either
// alone is not enough.
bool configured(const Coordinator& state) {
  const config::CoordinatorConfig& config = state.config();
  return config.metrics_storage_node == kDesignated &&
         config.nodes.contains(std::string(kDesignated));
}

void target(const Coordinator& state, std::string_view node_id) {
  if (!configured(state) || node_id != kDesignated) throw refused(409);
}

// Builds label:id:node, the 2 in the reservation being the two colons. Sealing and opening both
// use it, so a change of this format makes the credentials already stored unopenable.
std::string aad(std::string_view id, std::string_view node_id) {
  std::string out;
  out.reserve(build::kMongoApprovalLabel.size() + id.size() + node_id.size() + 2);
  out += build::kMongoApprovalLabel;
  out += ':';
  out += id;
  out += ':';
  out += node_id;
  return out;
}

// The caller must know that the row exists: a missing one is reported as a database failure, not
// as an unknown grant. The view leaves out the claim id and the credential.
boost::json::object approval(sqlite::Database& db, std::string_view grant_id) {
  try {
    sqlite::Statement row = db.prepare(kView);
    if (!row.query(grant_id)) throw database_unavailable();
    boost::json::object view;
    view["approval_id"] = row.column<std::string>(0);
    view["node_id"] = row.column<std::string>(1);
    view["status"] = row.column<std::string>(2);
    view["expires_at"] = iso(row.column<std::int64_t>(3));
    if (std::optional<std::string> code = row.column<std::optional<std::string>>(4)) {
      view["error_code"] = *code;
    } else {
      view["error_code"] = nullptr;
    }
    return view;
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
}

// Returns how many grants were closed; the count belongs to the last statement, so nothing may run
// between the two lines.
std::int64_t maintain(sqlite::Database& db, std::int64_t now) {
  db.execute(kExpire, now);
  return db.changes();
}

// SQL evaluates the right-hand sides on the old row, so the term survives: a grant made at 1000
// and expiring at 1600, capped at 700, becomes made at 700 and expiring at 1300.
void cap_expiries(sqlite::Database& db, std::int64_t now) { db.execute(kCapExpiries, now); }

bool uuid(std::string_view text) noexcept { return codec::is_canonical_uuid(text); }

// No code stays no value, which is how a grant completed as ready gets a NULL `error_code`.
std::optional<std::string> error_code_text(const std::optional<MongoFailure>& code) {
  if (!code) return std::nullopt;
  return std::string(json::enum_text(*code));
}

Response status(const Coordinator& state, const Headers& headers) {
  Coordinator::auth(headers, state.producer_token());
  // Reads under the lock alone: the expiry commits by itself, nothing else changes.
  return state.db([&](sqlite::Database& db) {
    // Without this, a grant past its term would still be shown as queued or claimed.
    maintain(db, state.clock().now_unix());
    // Looks up the designated node even when another is configured, so a past approval stays
    // visible while "configured" is false.
    const std::optional<std::string> latest = db.query_value<std::string>(kLatest, kDesignated);
    boost::json::object answer;
    answer["configured"] = configured(state);
    if (const auto& node = state.config().metrics_storage_node) {
      answer["node_id"] = *node;
    } else {
      answer["node_id"] = nullptr;
    }
    if (latest) {
      answer["approval"] = approval(db, *latest);
    } else {
      answer["approval"] = nullptr;
    }
    return Response::json(200, json::serialize(answer));
  });
}

Response approve(const Coordinator& state, const Headers& headers, MongoApproval& request) {
  // Set up before the first check, so the password is wiped on a refusal too.
  const wiping::Wipes wiped(request);
  Coordinator::auth(headers, state.producer_token());
  target(state, request.node_id);
  if (!approval_valid(request)) throw refused(400);

  // This one text is both fingerprinted, to recognise a repeat, and sealed, to be decoded again by
  // claim().
  wiping::String canonical = wiping::json_text(request);
  const postgres_control::Vault* vault = state.vault();
  if (vault == nullptr) throw refused(503);
  const std::array<std::uint8_t, 32> print = fingerprint(*vault, canonical);

  return expire_then(
      state, [&](sqlite::Database& db, std::int64_t now, sqlite::Savepoint& transaction) {
        // Comes before the open-grant and count checks, so that repeating an accepted request gets
        // its 200 and not a 409 caused by its own grant.
        if (std::optional<std::vector<std::byte>> stored =
                store::mongo_grant_fingerprint(db, request.approval_id)) {
          // A repeat is answered with the grant as it is now, whatever became of it; different
          // content under a known id is refused.
          wiping::discard(canonical);
          if (!crypto::equal_constant_time(bytes_of(*stored), print)) throw refused(409);
          boost::json::object view = approval(db, request.approval_id);
          transaction.release();
          return approval_answer(200, std::move(view));
        }
        // The expiry has already run in this transaction, so a grant that is overdue no longer
        // blocks a new one.
        if (store::has_open_mongo_grant(db, kDesignated)) {
          wiping::discard(canonical);
          throw refused(409);
        }
        if (store::count_mongo_grants(db) >= kMaxGrants) {
          wiping::discard(canonical);
          throw refused(429);
        }
        std::vector<std::uint8_t> sealed;
        try {
          sealed = vault->seal(codec::as_bytes(aad(request.approval_id, kDesignated)),
                               codec::as_bytes(canonical));
        } catch (const errors::Error&) {
          throw refused(503);
        }
        // From here only the sealed form is needed; both plain copies go before the row is
        // written, and neither may be read below.
        wiping::discard(canonical);
        wiping::scrub(request.admin_password);
        db.execute(kInsert, request.approval_id, kDesignated, std::span<const std::uint8_t>(print),
                   std::span<const std::uint8_t>(sealed), now + kGrantSeconds, now);
        boost::json::object view = approval(db, request.approval_id);
        // Every path that keeps its work must release first; returning without it rolls the insert
        // back.
        transaction.release();
        return approval_answer(202, std::move(view));
      });
}

Response claim(const Coordinator& state, const Headers& headers, const MongoClaimRequest& request) {
  state.auth_node(headers, request.node_id);
  target(state, request.node_id);
  if (!uuid(request.claim_id)) throw refused(400);

  return expire_then(
      state, [&](sqlite::Database& db, std::int64_t now, sqlite::Savepoint& transaction) {
        // The node must have been seen within the last kFreshHeartbeatSeconds, or the credential
        // stays sealed and queued.
        if (!store::node_seen_since(db, request.node_id, now - store::kFreshHeartbeatSeconds)) {
          throw refused(409);
        }
        const std::optional<store::QueuedMongoGrant> next =
            store::next_mongo_grant(db, kDesignated, now);
        // Nothing waits: the savepoint is left to roll back.
        if (!next) return Response::json(200, R"({"grant":null})");
        const postgres_control::Vault* vault = state.vault();
        // A queued row always holds its credential; one without is as unopenable as a damaged one.
        if (vault == nullptr || !next->admin_cipher) throw refused(503);

        MongoApproval opened;
        const wiping::Wipes opened_wiped(opened);
        // Opened before the row is updated: if this fails, the refusal leaves the grant queued
        // with its credential until it expires.
        open_approval(*vault, next->id, *next->admin_cipher, opened);

        db.execute(kClaim, request.claim_id, now, next->id);
        MongoClaimReply reply;
        const wiping::Wipes reply_wiped(reply);
        MongoGrant& grant = reply.grant.emplace();
        grant.grant_id = next->id;
        // The id is chosen by the node and stored with the claim; complete() accepts an outcome
        // only with the same one.
        grant.claim_id = request.claim_id;
        grant.node_id = kDesignated;
        grant.expires_at = next->expires;
        grant.admin_user = opened.admin_user;
        grant.admin_password.reserve(opened.admin_password.size());
        grant.admin_password.assign(opened.admin_password);
        wiping::scrub(opened.admin_password);
        // The reply is built before the release, so a failure while building it undoes the claim
        // and the erasure of the credential with it.
        wiping::String body = wiping::json_text(reply);
        transaction.release();
        return Response::secret_json(200, std::move(body));
      });
}

Response complete(const Coordinator& state, const Headers& headers, const MongoCompletion& report) {
  state.auth_node(headers, report.node_id);
  target(state, report.node_id);
  // An error code must be present exactly when the state is not ready: ready with a code gives
  // true == false, and another state without one gives false == true, both refused with 400.
  const bool agrees = (report.state == MongoState::ready) == !report.error_code.has_value();
  if (!uuid(report.grant_id) || !uuid(report.claim_id) || !agrees) throw refused(400);

  return expire_then(
      state, [&](sqlite::Database& db, std::int64_t now, sqlite::Savepoint& transaction) {
        const std::optional<store::MongoGrantState> grant =
            store::mongo_grant_state(db, report.grant_id);
        // A grant still queued has no claim id, so it cannot be completed before it is claimed.
        if (!grant || grant->node_id != report.node_id || grant->claim_id != report.claim_id) {
          throw refused(409);
        }
        const std::string_view wanted = json::enum_text(report.state);
        // A repeat of the recorded outcome; its code is not compared.
        if (grant->status == wanted) {
          transaction.release();
          return ok_answer();
        }
        // A grant that expired or ended with a different outcome is refused here, so a recorded
        // result is never overwritten.
        if (grant->status != "claimed" || now >= grant->expires) throw refused(409);
        db.execute(kComplete, wanted, error_code_text(report.error_code), now, report.grant_id);
        transaction.release();
        return ok_answer();
      });
}

}  // namespace coordinator::mongo_control
