// Coordinator memory under the largest submissions: the real velnor-compute coordinator on a
// loopback port takes rounds of eight POST /v1/jobs at once, each with a payload just under the
// default 30 MiB limit. Prints its memory when idle before the load (a settling time after its
// start: 60 s unless --settle says otherwise), the peak during the load and what stays once it is
// over: resident, proportional (PSS), anonymous and file pages, and threads, with the ratio of
// retained to idle resident memory (the goal is 2 or less). A benchmark, not a test: it asserts
// nothing.
//
//   coordinator_memory [--rounds N] [--concurrent N] [--settle S]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "process_memory.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;

struct Options {
  int rounds = 4;
  int concurrent = 8;
  std::chrono::seconds settle = bench::kIdleSettle;
};

Options parse_options(int argc, char** argv) {
  if (argc % 2 == 0) throw std::runtime_error("every option takes a value");
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--settle") {
      options.settle = bench::settle_value(argv[i + 1]);
      continue;
    }
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) throw std::runtime_error("option values must be positive: " + name);
    if (name == "--rounds") {
      options.rounds = value;
    } else if (name == "--concurrent") {
      options.concurrent = value;
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return options;
}

// A submission whose body is just under the limit: the payload's text is one long string.
std::string submission() {
  const std::size_t text_bytes = 30 * 1024 * 1024 - 4096;
  std::string body =
      R"({"id":")" + codec::new_uuid_v4() + R"(","kind":"sha256","payload":{"text":")";
  body.append(text_bytes, 'x');
  body += "\"}}";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    support::CoordinatorSetup setup({"bench-0"});
    // Room in the queue for every submission of every round.
    setup.write_config(
        "max_queue_bytes = " +
        std::to_string(std::int64_t{options.rounds} * options.concurrent * 32 * 1024 * 1024) +
        "\n");
    const auto started = std::chrono::steady_clock::now();
    support::BackgroundProcess coordinator(setup.command());
    if (!setup.wait_listening(coordinator)) {
      throw std::runtime_error("coordinator did not start: " + coordinator.stderr_text());
    }
    const support::HttpFields fields{support::bearer(setup.producer_token),
                                     {"Content-Type", "application/json"}};
    // One request first, so that the idle figure counts what serving at all needs.
    support::http_exchange(
        setup.port(),
        support::request_text("GET", "/v1/status", {support::bearer(setup.observer_token)}));
    std::this_thread::sleep_until(
        std::max(started + options.settle, std::chrono::steady_clock::now() + 1s));
    const support::MemoryFigures idle = support::memory_figures(coordinator.pid());
    const double idle_age =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    int refused = 0;
    for (int round = 0; round < options.rounds; ++round) {
      std::vector<std::string> bodies;
      for (int i = 0; i < options.concurrent; ++i) {
        bodies.push_back(support::request_text("POST", "/v1/jobs", fields, submission()));
      }
      std::vector<int> statuses(bodies.size());
      std::vector<std::thread> senders;
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        senders.emplace_back(
            [&, i] { statuses[i] = support::http_exchange(setup.port(), bodies[i], 120s).status; });
      }
      for (std::thread& sender : senders) sender.join();
      for (int status : statuses) refused += status != 202;
    }
    std::this_thread::sleep_for(2s);
    const support::MemoryFigures retained = support::memory_figures(coordinator.pid());
    coordinator.send_signal(SIGTERM);
    coordinator.wait_exit(30s);

    std::printf("idle, %.0f s after the start\n", idle_age);
    bench::print_memory("idle", idle);
    std::printf("rounds %d of %d submissions of 30 MiB (%d not accepted)\n", options.rounds,
                options.concurrent, refused);
    bench::print_mib("resident peak", retained.peak);
    bench::print_memory("retained", retained);
    bench::print_ratio("retained / idle (resident)", retained.resident, idle.resident);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "coordinator_memory: %s\n", error.what());
    return 1;
  }
}
