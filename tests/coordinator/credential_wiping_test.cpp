// The coordinator's routes that carry credentials, served over loopback HTTP by the real server
// and router: each request body that holds a password, each answer that hands one out and each
// parse tree a password is decoded through must go back to the system wiped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "coordinator/coordinator_top.hpp"
#include "coordinator/http_server.hpp"
#include "coordinator/router.hpp"
#include "core/build_constants.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/wiping.hpp"
#include "job_fixture.hpp"
#include "protocol/mongo_protocol.hpp"
#include "protocol/postgres_protocol.hpp"
#include "support/escaped_secret.hpp"
#include "support/files.hpp"
#include "support/heap_watch.hpp"
#include "support/http_client.hpp"
#include "support/loopback_socket.hpp"
#include "support/wiped_blocks.hpp"

namespace {

using namespace std::chrono_literals;
using support::WipedBlocks;

const std::string kStorageNode(build::kDesignatedStorageNode);
constexpr std::string_view kAdminPassword = "Admin-Password-To-Be-Wiped-7f3c9a";
constexpr std::string_view kLoginPassword = "0123456789abcdef0123456789abcdef";
// Sent after each request body, so that no text a handler writes from the decoded record has the
// body's length.
constexpr std::string_view kPadding = "\n\n\n";

class CredentialWiping : public ::testing::Test {
 protected:
  CredentialWiping() : fixture(job_fixture::vaulted_nodes(), job_fixture::vaulted) {
    const config::SocketAddress address = *config::SocketAddress::parse("127.0.0.1:0");
    server = std::make_unique<coordinator::HttpServer>(runtime.executor(), address,
                                                       coordinator::router(fixture.state),
                                                       coordinator::ServerOptions());
    served = boost::asio::co_spawn(runtime.executor(), server->serve(), boost::asio::use_future);
  }

  ~CredentialWiping() override {
    server->stop();
    served.wait();
  }

  // POSTs `body` and kPadding to `path` with `token` on a connection of its own.
  support::HttpAnswer post(std::string_view path, const std::string& token,
                           const std::string& body) {
    const support::HttpFields fields = {support::bearer(token),
                                        {"Content-Type", "application/json"}};
    const std::string sent = body + std::string(kPadding);
    return support::http_exchange(server->port(),
                                  support::request_text("POST", path, fields, sent));
  }
  const std::string& node(const std::string& id) { return fixture.setup.node_tokens.at(id); }
  const std::string& producer() { return fixture.setup.producer_token; }

  // A text of `size` bytes goes back through the allocator as one block of size + 1 (its
  // terminator), zeroed like every other block it frees.
  static void expect_wiped(const WipedBlocks& watch, std::size_t size) {
    EXPECT_TRUE(watch.wait_for(size + 1, 5s)) << "no wiped block of " << size + 1 << " bytes";
    EXPECT_EQ(watch.dirty(), 0u);
  }
  // The tree a record is decoded through holds the password as a text of its own, of exactly its
  // size: it is wiped before the tree is freed.
  static void expect_tree_wiped(const WipedBlocks& watch, std::string_view password) {
    EXPECT_GE(watch.count(password.size() + 1), 1u) << "parse tree";
    EXPECT_EQ(watch.dirty(), 0u);
  }

  runtime::Runtime runtime;
  job_fixture::Fixture fixture;
  std::unique_ptr<coordinator::HttpServer> server;
  std::future<void> served;
};

TEST_F(CredentialWiping, PostgresProvisioningBodiesAndAnswersAreWiped) {
  const PgCandidate endpoint{postgres_protocol::endpoint_id("tcp", "127.0.0.1", 5432), "tcp",
                             "127.0.0.1", 5432};
  const support::HttpAnswer discovered = post("/v1/nodes/postgres/discover", node("node-a"),
                                              json::to_text(PgDiscover{"node-a", endpoint}));
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  const std::string id(boost::json::parse(discovered.body).at("provisioning_id").as_string());
  const std::string claim = "11111111-2222-4333-8444-555555555555";

  struct Step {
    std::string name;
    std::string path;
    std::string token;
    std::string body;
    bool secret_request;  // the request carries the password; else the answer does
    std::string_view password;
  };
  std::string grant_id;
  const PgApprove approval{id,
                           endpoint.endpoint_id,
                           "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84",
                           std::nullopt,
                           "postgres",
                           std::string(kAdminPassword),
                           "postgres",
                           600,
                           "compute_results"};
  std::vector<Step> steps = {
      {"approval", "/v1/postgres/approve", producer(), json::to_text(approval), true,
       kAdminPassword},
      {"grant", "/v1/nodes/postgres/grant", node("node-a"),
       json::to_text(PgGrantRequest{"node-a", id, endpoint.endpoint_id, claim}), false,
       kAdminPassword},
      {"completion", "/v1/nodes/postgres/complete", node("node-a"), "", true, kLoginPassword},
      {"credentials", "/v1/postgres/credentials", producer(),
       json::to_text(PgCredentialsRequest{id}), false, kLoginPassword},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.name == "completion") {
      const PgProvisioned login{postgres_protocol::database_name("node-a", id),
                                postgres_protocol::login_name("node-a", id),
                                std::string(kLoginPassword),
                                endpoint.host,
                                endpoint.port,
                                endpoint.transport};
      step.body = json::to_text(
          PgComplete{"node-a", id, endpoint.endpoint_id, grant_id, claim, login, std::nullopt});
    }
    WipedBlocks watch;
    const support::HttpAnswer answer = post(step.path, step.token, step.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (step.name == "approval") {
      grant_id = std::string(boost::json::parse(answer.body).at("grant_id").as_string());
    }
    const std::string& carrier = step.secret_request ? step.body : answer.body;
    ASSERT_NE(carrier.find(step.password), std::string::npos);
    expect_wiped(watch, carrier.size() + (step.secret_request ? kPadding.size() : 0));
    expect_tree_wiped(watch, step.password);
  }
}

TEST_F(CredentialWiping, MongoGrantExchangeBodiesAndAnswersAreWiped) {
  const std::string approval = json::to_text(MongoApproval{
      "6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b", kStorageNode, "admin", std::string(kAdminPassword)});
  {
    WipedBlocks watch;
    const support::HttpAnswer approved = post("/v1/mongo/approve", producer(), approval);
    ASSERT_EQ(approved.status, 202) << approved.body;
    expect_wiped(watch, approval.size() + kPadding.size());
    expect_tree_wiped(watch, kAdminPassword);
  }
  fixture.heartbeat_row(kStorageNode, {}, 1, fixture.now());
  WipedBlocks watch;
  const support::HttpAnswer claimed = post(
      "/v1/nodes/mongo/claim", node(kStorageNode),
      R"({"node_id":")" + kStorageNode + R"(","claim_id":"11111111-2222-4333-8444-555555555555"})");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  ASSERT_NE(claimed.body.find(kAdminPassword), std::string::npos);
  expect_wiped(watch, claimed.body.size());
  expect_tree_wiped(watch, kAdminPassword);
}

}  // namespace

namespace {

using support::EscapedSecret;
using support::with_secret;

const std::vector<EscapedSecret> kSecrets = support::escaped_secrets();

// An answer read by a client whose memory is wiped when freed, so that an answer carrying a
// credential leaves no copy of it on the test's side.
struct SecretAnswer {
  int status = 0;
  wiping::String body;
};

// Sends `request` on a connection of its own and reads until the server closes it.
SecretAnswer exchange(std::uint16_t port, std::string_view request) {
  const int fd = support::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  const timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  wiping::String text;
  text.resize(65536);
  std::size_t used = 0;
  const bool sent = support::send_all(fd, request.data(), request.size());
  while (sent && used < text.size()) {
    const ssize_t n = ::recv(fd, text.data() + used, text.size() - used, 0);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  SecretAnswer answer;
  const std::size_t end = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.1 ") || end == wiping::String::npos) {
    throw std::runtime_error("no answer");
  }
  answer.status = std::stoi(std::string(text.substr(9, 3)));
  answer.body = text.substr(end + 4);
  return answer;
}

// An exchange watched by the free hook and the heap watch: its answer, how many freed blocks still
// held the needle, and how many blocks the hook saw that were not zeroed.
struct Watched {
  SecretAnswer answer;
  std::size_t sightings = 0;
  std::size_t dirty = 0;
};

// Sends `request` as exchange() does while both watches look for `needle`. The watches end once
// the hook has seen the block of the size `last_block` gives for the answer: the block that the
// exchange frees last.
Watched watched_exchange(std::uint16_t port, std::string_view request, std::string_view needle,
                         const std::function<std::size_t(const SecretAnswer&)>& last_block) {
  Watched watched;
  WipedBlocks wiped;
  support::HeapWatch watch(needle);
  watched.answer = exchange(port, request);
  const std::size_t size = last_block(watched.answer);
  EXPECT_TRUE(wiped.wait_for(size, 5s)) << "no wiped block of " << size << " bytes";
  watched.sightings = watch.sightings();
  watched.dirty = wiped.dirty();
  return watched;
}

}  // namespace

namespace {

// Every body that carries a credential is refused or accepted without leaving a copy of its
// decoded credential in freed memory: cut off after it, with an unknown or a repeated key after
// it, or turned away by a check after decoding. Each answer is today's, word for word.
TEST_F(CredentialWiping, RefusedCredentialBodiesLeaveNoCopy) {
  const PgCandidate endpoint{postgres_protocol::endpoint_id("tcp", "127.0.0.1", 5432), "tcp",
                             "127.0.0.1", 5432};
  const std::string uuid = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
  // An open MongoDB grant, so that another approval is refused after it has been read whole.
  const support::HttpAnswer first =
      post("/v1/mongo/approve", producer(),
           json::to_text(MongoApproval{"6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b", kStorageNode,
                                       "admin", "first-approval-password"}));
  ASSERT_EQ(first.status, 202) << first.body;

  const std::string mongo = R"({"approval_id":")" + uuid + R"(","node_id":")" + kStorageNode +
                            R"(","admin_user":"admin","admin_password":"$")";
  const std::string restart = R"({"command_id":")" + uuid +
                              R"(","node_id":"node-a","expected_boot_id":")" +
                              std::string(64, 'a') +
                              R"(","action":"restart","prepare_boot_startup":false,)"
                              R"("confirm_node_id":"node-a","sudo_password":"$")";
  const std::string approve = R"({"provisioning_id":")" + uuid + R"(","endpoint_id":")" +
                              endpoint.endpoint_id + R"(","approval_id":")" + uuid +
                              R"(","expected_grant_id":null,"admin_user":"postgres",)"
                              R"("admin_password":"$")";
  const std::string approve_tail =
      R"(,"admin_database":"postgres","expires_in_seconds":600,"purpose":"compute_results"})";
  const std::string complete =
      R"({"node_id":"node-a","provisioning_id":")" + uuid + R"(","endpoint_id":")" +
      endpoint.endpoint_id + R"(","grant_id":")" + uuid + R"(","claim_id":")" + uuid +
      R"(","result":{"database":"velnor_db","username":"velnor_db_login","password":"$")";
  const std::string complete_tail = R"(,"host":"127.0.0.1","port":5432,"transport":"tcp"})";
  const std::string complete_end = R"(,"error":null})";

  const std::string json_syntax = "Failed to parse the request body as JSON: ";
  const std::string json_shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string mongo_refusal = R"({"error":"MongoDB provisioning unavailable or changed"})";
  const std::string restart_refusal = R"({"error":"worker restart unavailable or changed"})";
  const std::string pg_invalid = R"({"error":"invalid PostgreSQL request"})";
  const std::string pg_changed = R"({"error":"PostgreSQL request or grant changed"})";

  const std::string eof = json_syntax + "EOF while parsing an object at line 4 column 0";
  const std::string unknown = json_shape + "unknown field `extra`, expected one of ";
  const std::string mongo_fields =
      "`approval_id`, `node_id`, `admin_user`, `admin_password` at line 1 column @";
  const std::string restart_fields =
      "`command_id`, `node_id`, `expected_boot_id`, `action`, `prepare_boot_startup`, "
      "`confirm_node_id`, `sudo_password` at line 1 column @";

  struct Case {
    std::string name;
    std::string path;
    std::string token;
    std::string body;  // "$" stands for the credential as sent
    int status;
    std::string answer;  // "@" stands for the column of the last character of `at`
    std::string at;      // where the codec reports the failure, after the credential
  };
  const std::vector<Case> cases = {
      {"mongo cut", "/v1/mongo/approve", producer(), mongo, 400, eof, ""},
      {"mongo unknown key", "/v1/mongo/approve", producer(), mongo + R"(,"extra":1})", 422,
       unknown + mongo_fields, R"(,"extra")"},
      {"mongo repeated key", "/v1/mongo/approve", producer(), mongo + R"(,"admin_user":"admin"})",
       422, json_shape + "duplicate field `admin_user` at line 1 column @", R"(,"admin_user")"},
      {"mongo open grant", "/v1/mongo/approve", producer(), mongo + "}", 409, mongo_refusal, ""},
      {"restart cut", "/v1/node-control/restart", producer(), restart, 400, eof, ""},
      {"restart unknown key", "/v1/node-control/restart", producer(), restart + R"(,"extra":1})",
       422, unknown + restart_fields, R"(,"extra")"},
      {"restart repeated key", "/v1/node-control/restart", producer(),
       restart + R"(,"node_id":"node-a"})", 422,
       json_shape + "duplicate field `node_id` at line 1 column @", R"(,"node_id")"},
      {"restart without report", "/v1/node-control/restart", producer(), restart + "}", 409,
       restart_refusal, ""},
      {"approve cut", "/v1/postgres/approve", producer(), approve, 400, pg_invalid, ""},
      {"approve unknown key", "/v1/postgres/approve", producer(),
       approve + R"(,"extra":1)" + approve_tail, 400, pg_invalid, ""},
      {"approve repeated key", "/v1/postgres/approve", producer(),
       approve + R"(,"admin_user":"postgres")" + approve_tail, 400, pg_invalid, ""},
      {"approve unknown request", "/v1/postgres/approve", producer(), approve + approve_tail, 409,
       pg_changed, ""},
      {"complete cut", "/v1/nodes/postgres/complete", node("node-a"), complete, 400, pg_invalid,
       ""},
      {"complete unknown key", "/v1/nodes/postgres/complete", node("node-a"),
       complete + R"(,"extra":1)" + complete_tail + complete_end, 400, pg_invalid, ""},
      {"complete repeated key", "/v1/nodes/postgres/complete", node("node-a"),
       complete + R"(,"database":"velnor_db")" + complete_tail + complete_end, 400, pg_invalid, ""},
      {"complete unknown grant", "/v1/nodes/postgres/complete", node("node-a"),
       complete + complete_tail + complete_end, 409, pg_changed, ""},
  };
  for (const Case& c : cases) {
    for (const EscapedSecret& secret : kSecrets) {
      SCOPED_TRACE(c.name + ", " + std::to_string(secret.decoded().size()) + " bytes");
      const std::string body = with_secret(c.body, secret.sent()) + std::string(kPadding);
      const support::HttpFields fields = {
          support::bearer(c.token), {"Content-Type", "application/json"}, {"Connection", "close"}};
      const std::string request = support::request_text("POST", c.path, fields, body);
      // The request's body goes back last, once its connection has ended.
      const Watched watched =
          watched_exchange(server->port(), request, secret.needle(),
                           [&](const SecretAnswer&) { return body.size() + 1; });
      const SecretAnswer& answer = watched.answer;
      EXPECT_EQ(watched.sightings, 0u);
      EXPECT_EQ(watched.dirty, 0u);
      EXPECT_EQ(answer.status, c.status);
      std::string expected = c.answer;
      if (const std::size_t at = expected.find('@'); at != std::string::npos) {
        const std::size_t column = body.find(c.at, body.find(secret.sent())) + c.at.size();
        expected.replace(at, 1, std::to_string(column));
      }
      EXPECT_EQ(std::string_view(answer.body), expected);
    }
  }
}

}  // namespace

namespace {

// The claim answer hands the sudo password to the node from memory that is wiped when freed, and
// nothing else the claim built keeps a copy of it.
TEST_F(CredentialWiping, NodeControlClaimAnswerLeavesNoCopy) {
  const std::string boot(64, 'a');
  fixture.heartbeat_row("node-a", {"sha256"}, 1, fixture.now());
  const std::string ids = R"("node_id":"node-a","boot_id":")" + boot + "\"";
  const coordinator::Response polled =
      fixture.request("POST", "/v1/nodes/control/poll", fixture.node("node-a"),
                      "{" + ids +
                          R"(,"preflight":{"platform":"linux","persistence":"systemd_system",)"
                          R"("filevault":"not_applicable","sudo":"password_required",)"
                          R"("boot_setup_supported":false,"active_jobs":0,"blockers":[]}})");
  ASSERT_EQ(polled.status, 200) << polled.body;

  int n = 0;
  for (const EscapedSecret& secret : kSecrets) {
    SCOPED_TRACE(secret.decoded().size());
    const std::string command = "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c00" + std::to_string(++n);
    const coordinator::Response queued = fixture.request(
        "POST", "/v1/node-control/restart", fixture.producer(),
        R"({"command_id":")" + command + R"(","node_id":"node-a","expected_boot_id":")" + boot +
            R"(","action":"restart","prepare_boot_startup":false,"confirm_node_id":"node-a",)"
            R"("sudo_password":")" +
            secret.sent() + "\"}");
    ASSERT_EQ(queued.status, 202) << queued.body;
    const std::string claim = *fixture.value<std::string>(
        "SELECT claim_id FROM node_restart_commands WHERE id=?1", command);
    const std::string command_ids =
        ids + R"(,"command_id":")" + command + R"(","claim_id":")" + claim + "\"";
    const support::HttpFields fields = {support::bearer(node("node-a")),
                                        {"Content-Type", "application/json"},
                                        {"Connection", "close"}};
    const std::string request =
        support::request_text("POST", "/v1/nodes/control/claim", fields, "{" + command_ids + "}");

    // The answer's body goes back once it has been sent.
    const Watched watched =
        watched_exchange(server->port(), request, secret.needle(),
                         [](const SecretAnswer& answer) { return answer.body.size() + 1; });
    const SecretAnswer& answer = watched.answer;
    EXPECT_EQ(watched.sightings, 0u);
    EXPECT_EQ(watched.dirty, 0u);
    ASSERT_EQ(answer.status, 200) << std::string_view(answer.body);
    EXPECT_EQ(std::string_view(answer.body), R"({"command_id":")" + command + R"(","claim_id":")" +
                                                 claim + R"(","sudo_password":")" +
                                                 secret.decoded() + R"(","expires_at":)" +
                                                 std::to_string(fixture.now() + 300) + "}");
    // The command ends, so that the next one may be queued.
    const coordinator::Response ended =
        fixture.request("POST", "/v1/nodes/control/complete", fixture.node("node-a"),
                        "{" + command_ids + R"(,"state":"failed","error_code":"sudo_denied"})");
    ASSERT_EQ(ended.status, 200) << ended.body;
  }
}

}  // namespace

namespace {

// An answer never quotes a credential: a credential of the wrong type is named by its kind, while
// every other field's value is quoted as before.
TEST_F(CredentialWiping, ACredentialOfTheWrongTypeIsNeverQuoted) {
  const std::string uuid = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
  const std::string approval = R"({"approval_id":")" + uuid + R"(","node_id":")" + kStorageNode +
                               R"(","admin_user":"admin","admin_password":)";
  const std::string restart = R"({"command_id":")" + uuid +
                              R"(","node_id":"node-a","expected_boot_id":")" +
                              std::string(64, 'a') +
                              R"(","action":"restart","prepare_boot_startup":false,)"
                              R"("confirm_node_id":"node-a","sudo_password":)";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string path;
    std::string body;
    std::string answer;  // "@" stands for the column of the last character of `at`
    std::string at;
  };
  const std::vector<Case> cases = {
      {"/v1/mongo/approve", approval + "24681357}",
       shape + "invalid type: integer, expected a string at line 1 column @", "24681357"},
      {"/v1/mongo/approve", approval + "-24681357}",
       shape + "invalid type: integer, expected a string at line 1 column @", "-24681357"},
      {"/v1/mongo/approve", approval + "2468.1357}",
       shape + "invalid type: floating point, expected a string at line 1 column @", "2468.1357"},
      {"/v1/mongo/approve", approval + "true}",
       shape + "invalid type: boolean, expected a string at line 1 column @", "true"},
      {"/v1/mongo/approve", R"([")" + uuid + R"(",")" + kStorageNode + R"(","admin",24681357])",
       shape + "invalid type: integer, expected a string at line 1 column @", "24681357"},
      {"/v1/node-control/restart", restart + "24681357}",
       shape + "invalid type: integer, expected a string at line 1 column @", "24681357"},
      // A field that holds no credential keeps its text as it was.
      {"/v1/mongo/approve",
       R"({"approval_id":")" + uuid + R"(","node_id":")" + kStorageNode +
           R"(","admin_user":13572468,"admin_password":"x"})",
       shape + "invalid type: integer `13572468`, expected a string at line 1 column @",
       "13572468"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const support::HttpAnswer answer = post(c.path, producer(), c.body);
    std::string expected = c.answer;
    expected.replace(expected.find('@'), 1, std::to_string(c.body.find(c.at) + c.at.size()));
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, expected);
  }
}

}  // namespace
