// Job submission, job reads and node heartbeats against the real velnor-compute coordinator on a
// loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "core/build_constants.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using support::HttpAnswer;

// Checks how the coordinator identifies a job and when it refuses one, with a new process for each
// test that must exit with status 0 afterwards. Requests are built by post(), get() and
// heartbeat(), where the token and the content type can be chosen to provoke refusals. The first
// test submits one id in several forms and reads it back; the second sends the same submission
// before and after a heartbeat, so its outcome depends on that order.
class CoordinatorJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both limits show up in the tests: the lease in the heartbeat answer, the payload size in the
    // 413 case.
    setup.write_config("lease_seconds = 60\nmax_payload_bytes = 1024\n");
    process = std::make_unique<support::BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*process)) << process->stderr_text();
  }

  void TearDown() override {
    process->send_signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
  }

  HttpAnswer post(std::string_view target, const std::string& token, std::string_view body,
                  std::string content_type = "application/json") {
    return support::http_exchange(
        setup.port(),
        support::request_text("POST", target,
                              {support::bearer(token), {"Content-Type", content_type}}, body));
  }
  HttpAnswer get(std::string_view target) {
    return support::http_exchange(
        setup.port(),
        support::request_text("GET", target, {support::bearer(setup.producer_token)}));
  }
  // The reported node and the owner of the token are separate arguments so that a test can make
  // them disagree.
  HttpAnswer heartbeat(const std::string& node_id, const std::string& token_of) {
    return post("/v1/nodes/heartbeat", setup.node_tokens.at(token_of),
                R"({"node_id":")" + node_id +
                    R"(","label":"a","capabilities":["sha256"],"version":")" +
                    std::string(build::kVersion) +
                    R"(","slots":2,"active_jobs":[],"sync_cursor":0,"telemetry":null})");
  }

  support::CoordinatorSetup setup{{"node-a", "node-b"}};
  std::unique_ptr<support::BackgroundProcess> process;
};

TEST_F(CoordinatorJobs, SubmitsRepeatsAndReadsAJobUnderItsIdAsSent) {
  // Braces and capitals are deliberate: the id must come back exactly in this form.
  const std::string id = "{0B3C1B2E-6D1F-4BB2-9A51-2A51A0B2C001}";
  const std::string body =
      R"({"id":")" + id + R"(","kind":"sha256","payload":{ "text" : "abc", "n" : 1.0 }})";
  HttpAnswer created = post("/v1/jobs", setup.producer_token, body);
  EXPECT_EQ(created.status, 202);
  EXPECT_EQ(created.body, R"({"id":")" + id + R"(","status":"queued"})");
  EXPECT_EQ(created.header("content-type"), "application/json");

  // Only the spacing inside the payload differs from the first submission, so this counts as the
  // same input.
  HttpAnswer repeat =
      post("/v1/jobs", setup.producer_token,
           R"({"id":")" + id + R"(","kind":"sha256","payload":{"text":"abc","n":1.0}})");
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body, R"({"id":")" + id + R"(","status":"queued"})");
  // Here n is 1 instead of 1.0. The two are equal as numbers but are treated as different input,
  // hence the conflict.
  HttpAnswer other =
      post("/v1/jobs", setup.producer_token,
           R"({"id":")" + id + R"(","kind":"sha256","payload":{"text":"abc","n":1}})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"error":"idempotency id belongs to different input"})");

  // %7B and %7D are the braces in percent-encoding; the target is decoded before the lookup.
  HttpAnswer shown = get("/v1/jobs/%7B0B3C1B2E-6D1F-4BB2-9A51-2A51A0B2C001%7D");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, R"({"id":")" + id + R"(","status":"queued","result":null,"error":null})");
  // This is the same UUID in lower case without braces, yet it is not found, because jobs are
  // looked up by the id as it was sent.
  EXPECT_EQ(get("/v1/jobs/0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001").status, 404);

  // The HTTP layer's own refusals come before the handler.
  EXPECT_EQ(post("/v1/jobs", setup.producer_token, body, "text/plain").status, 415);
  EXPECT_EQ(post("/v1/jobs", setup.producer_token, R"({"id":"x","kind":"sha256"})").status, 422);
  EXPECT_EQ(post("/v1/jobs", setup.producer_token,
                 R"({"id":"x","kind":"sha256","payload":1,"require_available":null})")
                .status,
            422);
  // The payload is measured as JSON text: 1023 characters and two quotes make 1025 bytes, one over
  // the limit of 1024. The id is new, so no earlier job can affect the answer.
  HttpAnswer large = post("/v1/jobs", setup.producer_token,
                          R"({"id":"7d444840-9dc0-11d1-b245-5ffdce74fad2","kind":"sha256",)"
                          R"("payload":")" +
                              std::string(1023, 'x') + R"("})");
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, R"({"error":"payload too large"})");
}

TEST_F(CoordinatorJobs, HeartbeatsFeedTheCapacityCheck) {
  const std::string body =
      R"({"id":"7d444840-9dc0-11d1-b245-5ffdce74fad2","kind":"sha256","payload":"x",)"
      R"("require_available":true})";
  // No node has sent a heartbeat yet, so a job that requires available capacity is turned away.
  HttpAnswer refused = post("/v1/jobs", setup.producer_token, body);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"no available compute capacity"})");

  EXPECT_EQ(heartbeat("node-b", "node-a").status, 401) << "one node's token reports for another";
  HttpAnswer beat = heartbeat("node-a", "node-a");
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.body, R"({"ok":true,"lease_seconds":60,"worker_health_reporting":true,)"
                       R"("worker_capacity_reporting":true,"node_control_reporting":true,)"
                       R"("mongo_provisioning_reporting":true,"worker_event_reporting":true})");
  EXPECT_EQ(beat.header("cache-control"), std::nullopt);

  // The identical body now gets 202. A 200 would mean that the refused attempt had left a job
  // under this id.
  EXPECT_EQ(post("/v1/jobs", setup.producer_token, body).status, 202);
}

}  // namespace
