// The real coordinator killed (SIGKILL) while concurrent submissions and completions are in
// flight: after a restart on the same database, every request it answered 2xx is on disk and no
// request it refused left anything behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::HttpAnswer;

// Four producer threads race one claiming thread per node until 300 requests are answered, then
// the coordinator is killed and a second run is asked what it kept. The threads reach the server
// through send(), which turns a lost connection into status 0, and note each answered request in
// submitted or completions under the mutex. A request without an answer is left out, because it
// may or may not have been stored. The maps are read without the lock only after all threads are
// joined.
const std::vector<std::string> kNodes = {"node-a", "node-b", "node-c", "node-d"};

class KilledCoordinator : public ::testing::Test {
 protected:
  void start() {
    process = std::make_unique<BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*process)) << process->stderr_text();
  }

  // The answer's status, or 0 when the coordinator gave none (it was killed meanwhile).
  int send(std::string_view method, std::string_view target, const std::string& token,
           std::string_view body, std::string* answer_body = nullptr) {
    try {
      HttpAnswer answer = setup.send(method, target, token, body);
      if (answer_body != nullptr) *answer_body = std::move(answer.body);
      return answer.status;
    } catch (const std::exception&) {
      // Zero is no HTTP status, so callers can tell a lost answer from a refusal.
      return 0;
    }
  }

  void heartbeat(const std::string& node) {
    const std::string body = R"({"node_id":")" + node +
                             R"(","label":"w","capabilities":["sha256"],"version":"1",)"
                             R"("slots":4,"active_jobs":[],"sync_cursor":0})";
    ASSERT_EQ(send("POST", "/v1/nodes/heartbeat", setup.node_tokens.at(node), body), 200);
  }

  void produce() {
    while (!stop) {
      // A fresh id for each submission means that an accepted one answers 202, not the 200 of a
      // repeat.
      const std::string id = codec::new_uuid_v4();
      const std::string body = R"({"id":")" + id + R"(","kind":"sha256","payload":{"n":1}})";
      const int status = send("POST", "/v1/jobs", setup.producer_token, body);
      // The outcome of this submission is unknown, so it must not enter the map that is checked
      // after the restart.
      if (status == 0) return;
      std::lock_guard lock(mutex);
      submitted[id] = status;
      ++answered;
    }
  }

  void work(const std::string& node) {
    const std::string& token = setup.node_tokens.at(node);
    while (!stop) {
      std::string body;
      const int status =
          send("POST", "/v1/nodes/claim", token, R"({"node_id":")" + node + R"("})", &body);
      if (status != 200) return;
      const boost::json::value job = boost::json::parse(body).at("job");
      // An empty queue is normal here; the thread claims again until the kill or the stop flag
      // ends it.
      if (job.is_null()) continue;
      const std::string job_id(job.at("job_id").as_string());
      const std::string report = R"({"node_id":")" + node + R"(","job_id":")" + job_id +
                                 R"(","claim_id":")" + std::string(job.at("claim_id").as_string()) +
                                 R"(","result":{"ok":true}})";
      const int completed = send("POST", "/v1/nodes/complete", token, report);
      if (completed == 0) return;
      std::lock_guard lock(mutex);
      // The job may have been claimed before its producer got an answer, so this id need not be in
      // submitted; the two maps are checked separately.
      completions[job_id] = completed;
      ++answered;
    }
  }

  // Declared before process, so it is destroyed after it; both runs use its one configuration and
  // set of tokens.
  support::CoordinatorSetup setup{kNodes};
  std::unique_ptr<BackgroundProcess> process;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::map<std::string, int> submitted;    // job id -> answer status; guarded by mutex
  std::map<std::string, int> completions;  // job id -> answer status; guarded by mutex
};

TEST_F(KilledCoordinator, KeepsEveryAnsweredWriteAndNothingRefused) {
  // A short queue: some submissions are refused inside their group.
  setup.write_config("max_queued_jobs = 6\n");
  start();
  for (const std::string& node : kNodes) heartbeat(node);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { produce(); });
  for (const std::string& node : kNodes) threads.emplace_back([this, node] { work(node); });
  while (answered < 300) std::this_thread::sleep_for(1ms);
  // The kill comes before the stop flag so that requests are still in flight. SIGKILL cannot be
  // caught, which leaves the coordinator no chance to write anything out on the way down.
  process->send_signal(SIGKILL);
  stop = true;
  for (std::thread& thread : threads) thread.join();
  // The old process must be gone before the next one starts on the same database.
  process->wait_exit(30s);
  process.reset();

  start();
  int accepted = 0;
  int refused = 0;
  int finished = 0;
  for (const auto& [id, status] : submitted) {
    std::string body;
    const int read = send("GET", "/v1/jobs/" + id, setup.producer_token, {}, &body);
    if (status == 202) {
      ++accepted;
      EXPECT_EQ(read, 200) << id;
    } else {
      ++refused;
      // With fresh ids the only refusal expected is the full queue, limited to 6 jobs; after the
      // restart such an id must be unknown.
      EXPECT_EQ(status, 429) << id;
      EXPECT_EQ(read, 404) << id;
    }
  }
  for (const auto& [id, status] : completions) {
    ASSERT_EQ(status, 200) << id;
    std::string body;
    ASSERT_EQ(send("GET", "/v1/jobs/" + id, setup.producer_token, {}, &body), 200) << id;
    EXPECT_EQ(boost::json::parse(body).at("status"), "completed") << id;
    ++finished;
  }
  // These three counts keep the test from passing when one of the outcomes never occurred.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(finished, 0);
  process->send_signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
}

}  // namespace
