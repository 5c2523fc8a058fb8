// MongoDB provisioning against the real velnor-compute coordinator on a loopback port: an operator
// approves with the administrator credential, the designated storage node sends a heartbeat,
// claims the credential once and reports the outcome, and every answer on these paths, refusals
// included, tells caches not to keep it.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/json.hpp"
#include "protocol/mongo_protocol.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using support::HttpAnswer;

// Each test runs its own coordinator process: the fixture writes a key file and a configuration,
// starts the process, waits until it listens and stops it with SIGTERM at the end. Most requests
// pass through the fixture's send, which checks the two cache headers and hands the answer back
// for the test's own checks. The first test depends on its order of calls, since a claim needs
// both a queued approval and a heartbeat, and a completion needs the ids of the claimed grant. The
// second needs no such state, because its requests are all refused.
const std::string kStorageNode(build::kDesignatedStorageNode);
constexpr std::string_view kApprovalId = "6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b";
constexpr std::string_view kClaimId = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kRefusal = R"({"error":"MongoDB provisioning unavailable or changed"})";

class MongoProvisioning : public ::testing::Test {
 protected:
  // The key file and the configuration must be in place before the process starts, and the wait
  // keeps a test from connecting before the port is open.
  void SetUp() override {
    setup.capabilities = {"metrics.store.v1"};
    const auto key = setup.directory().file("vault.key");
    support::write_private_file(key, std::string(32, 'k'));
    // The status answer at the end of the first test reports configured as true with this node's
    // id.
    setup.write_config("metrics_storage_node = \"" + kStorageNode +
                       "\"\npostgres_vault_key_file = " + support::toml_string(key) + "\n");
    process = std::make_unique<support::BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*process)) << process->stderr_text();
  }

  void TearDown() override {
    // SetUp can end before the process exists, for instance when writing the key file throws;
    // gtest still calls TearDown, and there is then nothing to stop.
    if (!process) return;
    process->send_signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
  }

  // Sends and checks that the answer may not be cached.
  HttpAnswer send(std::string_view method, std::string_view target, const std::string& token,
                  std::string_view body = {}) {
    HttpAnswer answer = setup.send(method, target, token, body);
    // These are EXPECT checks because an ASSERT cannot be used in a function that returns a value;
    // the test goes on with the answer after a failure.
    EXPECT_EQ(answer.header("cache-control"), "no-store") << target << " " << answer.status;
    EXPECT_EQ(answer.header("pragma"), "no-cache") << target << " " << answer.status;
    return answer;
  }
  const std::string& node_token() const { return setup.node_tokens.at(kStorageNode); }

  support::CoordinatorSetup setup{{kStorageNode}};
  std::unique_ptr<support::BackgroundProcess> process;
};

TEST_F(MongoProvisioning, ApprovalIsClaimedOnceAndCompleted) {
  // The text is built once and sent twice, so the repetition is identical to the last byte.
  const std::string approval = json::to_text(
      MongoApproval{std::string(kApprovalId), kStorageNode, "admin", "correct horse"});
  HttpAnswer first = send("POST", "/v1/mongo/approve", setup.producer_token, approval);
  EXPECT_EQ(first.status, 202) << first.body;
  EXPECT_NE(first.body.find(R"("status":"queued")"), std::string::npos) << first.body;
  EXPECT_EQ(first.body.find("correct horse"), std::string::npos);
  // The same approval again gives 200 instead of 202 with the same body, so an operator who lost
  // the first answer can resend it. It queues no second grant: after one claim below, nothing is
  // left.
  HttpAnswer repeat = send("POST", "/v1/mongo/approve", setup.producer_token, approval);
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body, first.body);

  // Without a heartbeat the node may not claim.
  const std::string claim =
      R"({"node_id":")" + kStorageNode + R"(","claim_id":")" + std::string(kClaimId) + R"("})";
  // Token, node id and approval are already in order here, and the same claim text succeeds after
  // the heartbeat. The refusal therefore does not use up the approval.
  HttpAnswer stale = send("POST", "/v1/nodes/mongo/claim", node_token(), claim);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, kRefusal);

  const std::string heartbeat =
      R"({"node_id":")" + kStorageNode +
      R"(","label":"","capabilities":[],"version":"0.7.13","slots":1,"active_jobs":[],)"
      R"("sync_cursor":0})";
  // This goes through setup.send, so the cache headers of the heartbeat answer are not checked.
  ASSERT_EQ(setup.send("POST", "/v1/nodes/heartbeat", node_token(), heartbeat).status, 200);

  HttpAnswer claimed = send("POST", "/v1/nodes/mongo/claim", node_token(), claim);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const MongoClaimReply reply = json::from_text<MongoClaimReply>(claimed.body);
  // The checks below reach through grant, so the test has to stop here when it is null.
  ASSERT_TRUE(reply.grant);
  EXPECT_EQ(reply.grant->grant_id, kApprovalId);
  EXPECT_EQ(reply.grant->claim_id, kClaimId);
  EXPECT_EQ(reply.grant->node_id, kStorageNode);
  EXPECT_EQ(reply.grant->admin_user, "admin");
  EXPECT_EQ(reply.grant->admin_password, "correct horse");

  // Unlike a repeated approval, a repeated claim does not return the first answer: it succeeds
  // with a null grant, so the password is handed out once even to the same claim id.
  HttpAnswer again = send("POST", "/v1/nodes/mongo/claim", node_token(), claim);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"grant":null})");

  // The approval id stands in the place of the grant id, as the claim's answer showed, and nullopt
  // leaves the error code empty, which the status shows as null.
  const std::string completion =
      json::to_text(MongoCompletion{kStorageNode, std::string(kApprovalId), std::string(kClaimId),
                                    MongoState::ready, std::nullopt});
  HttpAnswer done = send("POST", "/v1/nodes/mongo/complete", node_token(), completion);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"ok":true})");

  HttpAnswer status = send("GET", "/v1/mongo/status", setup.producer_token);
  EXPECT_EQ(status.status, 200);
  // Finding the text at position 0 makes this a prefix check, which leaves the fields after the
  // status open.
  EXPECT_EQ(status.body.find(R"({"configured":true,"node_id":")" + kStorageNode +
                             R"(","approval":{"approval_id":")" + std::string(kApprovalId) +
                             R"(","node_id":")" + kStorageNode + R"(","status":"ready",)"),
            0u)
      << status.body;
  EXPECT_NE(status.body.find(R"("error_code":null}})"), std::string::npos) << status.body;
}

TEST_F(MongoProvisioning, RefusalsAreNotCachedEither) {
  struct Case {
    std::string method;
    std::string path;
    std::string token;
    std::string body;
    int status;
  };
  // This approval differs from the accepted one in the first test just by the capital A of the
  // user name, so that letter turns 202 into 400.
  const std::string bad_user = json::to_text(
      MongoApproval{std::string(kApprovalId), kStorageNode, "Admin", "correct horse"});
  for (const Case& test : std::vector<Case>{
           {"POST", "/v1/mongo/approve", setup.producer_token, bad_user, 400},
           {"POST", "/v1/mongo/approve", setup.producer_token, "{", 400},
           {"POST", "/v1/mongo/approve", setup.producer_token, R"({"approval_id":"x"})", 422},
           {"POST", "/v1/nodes/mongo/claim", node_token(),
            R"({"node_id":"node-other","claim_id":"x"})", 401},
           {"POST", "/v1/nodes/mongo/complete", node_token(),
            R"({"node_id":")" + kStorageNode +
                R"(","grant_id":"x","claim_id":"y","state":"ready"})",
            400},
           {"GET", "/v1/mongo/approve", setup.producer_token, "", 405},
       }) {
    // Text that is not JSON gives 400, while valid JSON that lacks fields gives 422. The cache
    // headers need no column in the table, because send checks them for every row.
    EXPECT_EQ(send(test.method, test.path, test.token, test.body).status, test.status)
        << test.path << " " << test.body;
  }

  // Refused from its declared length, before the body is sent.
  support::HttpConnection connection(setup.port());
  // The request is written by hand so that the body can stay unsent: an answer can then rest on
  // the headers alone.
  connection.send("POST /v1/mongo/approve HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                  setup.producer_token +
                  "\r\nContent-Type: application/json\r\nContent-Length: 4097\r\n\r\n");
  HttpAnswer large = connection.read_answer(10s);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.header("cache-control"), "no-store");
  EXPECT_EQ(large.header("pragma"), "no-cache");

  // 4096 bytes are read and decoded.
  const std::string fits = "{}" + std::string(4094, ' ');
  // Two braces and 4094 spaces make 4096 bytes, one fewer than the refused length. JSON allows
  // trailing blanks, so this is an empty object, and 422 for its missing fields shows that the
  // size was accepted.
  EXPECT_EQ(send("POST", "/v1/mongo/approve", setup.producer_token, fits).status, 422);
}

}  // namespace
