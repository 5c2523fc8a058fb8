// The network status an observer reads: the real velnor-compute coordinator on a loopback port
// with 4, 32 and 128 enrolled nodes, each of which sent one heartbeat, answers GET /v1/status
// over one keep-alive connection, one request at a time. The networks take turns in rounds, so
// all see the same machine. For each size it prints the status requests per second and the
// milliseconds per request, and at the end the ratio of the 128-node time per request over the
// 4-node one (1 when the answer's cost did not grow with the nodes; the answer itself grows, so
// somewhat above 1 is expected). A benchmark, not a test: it asserts nothing about speed.
//
//   coordinator_status [--requests N]    (default 2000 per network)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "keep_alive_client.hpp"
#include "options.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSizes[] = {4, 32, 128};
// The networks take turns in this many rounds.
constexpr int kRounds = 10;

// One running coordinator whose nodes have all sent a heartbeat.
class Network {
 public:
  explicit Network(int nodes) : setup_(node_ids(nodes)) {
    setup_.write_config();
    coordinator_ = std::make_unique<support::BackgroundProcess>(setup_.command());
    if (!setup_.wait_listening(*coordinator_)) {
      throw std::runtime_error("coordinator did not start: " + coordinator_->stderr_text());
    }
    client_ = std::make_unique<bench::KeepAliveClient>(setup_.port());
    for (const auto& [node, token] : setup_.node_tokens) {
      const std::string body = R"({"node_id":")" + node +
                               R"(","label":"bench","capabilities":["sha256","text_stats"],)"
                               R"("version":"bench","slots":1,"active_jobs":[],"sync_cursor":0})";
      const support::HttpAnswer answer = client_->post("/v1/nodes/heartbeat", token, body);
      if (answer.status != 200) throw std::runtime_error("heartbeat refused: " + answer.body);
    }
    status_ = support::request_text("GET", "/v1/status", {support::bearer(setup_.observer_token)});
  }

  ~Network() {
    coordinator_->send_signal(SIGTERM);
    coordinator_->wait_exit(30s);
  }

  // Asks for the status `requests` times; answers the seconds taken.
  double ask(int requests) {
    const Clock::time_point started = Clock::now();
    for (int i = 0; i < requests; ++i) {
      const support::HttpAnswer answer = client_->exchange(status_);
      if (answer.status != 200 || answer.body.find(R"("online":true)") == std::string::npos) {
        throw std::runtime_error("unexpected answer: " + std::to_string(answer.status) + " " +
                                 answer.body.substr(0, 200));
      }
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

 private:
  static std::vector<std::string> node_ids(int nodes) {
    std::vector<std::string> ids;
    for (int i = 0; i < nodes; ++i) ids.push_back("bench-" + std::to_string(i));
    return ids;
  }

  support::CoordinatorSetup setup_;
  std::unique_ptr<support::BackgroundProcess> coordinator_;
  std::unique_ptr<bench::KeepAliveClient> client_;
  std::string status_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const int requests = bench::count_option(argc, argv, "--requests", 2000);
    std::vector<std::unique_ptr<Network>> networks;
    for (int nodes : kSizes) networks.push_back(std::make_unique<Network>(nodes));
    std::vector<double> seconds(networks.size(), 0.0);
    for (int round = 0; round < kRounds; ++round) {
      const int share = requests / kRounds + (round < requests % kRounds ? 1 : 0);
      for (std::size_t i = 0; i < networks.size(); ++i) seconds[i] += networks[i]->ask(share);
    }
    std::printf("%d status requests per network, one at a time\n", requests);
    for (std::size_t i = 0; i < networks.size(); ++i) {
      std::printf("status requests/s with %d nodes    %.1f\n", kSizes[i], requests / seconds[i]);
      std::printf("ms per status with %d nodes        %.3f\n", kSizes[i],
                  1000.0 * seconds[i] / requests);
    }
    std::printf("ms per status 128/4                %.3f\n", seconds.back() / seconds.front());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "coordinator_status: %s\n", error.what());
    return 1;
  }
}
