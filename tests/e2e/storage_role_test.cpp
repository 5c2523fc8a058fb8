// The MongoDB storage role through the real executables on loopback: an operator hands the
// coordinator the administrator credential of the MongoDB stand-in (served on the role's port
// 27017), the designated storage node claims it, provisions its own user, reports the role ready
// and offers the storage job kinds.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/build_constants.hpp"
#include "core/json.hpp"
#include "core/mongo_protocol.hpp"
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
    ASSERT_TRUE(coordinator->wait_for_stderr(setup.listening_line())) << coordinator->stderr_text();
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

  // The node's capabilities in the status view.
  boost::json::value node_capabilities() {
    const HttpAnswer answer = setup.send("GET", "/v1/status", setup.observer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const boost::json::value status = boost::json::parse(answer.body);
    for (const boost::json::value& node : status.at("nodes").as_array()) {
      if (node.at("id") == kStore.c_str()) return node.at("capabilities");
    }
    return nullptr;
  }

  support::MongoStandIn mongo{{kAdmin}, mongo_runtime::kStoragePort};
  support::CoordinatorSetup setup{{kStore}};
  std::unique_ptr<BackgroundProcess> coordinator;
  std::unique_ptr<BackgroundProcess> worker;
};

TEST_F(LocalMongoStorageRoleEndToEnd, OperatorCredentialMakesTheRoleReady) {
  start_coordinator();
  const std::string approval =
      json::to_text(MongoApproval{std::string(kApprovalId), kStore, kAdmin.user, kAdmin.password});
  const HttpAnswer approved =
      setup.send("POST", "/v1/mongo/approve", setup.producer_token, approval);
  ASSERT_EQ(approved.status, 202) << approved.body;

  start_worker();
  // The first pass claims once the heartbeat has switched reporting on: at once, or one pass of
  // the task later.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::string state;
  while ((state = approval_status()) != "ready") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << state << "\n" << worker->stderr_text();
    std::this_thread::sleep_for(200ms);
  }

  // The role's private files are in place; the storage kinds are offered.
  const std::filesystem::path state_directory = setup.directory().file("worker/worker.mongo");
  EXPECT_TRUE(support::read_file(state_directory / "credentials.json").starts_with("vlenc1:"));
  EXPECT_TRUE(support::read_file(state_directory / "mongodb.uri").starts_with("vlenc1:"));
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

}  // namespace
