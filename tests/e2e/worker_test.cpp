// The real velnor-compute worker against the real coordinator on a loopback port: text jobs and a
// command capability run to their results; a killed worker's claim returns to the queue and
// completes once; a stop signal drains running work; a coordinator that goes away and comes back
// receives the completions the worker journaled meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/rfc3339.hpp"
#include "core/sqlite.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/tcp_relay.hpp"
#include "telemetry/operational_events.hpp"

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::HttpAnswer;

constexpr const char* kWorkerNode = "node-a";

class WorkerEndToEnd : public ::testing::Test {
 protected:
  WorkerEndToEnd() {
    setup.capabilities = {"sha256", "text_stats", "echo", "slow_echo"};
    // A worker is configured before its coordinator starts, and keeps the address across the
    // coordinator's restarts.
    setup.hold_port();
    setup.write_config();
  }

  void TearDown() override {
    if (worker) worker->send_signal(SIGKILL);
    if (coordinator) stop_coordinator();
  }

  // Runs a coordinator with 30 s leases and a worker whose command `name` notes each start of a
  // job in `runs`, sleeps `seconds` and answers its payload; submits one job of it and waits for
  // its start. Answers the job's id, or "" when it did not start within 30 s.
  std::string start_counted(const std::string& name, int seconds, const std::filesystem::path& runs,
                            const std::string& payload) {
    setup.capabilities.push_back(name);
    setup.write_config("lease_seconds = 30\n");
    start_coordinator();
    const std::string counted = "echo run >> " + runs.string() + "; /bin/sleep " +
                                std::to_string(seconds) + "; exec /bin/cat";
    setup.write_worker_config(kWorkerNode, "end-to-end worker",
                              "[commands." + name + "]\nargv = [\"/bin/sh\", \"-c\", \"" + counted +
                                  "\"]\ntimeout_seconds = " + std::to_string(seconds + 60) + "\n");
    start_worker();
    const std::string id = submit(name, payload);
    for (int i = 0; i < 300 && !std::filesystem::exists(runs); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return std::filesystem::exists(runs) ? id : std::string();
  }

  // The status view's first node once `ready` holds for it, asking every 100 ms for up to 30 s;
  // null when it never did.
  boost::json::value status_node_once(
      const std::function<bool(const boost::json::value& node)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const HttpAnswer answer = send("GET", "/v1/status", setup.observer_token);
      EXPECT_EQ(answer.status, 200) << answer.body;
      if (answer.status == 200) {
        boost::json::value node = boost::json::parse(answer.body).at("nodes").at(0);
        if (ready(node)) return node;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << answer.body;
        return nullptr;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  void start_coordinator() {
    coordinator = std::make_unique<BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*coordinator)) << coordinator->stderr_text();
  }

  void stop_coordinator() {
    coordinator->send_signal(SIGTERM);
    EXPECT_EQ(coordinator->wait_exit(30s), 0) << coordinator->stderr_text();
    coordinator.reset();
  }

  // The worker's configuration: the two text jobs, "echo" (the payload back) and "slow_echo",
  // which sleeps `slow_seconds` the first time it runs and echoes at once after that.
  std::filesystem::path write_worker_config(int slow_seconds = 3) {
    const std::filesystem::path marker = setup.directory().file("slow-echo-ran");
    const std::string slow = "if [ -e " + marker.string() + " ]; then exec /bin/cat; fi; : > " +
                             marker.string() + "; /bin/sleep " + std::to_string(slow_seconds) +
                             "; exec /bin/cat";
    std::string text;
    text += "[commands.echo]\nargv = [\"/bin/cat\"]\n";
    text += "[commands.slow_echo]\nargv = [\"/bin/sh\", \"-c\", \"" + slow + "\"]\n";
    text += "timeout_seconds = 120\n";
    return setup.write_worker_config(kWorkerNode, "end-to-end worker", text,
                                     {.image_previews = image_previews});
  }

  void start_worker() {
    const std::filesystem::path config = setup.worker_config_path();
    if (!std::filesystem::exists(config)) write_worker_config();
    worker = std::make_unique<BackgroundProcess>(support::CoordinatorSetup::worker_command(config));
    ASSERT_TRUE(worker->wait_for_stderr(setup.worker_started_line())) << worker->stderr_text();
  }

  HttpAnswer send(std::string_view method, std::string_view target, const std::string& token,
                  std::string_view body = {}) {
    return setup.send(method, target, token, body);
  }

  // Submits a job and answers its id.
  std::string submit(std::string_view kind, std::string_view payload) {
    const std::string id = codec::new_uuid_v4();
    const std::string body = R"({"id":")" + id + R"(","kind":")" + std::string(kind) +
                             R"(","payload":)" + std::string(payload) + "}";
    const HttpAnswer answer = send("POST", "/v1/jobs", setup.producer_token, body);
    EXPECT_EQ(answer.status, 202) << answer.body;
    return id;
  }

  boost::json::value job(const std::string& id) {
    const HttpAnswer answer = send("GET", "/v1/jobs/" + id, setup.producer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body);
  }

  // Polls the job until its status is `status`; answers the last view.
  boost::json::value wait_for(const std::string& id, std::string_view status,
                              std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::json::value view = job(id);
    while (view.at("status") != boost::json::string_view(status.data(), status.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      view = job(id);
    }
    return view;
  }

  // Polls the job until it has ended, whichever way; answers the last view.
  boost::json::value wait_for_end(const std::string& id, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::json::value view = job(id);
    while ((view.at("status") == "queued" || view.at("status") == "running") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      view = job(id);
    }
    return view;
  }

  boost::json::value counts() {
    const HttpAnswer answer = send("GET", "/v1/status", setup.observer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body).at("jobs");
  }

  support::CoordinatorSetup setup{{kWorkerNode}};
  // Whether the worker offers image previews (its default); most tests keep it off.
  bool image_previews = false;
  std::unique_ptr<BackgroundProcess> coordinator;
  std::unique_ptr<BackgroundProcess> worker;
};

TEST_F(WorkerEndToEnd, RunsTextJobsAndACommandThenStopsOnSignal) {
  start_coordinator();
  start_worker();

  const std::string hashed = submit("sha256", R"({"text":"hello"})");
  const std::string counted = submit("text_stats", R"({"text":"two words\nand more"})");
  const std::string echoed = submit("echo", R"({"n":1.50,"list":[true,null]})");

  const boost::json::value hash = wait_for(hashed, "completed");
  ASSERT_EQ(hash.at("status"), "completed") << worker->stderr_text();
  EXPECT_EQ(hash.at("result").at("sha256").as_string(), codec::hex_digest(crypto::sha256("hello")));
  EXPECT_EQ(hash.at("result").at("bytes"), 5);
  EXPECT_EQ(hash.at("error"), nullptr);

  const boost::json::value stats = wait_for(counted, "completed");
  ASSERT_EQ(stats.at("status"), "completed") << worker->stderr_text();
  EXPECT_EQ(boost::json::serialize(stats.at("result")),
            R"({"bytes":18,"characters":18,"words":4,"lines":2})");

  const boost::json::value echo = wait_for(echoed, "completed");
  ASSERT_EQ(echo.at("status"), "completed") << worker->stderr_text();
  EXPECT_EQ(echo.at("result"), boost::json::parse(R"({"n":1.50,"list":[true,null]})"));

  EXPECT_EQ(boost::json::serialize(counts()),
            R"({"queued":0,"running":0,"completed":3,"failed":0})");

  worker->send_signal(SIGTERM);
  EXPECT_EQ(worker->wait_exit(30s), 0) << worker->stderr_text();
  worker.reset();
}

// Each of the worker's tasks keeps its connection: a run of many jobs through a relay in front of
// the coordinator opens a handful of connections, not one or two per job.
TEST_F(WorkerEndToEnd, KeepsItsConnectionsAcrossJobs) {
  start_coordinator();
  support::TcpRelay relay(setup.port());
  const std::filesystem::path config = write_worker_config();
  std::string text = support::read_file(config);
  const std::string direct = "http://" + setup.bind() + "/";
  ASSERT_NE(text.find(direct), std::string::npos);
  text.replace(text.find(direct), direct.size(), relay.url("/"));
  support::write_file(config, text);
  start_worker();

  constexpr std::size_t kJobs = 30;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kJobs; ++i) {
    ids.push_back(submit("sha256", R"({"text":"job )" + std::to_string(i) + R"("})"));
  }
  for (const std::string& id : ids) {
    const boost::json::value view = wait_for(id, "completed", 60s);
    ASSERT_EQ(view.at("status"), "completed") << worker->stderr_text();
  }
  // The heartbeat, the claim loop and the event upload each keep one; a few more may open when
  // one has idled past its limit.
  EXPECT_LE(relay.connections(), kJobs / 3);
  worker->send_signal(SIGTERM);
  EXPECT_EQ(worker->wait_exit(30s), 0) << worker->stderr_text();
  worker.reset();
}

TEST_F(WorkerEndToEnd, DeliversItsStartAndReadinessEventsOnceReportingIsOn) {
  start_coordinator();
  start_worker();

  // The coordinator switches reporting on in its heartbeat reply; the upload task sends within a
  // few periods of that.
  const auto received_codes = [&] {
    std::vector<std::string> codes;
    sqlite::Database db = sqlite::Database::open(setup.database(), sqlite::OpenMode::kReadOnly);
    db.set_busy_timeout(5s);
    for (const std::string& payload :
         db.prepare("SELECT payload FROM operational_events WHERE node_id=?1 ORDER BY seq")
             .rows<std::string>(std::string(kWorkerNode))) {
      codes.push_back(
          std::string(json::enum_text(operational_events::Event::from_json(payload).code)));
    }
    return codes;
  };
  const std::vector<std::string> expected = {"worker_started", "worker_ready"};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<std::string> codes = received_codes();
  while (codes != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    codes = received_codes();
  }
  EXPECT_EQ(codes, expected) << worker->stderr_text();

  // The buffer beside the journal is private and lets go of what the coordinator confirmed.
  const std::filesystem::path buffer = setup.directory().file("worker/worker.events.sqlite3");
  struct stat status {};
  ASSERT_EQ(::stat(buffer.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::int64_t left = -1;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       left != 0 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    sqlite::Database db = sqlite::Database::open(buffer, sqlite::OpenMode::kReadOnly);
    db.set_busy_timeout(5s);
    left = db.query_value<std::int64_t>("SELECT COUNT(*) FROM events").value_or(-1);
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(worker->stderr_text().find("operational event buffer unavailable"), std::string::npos);

  worker->send_signal(SIGTERM);
  EXPECT_EQ(worker->wait_exit(30s), 0) << worker->stderr_text();
  worker.reset();
}

TEST_F(WorkerEndToEnd, CompletesImagePreviews) {
  setup.capabilities.push_back("media.image-preview.v1");
  setup.write_config();
  image_previews = true;
  start_coordinator();
  start_worker();

  // A 2 x 1 BMP: one red and one blue pixel, rows padded to 4 bytes.
  const std::vector<std::uint8_t> bmp = {'B', 'M', 62, 0, 0, 0, 0, 0, 0,   0,   54, 0, 0,  0, 40, 0,
                                         0,   0,   2,  0, 0, 0, 1, 0, 0,   0,   1,  0, 24, 0, 0,  0,
                                         0,   0,   0,  0, 0, 0, 0, 0, 0,   0,   0,  0, 0,  0, 0,  0,
                                         0,   0,   0,  0, 0, 0, 0, 0, 255, 255, 0,  0, 0,  0};
  const std::string payload = R"({"data_base64":")" + codec::base64_encode(bmp) +
                              R"(","mime":"image/bmp","page":1,"time_seconds":0})";
  // Media jobs are admitted only once the worker has reported capacity for them.
  const auto submit_when_admitted = [&](const std::string& body) {
    const std::string id = codec::new_uuid_v4();
    const std::string request =
        R"({"id":")" + id + R"(","kind":"media.image-preview.v1","payload":)" + body + "}";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    HttpAnswer answer = send("POST", "/v1/jobs", setup.producer_token, request);
    while (answer.status == 429 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      answer = send("POST", "/v1/jobs", setup.producer_token, request);
    }
    EXPECT_EQ(answer.status, 202) << answer.body;
    return id;
  };
  // A preview has two fixed limits that a loaded machine can use up without any fault: the
  // coordinator fails one that no worker claimed within 10 s, and the worker gives its child 8 s,
  // much of which a start of the sanitizer build can spend (the worker reports that as its one
  // failure text, which the view cannot tell from another failure). A preview that failed either
  // way is asked for again, up to five times; a preview path that never completes still fails.
  const std::vector<std::string> out_of_time = {"preview dispatch deadline exceeded",
                                                "computation failed or exceeded configured limits"};
  boost::json::value done;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string preview = submit_when_admitted(payload);
    done = wait_for_end(preview, 120s);
    const bool late = done.at("status") == "failed" && done.at("error").is_string() &&
                      std::find(out_of_time.begin(), out_of_time.end(),
                                std::string(done.at("error").as_string())) != out_of_time.end();
    if (!late) break;
  }
  const std::string refused = submit_when_admitted(
      R"({"data_base64":"AAAA","mime":"image/bmp","page":1,"time_seconds":0})");

  ASSERT_EQ(done.at("status"), "completed")
      << worker->stderr_text() << boost::json::serialize(done);
  const boost::json::object& result = done.at("result").as_object();
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result.at("mime"), "image/jpeg");
  const std::vector<std::uint8_t> jpeg =
      codec::base64_decode(std::string(result.at("data_base64").as_string()));
  ASSERT_GE(jpeg.size(), 3u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);

  const boost::json::value failed = wait_for(refused, "failed", 120s);
  EXPECT_EQ(failed.at("status"), "failed") << worker->stderr_text();

  worker->send_signal(SIGTERM);
  EXPECT_EQ(worker->wait_exit(30s), 0) << worker->stderr_text();
  worker.reset();
}

TEST_F(WorkerEndToEnd, SecondWorkerOnTheSameJournalFailsToStart) {
  start_coordinator();
  start_worker();
  BackgroundProcess second(
      {VELNOR_COMPUTE_BINARY, "worker", "--config", setup.worker_config_path().string()});
  EXPECT_EQ(second.wait_exit(30s), 1);
  EXPECT_EQ(second.stderr_text().rfind("compute runtime could not start: ", 0), 0u)
      << second.stderr_text();
  EXPECT_EQ(second.stderr_text().find("started"), std::string::npos);

  worker->send_signal(SIGTERM);
  EXPECT_EQ(worker->wait_exit(30s), 0) << worker->stderr_text();
  worker.reset();
}

TEST_F(WorkerEndToEnd, StopSignalWaitsForTheRunningJobAndDeliversIt) {
  start_coordinator();
  start_worker();
  const std::string id = submit("slow_echo", R"({"slow":true})");
  ASSERT_EQ(wait_for(id, "running").at("status"), "running");

  worker->send_signal(SIGTERM);
  // A second signal during the drain changes nothing.
  std::this_thread::sleep_for(200ms);
  worker->send_signal(SIGINT);
  EXPECT_EQ(worker->wait_exit(30s), 0) << worker->stderr_text();
  worker.reset();

  const boost::json::value view = job(id);
  EXPECT_EQ(view.at("status"), "completed");
  EXPECT_EQ(view.at("result"), boost::json::parse(R"({"slow":true})"));
}

TEST_F(WorkerEndToEnd, KilledWorkersClaimReturnsToTheQueueAndCompletesOnce) {
  setup.write_config("lease_seconds = 30\n");
  start_coordinator();
  write_worker_config(/*slow_seconds=*/60);
  start_worker();
  const std::string id = submit("slow_echo", R"({"once":1})");
  // Leased is not enough: the command must have started, so the claim is journaled.
  const std::filesystem::path marker = setup.directory().file("slow-echo-ran");
  for (int i = 0; i < 300 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(marker)) << worker->stderr_text();

  // Killed with its claim journaled and the job half done: the restarted worker drops the claim,
  // its lease runs out, and the job is leased again.
  worker->send_signal(SIGKILL);
  worker->wait_exit(10s);
  worker.reset();
  start_worker();

  const boost::json::value view = wait_for(id, "completed", 90s);
  ASSERT_EQ(view.at("status"), "completed") << worker->stderr_text();
  EXPECT_EQ(view.at("result"), boost::json::parse(R"({"once":1})"));
  EXPECT_EQ(boost::json::serialize(counts()),
            R"({"queued":0,"running":0,"completed":1,"failed":0})");
}

// The deepest payload the coordinator accepts is one a worker can claim: the claim reply's two
// levels around it do not count against the worker's nesting limit.
TEST_F(WorkerEndToEnd, PayloadAtTheNestingLimitIsClaimedAndEchoed) {
  start_coordinator();
  start_worker();
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  const std::string id = submit("echo", deepest);
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  const std::string body =
      R"({"id":")" + codec::new_uuid_v4() + R"(","kind":"echo","payload":)" + too_deep + "}";
  EXPECT_EQ(send("POST", "/v1/jobs", setup.producer_token, body).status, 400);

  // The view is compared as text: the test's own JSON reader stops at 32 levels.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  HttpAnswer answer = send("GET", "/v1/jobs/" + id, setup.producer_token);
  while (answer.body.find(R"("status":"completed")") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    answer = send("GET", "/v1/jobs/" + id, setup.producer_token);
  }
  EXPECT_NE(answer.body.find(R"("status":"completed")"), std::string::npos)
      << answer.body << worker->stderr_text();
  EXPECT_NE(answer.body.find(R"("result":)" + deepest), std::string::npos) << answer.body;
}

// The worker's health and capacity reports, sent after its heartbeats, show in the status view as
// the coordinator stored them. The first heartbeat can go out while the worker still prepares its
// tools, or time out on a loaded machine; that report says "starting" or "recovering", and a later
// tick's says "ready".
TEST_F(WorkerEndToEnd, HealthAndCapacityReportsShowInTheStatusView) {
  start_coordinator();
  start_worker();
  // The status view lists every configured node, heard from or not.
  const boost::json::value node = status_node_once([](const boost::json::value& node) {
    const boost::json::value& health = node.at("worker_health");
    return health.is_object() && health.at("stage") == "ready" &&
           !node.at("worker_capacity").is_null();
  });
  ASSERT_FALSE(node.is_null()) << worker->stderr_text();
  const boost::json::object& health = node.at("worker_health").as_object();
  EXPECT_EQ(health.at("stage"), "ready") << health;
  EXPECT_EQ(health.at("fresh"), true) << health;
  EXPECT_EQ(health.at("consecutive_contact_failures"), 0) << health;
  const boost::json::object& capacity = node.at("worker_capacity").as_object();
  EXPECT_TRUE(capacity.at("desktop").is_object()) << capacity;
  EXPECT_TRUE(capacity.at("gpus").is_array()) << capacity;
  EXPECT_EQ(capacity.at("fresh"), true) << capacity;
}

TEST_F(WorkerEndToEnd, DeliversJournaledCompletionsOnceTheCoordinatorIsBack) {
  start_coordinator();
  start_worker();
  const std::string id = submit("slow_echo", R"({"later":true})");
  ASSERT_EQ(wait_for(id, "running").at("status"), "running");

  // The job finishes while the coordinator is away; its completion waits in the journal.
  stop_coordinator();
  ASSERT_TRUE(worker->wait_for_stderr("coordinator unavailable; retry in ", 30s))
      << worker->stderr_text();
  EXPECT_TRUE(worker->wait_for_stderr(
      "heartbeat unavailable; retrying independently of computation\n", 30s));

  start_coordinator();
  const boost::json::value view = wait_for(id, "completed", 60s);
  ASSERT_EQ(view.at("status"), "completed") << worker->stderr_text();
  EXPECT_EQ(view.at("result"), boost::json::parse(R"({"later":true})"));

  worker->send_signal(SIGTERM);
  EXPECT_EQ(worker->wait_exit(30s), 0) << worker->stderr_text();
  worker.reset();
}

// A coordinator killed mid-job and back after a long stop does not charge the stop to its worker:
// the job that ran through it is neither leased again nor refused, and its result is stored once.
// The stop is made long by moving the stored times back as 200 s away would have left them.
TEST_F(WorkerEndToEnd, AJobRunsThroughALongCoordinatorStopWithoutARerun) {
  const std::filesystem::path runs = setup.directory().file("counted-runs");
  const std::string id = start_counted("counted", 4, runs, R"({"through":"stop"})");
  ASSERT_FALSE(id.empty()) << worker->stderr_text();

  coordinator->send_signal(SIGKILL);
  coordinator->wait_exit(10s);
  coordinator.reset();
  {
    sqlite::Database db = sqlite::Database::open(setup.database(), sqlite::OpenMode::kReadWrite);
    db.exec(
        "UPDATE jobs SET lease_until=lease_until-200,created=created-200,updated=updated-200;"
        "UPDATE nodes SET last_seen=last_seen-200;"
        "UPDATE coordinator_presence SET alive=alive-200;");
  }
  start_coordinator();

  const boost::json::value view = wait_for(id, "completed", 60s);
  ASSERT_EQ(view.at("status"), "completed") << worker->stderr_text();
  EXPECT_EQ(view.at("result"), boost::json::parse(R"({"through":"stop"})"));
  EXPECT_EQ(support::read_file(runs), "run\n");
  EXPECT_EQ(boost::json::serialize(counts()),
            R"({"queued":0,"running":0,"completed":1,"failed":0})");
}

// A coordinator frozen (SIGSTOP) mid-job for longer than a lease and then continued does not
// charge its own pause to the worker: the job is neither leased again nor refused, and its result
// is stored from its one run. The suite's one slow test (about a minute): the pause must outlast
// a 30 s lease renewed by a heartbeat up to 8 s before it, and nothing can shorten a real pause.
TEST_F(WorkerEndToEnd, AJobRunsThroughAFrozenCoordinatorWithoutARerun) {
  // The job outlives the pause by a few seconds, so its completion reaches a coordinator that
  // runs again.
  const std::filesystem::path runs = setup.directory().file("long-counted-runs");
  const std::string id = start_counted("long_counted", 42, runs, R"({"through":"pause"})");
  ASSERT_FALSE(id.empty()) << worker->stderr_text();
  const auto stored = [&] {
    sqlite::Database db = sqlite::Database::open(setup.database(), sqlite::OpenMode::kReadOnly);
    db.set_busy_timeout(5s);
    return db.prepare("SELECT claim_id,attempts FROM jobs WHERE id=?1")
        .rows<std::string, std::int64_t>(id);
  };
  const auto leased = stored();
  ASSERT_EQ(leased.size(), 1u);
  ASSERT_EQ(std::get<1>(leased[0]), 1);

  coordinator->send_signal(SIGSTOP);
  std::this_thread::sleep_for(35s);
  const std::int64_t resumed = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  coordinator->send_signal(SIGCONT);

  const boost::json::value view = wait_for(id, "completed", 60s);
  ASSERT_EQ(view.at("status"), "completed")
      << boost::json::serialize(view) << coordinator->stderr_text() << worker->stderr_text();
  EXPECT_EQ(view.at("result"), boost::json::parse(R"({"through":"pause"})"));
  EXPECT_EQ(support::read_file(runs), "run\n");
  EXPECT_EQ(stored(), leased);
  EXPECT_EQ(boost::json::serialize(counts()),
            R"({"queued":0,"running":0,"completed":1,"failed":0})");

  // The node is heard again: online from a heartbeat the coordinator took after its pause.
  const boost::json::value node = status_node_once([&](const boost::json::value& node) {
    const std::optional<std::int64_t> seen =
        node.at("last_seen").is_string()
            ? timekeeping::parse_rfc3339(node.at("last_seen").as_string())
            : std::nullopt;
    return node.at("online") == true && seen && *seen >= resumed;
  });
  EXPECT_FALSE(node.is_null()) << worker->stderr_text();
}

// True once no live process is left in process group `group` (a zombie no longer runs).
bool group_gone(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text;
    try {
      std::ifstream stat(entry.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its stat was read: it runs no more
    }
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0, process_group = 0;
    fields >> state >> parent >> process_group;
    if (process_group == group && state != 'Z' && state != 'X') return false;
  }
  return true;
}

bool group_gone_within(pid_t group, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!group_gone(group)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// However the worker ends, no process of a running handler outlives it.
class WorkerEndings : public WorkerEndToEnd {
 protected:
  // Starts the worker with a "sleeper" command and a job of it; answers the handler's group id
  // once the handler runs.
  pid_t start_sleeper() {
    write_worker_config();
    const std::filesystem::path pid_file = setup.directory().file("sleeper.pid");
    std::ofstream(setup.worker_config_path(), std::ios::app)
        << "[commands.sleeper]\nargv = [\"/bin/sh\", \"-c\", \"echo $$ > " << pid_file.string()
        << ".tmp && mv " << pid_file.string() << ".tmp " << pid_file.string()
        << " && exec /bin/sleep 600\"]\ntimeout_seconds = 600\n";
    setup.capabilities.push_back("sleeper");
    setup.write_config();
    start_coordinator();
    start_worker();
    submit("sleeper", R"({"n":1})");
    for (int i = 0; i < 300 && !std::filesystem::exists(pid_file); ++i)
      std::this_thread::sleep_for(100ms);
    std::ifstream in(pid_file);
    pid_t group = 0;
    in >> group;
    return group;
  }
};

TEST_F(WorkerEndings, KilledWorkerLeavesNoHandlerProcess) {
  const pid_t group = start_sleeper();
  ASSERT_GT(group, 0) << worker->stderr_text();
  ASSERT_FALSE(group_gone(group));
  worker->send_signal(SIGKILL);
  worker->wait_exit(10s);
  worker.reset();
  EXPECT_TRUE(group_gone_within(group, 30s));
}

TEST_F(WorkerEndings, JournalFailureDuringATickLeavesNoHandlerProcess) {
  const pid_t group = start_sleeper();
  ASSERT_GT(group, 0) << worker->stderr_text();
  // The journal's next read fails: the worker ends with that error.
  sqlite::Database journal = sqlite::Database::open(setup.directory().file("worker/worker.sqlite3"),
                                                    sqlite::OpenMode::kReadWrite);
  journal.set_busy_timeout(10s);
  journal.exec("DROP TABLE claims");
  EXPECT_EQ(worker->wait_exit(60s), 1) << worker->stderr_text();
  worker.reset();
  EXPECT_TRUE(group_gone_within(group, 30s));
}

}  // namespace
