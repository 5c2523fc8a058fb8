// Worker history through the real coordinator on loopback: a client uploads operational events as
// a node; another, enrolled as the designated storage node, claims the event storage jobs and the
// history query through the real routes and completes them, while an operator polls the history.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/build_constants.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"
#include "telemetry/operational_events.hpp"

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::HttpAnswer;

constexpr const char* kHistoryNode = "node-a";
// Serves as enrolled node name, as token key and as text joined into JSON bodies, so it is a
// std::string rather than a view.
const std::string kHistoryStore(build::kDesignatedStorageNode);
constexpr std::string_view kInvalid = R"({"error":"invalid worker history request or result"})";

// The constructor launches the coordinator without waiting for it, so a test must call
// wait_listening before its first request. Requests as the storage node go through store(), which
// carries that node's own token.
class WorkerHistoryEndToEnd : public ::testing::Test {
 protected:
  WorkerHistoryEndToEnd() {
    // Both settings have to be in place before write_config, and the configuration has to be
    // written before the process starts with it.
    setup.node_capabilities[kHistoryStore] = {"metrics.store.v1", "events.store.v1",
                                              "events.query.v1"};
    setup.write_config("metrics_storage_node = \"" + kHistoryStore + "\"");
    coordinator = std::make_unique<BackgroundProcess>(setup.command());
  }

  // A clean exit is part of the test: the coordinator must end with status 0 within 30 s of
  // SIGTERM.
  void TearDown() override {
    coordinator->send_signal(SIGTERM);
    EXPECT_EQ(coordinator->wait_exit(30s), 0) << coordinator->stderr_text();
  }

  HttpAnswer store(std::string_view target, const std::string& body) {
    return setup.send("POST", target, setup.node_tokens.at(kHistoryStore), body);
  }

  // The ASSERT returns from this helper only; a caller goes on after a failed heartbeat with the
  // failure recorded.
  void heartbeat() {
    const HttpAnswer answer =
        store("/v1/nodes/heartbeat",
              R"({"node_id":")" + kHistoryStore +
                  R"(","label":"store","capabilities":["events.store.v1","events.query.v1"],)"
                  R"("version":"1.0","slots":1,"active_jobs":[],"sync_cursor":0})");
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // Answers JSON null when there is nothing to claim, which poll() takes as a reason to wait.
  boost::json::value claim() {
    const HttpAnswer answer = store("/v1/nodes/claim", R"({"node_id":")" + kHistoryStore + R"("})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body).at("job");
  }

  // Heartbeats and claims once a second until a job of `kind` comes, for at most 30 s.
  boost::json::value poll(std::string_view kind) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      heartbeat();
      boost::json::value job = claim();
      if (job.is_object()) {
        // A job of another kind is still returned, with the mismatch recorded as a failure.
        EXPECT_EQ(job.at("kind"), std::string(kind).c_str());
        return job;
      }
      // The deadline is checked after a claim, so at least one attempt is made.
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << kind << " job";
        return nullptr;
      }
      std::this_thread::sleep_for(1s);
    }
  }

  // The claim_id from the claim reply ties the report to that particular lease of the job.
  HttpAnswer complete(const boost::json::value& job, const boost::json::value& result) {
    boost::json::object report{{"node_id", kHistoryStore},
                               {"job_id", job.at("job_id")},
                               {"claim_id", job.at("claim_id")},
                               {"result", result}};
    return store("/v1/nodes/complete", boost::json::serialize(report));
  }

  // Sends the same query each time, so repeated calls follow one question from "pending" to
  // "ready". The heartbeat goes first so that the storage node has just been heard from.
  boost::json::value history() {
    heartbeat();
    const HttpAnswer answer = setup.send("POST", "/v1/worker-observations", setup.producer_token,
                                         R"({"node_id":"node-a","range":"1h","view":"logs"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body);
  }

  // Declared before the process: the constructor needs it to build the command, and it is
  // destroyed after the process object.
  support::CoordinatorSetup setup{{kHistoryNode, kHistoryStore}};
  std::unique_ptr<BackgroundProcess> coordinator;
};

TEST_F(WorkerHistoryEndToEnd, EventsReachTheStorageNodeAndItsHistoryIsServed) {
  ASSERT_TRUE(setup.wait_listening(*coordinator)) << coordinator->stderr_text();

  std::vector<std::string> sent;
  // 5 batches of 26 make 130 events, 2 more than one job carries. The first job ends inside the
  // fifth batch (4 * 26 + 24 = 128), so the split does not follow the uploads.
  for (int batch_number = 0; batch_number < 5; ++batch_number) {
    operational_events::Batch batch;
    batch.node_id = kHistoryNode;
    for (int n = 0; n < 26; ++n) {
      batch.events.push_back(
          operational_events::Event::make(operational_events::Code::worker_ready));
      sent.push_back(batch.events.back().id);
    }
    std::string body;
    batch.write_json(body);
    const HttpAnswer answer =
        setup.send("POST", "/v1/nodes/events", setup.node_tokens.at(kHistoryNode), body);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // 130 events leave in arrival order: 128, then the other 2 once the first job is confirmed.
  std::vector<std::string> delivered;
  boost::json::array first_events;
  for (std::size_t expected : {128u, 2u}) {
    const boost::json::value job = poll("events.store.v1");
    ASSERT_TRUE(job.is_object());
    const boost::json::array& events = job.at("payload").at("events").as_array();
    ASSERT_EQ(events.size(), expected);
    // Kept from the first job: these records, with their wrapper around "event", later serve as
    // the store's query results.
    if (first_events.empty()) first_events = events;
    for (const boost::json::value& received : events) {
      delivered.emplace_back(received.at("event").at("id").as_string());
    }
    // One job at a time.
    EXPECT_TRUE(claim().is_null());
    // The confirmation names the batch by its job id and counts the events in it; the second job
    // is polled for only after this succeeds.
    const HttpAnswer answer =
        complete(job, {{"batch_id", job.at("job_id")}, {"stored_events", expected}});
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  // Comparing whole lists catches a lost, repeated or reordered event.
  EXPECT_EQ(delivered, sent);

  // Before the store has answered, the reply comes from the coordinator itself: 100 events, the
  // query's limit, out of the 130 stored.
  boost::json::value answer = history();
  EXPECT_EQ(answer.at("state"), "pending");
  EXPECT_EQ(answer.at("source"), "coordinator");
  EXPECT_EQ(answer.at("events").as_array().size(), 100u);
  EXPECT_EQ(answer.at("storage").at("status"), "healthy") << answer.at("storage");
  EXPECT_EQ(answer.at("storage").at("stored_events"), 130);
  EXPECT_EQ(answer.at("storage").at("queued_events"), 0);

  // The history request above gave rise to this job.
  const boost::json::value job = poll("events.query.v1");
  ASSERT_TRUE(job.is_object());
  const boost::json::value& asked = job.at("payload");
  EXPECT_EQ(asked.at("node_id"), kHistoryNode);
  EXPECT_EQ(asked.at("view"), "logs");
  EXPECT_EQ(asked.at("limit"), 100);
  // The "1h" range arrives as two times in seconds, 3600 apart.
  EXPECT_EQ(asked.at("until").as_int64() - asked.at("from").as_int64(), 3600);

  // A result naming another node's event is refused and kept nowhere.
  boost::json::array foreign{first_events[0]};
  // Only the wrapper's node_id changes; the event inside stays as it was delivered.
  foreign[0].as_object()["node_id"] = kHistoryStore;
  HttpAnswer completed = complete(
      job, {{"query_id", asked.at("query_id")}, {"events", foreign}, {"next_cursor", nullptr}});
  EXPECT_EQ(completed.status, 400);
  EXPECT_EQ(completed.body, kInvalid);
  EXPECT_EQ(history().at("state"), "pending");

  // The later event is put first, and the answer below must keep that order.
  boost::json::array page{first_events[1], first_events[0]};
  // The same claim is used again: the refused result did not end the job.
  completed = complete(
      job, {{"query_id", asked.at("query_id")}, {"events", page}, {"next_cursor", "after-two"}});
  ASSERT_EQ(completed.status, 200) << completed.body;
  answer = history();
  EXPECT_EQ(answer.at("state"), "ready");
  EXPECT_EQ(answer.at("source"), "mongodb");
  // The store's cursor comes back with an "m-" prefix, not as the bare text it reported.
  EXPECT_EQ(answer.at("next_cursor"), "m-after-two");
  // Two events rather than 100 show that the page comes from the store's result.
  ASSERT_EQ(answer.at("events").as_array().size(), 2u);
  // The id is read at the top level here, whereas the stored record holds it under "event".
  EXPECT_EQ(answer.at("events").at(0).at("id"), sent[1].c_str());
  EXPECT_EQ(answer.at("events").at(0).at("code"), "worker_ready");
}

}  // namespace
