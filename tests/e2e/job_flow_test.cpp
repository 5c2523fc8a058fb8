// One whole job through the real velnor-compute coordinator on a loopback port: status, heartbeat,
// submission, claim, renewal, completion and its resend, the result read back, and the rows kept
// across a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "core/build_constants.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::HttpAnswer;

// Drives a single job through its states over HTTP and compares the answers, mostly as exact text,
// at each step. The fixture starts a coordinator for the test and stops it with SIGTERM, and
// stop() followed by start() gives a restart on the same setup. The steps build on each other: the
// claim supplies the claim_id that the renewing heartbeat and the completion report need, and the
// first acknowledgement and the first result are kept to be compared with later answers.
constexpr const char* kJob = "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001";

class CoordinatorJobFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    setup.write_config();
    start();
  }

  void TearDown() override {
    // stop() resets the pointer, so a process that was already stopped is not signalled twice.
    if (process) stop();
  }

  void start() {
    process = std::make_unique<BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*process)) << process->stderr_text();
  }

  void stop() {
    process->send_signal(SIGTERM);
    // A shutdown on SIGTERM has to end with exit status 0 within 30 seconds, at the restart as
    // well as at the end of the test.
    EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
    process.reset();
  }

  HttpAnswer send(std::string_view method, std::string_view target, const std::string& token,
                  std::string_view body = {}) {
    return setup.send(method, target, token, body);
  }

  // The text in active goes into the JSON array unchanged, so the caller supplies the quotes: an
  // empty string gives [], and a quoted claim id gives an array of one string.
  HttpAnswer heartbeat(const std::string& node, const std::string& active = "") {
    return send("POST", "/v1/nodes/heartbeat", setup.node_tokens.at(node),
                R"({"node_id":")" + node +
                    R"(","label":"worker","capabilities":["sha256","text_stats"],)"
                    R"("version":"1.0","slots":2,"active_jobs":[)" +
                    active + R"(],"sync_cursor":0})");
  }

  boost::json::value status() {
    const HttpAnswer answer = send("GET", "/v1/status", setup.observer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body);
  }

  // Outlives each process, so a restarted coordinator gets the same command, configuration and
  // tokens.
  support::CoordinatorSetup setup{{"node-a", "node-b"}};
  std::unique_ptr<BackgroundProcess> process;
};

TEST_F(CoordinatorJobFlow, RunsAJobFromSubmissionToResultAndKeepsItAcrossARestart) {
  // Before any heartbeat both nodes are silent.
  boost::json::value view = status();
  // Fatal on a mismatch, because the next lines index both entries.
  ASSERT_EQ(view.at("nodes").as_array().size(), 2u);
  EXPECT_EQ(view.at("nodes").at(0).at("online"), false);
  EXPECT_EQ(view.at("nodes").at(1).at("last_seen"), nullptr);

  HttpAnswer answer = heartbeat("node-a");
  ASSERT_EQ(answer.status, 200) << answer.body;

  const std::string job =
      std::string(R"({"id":")") + kJob + R"(","kind":"sha256","payload":{"text":"hello"}})";
  answer = send("POST", "/v1/jobs", setup.producer_token, job);
  EXPECT_EQ(answer.status, 202) << answer.body;
  // The same id with the same input is a repeat: it answers 200 with the job's present status
  // instead of 202.
  answer = send("POST", "/v1/jobs", setup.producer_token, job);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, std::string(R"({"id":")") + kJob + R"(","status":"queued"})");

  // Another node's token cannot claim for node-a.
  answer =
      send("POST", "/v1/nodes/claim", setup.node_tokens.at("node-b"), R"({"node_id":"node-a"})");
  // The job is still queued at this point, and the claim by node-a below must still receive it, so
  // the refused call may not have taken it.
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, R"({"error":"unauthorized"})");

  answer =
      send("POST", "/v1/nodes/claim", setup.node_tokens.at("node-a"), R"({"node_id":"node-a"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const boost::json::value claimed = boost::json::parse(answer.body).at("job");
  EXPECT_EQ(claimed.at("job_id"), kJob);
  // Comparing parsed values ignores spacing, unlike the exact body checks elsewhere.
  EXPECT_EQ(claimed.at("payload"), boost::json::parse(R"({"text":"hello"})"));
  const std::string claim_id(claimed.at("claim_id").as_string());

  // The heartbeat listing the claim renews its lease.
  answer = heartbeat("node-a", "\"" + claim_id + "\"");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(status().at("jobs").at("running"), 1);

  const std::string report = R"({"node_id":"node-a","job_id":")" + std::string(kJob) +
                             R"(","claim_id":")" + claim_id +
                             R"(","result":{"sha256":"2cf2"},"error":null})";
  const HttpAnswer acknowledged =
      send("POST", "/v1/nodes/complete", setup.node_tokens.at("node-a"), report);
  ASSERT_EQ(acknowledged.status, 200) << acknowledged.body;
  EXPECT_EQ(boost::json::parse(acknowledged.body).at("acknowledged"), true);
  // The resent report is acknowledged again with the same cursor.
  answer = send("POST", "/v1/nodes/complete", setup.node_tokens.at("node-a"), report);
  EXPECT_EQ(answer.status, 200);
  // The whole body must match, so a node that lost the first answer learns the same thing from a
  // resend.
  EXPECT_EQ(answer.body, acknowledged.body);

  const std::string read_target = std::string("/v1/jobs/") + kJob;
  const HttpAnswer result = send("GET", read_target, setup.producer_token);
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(result.body, std::string(R"({"id":")") + kJob +
                             R"(","status":"completed","result":{"sha256":"2cf2"},"error":null})");

  view = status();
  // Serialized text also fixes the order of the keys. A completed count of 1 after two reports
  // shows that the resend was not counted again.
  EXPECT_EQ(boost::json::serialize(view.at("jobs")),
            R"({"queued":0,"running":0,"completed":1,"failed":0})");
  EXPECT_EQ(view.at("nodes").at(0).at("id"), "node-a");
  EXPECT_EQ(view.at("nodes").at(0).at("online"), true);

  stop();
  start();
  // The result read after the restart has to equal the earlier one byte for byte.
  EXPECT_EQ(send("GET", read_target, setup.producer_token).body, result.body);
  EXPECT_EQ(boost::json::serialize(status().at("jobs")),
            R"({"queued":0,"running":0,"completed":1,"failed":0})");
}

}  // namespace
