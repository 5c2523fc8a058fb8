// The coordinator's routes that carry credentials, served over loopback HTTP by the real server
// and router: each request body that holds a password, each answer that hands one out and each
// parse tree a password is decoded through must go back to the system wiped.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "coordinator/coordinator_top.hpp"
#include "coordinator/http_server.hpp"
#include "coordinator/router.hpp"
#include "core/build_constants.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "job_fixture.hpp"
#include "protocol/mongo_protocol.hpp"
#include "protocol/postgres_protocol.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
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

job_fixture::Nodes enrolled() {
  return {{"node-a", {"sha256"}}, {kStorageNode, {"metrics.store.v1"}}};
}

class CredentialWiping : public ::testing::Test {
 protected:
  CredentialWiping()
      : fixture(enrolled(), [](config::CoordinatorConfig& config) {
          config.metrics_storage_node = kStorageNode;
          config.postgres_vault_key_file = config.database.parent_path() / "vault.key";
          support::write_private_file(*config.postgres_vault_key_file, std::string(32, 'v'));
        }) {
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
