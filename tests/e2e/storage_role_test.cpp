// The MongoDB storage role through the real executables on loopback: an operator hands the
// coordinator the administrator credential of the MongoDB stand-in (served on the role's port
// 27017), the designated storage node claims it, provisions its own user, reports the role ready
// and offers the storage job kinds. From then on the node's own samples and operational events
// travel through the coordinator into MongoDB and come back through the history route.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/build_constants.hpp"
#include "core/json.hpp"
#include "protocol/mongo_protocol.hpp"
#include "storage/mongo_runtime.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/mongo_stand_in.hpp"

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::HttpAnswer;

const std::string kStore(build::kDesignatedStorageNode);
constexpr std::string_view kApprovalId = "6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b";
const support::MongoUser kAdmin{"admin", "admin", "operator-password", {{"root", "admin"}}};

class LocalMongoStorageRoleEndToEnd : public ::testing::Test {
 protected:
  LocalMongoStorageRoleEndToEnd() {
    const auto key = setup.directory().file("vault.key");
    support::write_private_file(key, std::string(32, 'k'));
    setup.node_capabilities[kStore] = {"sha256", "text_stats", "metrics.store.v1",
                                       "events.store.v1", "events.query.v1"};
    setup.write_config("metrics_storage_node = \"" + kStore +
                       "\"\npostgres_vault_key_file = " + support::toml_string(key) + "\n");
  }

  void TearDown() override {
    if (worker) {
      worker->send_signal(SIGTERM);
      worker->wait_exit(30s);
    }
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
    worker = std::make_unique<BackgroundProcess>(
        support::CoordinatorSetup::worker_command(setup.write_worker_config(kStore, "storage")));
    ASSERT_TRUE(worker->wait_for_stderr(support::CoordinatorSetup::worker_started_line()))
        << worker->stderr_text();
  }

  // The approval's state as the coordinator reports it.
  std::string approval_status() {
    const HttpAnswer answer = setup.send("GET", "/v1/mongo/status", setup.producer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const boost::json::value status = boost::json::parse(answer.body);
    const boost::json::value& approval = status.at("approval");
    if (!approval.is_object()) return "";
    return std::string(approval.at("status").as_string());
  }

  // Hands the coordinator the operator's credential, starts the worker and waits until the
  // coordinator reports the role ready.
  void make_ready() {
    start_coordinator();
    const std::string approval = json::to_text(
        MongoApproval{std::string(kApprovalId), kStore, kAdmin.user, kAdmin.password});
    const HttpAnswer approved =
        setup.send("POST", "/v1/mongo/approve", setup.producer_token, approval);
    ASSERT_EQ(approved.status, 202) << approved.body;

    start_worker();
    // The first pass claims once the heartbeat has switched reporting on: at once, or one pass of
    // the task later.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::string state;
    while ((state = approval_status()) != "ready") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << state << "\n"
                                                            << worker->stderr_text();
      std::this_thread::sleep_for(200ms);
    }
  }

  // The status view.
  boost::json::value status() {
    const HttpAnswer answer = setup.send("GET", "/v1/status", setup.observer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body);
  }

  // The node's capabilities in the status view.
  boost::json::value node_capabilities() {
    const boost::json::value view = status();
    for (const boost::json::value& node : view.at("nodes").as_array()) {
      if (node.at("id") == kStore.c_str()) return node.at("capabilities");
    }
    return nullptr;
  }

  // The storage node's last hour in `view`, as the operator asks the coordinator for it.
  boost::json::value history(std::string_view view) {
    const HttpAnswer answer = setup.send(
        "POST", "/v1/worker-observations", setup.producer_token,
        R"({"node_id":")" + kStore + R"(","range":"1h","view":")" + std::string(view) + R"("})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body);
  }

  // Asks `ask` every 200 ms until `done` accepts the answer, for at most `limit`. Returns that
  // answer, or nullopt after a failure naming `what` and the last answer.
  template <class Ask, class Done>
  std::optional<boost::json::value> poll(Ask ask, Done done, std::chrono::seconds limit,
                                         std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      boost::json::value answer = ask();
      if (done(answer)) return answer;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << what << " in " << limit.count() << " s: " << answer << "\n"
                      << worker->stderr_text();
        return std::nullopt;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  support::MongoStandIn mongo{{kAdmin}, mongo_runtime::kStoragePort};
  support::CoordinatorSetup setup{{kStore}};
  std::unique_ptr<BackgroundProcess> coordinator;
  std::unique_ptr<BackgroundProcess> worker;
};

TEST_F(LocalMongoStorageRoleEndToEnd, OperatorCredentialMakesTheRoleReady) {
  ASSERT_NO_FATAL_FAILURE(make_ready());

  // The role's private files are in place; the storage kinds are offered.
  const std::filesystem::path state_directory = setup.directory().file("worker/worker.mongo");
  EXPECT_TRUE(support::read_file(state_directory / "credentials.json").starts_with("vlenc1:"));
  EXPECT_TRUE(support::read_file(state_directory / "mongodb.uri").starts_with("vlenc1:"));
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  boost::json::value kinds;
  for (;;) {
    kinds = node_capabilities();
    if (kinds.is_array() && kinds.as_array().size() >= 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << kinds;
    std::this_thread::sleep_for(200ms);
  }
  for (const char* kind : {"metrics.store.v1", "events.store.v1", "events.query.v1"}) {
    bool found = false;
    for (const boost::json::value& offered : kinds.as_array()) found = found || offered == kind;
    EXPECT_TRUE(found) << kind << " " << kinds;
  }
}

// The storage node is the only node, so its own samples and events are the worker's history.
TEST_F(LocalMongoStorageRoleEndToEnd, AWorkersMetricsAndEventsComeBackThroughTheHistory) {
  ASSERT_NO_FATAL_FAILURE(make_ready());

  // The samples of the node's heartbeats leave for MongoDB in a metrics storage job once the
  // node offers the kind.
  const auto metrics_storage = poll(
      [&] { return status().at("metrics_storage"); },
      [](const boost::json::value& block) { return block.at("stored_samples").as_int64() > 0; },
      60s, "stored samples");
  ASSERT_TRUE(metrics_storage);
  EXPECT_EQ(metrics_storage->at("status"), "healthy") << *metrics_storage;
  EXPECT_EQ(metrics_storage->at("last_error"), nullptr);

  // The statistics view is answered from MongoDB once the storage node has run the query.
  const auto stats =
      poll([&] { return history("stats"); },
           [](const boost::json::value& answer) { return answer.at("source") == "mongodb"; }, 60s,
           "statistics from MongoDB");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("state"), "ready");
  EXPECT_EQ(stats->at("node_id"), kStore.c_str());
  EXPECT_EQ(stats->at("view"), "stats");
  EXPECT_EQ(stats->at("actual_range"), "1h");
  const boost::json::array& samples = stats->at("samples").as_array();
  ASSERT_FALSE(samples.empty()) << *stats;
  // The heartbeats carry the machine's memory reading; it is in MongoDB's samples.
  bool measured = false;
  for (const boost::json::value& sample : samples) {
    const boost::json::value& memory = sample.at("memory_percent");
    if (memory.is_null()) continue;
    measured = true;
    EXPECT_GE(memory.to_number<double>(), 0) << sample;
    EXPECT_LE(memory.to_number<double>(), 100) << sample;
  }
  EXPECT_TRUE(measured) << *stats;
  EXPECT_EQ(stats->at("totals").at("duration_scope"), "worker_attempts");

  // The worker's start events reach the coordinator with its uploads and leave for MongoDB in
  // an event storage job; the oldest go first, so the first stored batch holds them.
  const auto event_storage =
      poll([&] { return history("stats").at("storage"); },
           [](const boost::json::value& block) { return block.at("stored_events").as_int64() > 0; },
           60s, "stored events");
  ASSERT_TRUE(event_storage);

  // While the storage node is asked, the coordinator answers with its own copies.
  const boost::json::value copies = history("logs");
  EXPECT_EQ(copies.at("state"), "pending");
  EXPECT_EQ(copies.at("source"), "coordinator");
  std::map<std::string, boost::json::value> started;
  for (const boost::json::value& event : copies.at("events").as_array()) {
    if (event.at("code") == "worker_started" || event.at("code") == "worker_ready") {
      started.emplace(event.at("id").as_string(), event);
    }
  }
  ASSERT_EQ(started.size(), 2u) << copies;

  // The storage node's page holds the same events, opened from MongoDB.
  const auto logs =
      poll([&] { return history("logs"); },
           [](const boost::json::value& answer) { return answer.at("source") == "mongodb"; }, 60s,
           "events from MongoDB");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->at("state"), "ready");
  EXPECT_EQ(logs->at("node_id"), kStore.c_str());
  EXPECT_EQ(logs->at("view"), "logs");
  EXPECT_EQ(logs->at("actual_range"), "1h");
  std::size_t found = 0;
  for (const boost::json::value& event : logs->at("events").as_array()) {
    const auto copy = started.find(std::string(event.at("id").as_string()));
    if (copy == started.end()) continue;
    ++found;
    EXPECT_EQ(event, copy->second);
    EXPECT_EQ(event.at("version"), build::kVersion.data());
  }
  EXPECT_EQ(found, 2u) << *logs;
}

}  // namespace
