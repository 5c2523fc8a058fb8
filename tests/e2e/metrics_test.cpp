// Metric samples through the real executables on loopback: the real worker's heartbeats and a job
// show in the status view's metrics, and a client enrolled as the designated storage node takes
// the metrics storage job the coordinator queues and acknowledges it; an event upload is
// acknowledged.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"
#include "telemetry/operational_events.hpp"

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::HttpAnswer;

// Follows metric counts from a worker's job to a storage receipt, and event uploads to their
// acknowledgement. The fixture writes the configuration, and each test starts the processes it
// needs; the event test runs without a worker. The storage node has no process at all: the test
// plays it with that node's token, sending its heartbeat, its claim and its completion in that
// order. The status view, read with the observer token, shows the effect of each stage.
constexpr const char* kMetricsNode = "node-a";
const std::string kStore(build::kDesignatedStorageNode);

class MetricsEndToEnd : public ::testing::Test {
 protected:
  // Every node takes the text jobs except the storage node, which takes only the metrics jobs.
  MetricsEndToEnd() {
    setup.node_capabilities[kStore] = {"metrics.store.v1"};
    setup.write_config("metrics_storage_node = \"" + kStore + "\"");
  }

  // Exit code 0 after SIGTERM is part of what these tests check, so a coordinator that stops badly
  // fails them even when the body passed. The worker is null in the test that never starts one.
  void TearDown() override {
    if (worker) worker->send_signal(SIGKILL);
    if (coordinator) {
      coordinator->send_signal(SIGTERM);
      EXPECT_EQ(coordinator->wait_exit(30s), 0) << coordinator->stderr_text();
    }
  }

  void start_coordinator() {
    coordinator = std::make_unique<BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*coordinator)) << coordinator->stderr_text();
  }

  void start_worker() {
    worker = std::make_unique<BackgroundProcess>(support::CoordinatorSetup::worker_command(
        setup.write_worker_config(kMetricsNode, "metrics worker")));
    ASSERT_TRUE(worker->wait_for_stderr(support::CoordinatorSetup::worker_started_line()))
        << worker->stderr_text();
  }

  HttpAnswer send(std::string_view method, std::string_view target, const std::string& token,
                  std::string_view body = {}) {
    return setup.send(method, target, token, body);
  }

  boost::json::value status() {
    const HttpAnswer answer = send("GET", "/v1/status", setup.observer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body);
  }

  // Returns a copy, since callers pass a temporary view that is gone after the statement. For an
  // unknown id it records a failure and returns null, on which the caller's at("metrics") then
  // throws.
  boost::json::value node_view(const boost::json::value& view, std::string_view id) {
    for (const boost::json::value& node : view.at("nodes").as_array()) {
      // The view is rebuilt with its length, so `id` needs no terminating zero.
      if (node.at("id") == boost::json::string_view(id.data(), id.size())) return node;
    }
    ADD_FAILURE() << "no node " << id;
    return nullptr;
  }

  // Both ids are given here, as the tests look up a token for each in node_tokens.
  support::CoordinatorSetup setup{{kMetricsNode, kStore}};
  std::unique_ptr<BackgroundProcess> coordinator;
  std::unique_ptr<BackgroundProcess> worker;
};

// Sum of one count over the samples of a node's metrics block.
std::int64_t total(const boost::json::value& metrics, std::string_view key) {
  // Summing makes the result independent of the minute in which a job ended: samples with 0 and 1
  // completed jobs give 1, and no samples give 0.
  std::int64_t sum = 0;
  for (const boost::json::value& sample : metrics.at("samples").as_array()) {
    sum += sample.at(key).as_int64();
  }
  return sum;
}

TEST_F(MetricsEndToEnd, SamplesShowInTheStatusAndReachTheStorageNode) {
  start_coordinator();
  start_worker();

  const std::string id = codec::new_uuid_v4();
  HttpAnswer answer = send("POST", "/v1/jobs", setup.producer_token,
                           R"({"id":")" + id + R"(","kind":"sha256","payload":{"text":"hi"}})");
  ASSERT_EQ(answer.status, 202) << answer.body;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  boost::json::value metrics;
  for (;;) {
    metrics = node_view(status(), kMetricsNode).at("metrics");
    // Waits for exactly one completed job, the only one submitted. `metrics` is declared outside
    // the loop because the checks below use the view that ended it.
    if (total(metrics, "completed_jobs") == 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << metrics << worker->stderr_text();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(total(metrics, "failed_jobs"), 0);
  // The heartbeat's memory reading is in the sample of its minute.
  bool loaded = false;
  // One sample with a reading is enough; a sample whose memory_percent is not a double is
  // tolerated.
  for (const boost::json::value& sample : metrics.at("samples").as_array()) {
    loaded = loaded || sample.at("memory_percent").is_double();
  }
  EXPECT_TRUE(loaded) << metrics;
  EXPECT_EQ(metrics.at("latest"), metrics.at("samples").as_array().back());

  // The storage node's heartbeat queues the dirty samples; it claims them.
  const std::string& token = setup.node_tokens.at(kStore);
  answer = send("POST", "/v1/nodes/heartbeat", token,
                R"({"node_id":")" + kStore +
                    R"(","label":"store","capabilities":["metrics.store.v1"],)"
                    R"("version":"1.0","slots":1,"active_jobs":[],"sync_cursor":0})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The storage job is queued by now but not yet claimed.
  EXPECT_EQ(status().at("metrics_storage").at("status"), "pending");
  answer = send("POST", "/v1/nodes/claim", token, R"({"node_id":")" + kStore + R"("})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const boost::json::value job = boost::json::parse(answer.body).at("job");
  // Stops here if the claim brought no job, before the payload is read.
  ASSERT_TRUE(job.is_object()) << answer.body;
  const boost::json::array& samples = job.at("payload").at("samples").as_array();
  ASSERT_FALSE(samples.empty());
  // The worker's first heartbeat may have queued its sample before the job completed: the
  // batch holds the worker's samples, whichever minute's counts they had then.
  for (const boost::json::value& sample : samples) {
    // The storage node has sent a heartbeat too, but the batch must hold samples of the worker's
    // node alone.
    EXPECT_EQ(sample.at("node_id"), kMetricsNode);
    // A minute is named by its first second, a multiple of 60: 120 passes, 125 would not.
    EXPECT_EQ(sample.at("minute").as_int64() % 60, 0);
    std::string keys;
    // Boost.JSON objects iterate in insertion order, so joining the keys pins the order of the
    // members as well as their names. The loop puts a comma after each key, hence the trailing one
    // in the expected text.
    for (const auto& member : sample.as_object()) keys += std::string(member.key()) + ",";
    EXPECT_EQ(keys,
              "node_id,minute,active_jobs,completed_jobs,failed_jobs,cpu_percent,memory_percent,");
  }

  // Posts a receipt for the claimed job, with the ids taken from the claim; only the stored count
  // varies.
  const auto complete = [&](std::size_t stored) {
    return send("POST", "/v1/nodes/complete", token,
                R"({"node_id":")" + kStore + R"(","job_id":")" +
                    std::string(job.at("job_id").as_string()) + R"(","claim_id":")" +
                    std::string(job.at("claim_id").as_string()) +
                    R"(","result":{"stored_samples":)" + std::to_string(stored) + "}}");
  };
  // The wrong count goes first to show that a refusal leaves the claim usable: with 2 samples, 3
  // is answered with 400, and then 2 is accepted under the same claim.
  answer = complete(samples.size() + 1);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"invalid storage receipt"})");
  answer = complete(samples.size());
  ASSERT_EQ(answer.status, 200) << answer.body;

  const boost::json::value storage = status().at("metrics_storage");
  EXPECT_EQ(storage.at("status"), "healthy") << storage;
  EXPECT_EQ(storage.at("node_id"), kStore.c_str());
  // The count is cast to a signed type to match the integer parsed from the answer.
  EXPECT_EQ(storage.at("stored_samples"), static_cast<std::int64_t>(samples.size()));
  EXPECT_EQ(storage.at("queued_batches"), 0);
  EXPECT_EQ(storage.at("last_error"), nullptr);
}

TEST_F(MetricsEndToEnd, AnEventUploadIsAcknowledgedWholeEveryTime) {
  start_coordinator();
  operational_events::Batch batch;
  batch.node_id = kMetricsNode;
  batch.events = {operational_events::Event::make(operational_events::Code::worker_started),
                  operational_events::Event::make(operational_events::Code::worker_ready)};
  std::string body;
  // Serialized once, so both rounds and the refused request send the same bytes with the same
  // event ids.
  batch.write_json(body);
  const std::string ack =
      R"({"acknowledged_ids":[")" + batch.events[0].id + R"(",")" + batch.events[1].id + R"("]})";
  // The repeat must get the same answer as the first upload: events already received are
  // acknowledged again, in the batch's order, not rejected or left out.
  for (int round = 0; round < 2; ++round) {
    const HttpAnswer answer =
        send("POST", "/v1/nodes/events", setup.node_tokens.at(kMetricsNode), body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, ack);
  }
  // Another node's token is refused before anything is looked at.
  const HttpAnswer refused = send("POST", "/v1/nodes/events", setup.node_tokens.at(kStore), body);
  EXPECT_EQ(refused.status, 401);
}

}  // namespace
