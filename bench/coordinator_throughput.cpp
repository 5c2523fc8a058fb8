// Coordinator throughput: simulated workers (heartbeat, claim, complete) and producers (submit)
// against the real velnor-compute coordinator on a loopback port, each client on one keep-alive
// connection. Prints jobs per second, claim latency (median and 99th percentile) and, measured in
// the same run on the same disk, the rate of single-row SQLite commits with WAL and
// synchronous=FULL and the latency of one fsync, with the ratio of jobs to commits. A benchmark,
// not a test: it asserts nothing about speed.
//
//   coordinator_throughput [--workers N] [--producers N] [--jobs N]    (e.g. --workers 32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/sqlite.hpp"
#include "keep_alive_client.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int workers = 4;
  int producers = 2;
  int jobs = 2000;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) throw std::runtime_error("option values must be positive: " + name);
    if (name == "--workers") {
      options.workers = value;
    } else if (name == "--producers") {
      options.producers = value;
    } else if (name == "--jobs") {
      options.jobs = value;
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return options;
}

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options), setup_(node_ids(options.workers)) {
    setup_.write_config("max_queued_jobs = " + std::to_string(options.jobs + 16) + "\n");
  }

  void run() {
    support::BackgroundProcess coordinator(setup_.command());
    if (!coordinator.wait_for_stderr("listening on")) {
      throw std::runtime_error("coordinator did not start: " + coordinator.stderr_text());
    }
    const Clock::time_point started = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < options_.workers; ++i) {
      threads.emplace_back([this, i] { work("bench-" + std::to_string(i)); });
    }
    for (int i = 0; i < options_.producers; ++i) {
      const int share =
          options_.jobs / options_.producers + (i < options_.jobs % options_.producers);
      threads.emplace_back([this, share] { produce(share); });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    coordinator.send_signal(SIGTERM);
    coordinator.wait_exit(30s);

    const double jobs_per_second = completed_ / seconds;
    const double commits_per_second = sqlite_commit_rate();
    const double fsync_millis = fsync_latency();
    std::sort(claim_latencies_.begin(), claim_latencies_.end());
    std::printf("workers %d, producers %d, jobs %d completed in %.2f s\n", options_.workers,
                options_.producers, completed_.load(), seconds);
    std::printf("jobs/s                      %.1f\n", jobs_per_second);
    std::printf("claim latency median        %.3f ms\n", percentile(0.50));
    std::printf("claim latency p99           %.3f ms\n", percentile(0.99));
    std::printf("sqlite commits/s (WAL,FULL) %.1f\n", commits_per_second);
    std::printf("fsync latency median        %.3f ms\n", fsync_millis);
    std::printf("jobs/s per commit/s         %.3f\n", jobs_per_second / commits_per_second);
  }

 private:
  static std::vector<std::string> node_ids(int workers) {
    std::vector<std::string> ids;
    for (int i = 0; i < workers; ++i) ids.push_back("bench-" + std::to_string(i));
    return ids;
  }

  using Client = bench::KeepAliveClient;

  void heartbeat(Client& client, const std::string& node) {
    const std::string body = R"({"node_id":")" + node +
                             R"(","label":"bench","capabilities":["sha256","text_stats"],)"
                             R"("version":"bench","slots":1,"active_jobs":[],"sync_cursor":0})";
    const support::HttpAnswer answer =
        client.post("/v1/nodes/heartbeat", setup_.node_tokens.at(node), body);
    if (answer.status != 200) throw std::runtime_error("heartbeat refused: " + answer.body);
  }

  void work(const std::string& node) {
    const std::string& token = setup_.node_tokens.at(node);
    const std::string claim_body = R"({"node_id":")" + node + R"("})";
    Client client(setup_.port());
    heartbeat(client, node);
    Clock::time_point last_beat = Clock::now();
    std::vector<double> latencies;
    while (completed_ < options_.jobs) {
      if (Clock::now() - last_beat > 5s) {
        heartbeat(client, node);
        last_beat = Clock::now();
      }
      const Clock::time_point asked = Clock::now();
      const support::HttpAnswer answer = client.post("/v1/nodes/claim", token, claim_body);
      const double millis = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      if (answer.status != 200) throw std::runtime_error("claim refused: " + answer.body);
      const boost::json::value job = boost::json::parse(answer.body).at("job");
      if (job.is_null()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      latencies.push_back(millis);
      const std::string report = R"({"node_id":")" + node + R"(","job_id":")" +
                                 std::string(job.at("job_id").as_string()) + R"(","claim_id":")" +
                                 std::string(job.at("claim_id").as_string()) +
                                 R"(","result":{"ok":true}})";
      const support::HttpAnswer ack = client.post("/v1/nodes/complete", token, report);
      if (ack.status != 200) throw std::runtime_error("completion refused: " + ack.body);
      ++completed_;
    }
    const std::lock_guard lock(mutex_);
    claim_latencies_.insert(claim_latencies_.end(), latencies.begin(), latencies.end());
  }

  void produce(int count) {
    Client client(setup_.port());
    for (int i = 0; i < count;) {
      const std::string body = R"({"id":")" + codec::new_uuid_v4() +
                               R"(","kind":"sha256","payload":{"text":"bench payload"}})";
      const support::HttpAnswer answer = client.post("/v1/jobs", setup_.producer_token, body);
      if (answer.status == 429) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (answer.status != 202) throw std::runtime_error("submission refused: " + answer.body);
      ++i;
    }
  }

  // Single-row commits per second on the coordinator's disk, with the coordinator's durability.
  double sqlite_commit_rate() {
    sqlite::Database db = sqlite::Database::open(setup_.directory().file("commit-rate.sqlite3"));
    db.pragma("journal_mode", "WAL");
    db.pragma("synchronous", "FULL");
    db.exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, value TEXT NOT NULL)");
    sqlite::Statement insert = db.prepare("INSERT INTO rows(value)VALUES(?1)");
    const Clock::time_point started = Clock::now();
    int commits = 0;
    while (Clock::now() - started < 2s) {
      sqlite::Transaction transaction(db);
      insert.run(std::string_view("row"));
      transaction.commit();
      ++commits;
    }
    return commits / std::chrono::duration<double>(Clock::now() - started).count();
  }

  // The median time of writing 4 KiB and fsync-ing it, on the coordinator's disk.
  double fsync_latency() {
    const std::string path = setup_.directory().file("fsync-latency").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const std::string block(4096, 'x');
    std::vector<double> samples;
    const Clock::time_point started = Clock::now();
    while (Clock::now() - started < 1s) {
      const Clock::time_point at = Clock::now();
      if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
          ::fsync(fd) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path);
      }
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    }
    ::close(fd);
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }

  double percentile(double fraction) const {
    if (claim_latencies_.empty()) return 0;
    const auto index = static_cast<std::size_t>(fraction * (claim_latencies_.size() - 1));
    return claim_latencies_[index];
  }

  Options options_;
  support::CoordinatorSetup setup_;
  std::atomic<int> completed_{0};
  std::mutex mutex_;
  std::vector<double> claim_latencies_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    Bench bench(parse_options(argc, argv));
    bench.run();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "coordinator_throughput: %s\n", error.what());
    return 1;
  }
}
