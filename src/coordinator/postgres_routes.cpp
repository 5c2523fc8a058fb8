/*
 * Answers the requests of the provisioning exchange: a node reports an endpoint, the operator
 * approves it with administrator credentials, the node claims that grant and reports a login or a
 * failure, and the operator fetches the login. Credentials are stored only as vault boxes bound to
 * the ids of their record, so the sealing and the opening handler must build the same binding. The
 * handlers that change records work inside state.write() under a savepoint, run expire() before
 * they look at a status, and release the savepoint only when the answer is settled. Buffers that
 * hold a credential are registered for wiping before they are filled.
 */
#include "coordinator/postgres_routes.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/postgres_control.hpp"
#include "coordinator/postgres_store.hpp"
#include "coordinator/vault.hpp"
#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/wiping.hpp"
#include "protocol/job_protocol.hpp"

namespace coordinator::postgres_control {
namespace {

// A node may report at most this many endpoints, whatever became of them.
constexpr std::int64_t kMaxNodeRequests = 16;

ApiError invalid_request() { return ApiError(400, "invalid PostgreSQL request"); }
// Shared by a missing row, a foreign claim and an outdated grant, so the answer does not tell the
// caller which of them it was.
ApiError changed() { return ApiError(409, "PostgreSQL request or grant changed"); }
ApiError vault_unavailable() { return ApiError(503, "PostgreSQL credential vault unavailable"); }

// The three views below own nothing: the text or blob passed in has to outlive the view.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::span<const std::uint8_t> bytes_of(const std::vector<std::byte>& blob) {
  return {reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()};
}
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The body of a raw-body route decoded strictly into `record`, the caller's own fresh object, so
// that no moved-from copy of a credential is left behind; its credentials are the caller's to
// wipe. A body that was not read whole, is not declared JSON, is not JSON or does not fit the
// record is the route's 400. The body and the parse tree are freed (and so wiped) once decoded,
// whichever way: they may carry a credential.
template <class Record>
void take_body(Request& request, Record& record) {
  if (request.body_failure || !has_json_content_type(request.headers)) throw invalid_request();
  // The drop sits in a destructor so that it also happens when decoding throws. Nothing in
  // `record` may point into the body, which is gone when this function returns.
  struct Dropped {
    Request& request;
    ~Dropped() { request.drop_body(); }
  } dropped{request};
  try {
    wiping::decode_into(request.body, record);
  } catch (const errors::Error&) {
    throw invalid_request();
  }
}

// Turns a coordinator without a vault into the route's 503, so that the handlers can work with a
// reference and need no null check.
const Vault& vault_of(const Coordinator& state) {
  const Vault* vault = state.vault();
  if (vault == nullptr) throw vault_unavailable();
  return *vault;
}

// Goes by the present configuration: the rows of a node taken out of it stay in the tables, but
// requests() skips them, and approve() and credentials() refuse them.
bool enrolled(const Coordinator& state, const std::string& node_id) {
  return state.config().nodes.contains(node_id);
}

// Opens a vault box and decodes its text into `record`, the caller's own fresh object; a box that
// does not open or decode is the vault's 503, its cause dropped. The opened text is wiped.
template <class Record>
void open_record(const Vault& vault, const std::string& associated_data,
                 const std::vector<std::byte>& box, Record& record) {
  std::vector<std::uint8_t> plain;
  // Registered while the buffer is still empty, so that the opened text is wiped on every way out,
  // a failed decode included.
  const wiping::Wipes wiped(plain);
  try {
    plain = vault.open_secret(bytes_of(associated_data), bytes_of(box));
  } catch (const errors::Error&) {
    throw vault_unavailable();
  }
  try {
    wiping::decode_into(text_of(plain), record);
  } catch (const errors::Error&) {
    throw vault_unavailable();
  }
}

// Seals the text under the associated data; a vault failure is the vault's 503, its cause
// dropped.
std::vector<std::uint8_t> seal(const Vault& vault, const std::string& associated_data,
                               std::string_view text) {
  try {
    return vault.seal(bytes_of(associated_data), bytes_of(text));
  } catch (const errors::Error&) {
    throw vault_unavailable();
  }
}

// approve() seals with this binding and grant() opens with it. Its purpose word differs from that
// of result_binding(), so an administrator box cannot be opened as a result, even for the same
// ids.
std::string admin_binding(std::string_view provisioning_id, std::string_view node_id,
                          std::string_view endpoint_id, std::string_view grant_id) {
  return binding(build::kPostgresAdminPurpose, provisioning_id, node_id, endpoint_id, grant_id);
}

// complete() seals with this binding; credentials() opens with it, and so does complete() when a
// report is sent again.
std::string result_binding(std::string_view provisioning_id, std::string_view node_id,
                           std::string_view endpoint_id, std::string_view grant_id) {
  return binding(build::kPostgresResultPurpose, provisioning_id, node_id, endpoint_id, grant_id);
}

// Gives an explicit JSON null for an absent text, so the member is present in the answer either
// way.
boost::json::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::string(*text);
}

Response json_answer(const boost::json::object& answer) {
  return Response::json(200, json::serialize(answer));
}

// The same login, member by member.
bool same_result(const PgProvisioned& a, const PgProvisioned& b) {
  // The password is compared in constant time so that the duration does not show how much of it
  // matches; the other members are not secret and use plain comparison.
  return a.database == b.database && a.username == b.username &&
         crypto::equal_constant_time(bytes_of(a.password), bytes_of(b.password)) &&
         a.host == b.host && a.port == b.port && a.transport == b.transport;
}

}  // namespace

Response discover(const Coordinator& state, Request& request) {
  PgDiscover body;
  take_body(request, body);
  // The node id to authenticate comes from the body, so the body has to be decoded first. Until
  // this call returns, nothing in it may be acted on.
  state.auth_node(request.headers, body.node_id);
  if (!candidate_valid(body.candidate)) throw invalid_request();
  const std::string candidate_json = json::to_text(body.candidate);
  return state.write([&](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    expire(db, state.clock());
    std::string id;
    std::string status;
    // The lookup makes a repeated report harmless: the same node and endpoint get the provisioning
    // id and status they already have, and no second row is made.
    if (auto known =
            store::postgres_request_for_endpoint(db, body.node_id, body.candidate.endpoint_id)) {
      // A known endpoint keeps its request as it is, even when the node is at its limit.
      id = std::move(known->id);
      status = std::move(known->status);
    } else {
      // With 15 requests stored a new endpoint becomes the 16th; with 16 it is refused. The count
      // and the insert share one transaction, so the limit is judged on the rows the insert adds
      // to.
      if (store::count_node_postgres_requests(db, body.node_id) >= kMaxNodeRequests) {
        throw ApiError(429, "PostgreSQL discovery limit reached");
      }
      id = codec::new_uuid_v4();
      status = pending_status();
      store::insert_postgres_request(db, id, body.node_id, body.candidate.endpoint_id,
                                     candidate_json, state.clock().now_unix());
    }
    transaction.release();
    boost::json::object answer;
    answer["provisioning_id"] = id;
    answer["endpoint_id"] = body.candidate.endpoint_id;
    answer["status"] = status;
    return json_answer(answer);
  });
}

Response grant(const Coordinator& state, Request& request) {
  PgGrantRequest body;
  take_body(request, body);
  state.auth_node(request.headers, body.node_id);
  if (!identity(body.provisioning_id) || !identity(body.claim_id)) throw invalid_request();
  return state.write([&](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    // Has to come before the lookup, or a grant whose time is up could still be handed out.
    expire(db, state.clock());
    // The lookup takes the authenticated node id together with the request and endpoint ids, so
    // another node's request is answered like a missing one.
    auto current =
        store::postgres_request_grant(db, body.provisioning_id, body.node_id, body.endpoint_id);
    if (!current) throw changed();
    if (current->status != "approved" && current->status != "provisioning") {
      // There is nothing to hand out, but the call succeeded: releasing keeps the expiries made
      // above, and the node learns the status with a null grant.
      transaction.release();
      boost::json::object answer;
      answer["grant"] = nullptr;
      answer["status"] = current->status;
      return json_answer(answer);
    }
    const Vault& vault = vault_of(state);
    if (!current->grant_id) throw changed();
    const std::string& grant_id = *current->grant_id;
    auto admin = store::postgres_grant_admin(db, grant_id);
    // The request names a grant that has no row. The tables contradict each other, which is the
    // database's error and not a conflict caused by the node.
    if (!admin) throw database_unavailable();
    // The first claim takes the grant. The same claim id may ask again, for instance after a lost
    // answer, and gets the same credential; a different claim id is refused.
    if (admin->claim_id && *admin->claim_id != body.claim_id) throw changed();
    PgGrant sealed;
    const wiping::Wipes wiped(sealed);
    open_record(vault,
                admin_binding(body.provisioning_id, body.node_id, body.endpoint_id, grant_id),
                admin->admin_cipher, sealed);
    // The claim was not known when approve() sealed the record, so it is filled in on the opened
    // copy; the stored box does not change.
    sealed.claim_id = body.claim_id;
    // Recorded only after the box has opened, so a vault failure does not use up the grant.
    store::claim_postgres_grant(db, grant_id, body.provisioning_id, body.claim_id,
                                state.clock().now_unix());
    transaction.release();
    // The two literals wrap the sealed record into {"grant":{...},"status":"provisioning"}. The
    // credential is thus written once, into the wiping buffer, and never copied into a JSON tree
    // here.
    return Response::secret_json(
        200, wiping::json_text(sealed, "{\"grant\":", ",\"status\":\"provisioning\"}"));
  });
}

Response complete(const Coordinator& state, Request& request) {
  PgComplete body;
  const wiping::Wipes wiped(body);
  take_body(request, body);
  state.auth_node(request.headers, body.node_id);
  if (!complete_valid(body)) throw invalid_request();
  // Required for a failure report too, although that seals nothing: without a vault every valid
  // report gets the 503.
  const Vault& vault = vault_of(state);
  return state.write([&](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    expire(db, state.clock());
    auto row = store::postgres_grant_completion_row(db, body.grant_id, body.provisioning_id,
                                                    body.node_id, body.endpoint_id);
    if (!row) throw changed();
    // The grant must still be the request's current one and must have been claimed with this claim
    // id. A late report for a grant that a newer approval replaced is therefore refused.
    if (row->request_grant_id != body.grant_id || !row->claim_id ||
        *row->claim_id != body.claim_id) {
      throw changed();
    }
    const std::string associated_data =
        result_binding(body.provisioning_id, body.node_id, body.endpoint_id, body.grant_id);
    const worker::Ack ack{true, static_cast<std::uint64_t>(row->seq)};
    // An expired grant still takes its report, because the node may have finished after the time
    // ran out, and expire() above may have closed it only a moment ago. The check before has shown
    // that the grant was claimed.
    if (row->status == "provisioning" || row->status == "expired") {
      PgCandidate candidate;
      try {
        candidate = json::from_text<PgCandidate>(row->candidate_json);
      } catch (const errors::Error&) {
        throw invalid_request();
      }
      std::optional<std::vector<std::uint8_t>> box;
      std::string_view status = "failed";
      if (body.result) {
        // Judged against the candidate stored at discovery, not against anything in this report,
        // so a node cannot deliver a login for another endpoint than the one approved.
        if (!result_valid(*body.result, candidate, body.node_id, body.provisioning_id)) {
          throw invalid_request();
        }
        const wiping::String text = wiping::json_text(*body.result);
        box = seal(vault, associated_data, text);
        status = "completed";
      }
      // Exactly one of `box` and the error is set here, as complete_valid() demanded, and `status`
      // agrees with it: "completed" with a box, "failed" with an error.
      store::finish_postgres_grant(db, body.grant_id, body.provisioning_id, status, box, body.error,
                                   state.clock().now_unix());
      transaction.release();
      return Response::json(200, json::to_text(ack));
    }
    if (row->status != "completed" && row->status != "failed") throw changed();
    // A resent report: acknowledged again only when it is the one recorded.
    bool same = false;
    // A stored box means the recorded outcome was a login, which has to be opened to be compared.
    // Without one the outcome was a failure, and the error codes decide. A login sent after a
    // recorded failure, or the reverse, never matches.
    if (row->result_cipher) {
      PgProvisioned stored;
      const wiping::Wipes stored_wiped(stored);
      open_record(vault, associated_data, *row->result_cipher, stored);
      same = body.result && !body.error && same_result(*body.result, stored);
    } else {
      same = !body.result && body.error && row->error_code && *row->error_code == *body.error;
    }
    if (!same) throw changed();
    transaction.release();
    return Response::json(200, json::to_text(ack));
  });
}

Response requests(const Coordinator& state, const Request& request) {
  Coordinator::auth(request.headers, state.producer_token());
  return state.db([&](sqlite::Database& db) {
    // Outside a transaction: each expiry statement takes effect on its own.
    expire(db, state.clock());
    boost::json::array views;
    // The left join keeps requests that have no grant yet; their expiry and error code come back
    // as null. The columns are read by position below, so a change to this list must be carried
    // through to the loop.
    sqlite::Statement rows = db.prepare(
        "SELECT r.id,r.node_id,r.endpoint_id,r.candidate_json,r.status,r.grant_id,r.created,"
        "r.updated,g.expires,g.error_code FROM postgres_requests r LEFT JOIN postgres_grants g ON "
        "g.id=r.grant_id ORDER BY r.seq");
    for (bool more = rows.query(); more; more = rows.step()) {
      const auto node_id = rows.column<std::string>(1);
      if (!enrolled(state, node_id)) continue;
      PgCandidate candidate;
      try {
        candidate = json::from_text<PgCandidate>(rows.column<std::string>(3));
      } catch (const errors::Error&) {
        throw invalid_request();
      }
      const auto status = rows.column<std::string>(4);
      const auto expires = rows.column<std::optional<std::int64_t>>(8);
      boost::json::object shown;
      shown["endpoint_id"] = candidate.endpoint_id;
      shown["transport"] = candidate.transport;
      shown["host"] = candidate.host;
      json::insert_port_field(shown, candidate.port);
      boost::json::object view;
      view["provisioning_id"] = rows.column<std::string>(0);
      view["node_id"] = node_id;
      view["endpoint_id"] = rows.column<std::string>(2);
      view["candidate"] = std::move(shown);
      view["status"] = status;
      view["grant_id"] = optional_text(rows.column<std::optional<std::string>>(5));
      view["created_at"] = iso(rows.column<std::int64_t>(6));
      view["updated_at"] = iso(rows.column<std::int64_t>(7));
      // Given as the stored number of seconds, unlike the two times above, which go through iso().
      if (expires) {
        view["expires_at"] = *expires;
      } else {
        view["expires_at"] = nullptr;
      }
      // Passes through public_failure(), so a code left on a request in any status but "failed" is
      // not shown.
      view["error_code"] =
          optional_text(public_failure(status, rows.column<std::optional<std::string>>(9)));
      views.push_back(std::move(view));
    }
    boost::json::object answer;
    answer["requests"] = std::move(views);
    return json_answer(answer);
  });
}

Response approve(const Coordinator& state, Request& request) {
  Coordinator::auth(request.headers, state.producer_token());
  PgApprove body;
  const wiping::Wipes wiped(body);
  take_body(request, body);
  // Fetched before the body is checked, so without a vault even an invalid approval gets the 503
  // and not the 400.
  const Vault& vault = vault_of(state);
  if (!approve_valid(body)) throw invalid_request();
  // The fingerprint is stored with the grant and lets a later approval be compared with this one
  // without keeping its text. The block below ends the life of that text before the database work
  // starts.
  std::array<std::uint8_t, 32> fingerprint{};
  {
    wiping::String text;
    try {
      text = postgres_protocol::approval_text(body);
    } catch (const errors::Error&) {
      throw invalid_request();
    }
    fingerprint = vault.fingerprint(bytes_of(text));
  }
  return state.write([&](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    const std::int64_t now = state.clock().now_unix();
    expire(db, state.clock());
    // The approval id makes a retry harmless: the same id for the same request with the same
    // fingerprint returns the existing grant in its present state, and no second one is made.
    // Reusing the id with anything changed is a conflict. This comes before the checks below,
    // which a repeat would fail because its own grant has become the current one.
    if (auto repeat = store::postgres_grant_by_approval(db, body.approval_id)) {
      if (repeat->request_id != body.provisioning_id ||
          !crypto::equal_constant_time(bytes_of(repeat->approval_fingerprint), fingerprint)) {
        throw changed();
      }
      transaction.release();
      boost::json::object answer;
      answer["provisioning_id"] = repeat->request_id;
      answer["grant_id"] = repeat->id;
      answer["status"] = repeat->status;
      answer["expires_at"] = repeat->expires;
      answer["error_code"] = optional_text(public_failure(repeat->status, repeat->error_code));
      return json_answer(answer);
    }
    auto target = store::postgres_request(db, body.provisioning_id);
    if (!target) throw changed();
    // The approval must name the grant that is current now, or none if there is none. If two
    // operators both saw grant A and the first approval creates B, the second still expects A and
    // is refused. A completed request takes no further approval, while a failed or expired one may
    // be approved again.
    if (target->endpoint_id != body.endpoint_id || !enrolled(state, target->node_id) ||
        target->grant_id != body.expected_grant_id || target->status == "completed") {
      throw changed();
    }
    const std::string grant_id = codec::new_uuid_v4();
    // Counted from the time read at the start of the transaction: now=1000 and a term of 600 give
    // 1600. The same number goes into the sealed record, the grant's row and the answer, so the
    // three agree.
    const std::int64_t expires = now + body.expires_in_seconds;
    // The values are positional and have to follow the member order of PgGrant. The claim is still
    // open; grant() sets it later.
    PgGrant sealed{grant_id, body.provisioning_id, target->endpoint_id, "",
                   expires,  body.admin_user,      body.admin_password, body.admin_database};
    const wiping::Wipes sealed_wiped(sealed);
    wiping::String text;
    try {
      text = wiping::json_text(sealed);
    } catch (const errors::Error&) {
      throw invalid_request();
    }
    // The node and endpoint ids come from the stored request, and grant() must arrive at the same
    // four ids to open the box.
    const std::vector<std::uint8_t> box = seal(
        vault, admin_binding(body.provisioning_id, target->node_id, target->endpoint_id, grant_id),
        text);
    store::approve_postgres_request(db,
                                    {.id = grant_id,
                                     .approval_id = body.approval_id,
                                     .request_id = body.provisioning_id,
                                     .node_id = target->node_id,
                                     .endpoint_id = target->endpoint_id,
                                     .approval_fingerprint = fingerprint,
                                     .admin_cipher = box,
                                     .expires = expires},
                                    target->grant_id, now);
    transaction.release();
    boost::json::object answer;
    answer["provisioning_id"] = body.provisioning_id;
    answer["grant_id"] = grant_id;
    answer["status"] = "approved";
    answer["expires_at"] = expires;
    return json_answer(answer);
  });
}

Response credentials(const Coordinator& state, Request& request) {
  Coordinator::auth(request.headers, state.producer_token());
  PgCredentialsRequest body;
  take_body(request, body);
  const Vault& vault = vault_of(state);
  if (!identity(body.provisioning_id)) throw invalid_request();
  return state.db([&](sqlite::Database& db) {
    // No expire() is needed first: it touches approved and provisioning records only, and this
    // reads a completed result.
    auto row = store::completed_postgres_result(db, body.provisioning_id);
    if (!row) throw changed();
    if (!enrolled(state, row->node_id)) throw changed();
    PgProvisioned login;
    const wiping::Wipes wiped(login);
    open_record(vault,
                result_binding(body.provisioning_id, row->node_id, row->endpoint_id, row->grant_id),
                row->result_cipher, login);
    // The identifiers hold no secret: only the login is written into the sized buffer.
    std::string lead = "{\"provisioning_id\":";
    // write_string() appends each id as a JSON string, so the pieces joined by hand stay valid
    // JSON. `lead` stops right before the login object, and the final "}" closes the outer one.
    json::write_string(lead, body.provisioning_id);
    lead += ",\"node_id\":";
    json::write_string(lead, row->node_id);
    lead += ",\"endpoint_id\":";
    json::write_string(lead, row->endpoint_id);
    lead += ",\"grant_id\":";
    json::write_string(lead, row->grant_id);
    lead += ",\"credentials\":";
    return Response::secret_json(200, wiping::json_text(login, lead, "}"));
  });
}

}  // namespace coordinator::postgres_control
