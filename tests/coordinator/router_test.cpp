#include "coordinator/router.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator_top.hpp"
#include "support/coordinator_setup.hpp"

namespace {

using coordinator::BodyKind;
using coordinator::Coordinator;
using coordinator::Headers;
using coordinator::Match;
using coordinator::Request;
using coordinator::Response;
using coordinator::Role;
using coordinator::RouteId;
using coordinator::Router;

// A node route's record, as the later modules declare theirs.
struct NodeRecord {
  std::string node_id;
  std::uint32_t slots = 0;
};
BOOST_DESCRIBE_STRUCT(NodeRecord, (), (node_id, slots))

struct LabelRecord {
  std::string label;
};
BOOST_DESCRIBE_STRUCT(LabelRecord, (), (label))

Headers with_bearer(std::string_view token) {
  Headers headers;
  headers.add("Authorization", "Bearer " + std::string(token));
  return headers;
}

Request request_for(std::string method, std::string path, Headers headers = {},
                    std::string body = {}) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.body.assign(body);
  return request;
}

// Substitutes a sample text for every {segment} of a pattern.
std::string sample_path(std::string_view pattern) {
  std::string out;
  bool inside = false;
  for (char c : pattern) {
    if (c == '{') {
      inside = true;
      out += "x";
    } else if (c == '}') {
      inside = false;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : setup({"node-a", "node-b"}), state(Coordinator::open(setup.record())) {}

  Response run(Router& router, Request request) {
    Match match = coordinator::match(request.method, request.path);
    EXPECT_EQ(match.kind, Match::Kind::kRoute) << request.path;
    return router.dispatch(match.route, request, match);
  }

  support::CoordinatorSetup setup;
  Coordinator state;
};

TEST(RouteTable, RolesFollowThePathRule) {
  ASSERT_EQ(coordinator::kRoutes.size(), 34u);
  for (const auto& route : coordinator::kRoutes) {
    EXPECT_EQ(coordinator::role_for_path(sample_path(route.pattern)), route.role) << route.pattern;
  }
  struct Case {
    std::string_view path;
    Role role;
  };
  for (const Case& test : std::vector<Case>{{"/v1/status", Role::kObserver},
                                            {"/v1/status/", Role::kProducer},
                                            {"/v1/nodes/", Role::kNode},
                                            {"/v1/nodes", Role::kProducer},
                                            {"/v1/nodes/claim", Role::kNode},
                                            {"/v1/%6Eodes/claim", Role::kProducer},
                                            {"/V1/status", Role::kProducer},
                                            {"", Role::kProducer}}) {
    EXPECT_EQ(coordinator::role_for_path(test.path), test.role) << test.path;
  }
}

TEST(RouteTable, MatchesOnThePathAsSent) {
  struct Case {
    std::string_view method;
    std::string_view path;
    Match::Kind kind;
    RouteId route;
    std::vector<std::string_view> params;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/status", Match::Kind::kRoute, RouteId::kStatus, {}},
      {"HEAD", "/v1/status", Match::Kind::kWrongMethod, RouteId::kStatus, {}},
      {"GET", "/v1/status/", Match::Kind::kNoRoute, RouteId::kStatus, {}},
      {"GET", "/v1/jobs", Match::Kind::kWrongMethod, RouteId::kSubmitJob, {}},
      {"GET", "/v1/jobs/", Match::Kind::kNoRoute, RouteId::kStatus, {}},
      {"GET", "/v1/jobs/a%2Fb", Match::Kind::kRoute, RouteId::kReadJob, {"a%2Fb"}},
      {"DELETE", "/v1/jobs/abc", Match::Kind::kWrongMethod, RouteId::kReadJob, {}},
      {"GET", "/v1//jobs", Match::Kind::kNoRoute, RouteId::kStatus, {}},
      {"POST", "/v1/%6Eodes/claim", Match::Kind::kNoRoute, RouteId::kStatus, {}},
      {"PUT",
       "/v1/nodes/n1/jobs/j1/claims/c1/output",
       Match::Kind::kRoute,
       RouteId::kPutClaimOutput,
       {"n1", "j1", "c1"}},
      {"GET",
       "/v1/nodes/n1/jobs/j1/claims/c1/output",
       Match::Kind::kWrongMethod,
       RouteId::kPutClaimOutput,
       {}},
      {"POST",
       "/v1/artifacts/inputs/j/from-output",
       Match::Kind::kRoute,
       RouteId::kInputFromOutput,
       {"j"}},
      {"GET", "v1/status", Match::Kind::kNoRoute, RouteId::kStatus, {}},
  };
  for (const Case& test : cases) {
    Match match = coordinator::match(test.method, test.path);
    EXPECT_EQ(match.kind, test.kind) << test.method << " " << test.path;
    if (test.kind != Match::Kind::kNoRoute) {
      EXPECT_EQ(match.route, test.route) << test.path;
    }
    if (test.kind == Match::Kind::kRoute) {
      EXPECT_EQ(match.params, test.params) << test.path;
    }
  }
}

TEST(RouteTable, PermitGroupsSeparateRoutesAndMethods) {
  auto group = [](std::string_view method, std::string_view path) {
    return coordinator::permit_group(coordinator::match(method, path));
  };
  EXPECT_EQ(group("GET", "/v1/jobs/a"), group("GET", "/v1/jobs/b"));
  EXPECT_NE(group("GET", "/v1/jobs/a"), group("POST", "/v1/jobs"));
  EXPECT_NE(group("GET", "/v1/jobs"), group("POST", "/v1/jobs"));
  EXPECT_EQ(group("GET", "/nowhere"), group("POST", "/v1/elsewhere"));
  for (std::size_t i = 0; i < coordinator::kRoutes.size(); ++i) {
    EXPECT_LT(group(coordinator::kRoutes[i].method, sample_path(coordinator::kRoutes[i].pattern)),
              coordinator::kPermitGroups);
  }
}

TEST(RouteTable, CacheSensitivePaths) {
  for (std::string_view path :
       {"/v1/postgres/requests", "/v1/nodes/postgres/grant", "/v1/node-control/status",
        "/v1/nodes/control/poll", "/v1/mongo/status", "/v1/nodes/mongo/claim", "/v1/node-labels",
        "/v1/node-labels/x", "/v1/node-labelsxyz", "/v1/nodes/events", "/v1/worker-observations",
        "/v1/postgres/"}) {
    EXPECT_TRUE(coordinator::cache_sensitive(path)) << path;
  }
  for (std::string_view path : {"/v1/jobs", "/v1/status", "/v1/nodes/events/", "/v1/postgres",
                                "/v1/nodes/heartbeat", "/v1/worker-observations/x"}) {
    EXPECT_FALSE(coordinator::cache_sensitive(path)) << path;
  }
}

TEST(RouteTable, DefaultBodyLimit) {
  config::CoordinatorConfig config;
  EXPECT_EQ(coordinator::default_body_limit(config), 31457280u + 65536u);
  config.max_result_bytes = 67108864;
  EXPECT_EQ(coordinator::default_body_limit(config), 67108864u + 65536u);
  config.max_payload_bytes = std::numeric_limits<json::usize>::max() - 10;
  EXPECT_EQ(coordinator::default_body_limit(config), std::numeric_limits<std::uint64_t>::max());
}

TEST(Authorization, BearerFieldRules) {
  const std::string token(40, 't');
  struct Case {
    std::string value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Bearer " + token, true},
      {"bearer " + token, false},
      {"BEARER " + token, false},
      {"Bearer  " + token, false},
      {"Bearer " + token + " ", false},
      {" Bearer " + token, false},
      {"Bearer\t" + token, false},
      {"Bearer " + token + "\x7f", false},
      {"Bearer " + token.substr(1) + "\xc3\xa9", false},
      {"Bearer ", false},
      {"Bearer", false},
      {"Bearer " + token.substr(1), false},
      {"Basic " + token, false},
  };
  for (const Case& test : cases) {
    Headers headers;
    headers.add("authorization", test.value);
    bool accepted = true;
    try {
      Coordinator::auth(headers, token);
    } catch (const coordinator::ApiError& error) {
      EXPECT_EQ(error.status(), 401);
      EXPECT_EQ(error.message(), "unauthorized");
      accepted = false;
    }
    EXPECT_EQ(accepted, test.accepted) << test.value;
  }

  Headers missing;
  EXPECT_THROW(Coordinator::auth(missing, token), coordinator::ApiError);
  // Only the first field counts.
  Headers two;
  two.add("Authorization", "Bearer wrong-token-of-some-length-here");
  two.add("Authorization", "Bearer " + token);
  EXPECT_THROW(Coordinator::auth(two, token), coordinator::ApiError);
  Headers upper;
  upper.add("AUTHORIZATION", "Bearer " + token);
  EXPECT_NO_THROW(Coordinator::auth(upper, token));
}

TEST_F(RouterTest, AdmitsEachRoleOnlyOnItsPaths) {
  Router router = coordinator::router(state);
  const std::string& producer = setup.producer_token;
  const std::string& observer = setup.observer_token;
  const std::string& node = setup.node_tokens.at("node-b");
  struct Case {
    std::string path;
    std::string token;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"/v1/status", observer, true},       {"/v1/status", producer, false},
      {"/v1/status", node, false},          {"/v1/jobs", producer, true},
      {"/v1/jobs", observer, false},        {"/v1/jobs", node, false},
      {"/v1/nodes/claim", node, true},      {"/v1/nodes/claim", producer, false},
      {"/v1/nodes/claim", observer, false}, {"/v1/unknown", producer, true},
      {"/v1/status/", producer, true},      {"/v1/status/", observer, false},
      {"/v1/nodes/unknown", node, true},    {"/v1/postgres/requests", node, false},
  };
  for (const Case& test : cases) {
    std::optional<Response> refusal =
        router.admit(request_for("GET", test.path, with_bearer(test.token)));
    EXPECT_EQ(!refusal.has_value(), test.admitted) << test.path;
    if (refusal) {
      EXPECT_EQ(refusal->status, 401);
      EXPECT_EQ(refusal->body, R"({"error":"unauthorized"})");
      EXPECT_EQ(*refusal->headers.find("content-type"), "application/json");
      EXPECT_EQ(refusal->headers.find("cache-control"), nullptr);
    }
  }
}

TEST(Admission, NoEnrolledNodeAdmitsNoNodePath) {
  support::CoordinatorSetup setup;
  Coordinator bare = Coordinator::open(setup.record());
  for (const std::string& token : {setup.producer_token, setup.observer_token, std::string()}) {
    EXPECT_TRUE(coordinator::router(bare)
                    .admit(request_for("POST", "/v1/nodes/claim", with_bearer(token)))
                    .has_value());
  }
}

TEST_F(RouterTest, UnroutedAnswers) {
  Router router = coordinator::router(state);
  auto answer = [&](std::string_view method, std::string_view path) {
    return router.unrouted(coordinator::match(method, path));
  };
  EXPECT_EQ(answer("GET", "/v1/nothing")->status, 404);
  EXPECT_TRUE(answer("GET", "/v1/nothing")->body.empty());
  std::optional<Response> wrong = answer("GET", "/v1/jobs");
  EXPECT_EQ(wrong->status, 405);
  EXPECT_TRUE(wrong->body.empty());
  EXPECT_EQ(*wrong->headers.find("allow"), "POST");
  EXPECT_FALSE(answer("GET", "/v1/mongo/status").has_value());

  // A route whose handler is not plugged in answers 404 from dispatch.
  Router bare(state);
  EXPECT_EQ(run(bare, request_for("GET", "/v1/mongo/status")).status, 404);
}

TEST_F(RouterTest, JsonBodyChecksBeforeReading) {
  Router router = coordinator::router(state);
  Request json = request_for("POST", "/v1/node-labels");
  json.headers.add("Content-Type", "application/json; charset=utf-8");
  EXPECT_FALSE(router.check_body(RouteId::kSetNodeLabel, json, 4096).has_value());
  std::optional<Response> large = router.check_body(RouteId::kSetNodeLabel, json, 4097);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(large->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(*large->headers.find("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(router.check_body(RouteId::kSubmitJob, json, 4097).has_value());
  EXPECT_TRUE(router.check_body(RouteId::kSubmitJob, json, 31457280 + 65537).has_value());

  Request text = request_for("POST", "/v1/nodes/heartbeat");
  text.headers.add("Content-Type", "text/plain");
  std::optional<Response> refused = router.check_body(RouteId::kHeartbeat, text, 10);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 415);
  EXPECT_EQ(refused->body, "Expected request with `Content-Type: application/json`");
  // The raw-body routes judge their bodies themselves.
  EXPECT_FALSE(router.check_body(RouteId::kPostgresApprove, text, 1 << 20).has_value());
}

TEST(JsonContentType, AcceptedForms) {
  struct Case {
    std::optional<std::string> value;
    bool json;
  };
  for (const Case& test : std::vector<Case>{{"application/json", true},
                                            {"Application/JSON", true},
                                            {"application/json; charset=utf-8", true},
                                            {"application/json ;charset=utf-8", true},
                                            {"application/problem+json", true},
                                            {"application/+json", false},
                                            {"application/jsonx", false},
                                            {"text/json", false},
                                            {"text/plain", false},
                                            {"", false},
                                            {std::nullopt, false}}) {
    Headers headers;
    if (test.value) headers.add("Content-Type", *test.value);
    EXPECT_EQ(coordinator::has_json_content_type(headers), test.json) << test.value.value_or("-");
  }
}

TEST_F(RouterTest, DecodesJsonRecordsWithPlainTextRejections) {
  Router router = coordinator::router(state);
  router.handle_json<LabelRecord>(RouteId::kSetNodeLabel,
                                  [](const Coordinator&, Request&, LabelRecord&& record) {
                                    return Response::json(200, "\"" + record.label + "\"");
                                  });
  auto post = [&](std::string body) {
    return run(router, request_for("POST", "/v1/node-labels", with_bearer(setup.producer_token),
                                   std::move(body)));
  };
  EXPECT_EQ(post(R"({"label":"studio"})").body, "\"studio\"");

  Response malformed = post("{");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(malformed.body.starts_with("Failed to parse the request body as JSON: "))
      << malformed.body;
  EXPECT_EQ(post("").status, 400);
  EXPECT_EQ(post(R"({"label":"a"} x)").status, 400);

  Response unknown = post(R"({"label":"a","extra":1})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_EQ(unknown.body,
            "Failed to deserialize the JSON body into the target type: unknown field `extra`, "
            "expected `label` at line 1 column 20");
  EXPECT_EQ(*unknown.headers.find("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post(R"({"label":"a","label":"b"})").status, 422);
  EXPECT_EQ(post(R"({})").status, 422);
  EXPECT_EQ(post(R"({"label":1})").status, 422);
}

TEST_F(RouterTest, NodeRoutesRequireTheTokenOfTheNamedNode) {
  Router router = coordinator::router(state);
  router.handle_json<NodeRecord>(RouteId::kClaim, [](const Coordinator&, Request&, NodeRecord&&) {
    return Response::json(200, "{}");
  });
  auto claim = [&](std::string_view token, std::string_view node) {
    return run(router, request_for("POST", "/v1/nodes/claim", with_bearer(token),
                                   R"({"node_id":")" + std::string(node) + R"(","slots":1})"));
  };
  EXPECT_EQ(claim(setup.node_tokens.at("node-a"), "node-a").status, 200);
  Response other = claim(setup.node_tokens.at("node-a"), "node-b");
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(claim(setup.node_tokens.at("node-a"), "node-z").status, 401);
  EXPECT_EQ(claim(setup.producer_token, "node-a").status, 401);

  // Records of node routes must name their node.
  EXPECT_THROW(router.handle_json<LabelRecord>(
                   RouteId::kHeartbeat,
                   [](const Coordinator&, Request&, LabelRecord&&) { return Response(); }),
               std::logic_error);
  EXPECT_THROW(
      router.handle(RouteId::kClaim, [](const Coordinator&, Request&) { return Response(); }),
      std::logic_error);
}

TEST_F(RouterTest, PathNodeMustOwnTheToken) {
  Router router = coordinator::router(state);
  router.handle(RouteId::kClaimInput, [](const Coordinator&, Request& request) {
    std::string seen;
    for (const std::string& param : request.params) seen += "[" + param + "]";
    return Response::text(200, seen);
  });
  auto fetch = [&](std::string_view token, std::string path) {
    return run(router, request_for("GET", std::move(path), with_bearer(token)));
  };
  const std::string& a = setup.node_tokens.at("node-a");
  EXPECT_EQ(fetch(a, "/v1/nodes/node-a/jobs/j%20k/claims/c%2Fd/input").body, "[node-a][j k][c/d]");
  EXPECT_EQ(fetch(a, "/v1/nodes/node-%61/jobs/j/claims/c/input").status, 200);
  EXPECT_EQ(fetch(a, "/v1/nodes/node-b/jobs/j/claims/c/input").status, 401);
  EXPECT_EQ(fetch(a, "/v1/nodes/j%ff/jobs/j/claims/c/input").status, 400);
  // A "%" that starts no escape stays as it is.
  EXPECT_EQ(fetch(a, "/v1/nodes/node-a/jobs/100%/claims/c/input").body, "[node-a][100%][c]");
}

TEST_F(RouterTest, HandlerFailuresBecomeApiAnswers) {
  Router router = coordinator::router(state);
  router.handle(RouteId::kReadJob, [](const Coordinator& state, Request& request) -> Response {
    if (request.params[0] == "conflict") throw coordinator::ApiError(409, "job exists");
    if (request.params[0] == "panic") {
      state.db([](sqlite::Database&) -> int { throw std::logic_error("broken"); });
    }
    return state.db([](sqlite::Database& db) {
      return Response::json(200, std::to_string(*db.query_value<int>("SELECT 7")));
    });
  });
  router.handle(RouteId::kStatus, [](const Coordinator&, Request&) -> Response {
    throw std::runtime_error("secret detail /var/db/path");
  });
  auto read = [&](std::string id) {
    return run(router, request_for("GET", "/v1/jobs/" + id, with_bearer(setup.producer_token)));
  };
  Response conflict = read("conflict");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"error":"job exists"})");
  EXPECT_EQ(read("ok").body, "7");

  Response hidden = run(router, request_for("GET", "/v1/status"));
  EXPECT_EQ(hidden.status, 500);
  EXPECT_EQ(hidden.body.find("secret"), std::string::npos);

  EXPECT_EQ(read("panic").status, 500);
  Response after = read("ok");
  EXPECT_EQ(after.status, 500);
  EXPECT_EQ(after.body, R"({"error":"database unavailable"})");
}

TEST(RouterFinish, CacheHeadersOnSensitivePathsOnly) {
  Response sensitive = Response::empty(404);
  Router::finish("/v1/postgres/requests", sensitive);
  EXPECT_EQ(*sensitive.headers.find("cache-control"), "no-store");
  EXPECT_EQ(*sensitive.headers.find("pragma"), "no-cache");

  Response replaced = Response::json(200, "{}");
  replaced.headers.add("Cache-Control", "max-age=60");
  Router::finish("/v1/node-labels/x", replaced);
  EXPECT_EQ(*replaced.headers.find("cache-control"), "no-store");
  EXPECT_EQ(replaced.headers.fields().size(), 3u);

  Response plain = Response::json(200, "{}");
  Router::finish("/v1/jobs", plain);
  EXPECT_EQ(plain.headers.find("cache-control"), nullptr);
}

}  // namespace
