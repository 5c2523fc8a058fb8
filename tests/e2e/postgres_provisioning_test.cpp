// PostgreSQL provisioning through the real coordinator on a loopback port, with a vault key file
// and two enrolled nodes: the test plays the operator with the producer token and the worker with
// its node token, and checks that no answer of these routes may be cached.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "protocol/postgres_protocol.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using support::HttpAnswer;

// The fixture starts a coordinator and offers one helper for each step of the exchange: discover,
// approve, grant, complete. Discovery yields the provisioning id that later steps name, approval
// yields the grant id, and grant and completion share one fixed claim id. The helpers go through
// send, which checks the cache headers of each answer. The tests follow a request to the
// credentials the operator reads, replace a grant while it is in use, and run through refused
// requests. No PostgreSQL server takes part; the test reports a login as a worker would.
constexpr std::string_view kClaim = "11111111-2222-4333-8444-555555555555";
// One text answers a grant asked for by the wrong node, a completion with a replaced grant and a
// read of credentials that do not exist yet, so the caller does not learn which of them applies.
constexpr std::string_view kChanged = R"({"error":"PostgreSQL request or grant changed"})";
constexpr std::string_view kInvalid = R"({"error":"invalid PostgreSQL request"})";

// The id is computed from the same three values that follow it, so a candidate agrees with itself
// whatever port a test picks.
PgCandidate candidate(std::uint16_t port) {
  return {postgres_protocol::endpoint_id("tcp", "127.0.0.1", port), "tcp", "127.0.0.1", port};
}

class PostgresProvisioning : public ::testing::Test {
 protected:
  // A failed ASSERT ends SetUp and gtest skips the test body, but TearDown still runs and stops
  // the process.
  void SetUp() override {
    const auto key = setup.directory().file("vault.key");
    support::write_private_file(key, std::string(32, 'k'));
    setup.write_config("postgres_vault_key_file = \"" + key.string() + "\"");
    process = std::make_unique<support::BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*process)) << process->stderr_text();
  }

  void TearDown() override {
    if (!process) return;
    process->send_signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
  }

  // One exchange; every answer of these routes, refusals included, must forbid caching. Only the
  // token middleware's own 401, which comes before any route, is a plain answer.
  HttpAnswer send(std::string_view method, std::string_view target, const std::string& token,
                  std::string_view body = {}, bool json_type = true, bool admitted = true) {
    // The fields are put together here so that a case can leave out the token or the content type:
    // an empty token sends no authorization at all.
    support::HttpFields fields;
    if (!token.empty()) fields.push_back(support::bearer(token));
    if (json_type && method == "POST") fields.emplace_back("Content-Type", "application/json");
    HttpAnswer answer =
        support::http_exchange(setup.port(), support::request_text(method, target, fields, body));
    // For an answer of the middleware the expected value is nullopt, so the header must be absent
    // and not merely different.
    const auto cache = admitted ? std::optional<std::string>("no-store") : std::nullopt;
    const auto pragma = admitted ? std::optional<std::string>("no-cache") : std::nullopt;
    EXPECT_EQ(answer.header("cache-control"), cache) << target << " " << answer.status;
    EXPECT_EQ(answer.header("pragma"), pragma) << target << " " << answer.status;
    return answer;
  }
  // The helpers below take the token and the node id in the body from the same argument, so the
  // two agree; the last test builds its mismatches by hand.
  HttpAnswer as_node(const std::string& node_id, std::string_view path, const std::string& body) {
    return send("POST", path, setup.node_tokens.at(node_id), body);
  }
  HttpAnswer as_operator(std::string_view path, const std::string& body) {
    return send("POST", path, setup.producer_token, body);
  }

  std::string discover(const std::string& node_id, const PgCandidate& endpoint) {
    const HttpAnswer answer = as_node(node_id, "/v1/nodes/postgres/discover",
                                      json::to_text(PgDiscover{node_id, endpoint}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    // A refusal has no provisioning_id, so reading it throws and ends the test instead of passing
    // on an empty id.
    return std::string(boost::json::parse(answer.body).at("provisioning_id").as_string());
  }
  // The expected value is the grant this approval replaces: nullopt for a first approval, the
  // earlier grant's id for a later one.
  std::string approve(const std::string& id, const PgCandidate& endpoint,
                      const std::string& approval_id, std::optional<std::string> expected) {
    // The values are matched to the fields of PgApprove by position. Several are plain strings, so
    // the compiler would not notice two of them swapped.
    const PgApprove body{id,
                         endpoint.endpoint_id,
                         approval_id,
                         std::move(expected),
                         "postgres",
                         "admin secret",
                         "postgres",
                         600,
                         "compute_results"};
    const HttpAnswer answer = as_operator("/v1/postgres/approve", json::to_text(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(boost::json::parse(answer.body).at("grant_id").as_string());
  }
  // The claim id is the one complete sends later, so the completion belongs to the claim made
  // here.
  HttpAnswer grant(const std::string& node_id, const std::string& id, const PgCandidate& endpoint) {
    return as_node(
        node_id, "/v1/nodes/postgres/grant",
        json::to_text(PgGrantRequest{node_id, id, endpoint.endpoint_id, std::string(kClaim)}));
  }
  // The names are derived from the node id and the provisioning id, so a second call gives the
  // login that complete reported. The first test uses this to compare the credentials the operator
  // reads.
  PgProvisioned login(const std::string& node_id, const std::string& id,
                      const PgCandidate& endpoint) {
    return {postgres_protocol::database_name(node_id, id),
            postgres_protocol::login_name(node_id, id),
            "a generated password of enough bytes",
            endpoint.host,
            endpoint.port,
            endpoint.transport};
  }
  // Reports success: the login is filled in and the last value, the error code, stays empty.
  HttpAnswer complete(const std::string& node_id, const std::string& id,
                      const std::string& grant_id, const PgCandidate& endpoint) {
    return as_node(
        node_id, "/v1/nodes/postgres/complete",
        json::to_text(PgComplete{node_id, id, endpoint.endpoint_id, grant_id, std::string(kClaim),
                                 login(node_id, id, endpoint), std::nullopt}));
  }

  support::CoordinatorSetup setup{{"node-a", "node-b"}};
  std::unique_ptr<support::BackgroundProcess> process;
};

TEST_F(PostgresProvisioning, FromDiscoveryToTheOperatorsCredentials) {
  const PgCandidate endpoint = candidate(5432);
  const std::string id = discover("node-a", endpoint);
  // This second request gives the list something to order and stays without approval, for the
  // refused read at the end.
  const std::string other = discover("node-b", candidate(5433));

  const HttpAnswer listed = send("GET", "/v1/postgres/requests", setup.producer_token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const boost::json::array views = boost::json::parse(listed.body).at("requests").as_array();
  ASSERT_EQ(views.size(), 2u);
  // The list shows node-a's request first, in the order in which the two were discovered.
  EXPECT_EQ(views.at(0).at("provisioning_id").as_string(), id);
  EXPECT_EQ(views.at(0).at("status").as_string(), "pending");
  EXPECT_EQ(views.at(1).at("provisioning_id").as_string(), other);

  const std::string grant_id =
      approve(id, endpoint, "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84", std::nullopt);
  // Taking the grant moves the request from pending over its approval to provisioning and hands
  // the administrator's password to the node.
  const HttpAnswer taken = grant("node-a", id, endpoint);
  ASSERT_EQ(taken.status, 200) << taken.body;
  const auto handed = boost::json::parse(taken.body);
  EXPECT_EQ(handed.at("status").as_string(), "provisioning");
  EXPECT_EQ(handed.at("grant").at("grant_id").as_string(), grant_id);
  EXPECT_EQ(handed.at("grant").at("claim_id").as_string(), kClaim);
  EXPECT_EQ(handed.at("grant").at("admin_password").as_string(), "admin secret");
  // Node B cannot take node A's grant, not even with its own token and id.
  EXPECT_EQ(grant("node-b", id, endpoint).body, kChanged);

  const HttpAnswer done = complete("node-a", id, grant_id, endpoint);
  ASSERT_EQ(done.status, 200) << done.body;
  // The value of the cursor is not fixed by the test, so just the text before it is compared.
  EXPECT_TRUE(done.body.starts_with(R"({"acknowledged":true,"cursor":)")) << done.body;
  // A worker that lost the acknowledgement can send its report again: the answer is the same to
  // the last byte, the cursor included.
  const HttpAnswer again = complete("node-a", id, grant_id, endpoint);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, done.body);

  const std::string asked = json::to_text(PgCredentialsRequest{id});
  const HttpAnswer read = as_operator("/v1/postgres/credentials", asked);
  ASSERT_EQ(read.status, 200) << read.body;
  // The whole body is compared as text, so the order of its fields counts too. The password in it
  // is the one the node reported, not the administrator's.
  EXPECT_EQ(read.body, R"({"provisioning_id":")" + id + R"(","node_id":"node-a","endpoint_id":")" +
                           endpoint.endpoint_id + R"(","grant_id":")" + grant_id +
                           R"(","credentials":)" + json::to_text(login("node-a", id, endpoint)) +
                           "}");
  // Unlike the MongoDB claim, reading the credentials does not use them up; a second read gives
  // the same answer.
  EXPECT_EQ(as_operator("/v1/postgres/credentials", asked).body, read.body);
  // The other request was discovered but not approved, so there are no credentials to read.
  EXPECT_EQ(
      as_operator("/v1/postgres/credentials", json::to_text(PgCredentialsRequest{other})).body,
      kChanged);
}

TEST_F(PostgresProvisioning, AReApprovalWhileTheNodeProvisionsSupersedesItsGrant) {
  const PgCandidate endpoint = candidate(5432);
  const std::string id = discover("node-b", endpoint);
  const std::string first =
      approve(id, endpoint, "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84", std::nullopt);
  // The node has to take the first grant before the second approval, otherwise the test would
  // replace a grant that nobody is working with.
  ASSERT_EQ(grant("node-b", id, endpoint).status, 200);
  // A new approval id, differing in its last digit, together with the first grant's id makes this
  // a replacement and not a repetition.
  const std::string second = approve(id, endpoint, "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e85", first);
  EXPECT_NE(second, first);

  // Claim id, endpoint and login are what a valid report would carry, so the replaced grant id is
  // what makes this one late.
  const HttpAnswer late = complete("node-b", id, first, endpoint);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, kChanged);
  const HttpAnswer listed = send("GET", "/v1/postgres/requests", setup.producer_token);
  const auto view = boost::json::parse(listed.body).at("requests").as_array().at(0);
  // The late report changed nothing: the request is back at approved, waiting for the node to take
  // the second grant.
  EXPECT_EQ(view.at("status").as_string(), "approved");
  EXPECT_EQ(view.at("grant_id").as_string(), second);
}

TEST_F(PostgresProvisioning, BodyRefusalsAreTheRoutesOwnAndNeverCached) {
  const std::string node_a = setup.node_tokens.at("node-a");
  // The text names node-a, so the same body serves for a missing content type, a missing token and
  // the token of node-b.
  const std::string discovery = json::to_text(PgDiscover{"node-a", candidate(5432)});
  const std::string oversized(16385, ' ');
  // Most rows are answered by a route, so admitted is true by default and the rows refused by the
  // middleware set it to false.
  struct Case {
    std::string method;
    std::string path;
    std::string token;
    std::string body;
    bool json_type;
    int status;
    bool admitted = true;
  };
  // Two kinds of 401 appear here, and the cache headers tell them apart: a route's refusal carries
  // them, the middleware's does not. An oversized body gives 400 with the routes' own text, not
  // 413.
  const std::vector<Case> cases = {
      {"POST", "/v1/nodes/postgres/discover", node_a, oversized, true, 400},
      {"POST", "/v1/nodes/postgres/discover", node_a, discovery, false, 400},
      {"POST", "/v1/nodes/postgres/grant", node_a, "{", true, 400},
      {"POST", "/v1/nodes/postgres/complete", node_a, "{}", true, 400},
      {"POST", "/v1/postgres/approve", setup.producer_token, oversized, true, 400},
      {"POST", "/v1/postgres/approve", setup.producer_token, "{}", false, 400},
      {"POST", "/v1/postgres/credentials", setup.producer_token, R"({"provisioning_id":1})", true,
       400},
      // The middleware's own refusal comes before any route and its body, and is a plain answer.
      {"POST", "/v1/postgres/approve", setup.observer_token, "{", true, 401, false},
      {"GET", "/v1/postgres/requests", node_a, "", true, 401, false},
      {"POST", "/v1/nodes/postgres/discover", "", discovery, true, 401, false},
      // Admitted as a node, refused by the route: the token is not the named node's.
      {"POST", "/v1/nodes/postgres/discover", setup.node_tokens.at("node-b"), discovery, true, 401},
      {"POST", "/v1/nodes/postgres/grant", setup.node_tokens.at("node-b"),
       R"({"node_id":"node-a","provisioning_id":"x","endpoint_id":"y","claim_id":"z"})", true, 401},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = send(c.method, c.path, c.token, c.body, c.json_type, c.admitted);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << answer.body;
    // The text is compared for the 400 answers; for a 401 the status and the cache headers are
    // enough.
    if (c.status == 400) {
      EXPECT_EQ(answer.body, kInvalid) << c.path;
    }
  }
}

}  // namespace
