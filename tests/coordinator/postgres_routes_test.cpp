// The PostgreSQL provisioning routes in-process on a manual clock: discovery and its limit, the
// grant taken under a claim, the completion and its repeats, and the operator's listing, approval
// and credentials, each with the answers a body, token, vault or table state gives.
#include "coordinator/postgres_routes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "coordinator/http_message.hpp"
#include "coordinator/router.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "job_fixture.hpp"
#include "protocol/postgres_protocol.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"

namespace {

using job_fixture::kNow;
using job_fixture::readable;

using namespace std::chrono_literals;
using coordinator::Coordinator;
using coordinator::Request;
using coordinator::Response;
namespace control = coordinator::postgres_control;

// Answers are compared as whole text, so a changed word or an additional member in an error body
// breaks these tests.
constexpr std::string_view kInvalid = R"({"error":"invalid PostgreSQL request"})";
constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";
constexpr std::string_view kChanged = R"({"error":"PostgreSQL request or grant changed"})";
constexpr std::string_view kNoVault = R"({"error":"PostgreSQL credential vault unavailable"})";
// Exactly 32 bytes, the shortest password a completion may carry; FieldAndTokenRules removes one
// byte to cross that limit.
constexpr std::string_view kPassword = "0123456789abcdef0123456789abcdef";

using Handler = std::function<Response(const Coordinator&, Request&)>;

// The endpoint id is computed from transport, host and port, so a candidate with another port is
// another endpoint and its id always fits its own fields.
PgCandidate candidate(std::uint16_t port = 5432, std::string host = "127.0.0.1",
                      std::string transport = "tcp") {
  return {postgres_protocol::endpoint_id(transport, host, port), transport, host, port};
}

// The answer as "status body".
std::string shown(const Response& answer) {
  return std::to_string(answer.status) + " " + answer.body;
}
std::string error(std::uint16_t status, std::string_view body) {
  return std::to_string(status) + " " + std::string(body);
}

// Drives the handlers directly, without a server. The helpers build valid bodies with the matching
// token, so a test only spells out what it wants to be wrong, and the row helpers then show what
// the tables really hold.
class PostgresRoutes : public ::testing::Test {
 protected:
  // The key file has to exist before the coordinator is opened with a configuration that names it.
  // With with_vault false the path stays unset, which is the state PostgresRoutesWithoutVault
  // tests.
  explicit PostgresRoutes(bool with_vault = true) {
    config::CoordinatorConfig config = setup.record();
    if (with_vault) {
      config.postgres_vault_key_file = setup.directory().file("vault.key");
      support::write_private_file(*config.postgres_vault_key_file, std::string(32, 'v'));
    }
    // state is an optional because the configuration is only complete here, and because a test can
    // then close the coordinator and open another one on the same database.
    state.emplace(Coordinator::open(std::move(config), clock));
  }

  // Runs a route handler the way the router does: a failure becomes its error answer.
  Response call(const Handler& handler, const std::string& token, std::string body,
                bool json_type = true) {
    Request request;
    request.method = "POST";
    // An empty token means no authorization header at all, which is how the cases without a token
    // are made.
    if (!token.empty()) request.headers.add("authorization", "Bearer " + token);
    if (json_type) request.headers.add("content-type", "application/json");
    request.body.assign(body);
    try {
      return readable(handler(*state, request));
    } catch (const coordinator::ApiError& failure) {
      return failure.into_response();
    }
  }

  // at() throws for a node that has no token, so a case about an unknown node has to borrow the
  // token of a known one.
  const std::string& node(const std::string& id) { return setup.node_tokens.at(id); }
  const std::string& producer() { return setup.producer_token; }

  Response discover(const std::string& node_id, const PgCandidate& endpoint) {
    // The token and the body name the same node; a mismatch has to be built with call.
    return call(control::discover, node(node_id), json::to_text(PgDiscover{node_id, endpoint}));
  }
  // The provisioning id of a newly discovered endpoint.
  std::string discovered(const std::string& node_id, const PgCandidate& endpoint = candidate()) {
    // The check does not stop the test, but its message shows the body when the answer is an
    // error, before the lookup of provisioning_id throws.
    const Response answer = discover(node_id, endpoint);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(boost::json::parse(answer.body).at("provisioning_id").as_string());
  }

  PgApprove approval(const std::string& provisioning_id, const std::string& approval_id,
                     std::optional<std::string> expected = std::nullopt,
                     const PgCandidate& endpoint = candidate()) {
    // The lifetime is 600 seconds, so an approval made at kNow expires at 1700000600, the number
    // many expected answers contain.
    return {provisioning_id, endpoint.endpoint_id, approval_id, std::move(expected), "postgres",
            "admin secret",  "postgres",           600,         "compute_results"};
  }
  Response approve(const PgApprove& body) {
    return call(control::approve, producer(), json::to_text(body));
  }
  // The grant id of an approval that must succeed.
  std::string approved(const PgApprove& body) {
    const Response answer = approve(body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(boost::json::parse(answer.body).at("grant_id").as_string());
  }

  Response grant(const std::string& node_id, const std::string& provisioning_id,
                 const std::string& claim_id, const PgCandidate& endpoint = candidate()) {
    // Only the id of the endpoint goes into the request; host and port are already stored with the
    // discovered request.
    return call(
        control::grant, node(node_id),
        json::to_text(PgGrantRequest{node_id, provisioning_id, endpoint.endpoint_id, claim_id}));
  }

  PgProvisioned result(const std::string& node_id, const std::string& provisioning_id,
                       const PgCandidate& endpoint = candidate()) {
    // Database and login name are derived from the node and the provisioning id, so calling this
    // twice gives equal results. The resend tests need that, since a repeat is only acknowledged
    // when it says the same.
    return {postgres_protocol::database_name(node_id, provisioning_id),
            postgres_protocol::login_name(node_id, provisioning_id),
            std::string(kPassword),
            endpoint.host,
            endpoint.port,
            endpoint.transport};
  }
  PgComplete report(const std::string& node_id, const std::string& provisioning_id,
                    const std::string& grant_id, const std::string& claim_id,
                    std::optional<PgProvisioned> outcome, std::optional<std::string> code,
                    const PgCandidate& endpoint = candidate()) {
    // Outcome and code are passed through as given, so a test can also build the reports that
    // carry both or neither.
    return {node_id,  provisioning_id,    endpoint.endpoint_id, grant_id,
            claim_id, std::move(outcome), std::move(code)};
  }
  Response complete(const PgComplete& body) {
    // Signed with the token of the node named in the body, so changing node_id in a report changes
    // the token too. Token mismatches go through call instead.
    return call(control::complete, node(body.node_id), json::to_text(body));
  }

  Response listing() {
    Request request;
    request.method = "GET";
    request.headers.add("authorization", "Bearer " + producer());
    try {
      return control::requests(*state, request);
    } catch (const coordinator::ApiError& failure) {
      return failure.into_response();
    }
  }
  Response credentials(const std::string& provisioning_id) {
    return call(control::credentials, producer(),
                json::to_text(PgCredentialsRequest{provisioning_id}));
  }

  // "status/updated" of a request and "status/claim/admin box/result box/error/updated" of a
  // grant.
  std::string request_row(const std::string& id) {
    // A missing row reads "none" instead of failing, so a wrong id shows up as a plain mismatch.
    return state->db([&](sqlite::Database& db) {
      return db
          .query_value<std::string>(
              "SELECT status||'/'||updated FROM postgres_requests WHERE id=?1", id)
          .value_or("none");
    });
  }
  // A grant taken ten seconds after kNow reads "provisioning/<claim>/1/0/-/1700000010": admin box
  // present, no result box, no error. The ifnull calls are needed because joining a NULL with ||
  // makes the whole text NULL.
  std::string grant_row(const std::string& id) {
    return state->db([&](sqlite::Database& db) {
      return db
          .query_value<std::string>(
              "SELECT status||'/'||ifnull(claim_id,'-')||'/'||(admin_cipher IS NOT NULL)||'/'"
              "||(result_cipher IS NOT NULL)||'/'||ifnull(error_code,'-')||'/'||updated FROM "
              "postgres_grants WHERE id=?1",
              id)
          .value_or("none");
    });
  }
  std::int64_t count(std::string_view table) {
    return state->db([&](sqlite::Database& db) {
      // A table name cannot be a bound parameter, so it is joined into the statement; callers pass
      // literals only.
      return *db.query_value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table));
    });
  }

  // state keeps working with clock after it is opened, so both setup and clock are declared before
  // it and outlive it.
  support::CoordinatorSetup setup{{"node-a", "node-b"}};
  timekeeping::ManualClock clock{kNow};
  std::optional<Coordinator> state;

  // Two claims and three approval ids, each pair different only in the last digits, all in the
  // lower-case form the routes insist on.
  const std::string claim = "11111111-2222-4333-8444-555555555555";
  const std::string other_claim = "11111111-2222-4333-8444-666666666666";
  const std::string approval_1 = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
  const std::string approval_2 = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e85";
  const std::string approval_3 = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e86";
};

class PostgresRoutesWithoutVault : public PostgresRoutes {
 protected:
  PostgresRoutesWithoutVault() : PostgresRoutes(false) {}
};

// ---- Discovery

TEST_F(PostgresRoutes, DiscoveryRecordsAnEndpointOnceAndKeepsItsStatus) {
  // Discovery can be repeated at will: the first call creates the request, and a later one for the
  // same node and endpoint finds it and returns the same id and status.
  const PgCandidate endpoint = candidate();
  const Response first = discover("node-a", endpoint);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id(boost::json::parse(first.body).at("provisioning_id").as_string());
  EXPECT_TRUE(codec::is_canonical_uuid(id));
  EXPECT_EQ(first.body, R"({"provisioning_id":")" + id + R"(","endpoint_id":")" +
                            endpoint.endpoint_id + R"(","status":"pending"})");
  EXPECT_EQ(request_row(id), "pending/1700000000");

  // The time moves on so that an update of the existing row would show as 1700000005.
  clock.advance(5s);
  EXPECT_EQ(shown(discover("node-a", endpoint)), shown(first));
  // Nothing changes, not even the time of the last change.
  EXPECT_EQ(request_row(id), "pending/1700000000");
  // Another node's endpoint with the same address is its own request.
  EXPECT_NE(discovered("node-b", endpoint), id);
}

TEST_F(PostgresRoutes, ANodeOwnsAtMostSixteenRequests) {
  std::vector<std::string> ids;
  // Each port gives its own endpoint id, so this fills node-a up to the limit of 16 with distinct
  // requests.
  for (std::uint16_t port = 1; port <= 16; ++port)
    ids.push_back(discovered("node-a", candidate(port)));
  // The seventeenth new endpoint is refused before anything is stored, as the count of 16 below
  // confirms.
  EXPECT_EQ(shown(discover("node-a", candidate(17))),
            error(429, R"({"error":"PostgreSQL discovery limit reached"})"));
  EXPECT_EQ(count("postgres_requests"), 16);
  // A known endpoint is still answered at the limit; another node is not affected.
  const Response known = discover("node-a", candidate(3));
  ASSERT_EQ(known.status, 200);
  // ids starts at index 0 with port 1, so port 3 is ids[2].
  EXPECT_EQ(boost::json::parse(known.body).at("provisioning_id").as_string(), ids[2]);
  discovered("node-b", candidate(17));
}

TEST_F(PostgresRoutes, DiscoveryRefusesBodiesTokensAndCandidates) {
  const std::string good = json::to_text(PgDiscover{"node-a", candidate()});
  PgCandidate upper = candidate();
  // Only the letters of the id change; host and port still describe the same endpoint, so the
  // refusal is about the spelling of the id.
  for (char& c : upper.endpoint_id) c = static_cast<char>(std::toupper(c));
  PgCandidate port_zero = candidate();
  port_zero.port = 0;
  // The id is computed again for port 0. Otherwise it would no longer fit the fields, and the case
  // could be refused for that instead of for the port.
  port_zero.endpoint_id = postgres_protocol::endpoint_id("tcp", "127.0.0.1", 0);
  struct Case {
    std::string name;
    std::string token;
    std::string body;
    bool json_type;
    std::string_view answer;
    std::uint16_t status;
  };
  // A case with an empty token and a broken body expects 400, not 401, which pins the order of the
  // checks. The additional and repeated members are made by cutting one brace off the good body
  // and adding text, so the rest stays valid.
  const std::vector<Case> cases = {
      // Body problems come before any token check.
      {"not json, no token", "", "{", true, kInvalid, 400},
      {"no json type", node("node-a"), good, false, kInvalid, 400},
      {"trailing comma", node("node-a"), R"({"node_id":"node-a",})", true, kInvalid, 400},
      {"extra member", "", good.substr(0, good.size() - 1) + R"(,"x":1})", true, kInvalid, 400},
      {"missing member", "", R"({"node_id":"node-a"})", true, kInvalid, 400},
      {"repeated member", "", R"({"node_id":"node-a",)" + good.substr(1), true, kInvalid, 400},
      {"another node's token", node("node-b"), good, true, kUnauthorized, 401},
      {"no token", "", good, true, kUnauthorized, 401},
      {"unknown node", node("node-a"), json::to_text(PgDiscover{"node-c", candidate()}), true,
       kUnauthorized, 401},
      {"socket directory with a slash", node("node-a"),
       json::to_text(PgDiscover{"node-a", candidate(5432, "/var/run/postgresql/", "unix")}), true,
       kInvalid, 400},
      {"port zero", node("node-a"), json::to_text(PgDiscover{"node-a", port_zero}), true, kInvalid,
       400},
      {"upper-case endpoint id", node("node-a"), json::to_text(PgDiscover{"node-a", upper}), true,
       kInvalid, 400},
      {"remote host", node("node-a"),
       json::to_text(PgDiscover{"node-a", candidate(5432, "10.0.0.1")}), true, kInvalid, 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(call(control::discover, c.token, c.body, c.json_type)),
              error(c.status, c.answer))
        << c.name;
  }
  // None of the refused calls may leave a row behind.
  EXPECT_EQ(count("postgres_requests"), 0);
}

TEST_F(PostgresRoutes, AnOversizedBodyIsTheRoutesOwnRefusal) {
  for (const Handler& handler :
       std::vector<Handler>{control::discover, control::grant, control::complete}) {
    // No token is set, yet the answer is 400: the node routes look at the body first. The request
    // is built by hand because call cannot set body_failure.
    Request request;
    request.headers.add("content-type", "application/json");
    request.body_failure = coordinator::BodyFailure::kTooLarge;
    try {
      handler(*state, request);
      ADD_FAILURE();
    } catch (const coordinator::ApiError& failure) {
      EXPECT_EQ(shown(failure.into_response()), error(400, kInvalid));
    }
  }
  // An operator route checks the token first.
  Request request;
  // The same broken body gives 401 while the token is missing and 400 once the producer token is
  // added, the reverse of the order on the node routes.
  request.headers.add("content-type", "application/json");
  request.body_failure = coordinator::BodyFailure::kUnreadable;
  try {
    control::approve(*state, request);
    ADD_FAILURE();
  } catch (const coordinator::ApiError& failure) {
    EXPECT_EQ(failure.status(), 401);
  }
  request.headers.add("authorization", "Bearer " + producer());
  try {
    control::approve(*state, request);
    ADD_FAILURE();
  } catch (const coordinator::ApiError& failure) {
    EXPECT_EQ(shown(failure.into_response()), error(400, kInvalid));
  }
}

// ---- Grant

TEST_F(PostgresRoutes, TheGrantWaitsForApprovalAndIsTakenUnderOneClaim) {
  const std::string id = discovered("node-a");
  // Asking early is no error: the worker gets a null grant with the current status and can ask
  // again.
  EXPECT_EQ(shown(grant("node-a", id, claim)), R"(200 {"grant":null,"status":"pending"})");

  const std::string grant_id = approved(approval(id, approval_1));
  // The grant is taken ten seconds after the approval, but its expiry stays kNow + 600: the
  // lifetime runs from the approval, not from the moment a worker takes it.
  clock.advance(10s);
  const Response taken = grant("node-a", id, claim);
  EXPECT_EQ(taken.body,
            R"({"grant":)" +
                json::to_text(PgGrant{grant_id, id, candidate().endpoint_id, claim, kNow + 600,
                                      "postgres", "admin secret", "postgres"}) +
                R"(,"status":"provisioning"})");
  EXPECT_EQ(grant_row(grant_id), "provisioning/" + claim + "/1/0/-/1700000010");
  EXPECT_EQ(request_row(id), "provisioning/1700000010");

  // The same claim is served again (a restarted worker); another claim is refused.
  clock.advance(1s);
  // The repeat returns the same secret, which is why the admin box has to stay in the row while
  // the grant is being provisioned. It also moves the updated time to 1700000011, while the
  // refused claim after it changes nothing.
  EXPECT_EQ(shown(grant("node-a", id, claim)), shown(taken));
  EXPECT_EQ(grant_row(grant_id), "provisioning/" + claim + "/1/0/-/1700000011");
  EXPECT_EQ(shown(grant("node-a", id, other_claim)), error(409, kChanged));
  EXPECT_EQ(grant_row(grant_id), "provisioning/" + claim + "/1/0/-/1700000011");
}

TEST_F(PostgresRoutes, AnExpiredGrantIsNoLongerHandedOut) {
  const std::string id = discovered("node-a");
  const std::string grant_id = approved(approval(id, approval_1));
  // Exactly the lifetime of 600 seconds, so the grant is due in this very second.
  clock.advance(600s);
  EXPECT_EQ(shown(grant("node-a", id, claim)), R"(200 {"grant":null,"status":"expired"})");
  // The expiry ran inside the grant call, before the status was looked at. It wiped the admin box,
  // and no claim was recorded.
  EXPECT_EQ(grant_row(grant_id), "expired/-/0/0/-/1700000600");
}

TEST_F(PostgresRoutes, GrantRefusals) {
  const std::string id = discovered("node-a");
  const std::string other = discovered("node-b");
  approved(approval(id, approval_1));
  // The same id in capitals is refused as malformed and is not looked up, so it answers 400 where
  // an unknown id answers 409.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A malformed id gives 400. Ids that are well formed but do not belong together all give the
  // same 409, so a node cannot tell a foreign request from one that does not exist.
  EXPECT_EQ(shown(grant("node-a", upper, claim)), error(400, kInvalid));
  EXPECT_EQ(shown(grant("node-a", id, "not-a-claim")), error(400, kInvalid));
  EXPECT_EQ(shown(grant("node-a", "6f1c2a34-1b2c-4d5e-8f90-123456789abc", claim)),
            error(409, kChanged));
  // Another node's request, or this one under the other node's id.
  EXPECT_EQ(shown(grant("node-a", other, claim)), error(409, kChanged));
  EXPECT_EQ(shown(grant("node-b", id, claim)), error(409, kChanged));
  EXPECT_EQ(shown(grant("node-a", id, claim, candidate(5433))), error(409, kChanged));
  // The token must be the named node's.
  EXPECT_EQ(
      shown(call(control::grant, node("node-b"),
                 json::to_text(PgGrantRequest{"node-a", id, candidate().endpoint_id, claim}))),
      error(401, kUnauthorized));
  // No refused call left a claim or a new status, so the approved grant is still free for the
  // right worker.
  EXPECT_EQ(request_row(id), "approved/1700000000");
}

TEST_F(PostgresRoutes, AGrantThatNoLongerOpensIsTheVaultsRefusal) {
  const std::string id = discovered("node-a");
  const std::string grant_id = approved(approval(id, approval_1));
  state->db([&](sqlite::Database& db) {
    // Four bytes that cannot be opened take the place of the admin box. The row still counts as
    // having a box, since grant_row only looks for NULL.
    db.execute("UPDATE postgres_grants SET admin_cipher=x'01020304' WHERE id=?1", grant_id);
  });
  EXPECT_EQ(shown(grant("node-a", id, claim)), error(503, kNoVault));
  // Nothing of the attempt stays.
  EXPECT_EQ(grant_row(grant_id), "approved/-/1/0/-/1700000000");
}

TEST_F(PostgresRoutesWithoutVault, OnlyAnApprovedRequestNeedsTheVault) {
  const std::string id = discovered("node-a");
  // No secret has to be opened for a pending request, so the missing vault is not noticed yet.
  EXPECT_EQ(shown(grant("node-a", id, claim)), R"(200 {"grant":null,"status":"pending"})");
  // An approval made while a vault was configured.
  state->db([&](sqlite::Database& db) {
    // The rows are written directly because the approve route itself refuses to work without a
    // vault. The expiry lies 60 seconds ahead, so the grant is not expired before the vault is
    // needed.
    db.execute(
        "INSERT INTO postgres_grants(id,approval_id,request_id,node_id,endpoint_id,"
        "approval_fingerprint,admin_cipher,status,expires,created,updated)VALUES('g','a',?1,"
        "'node-a',?2,x'00',x'00','approved',?3,0,0)",
        id, candidate().endpoint_id, kNow + 60);
    // The request must name 'g' as its current grant; the grant row alone would not make the
    // request approved.
    db.execute("UPDATE postgres_requests SET status='approved',grant_id='g' WHERE id=?1", id);
  });
  EXPECT_EQ(shown(grant("node-a", id, claim)), error(503, kNoVault));
}

// ---- Completion

class PostgresCompletion : public PostgresRoutes {
 protected:
  // Brings a request to the point where a worker holds the grant under claim, all at kNow, so each
  // test starts from "provisioning" with the admin box still in place.
  void SetUp() override {
    id = discovered("node-a");
    grant_id = approved(approval(id, approval_1));
    ASSERT_EQ(grant("node-a", id, claim).status, 200);
  }
  // Built anew on each call but with equal contents, so calling it again stands for a worker that
  // sends its report a second time.
  PgComplete success() { return report("node-a", id, grant_id, claim, result("node-a", id), {}); }
  PgComplete failure(std::string code = "postgres_connection_failed") {
    return report("node-a", id, grant_id, claim, std::nullopt, std::move(code));
  }
  std::string ack() {
    // The cursor in the answer is the seq of the grant row, so it is read back from the table
    // instead of being written out here.
    const auto seq = state->db([&](sqlite::Database& db) {
      return *db.query_value<std::int64_t>("SELECT seq FROM postgres_grants WHERE id=?1", grant_id);
    });
    return R"(200 {"acknowledged":true,"cursor":)" + std::to_string(seq) + "}";
  }

  std::string id;
  std::string grant_id;
};

TEST_F(PostgresCompletion, ASuccessIsSealedAndAResendAnsweredTheSame) {
  clock.advance(5s);
  EXPECT_EQ(shown(complete(success())), ack());
  // The boxes change places: the admin box is removed once the work is done and the result box
  // appears. The grant and its request get the same time.
  EXPECT_EQ(grant_row(grant_id), "completed/" + claim + "/0/1/-/1700000005");
  EXPECT_EQ(request_row(id), "completed/1700000005");

  // A repeat five seconds later is answered but writes nothing, so both times stay at 1700000005.
  clock.advance(5s);
  EXPECT_EQ(shown(complete(success())), ack());
  EXPECT_EQ(grant_row(grant_id), "completed/" + claim + "/0/1/-/1700000005");
  EXPECT_EQ(request_row(id), "completed/1700000005");

  // Anything else is refused and the success stays.
  PgComplete other = success();
  // 40 bytes is a valid password length, so the report passes the field checks and is refused with
  // 409 for differing from the stored result, not with 400.
  other.result->password = std::string(40, 'x');
  EXPECT_EQ(shown(complete(other)), error(409, kChanged));
  EXPECT_EQ(shown(complete(failure())), error(409, kChanged));
  EXPECT_EQ(grant_row(grant_id), "completed/" + claim + "/0/1/-/1700000005");
}

TEST_F(PostgresCompletion, AFailureIsRecordedAndOnlyTheSameCodeIsAcknowledgedAgain) {
  // A failure also ends the use of the admin secret: neither box remains, and the code is kept in
  // the row to compare later reports with.
  EXPECT_EQ(shown(complete(failure())), ack());
  EXPECT_EQ(grant_row(grant_id), "failed/" + claim + "/0/0/postgres_connection_failed/1700000000");
  EXPECT_EQ(request_row(id), "failed/1700000000");
  clock.advance(1s);
  EXPECT_EQ(shown(complete(failure())), ack());
  // A failed grant is final for its worker. Neither another code nor a late success may replace
  // the recorded failure; the way on is a new approval.
  EXPECT_EQ(shown(complete(failure("provision_failed"))), error(409, kChanged));
  EXPECT_EQ(shown(complete(success())), error(409, kChanged));
  EXPECT_EQ(grant_row(grant_id), "failed/" + claim + "/0/0/postgres_connection_failed/1700000000");
}

TEST_F(PostgresCompletion, ASuccessAfterTheGrantExpiredIsAccepted) {
  // 700 seconds is past the lifetime of 600. The grant call makes the expiry happen first, so the
  // report really meets an expired row.
  clock.advance(700s);
  EXPECT_EQ(shown(grant("node-a", id, claim)), R"(200 {"grant":null,"status":"expired"})");
  // The database already exists on the node by then, so losing the result would strand it. The
  // claim still matches and the result does not need the wiped admin box, so expired turns into
  // completed.
  EXPECT_EQ(shown(complete(success())), ack());
  EXPECT_EQ(request_row(id), "completed/1700000700");
  const auto view = boost::json::parse(listing().body).at("requests").as_array().at(0);
  EXPECT_EQ(view.at("status").as_string(), "completed");
}

TEST_F(PostgresCompletion, FieldAndTokenRules) {
  PgComplete both = success();
  both.error = "grant_expired";
  PgComplete neither = success();
  neither.result.reset();
  PgComplete short_password = success();
  // The password drops from 32 to 31 bytes, one below the minimum.
  short_password.result->password.pop_back();
  PgComplete other_host = success();
  other_host.result->host = "::1";
  PgComplete bad_grant = success();
  bad_grant.grant_id = "G";
  struct Case {
    std::string name;
    PgComplete body;
    std::string answer;
  };
  // complete signs each body with the right token, so the 400 answers come from the fields alone.
  const std::vector<Case> cases = {
      {"both", both, error(400, kInvalid)},
      {"neither", neither, error(400, kInvalid)},
      {"unknown code", failure("disk_on_fire"), error(400, kInvalid)},
      {"password of 31 bytes", short_password, error(400, kInvalid)},
      {"another host", other_host, error(400, kInvalid)},
      {"grant id not canonical", bad_grant, error(400, kInvalid)},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(complete(c.body)), c.answer) << c.name;
  // The token is checked before the fields.
  both.node_id = "node-b";
  // This body still has both a result and an error, so 401 shows that the token is checked before
  // the fields. The next call shows that unreadable JSON is refused even before the token.
  EXPECT_EQ(shown(call(control::complete, node("node-a"), json::to_text(both))),
            error(401, kUnauthorized));
  EXPECT_EQ(shown(call(control::complete, node("node-a"), "not json")), error(400, kInvalid));
  // After all these refusals the grant is unchanged and its admin box is still there.
  EXPECT_EQ(grant_row(grant_id), "provisioning/" + claim + "/1/0/-/1700000000");
  // Still open to the right report.
  EXPECT_EQ(shown(complete(report("node-a", id, grant_id, claim, std::nullopt, "grant_expired"))),
            ack());
}

TEST_F(PostgresCompletion, OnlyTheCurrentGrantsClaimCanReport) {
  PgComplete stranger = success();
  // Knowing the grant id is not enough: the report must carry the claim under which the grant was
  // taken.
  stranger.claim_id = other_claim;
  EXPECT_EQ(shown(complete(stranger)), error(409, kChanged));
  PgComplete unknown = success();
  unknown.grant_id = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e99";
  EXPECT_EQ(shown(complete(unknown)), error(409, kChanged));

  // Re-approved while provisioning: the old grant is superseded and its report refused.
  const std::string next = approved(approval(id, approval_2, grant_id));
  EXPECT_EQ(grant_row(grant_id), "superseded/" + claim + "/0/0/-/1700000000");
  EXPECT_EQ(shown(complete(success())), error(409, kChanged));
  // The new grant has not been taken yet.
  PgComplete untaken = success();
  // The new grant has no claim until a worker takes it, so the claim of the old one does not fit
  // and the row stays untouched.
  untaken.grant_id = next;
  EXPECT_EQ(shown(complete(untaken)), error(409, kChanged));
  EXPECT_EQ(grant_row(next), "approved/-/1/0/-/1700000000");
}

TEST_F(PostgresCompletion, StoredStateThatNoLongerDecodesOrOpens) {
  // The stored candidate is read only for a new report.
  state->db([&](sqlite::Database& db) {
    db.execute("UPDATE postgres_requests SET candidate_json='[' WHERE id=?1", id);
  });
  // A new result is compared with the stored candidate, and '[' cannot be parsed. The report is
  // refused as invalid and the grant stays open, so it can be sent again once the candidate is
  // restored.
  EXPECT_EQ(shown(complete(success())), error(400, kInvalid));
  EXPECT_EQ(grant_row(grant_id), "provisioning/" + claim + "/1/0/-/1700000000");
  state->db([&](sqlite::Database& db) {
    db.execute("UPDATE postgres_requests SET candidate_json=?2 WHERE id=?1", id,
               json::to_text(candidate()));
  });
  ASSERT_EQ(shown(complete(success())), ack());
  // A result box that no longer opens: every resend is the vault's refusal, the state stays.
  state->db([&](sqlite::Database& db) {
    // A resend is compared with the opened result box, so a box that does not open gives no answer
    // about whether the report is the same. The vault error is given rather than an
    // acknowledgement or a 409.
    db.execute("UPDATE postgres_grants SET result_cipher=x'01' WHERE id=?1", grant_id);
  });
  EXPECT_EQ(shown(complete(success())), error(503, kNoVault));
  EXPECT_EQ(shown(credentials(id)), error(503, kNoVault));
  EXPECT_EQ(request_row(id), "completed/1700000000");
}

TEST_F(PostgresRoutes, AFailingStatementIsDatabaseUnavailableAndLeavesNothing) {
  const std::string id = discovered("node-a");
  state->db([&](sqlite::Database& db) { db.exec("DROP TABLE postgres_grants"); });
  const std::string unavailable = error(500, R"({"error":"database unavailable"})");
  // The clock moves so that a change to the existing request would show as 1700000001 instead of
  // 1700000000.
  clock.advance(1s);
  // Discovery fails even for an endpoint that is already known, and the one on port 5433 must not
  // leave a second row, which the count of 1 checks.
  EXPECT_EQ(shown(discover("node-a", candidate())), unavailable);
  EXPECT_EQ(shown(discover("node-a", candidate(5433))), unavailable);
  EXPECT_EQ(shown(grant("node-a", id, claim)), unavailable);
  EXPECT_EQ(shown(approve(approval(id, approval_1))), unavailable);
  EXPECT_EQ(shown(credentials(id)), unavailable);
  EXPECT_EQ(shown(listing()), unavailable);
  EXPECT_EQ(count("postgres_requests"), 1);
  EXPECT_EQ(request_row(id), "pending/1700000000");
}

TEST_F(PostgresRoutesWithoutVault, EvenAFailureReportNeedsTheVault) {
  const std::string id = discovered("node-a");
  // The grant id does not exist and a failure has nothing to seal, yet the answer is 503 and not
  // 409: the vault is required before the grant is looked up.
  EXPECT_EQ(shown(complete(report("node-a", id, "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e99", claim,
                                  std::nullopt, "grant_expired"))),
            error(503, kNoVault));
}

// ---- Operator routes

TEST_F(PostgresRoutes, TheListingShowsEveryEnrolledNodesRequest) {
  EXPECT_EQ(shown(listing()), R"(200 {"requests":[]})");
  // A socket directory and a TCP address, one per node, so the expected text covers both kinds of
  // candidate and both a null and a set grant.
  const PgCandidate socket = candidate(5432, "/tmp", "unix");
  const std::string a = discovered("node-a", socket);
  clock.advance(1s);
  const std::string b = discovered("node-b");
  // The approval is made at kNow + 1, so the grant expires at 1700000601. The listing gives that
  // as a number of seconds, while the created and updated times are written as text.
  const std::string grant_id = approved(approval(b, approval_1, std::nullopt, candidate()));
  const std::string expected =
      R"({"requests":[{"provisioning_id":")" + a + R"(","node_id":"node-a","endpoint_id":")" +
      socket.endpoint_id + R"(","candidate":{"endpoint_id":")" + socket.endpoint_id +
      R"(","transport":"unix","host":"/tmp","port":5432},"status":"pending","grant_id":null,)"
      R"("created_at":"2023-11-14T22:13:20+00:00","updated_at":"2023-11-14T22:13:20+00:00",)"
      R"("expires_at":null,"error_code":null},{"provisioning_id":")" +
      b + R"(","node_id":"node-b","endpoint_id":")" + candidate().endpoint_id +
      R"(","candidate":{"endpoint_id":")" + candidate().endpoint_id +
      R"(","transport":"tcp","host":"127.0.0.1","port":5432},"status":"approved","grant_id":")" +
      grant_id +
      R"(","created_at":"2023-11-14T22:13:21+00:00","updated_at":"2023-11-14T22:13:21+00:00",)"
      R"("expires_at":1700000601,"error_code":null}]})";
  EXPECT_EQ(listing().body, expected);

  // The expiry runs first; a failed request shows its public code.
  clock.advance(600s);
  // The clock stands at kNow + 601, exactly the expiry of the second request. An expired request
  // has no error code, because only failed ones show one.
  auto views = boost::json::parse(listing().body).at("requests").as_array();
  EXPECT_EQ(views.at(1).at("status").as_string(), "expired");
  EXPECT_TRUE(views.at(1).at("error_code").is_null());
  state->db([&](sqlite::Database& db) {
    // The rows are set by hand because the completion route would not accept the code 'internal'.
    // It is not a public code, so the listing shows the general one instead.
    db.execute("UPDATE postgres_requests SET status='failed' WHERE id=?1", b);
    db.execute("UPDATE postgres_grants SET status='failed',error_code='internal' WHERE id=?1",
               grant_id);
  });
  views = boost::json::parse(listing().body).at("requests").as_array();
  EXPECT_EQ(views.at(1).at("error_code").as_string(), "postgres_setup_failed");
}

TEST_F(PostgresRoutes, TheListingNeedsTheProducerAndFailsOnAnUndecodableCandidate) {
  const std::string id = discovered("node-a");
  Request request;
  // The observer token opens the status view but not this listing, which is for the producer.
  request.headers.add("authorization", "Bearer " + setup.observer_token);
  EXPECT_THROW(control::requests(*state, request), coordinator::ApiError);
  state->db([&](sqlite::Database& db) {
    // One candidate that cannot be parsed fails the whole listing; the request is not silently
    // left out.
    db.execute("UPDATE postgres_requests SET candidate_json='{' WHERE id=?1", id);
  });
  EXPECT_EQ(shown(listing()), error(400, kInvalid));
}

TEST_F(PostgresRoutes, ApprovalRefusalsInTheirOrder) {
  const std::string id = discovered("node-a");
  PgApprove wrong_purpose = approval(id, approval_1);
  wrong_purpose.purpose = "other";
  PgApprove short_life = approval(id, approval_1);
  short_life.expires_in_seconds = 59;
  PgApprove other_endpoint = approval(id, approval_1);
  other_endpoint.endpoint_id = candidate(5433).endpoint_id;
  const std::string good = json::to_text(approval(id, approval_1));
  struct Case {
    std::string name;
    std::string token;
    std::string body;
    bool json_type;
    std::string answer;
  };
  // The cases follow the order of the checks: token, body, fields, then the stored request. The
  // first has two faults, a wrong token and a broken body, and 401 shows which is found first.
  const std::vector<Case> cases = {
      {"observer, not json", setup.observer_token, "{", true, error(401, kUnauthorized)},
      {"node token", node("node-a"), good, true, error(401, kUnauthorized)},
      {"not json", producer(), "{", true, error(400, kInvalid)},
      {"no json type", producer(), good, false, error(400, kInvalid)},
      {"trailing comma", producer(), good.substr(0, good.size() - 1) + ",}", true,
       error(400, kInvalid)},
      {"extra member", producer(), good.substr(0, good.size() - 1) + R"(,"x":1})", true,
       error(400, kInvalid)},
      {"wrong purpose", producer(), json::to_text(wrong_purpose), true, error(400, kInvalid)},
      {"short life", producer(), json::to_text(short_life), true, error(400, kInvalid)},
      {"unknown request", producer(),
       json::to_text(approval("6f1c2a34-1b2c-4d5e-8f90-123456789abc", approval_1)), true,
       error(409, kChanged)},
      {"other endpoint", producer(), json::to_text(other_endpoint), true, error(409, kChanged)},
      {"expects a grant the request lacks", producer(),
       json::to_text(approval(id, approval_1, approval_2)), true, error(409, kChanged)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(call(control::approve, c.token, c.body, c.json_type)), c.answer) << c.name;
  }
  // A refusal at any step must leave neither a grant nor a changed request.
  EXPECT_EQ(count("postgres_grants"), 0);
  EXPECT_EQ(request_row(id), "pending/1700000000");
}

TEST_F(PostgresRoutesWithoutVault, TheVaultIsMissedBeforeTheFieldsAreRead) {
  const std::string id = discovered("node-a");
  PgApprove wrong_purpose = approval(id, approval_1);
  wrong_purpose.purpose = "other";
  // The purpose is wrong and the short id below is malformed, so both would be 400 with a vault;
  // 503 shows that the vault is asked for first. The token still comes before it, as the last call
  // shows.
  EXPECT_EQ(shown(approve(wrong_purpose)), error(503, kNoVault));
  EXPECT_EQ(shown(credentials("6F1C2A34")), error(503, kNoVault));
  EXPECT_EQ(shown(call(control::approve, setup.observer_token, "{")), error(401, kUnauthorized));
}

TEST_F(PostgresRoutes, ARepeatedApprovalAnswersItsGrantAsItStands) {
  const std::string id = discovered("node-a");
  const PgApprove first = approval(id, approval_1);
  const Response made = approve(first);
  ASSERT_EQ(made.status, 200);
  const std::string grant_id(boost::json::parse(made.body).at("grant_id").as_string());
  // The first answer has no error_code member, while the answer to a repeat has one, null unless
  // the grant has failed.
  EXPECT_EQ(made.body, R"({"provisioning_id":")" + id + R"(","grant_id":")" + grant_id +
                           R"(","status":"approved","expires_at":1700000600})");

  clock.advance(3s);
  ASSERT_EQ(grant("node-a", id, claim).status, 200);
  // Member order does not matter: the same approval written in another order.
  boost::json::object reordered = boost::json::parse(json::to_text(first)).as_object();
  boost::json::object reversed;
  // Walks from the end to the beginning, stepping back before each read because end() itself is no
  // element. The object keeps the order of insertion, so the members are serialised in reverse.
  for (auto it = reordered.end(); it != reordered.begin();) {
    --it;
    reversed[it->key()] = it->value();
  }
  // The repeat is recognised although its text differs, and it shows the status the grant has
  // reached since, with the expiry unchanged. No second grant is made.
  EXPECT_EQ(shown(call(control::approve, producer(), boost::json::serialize(reversed))),
            R"(200 {"provisioning_id":")" + id + R"(","grant_id":")" + grant_id +
                R"(","status":"provisioning","expires_at":1700000600,"error_code":null})");

  // Another password or lifetime under the same approval id is another approval.
  PgApprove other_password = first;
  // The approval id is tied to the contents it was first used with. Reusing it with other contents
  // is refused, so a repeat can never quietly change a secret or a lifetime.
  other_password.admin_password = "another";
  PgApprove other_life = first;
  other_life.expires_in_seconds = 900;
  EXPECT_EQ(shown(approve(other_password)), error(409, kChanged));
  EXPECT_EQ(shown(approve(other_life)), error(409, kChanged));
  EXPECT_EQ(count("postgres_grants"), 1);
  // The time is still that of the worker taking the grant, so neither the repeat nor the refusals
  // wrote to the row.
  EXPECT_EQ(grant_row(grant_id), "provisioning/" + claim + "/1/0/-/1700000003");
}

TEST_F(PostgresRoutes, ReApprovalSupersedesAndAFailedGrantKeepsItsCode) {
  const std::string id = discovered("node-a");
  const std::string first = approved(approval(id, approval_1));
  // Without naming the current grant, or naming another one.
  EXPECT_EQ(shown(approve(approval(id, approval_2))), error(409, kChanged));
  EXPECT_EQ(shown(approve(approval(id, approval_2, approval_3))), error(409, kChanged));

  ASSERT_EQ(grant("node-a", id, claim).status, 200);
  ASSERT_EQ(complete(report("node-a", id, first, claim, std::nullopt, "provision_failed")).status,
            200);
  clock.advance(2s);
  // A failed request can be approved again under a new approval id, and it then goes back to
  // approved with a fresh grant.
  const std::string second = approved(approval(id, approval_2, first));
  // The old row keeps its claim and its error code for the record and only the status changes.
  EXPECT_EQ(grant_row(first), "superseded/" + claim + "/0/0/provision_failed/1700000002");
  EXPECT_EQ(grant_row(second), "approved/-/1/0/-/1700000002");
  EXPECT_EQ(request_row(id), "approved/1700000002");
  // The repeat of the first approval shows its grant as it is now.
  const auto repeat = boost::json::parse(approve(approval(id, approval_1)).body);
  EXPECT_EQ(repeat.at("status").as_string(), "superseded");
  EXPECT_TRUE(repeat.at("error_code").is_null());
}

TEST_F(PostgresRoutes, ARepeatOfAFailedGrantShowsItsCode) {
  const std::string id = discovered("node-a");
  const std::string first = approved(approval(id, approval_1));
  ASSERT_EQ(grant("node-a", id, claim).status, 200);
  ASSERT_EQ(complete(report("node-a", id, first, claim, std::nullopt, "provision_failed")).status,
            200);
  // The repeat reports the outcome instead of starting over, so sending the same approval again
  // does not retry a failed setup.
  EXPECT_EQ(shown(approve(approval(id, approval_1))),
            R"(200 {"provisioning_id":")" + id + R"(","grant_id":")" + first +
                R"(","status":"failed","expires_at":1700000600,"error_code":"provision_failed"})");
}

TEST_F(PostgresRoutes, CredentialsOnlyForACompletedRequest) {
  const std::string id = discovered("node-a");
  // Tried at each step before completion: pending, approved and provisioning all give the same
  // 409.
  EXPECT_EQ(shown(credentials(id)), error(409, kChanged));
  const std::string grant_id = approved(approval(id, approval_1));
  EXPECT_EQ(shown(credentials(id)), error(409, kChanged));
  ASSERT_EQ(grant("node-a", id, claim).status, 200);
  EXPECT_EQ(shown(credentials(id)), error(409, kChanged));
  ASSERT_EQ(complete(report("node-a", id, grant_id, claim, result("node-a", id), {})).status, 200);

  const std::string expected = R"(200 {"provisioning_id":")" + id +
                               R"(","node_id":"node-a","endpoint_id":")" + candidate().endpoint_id +
                               R"(","grant_id":")" + grant_id + R"(","credentials":)" +
                               json::to_text(result("node-a", id)) + "}";
  // Reading the credentials does not use them up, so a second call gives the same answer.
  EXPECT_EQ(shown(credentials(id)), expected);
  EXPECT_EQ(shown(credentials(id)), expected);
  EXPECT_EQ(shown(credentials("not-a-uuid")), error(400, kInvalid));
  // A completed request is final.
  EXPECT_EQ(shown(approve(approval(id, approval_2, grant_id))), error(409, kChanged));
  // A box moved to another row does not open.
  state->db([&](sqlite::Database& db) {
    // The endpoint id is part of the text a box is bound to, so changing it in the row makes the
    // unchanged box fail to open, and the vault error is the answer.
    db.execute("UPDATE postgres_requests SET endpoint_id='moved' WHERE id=?1", id);
  });
  EXPECT_EQ(shown(credentials(id)), error(503, kNoVault));
}

TEST_F(PostgresRoutes, ARemovedNodesRequestIsHiddenAndRefused) {
  const std::string id = discovered("node-a");
  const std::string kept = discovered("node-b");
  const std::string grant_id = approved(approval(id, approval_1));
  ASSERT_EQ(grant("node-a", id, claim).status, 200);
  ASSERT_EQ(complete(report("node-a", id, grant_id, claim, result("node-a", id), {})).status, 200);
  // node-a leaves the configuration; the coordinator restarts on the same database.
  config::CoordinatorConfig config = state->config();
  // The configuration was copied before this, since the coordinator that holds it goes away here.
  // It is closed before another one is opened on the same database.
  state.reset();
  // Only the configuration loses the node; its request and grant stay in the tables and are hidden
  // because the node is no longer enrolled.
  config.nodes.erase("node-a");
  state.emplace(Coordinator::open(std::move(config), clock));
  const auto views = boost::json::parse(listing().body).at("requests").as_array();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views.at(0).at("provisioning_id").as_string(), kept);
  // The request is completed, so its credentials could be read before the restart. Now it is
  // refused like an unknown request, with no hint that the row is still there.
  EXPECT_EQ(shown(credentials(id)), error(409, kChanged));
  EXPECT_EQ(shown(approve(approval(id, approval_2, grant_id))), error(409, kChanged));
}

}  // namespace
