/*
 * Sends real HTTP requests from the worker's coordinator client to a loopback server, then
 * exercises the recovery step that follows an attempt. The first fixture posts through one shared
 * client and checks the URL, headers, body, reply cap and error types. The second reports
 * successes and failures to recover_transport and reads the effects back from stderr, the failure
 * counter, the health probe, the journal file and the recorded events. Its tests depend on order,
 * because the counter in a Transport carries over from one outcome call to the next.
 */
#include "worker/coordinator_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/errors.hpp"
#include "support/held_port.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/worker_health.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::LoopbackServer;
using support::ReceivedRequest;

const std::string kClientToken = "node-token-0123456789abcdefghijklmnopqrstuvwxyz";

// The loopback servers are reached over plain http, so the config has to permit that. Fields not
// set here keep their defaults.
config::WorkerConfig config_for(const std::string& coordinator_url) {
  config::WorkerConfig config;
  config.node_id = "node-1";
  config.coordinator_url = coordinator_url;
  config.allow_loopback_http = true;
  return config;
}

class CoordinatorClient : public testing::Test {
 protected:
  // The base ends in a slash, so "v1/nodes/claim" arrives as "/api/v1/nodes/claim". The config is
  // a local that outlives block_on, so the coroutine may refer to it until it finishes.
  boost::json::value post(const LoopbackServer& server, std::string_view path,
                          const boost::json::value& body, std::size_t limit = 65536) {
    const config::WorkerConfig config = config_for(server.url("/api/"));
    return runtime_.block_on(worker::post_json(config, client_, kClientToken, path, body, limit));
  }

  // Declared before the client, so the client is destroyed while the runtime still exists.
  runtime::Runtime runtime_{2, 2};
  security::Client client_ = security::client();
};

TEST_F(CoordinatorClient, EndpointResolvesAgainstTheBase) {
  const auto path_of = [](const std::string& base, std::string_view path) {
    return std::string(worker::endpoint(config_for(base), path).buffer());
  };
  // Ordinary relative URL resolution: with a trailing slash the base path is kept and the new path
  // is added below it.
  EXPECT_EQ(path_of("https://coord.example/base/", "v1/nodes/claim"),
            "https://coord.example/base/v1/nodes/claim");
  // Without the trailing slash "base" counts as the last segment and is replaced, so a prefix in
  // the configured URL survives only if it ends in a slash.
  EXPECT_EQ(path_of("https://coord.example/base", "v1/nodes/claim"),
            "https://coord.example/v1/nodes/claim");
  EXPECT_EQ(path_of("http://127.0.0.1:8080/", "v1/nodes/heartbeat"),
            "http://127.0.0.1:8080/v1/nodes/heartbeat");
  EXPECT_NE(
      support::failure_chain([&] { worker::endpoint(config_for("not a url"), "v1/nodes/claim"); }),
      "");
}

TEST_F(CoordinatorClient, TimeLimitsFollowThePath) {
  EXPECT_EQ(worker::time_limit_for("v1/nodes/heartbeat"), 8s);
  EXPECT_EQ(worker::time_limit_for("v1/nodes/claim"), 15s);
  // The shorter limit needs an exact match: one extra slash and the path falls back to the 15
  // seconds that claims get.
  EXPECT_EQ(worker::time_limit_for("v1/nodes/heartbeat/"), 15s);
}

TEST_F(CoordinatorClient, PostsAuthorisedCompactJson) {
  LoopbackServer server([](const ReceivedRequest&) {
    return LoopbackServer::answer(200, R"({"job":null,"n":[1,2.5]})");
  });
  boost::json::object body;
  // The keys are added out of alphabetical order on purpose of the check below: the body must keep
  // insertion order, node_id before a, with no spaces.
  body["node_id"] = "node-1";
  body["a"] = 1;
  const boost::json::value reply = post(server, "v1/nodes/claim", body);
  EXPECT_EQ(json::serialize(reply), R"({"job":null,"n":[1,2.5]})");

  const auto requests = server.requests();
  // Fatal, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /api/v1/nodes/claim HTTP/1.1\r\n"));
  // The line breaks on both sides pin the whole header line, so a longer token or an extra prefix
  // would not match.
  EXPECT_NE(requests[0].head.find("\r\nAuthorization: Bearer " + kClientToken + "\r\n"),
            std::string::npos);
  EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].body, R"({"node_id":"node-1","a":1})");
}

TEST_F(CoordinatorClient, RejectedStatusCarriesTheCode) {
  // 302 is in the list because a redirect must surface as a rejection with its own status and not
  // be followed.
  for (const int status : {409, 500, 302, 404}) {
    LoopbackServer server(
        [&](const ReceivedRequest&) { return LoopbackServer::answer(status, R"({"a":1})"); });
    try {
      post(server, "v1/nodes/complete", boost::json::object());
      // Reached only when post returns normally. An exception of another type leaves the loop and
      // fails the test as well.
      ADD_FAILURE() << status;
    } catch (const worker::RejectedRequest& error) {
      EXPECT_EQ(error.status(), static_cast<unsigned>(status));
      EXPECT_EQ(std::string(error.what()),
                "coordinator rejected request (" + std::to_string(status) + ")");
    }
  }
}

TEST_F(CoordinatorClient, ReplyCapAtTheLimitAndOneByteMore) {
  const std::size_t limit = 40000;  // more than one read piece
  // Two quotes and 39998 letters make exactly 40000 bytes of valid JSON.
  const std::string at_limit = "\"" + std::string(limit - 2, 'x') + "\"";
  for (const bool over : {false, true}) {
    // The added space is legal JSON whitespace, so the 40001-byte body still parses and nothing
    // but its size can be refused.
    const std::string body = over ? at_limit + " " : at_limit;
    LoopbackServer server(
        [&](const ReceivedRequest&) { return LoopbackServer::answer(200, body); });
    if (over) {
      EXPECT_EQ(support::failure_chain([&] { post(server, "v1/nodes/claim", nullptr, limit); }),
                "response too large");
    } else {
      // The decoded string has lost its two quotes: 40000 bytes on the wire give 39998 characters.
      EXPECT_EQ(post(server, "v1/nodes/claim", nullptr, limit).as_string().size(), limit - 2);
    }
  }
}

TEST_F(CoordinatorClient, EmptyOrMalformedReplyIsAJsonError) {
  // No bytes at all, an object cut off after a colon, and a second value after a complete first
  // one. The status is 200 each time, so the error has to come from decoding and not from the
  // status check.
  for (const std::string body : {"", "{\"a\":", "{} {}"}) {
    LoopbackServer server(
        [&](const ReceivedRequest&) { return LoopbackServer::answer(200, body); });
    try {
      post(server, "v1/nodes/claim", nullptr);
      ADD_FAILURE() << body;
    } catch (const json::DecodeError&) {
    }
  }
}

TEST_F(CoordinatorClient, TransportFailureIsTheClientsError) {
  // Held until the test ends, so no other process can take the port number and answer the request.
  const support::HeldPort closed;  // bound and never listening: connections are refused
  const config::WorkerConfig config =
      config_for("http://127.0.0.1:" + std::to_string(closed.port()) + "/");
  // No status ever arrives, so the error is the HTTP client's own type and not RejectedRequest.
  EXPECT_THROW(runtime_.block_on(worker::post_json(config, client_, kClientToken, "v1/nodes/claim",
                                                   nullptr, 65536)),
               security::TransportError);
}

// --- Transport recovery ---

class TransportRecovery : public testing::Test {
 protected:
  // A day between checks keeps the periodic check out of a test's short run. The monitor is built
  // in the body because it needs the settings prepared first.
  TransportRecovery() {
    worker_health::Settings settings;
    settings.check_interval = 24h;
    monitor_.emplace(worker_health::Monitor::start(dir_.file("worker.sqlite3"), settings));
  }

  // Runs one attempt's outcome through recovery and returns what it printed.
  std::string outcome(worker::Transport& transport, bool succeeded) {
    // block_on returns before the capture is read, so the text holds what the whole recovery step
    // printed.
    testing::internal::CaptureStderr();
    runtime_.block_on(
        worker::recover_transport(transport, monitor_->probe(), succeeded, events_, factory_));
    return testing::internal::GetCapturedStderr();
  }

  // Members are destroyed in reverse order: the monitor goes before the directory holding its
  // files, and the recorder before the mutex and the list its callback uses.
  runtime::Runtime runtime_{1, 1};
  support::TempDir dir_;
  std::optional<worker_health::Monitor> monitor_;
  std::mutex mutex_;
  std::vector<operational_events::Event> recorded_;
  operational_events::Recorder events_{[this](operational_events::Event event) {
    std::lock_guard lock(mutex_);
    recorded_.push_back(std::move(event));
  }};
  // Counts successful builds, as the factory throws before the increment. Clients the tests make
  // directly for a new Transport do not count.
  int builds_ = 0;
  bool build_fails_ = false;
  worker::ClientFactory factory_ = [this] {
    if (build_fails_) throw errors::Error("build HTTP client");
    ++builds_;
    return security::client();
  };
};

constexpr const char* kRefreshed =
    "worker network transport refreshed; retrying with existing identity\n";

// The counter goes 1, 2 and back to 0 on success, so it measures consecutive failures and stays
// below the third one that triggers a rebuild.
TEST_F(TransportRecovery, TwoFailuresThenSuccessChangeNothing) {
  worker::Transport heartbeat{security::client()};
  EXPECT_EQ(outcome(heartbeat, false), "");
  EXPECT_EQ(outcome(heartbeat, false), "");
  EXPECT_EQ(heartbeat.failures, 2);
  EXPECT_EQ(outcome(heartbeat, true), "");
  EXPECT_EQ(heartbeat.failures, 0);
  EXPECT_EQ(builds_, 0);
  EXPECT_TRUE(recorded_.empty());
  EXPECT_EQ(monitor_->probe().snapshot().repair_count, 0u);
}

TEST_F(TransportRecovery, EveryThirdFailureRebuildsOnlyThatTasksClient) {
  worker::Transport heartbeat{security::client()};
  worker::Transport claims{security::client()};
  // This failure goes first so that a counter shared between the tasks would show: the heartbeat's
  // second failure would then be the third overall and would print the refresh line too early.
  EXPECT_EQ(outcome(claims, false), "");
  EXPECT_EQ(outcome(heartbeat, false), "");
  EXPECT_EQ(outcome(heartbeat, false), "");
  EXPECT_EQ(outcome(heartbeat, false), kRefreshed);
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(heartbeat.failures, 0);
  EXPECT_EQ(claims.failures, 1);

  const worker_health::WorkerHealth health = monitor_->probe().snapshot();
  EXPECT_EQ(health.repair_count, 1u);
  EXPECT_EQ(health.repair_reason, worker_health::RepairReason::transport_refreshed);
  // The same repair is read back from disk, from the health file beside the worker.sqlite3 path
  // given to the monitor.
  const worker_health::RepairJournal journal =
      worker_health::read_repair_journal(dir_.file("worker.health.json"));
  EXPECT_EQ(journal.repair_count, 1u);
  EXPECT_EQ(journal.repair_reason, worker_health::RepairReason::transport_refreshed);
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].code, operational_events::Code::transport_refreshed);
  EXPECT_EQ(recorded_[0].level, operational_events::Level::warning);

  // The sixth consecutive failure rebuilds again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome(heartbeat, false), "");
  // The rebuild set the counter to 0, so failures four and five count as 1 and 2, and the sixth is
  // again a third.
  EXPECT_EQ(outcome(heartbeat, false), kRefreshed);
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(monitor_->probe().snapshot().repair_count, 2u);
  // The refresh never asks for a restart.
  EXPECT_FALSE(monitor_->probe().restart_is_requested());
}

// Failures count on a kept connection as on a new one, and the rebuild after the third throws the
// task's kept connection away: its next request opens a new one.
TEST_F(TransportRecovery, ThirdFailureLeavesTheKeptConnectionBehind) {
  // The first 200 leaves the counter at 0, the three 5xx replies bring it to 3 and cause the
  // rebuild, and the last two replies show which connection is used afterwards.
  const std::vector<int> statuses = {200, 500, 503, 500, 200, 200};
  auto served = std::make_shared<std::size_t>(0);
  support::ServerOptions options;
  options.keep_alive = true;
  LoopbackServer server(
      [&statuses, served](const ReceivedRequest&) {
        return LoopbackServer::answer(statuses.at((*served)++), R"({"ok":true})");
      },
      options);
  const config::WorkerConfig config = config_for(server.url("/"));
  worker::Transport heartbeat{security::client()};
  std::vector<std::size_t> connections;
  std::vector<std::string> printed;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    bool succeeded = true;
    try {
      // Uses the Transport's own client, not a separate copy, so that a client replaced by
      // recovery carries the next request.
      runtime_.block_on(worker::post_json(config, heartbeat.client, kClientToken,
                                          "v1/nodes/heartbeat", boost::json::object(),
                                          worker::kSmallReplyBytes));
    } catch (const worker::RejectedRequest&) {
      succeeded = false;
    }
    // Read before recovery runs, so the fourth entry is still 1 although that attempt leads to the
    // rebuild. The new connection appears with the fifth request.
    connections.push_back(server.connections());
    printed.push_back(outcome(heartbeat, succeeded));
  }
  EXPECT_EQ(connections, (std::vector<std::size_t>{1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(printed, (std::vector<std::string>{"", "", "", kRefreshed, "", ""}));
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(server.requests().size(), statuses.size());
}

// The third failure still sets the counter to 0 when the factory throws, so the next build is not
// tried on the very next failure. Nothing is printed, recorded or counted as a repair.
TEST_F(TransportRecovery, FailedBuildKeepsTheOldClientAndRecordsNothing) {
  build_fails_ = true;
  worker::Transport heartbeat{security::client()};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(heartbeat, false), "");
  EXPECT_EQ(heartbeat.failures, 0);
  EXPECT_TRUE(recorded_.empty());
  EXPECT_EQ(monitor_->probe().snapshot().repair_count, 0u);
}

// Mode 0750 leaves the owner full access and adds group access to the directory, which is enough
// for the journal to be refused. Mode 0700 is put back before the directory is cleaned up.
TEST_F(TransportRecovery, UnwritableJournalPrintsReceiptLineAndGoesOn) {
  ::chmod(dir_.path().c_str(), 0750);
  worker::Transport heartbeat{security::client()};
  outcome(heartbeat, false);
  outcome(heartbeat, false);
  // The receipt line comes before the refresh line. The build, the event and the count in memory
  // all still happen, as the checks below show.
  EXPECT_EQ(outcome(heartbeat, false),
            std::string("worker recovery receipt unavailable; credentials and job journal "
                        "preserved\n") +
                kRefreshed);
  ::chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(monitor_->probe().snapshot().repair_count, 1u);
}

}  // namespace
