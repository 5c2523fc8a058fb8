// A fixture for the storage node's job handlers against the MongoDB stand-in: a server with a
// root and a metrics user, a worker configuration whose credential file names the metrics user,
// the storage jobs on a manual clock, and a root client to look at what they stored.
//
// The runtime is declared before the server, so the server goes first: a command still running
// in the background then fails at once instead of holding a blocking thread at the end.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "support/files.hpp"
#include "support/mongo_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "core/mongo_connection.hpp"
#include "worker/handlers.hpp"
#include "worker/prepared.hpp"
#include "worker/storage_jobs.hpp"

namespace support {

class StorageJobsFixture : public ::testing::Test {
 public:
  static constexpr const char* kDatabase = "velnor_compute_metrics";
  static constexpr std::int64_t kNow = 1700000040;  // a multiple of 60

 protected:
  StorageJobsFixture() {
    write_private_file(config_.mongodb->uri_file,
                       server_.uri("metrics", "metrics-password", kDatabase) + "\n");
    prepared_.storage_role_active = true;
  }

  // The job's result, or the message it failed with as {"error": message}.
  boost::json::value run(std::string kind, boost::json::value payload) {
    auto task = [](std::string kind, boost::json::value payload, config::WorkerConfig config,
                   worker::Prepared prepared, std::shared_ptr<handlers::TelemetryJobs> jobs)
        -> boost::asio::awaitable<boost::json::value> {
      try {
        co_return co_await handlers::run_capability(kind, payload, config, prepared, jobs.get());
      } catch (const errors::Error& error) {
        boost::json::object failed;
        failed["error"] = error.message();
        co_return failed;
      }
    };
    return runtime_.block_on(task(std::move(kind), std::move(payload), config_, prepared_, jobs_));
  }

  // `body` run as root in the metrics database.
  mongo_bson::Document command(mongo_bson::Document body) {
    auto task = [](std::shared_ptr<const mongo_client::Client> client,
                   mongo_bson::Document body) -> boost::asio::awaitable<mongo_bson::Document> {
      co_return co_await client->command(
          kDatabase, std::move(body), std::chrono::steady_clock::now() + std::chrono::seconds(60));
    };
    return runtime_.block_on(task(root_, std::move(body)));
  }

  // Every document of `collection`, in the stand-in's order.
  mongo_bson::Array stored(std::string_view collection) {
    const mongo_bson::Document reply = command(
        mongo_bson::Document().append("find", collection).append("filter", mongo_bson::Document()));
    return *reply.find("cursor")
                ->get_if<mongo_bson::Document>()
                ->find("firstBatch")
                ->get_if<mongo_bson::Array>();
  }

  mongo_bson::Document control(mongo_bson::Document fields) {
    return runtime_.block_on(server_.control(std::move(fields)));
  }

  // How many commands named `name` on `collection` the server received since the last clear.
  int logged_commands(std::string_view name, std::string_view collection) {
    const mongo_bson::Document log = control(mongo_bson::Document().append("log", true));
    int count = 0;
    for (const mongo_bson::Value& entry : *log.find("commands")->get_if<mongo_bson::Array>()) {
      const mongo_bson::Value* target = entry.get_if<mongo_bson::Document>()->find(name);
      if (target && target->is<std::string>() && *target->get_if<std::string>() == collection) {
        ++count;
      }
    }
    return count;
  }

  runtime::Runtime runtime_{2, 4};
  MongoStandIn server_{std::vector<MongoUser>{
      {"root", "admin", "root-password", {{"root", "admin"}}},
      {"metrics", kDatabase, "metrics-password", {{"readWrite", kDatabase}}},
  }};
  std::shared_ptr<const mongo_client::Client> root_ = mongo_client::Client::create(
      mongo_client::Options::parse(server_.uri("root", "root-password", "admin")));
  TempDir dir_;
  timekeeping::ManualClock clock_{kNow};
  std::shared_ptr<handlers::TelemetryJobs> jobs_ = std::make_shared<handlers::StorageJobs>(
      clock_, handlers::StorageDeadlines{std::chrono::seconds(20), std::chrono::seconds(20),
                                         std::chrono::seconds(20)});
  config::WorkerConfig config_ = [this] {
    config::WorkerConfig made;
    made.mongodb = metrics::MongoConfig{dir_.file("mongodb.uri")};
    return made;
  }();
  worker::Prepared prepared_;
};

}  // namespace support
