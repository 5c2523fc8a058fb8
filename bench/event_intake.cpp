// Operational event intake: batches of 32 new events posted by simulated workers to the real
// velnor-compute coordinator on a loopback port, first into an empty event store, then into a store
// filled to its row limit with confirmed events, so that every batch evicts 32 of them. Both runs
// happen in one process on the same disk; it prints the events per second of each and their ratio
// (full over empty). The capacity check reads running totals, so the full store should cost only
// the evictions. A benchmark, not a test: it asserts nothing about speed.
//
//   event_intake [--batches N] [--clients N]    (defaults 200 and 4)
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/sqlite.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"
#include "telemetry/operational_events.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The event store's row limit.
constexpr int kStoreRows = 262144;
constexpr int kBatchEvents = 32;

struct Options {
  int batches = 200;
  int clients = 4;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) throw std::runtime_error("option values must be positive: " + name);
    if (name == "--batches") {
      options.batches = value;
    } else if (name == "--clients") {
      options.clients = value;
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return options;
}

std::vector<std::string> node_ids(int clients) {
  std::vector<std::string> ids;
  for (int i = 0; i < clients; ++i) ids.push_back("bench-" + std::to_string(i));
  return ids;
}

// A batch of 32 new events of `node`, as a worker uploads it.
std::string batch_body(const std::string& node) {
  operational_events::Batch batch;
  batch.node_id = node;
  for (int i = 0; i < kBatchEvents; ++i) {
    operational_events::Event event = operational_events::Event::job(
        operational_events::Code::job_completed, "sha256", std::chrono::milliseconds(1500));
    batch.events.push_back(std::move(event));
  }
  batch.queued_count = 100;
  std::string body;
  batch.write_json(body);
  return body;
}

// One store: a coordinator of its own, optionally filled to the row limit with confirmed events
// before it starts. Answers events per second.
double run_store(const Options& options, bool full) {
  support::CoordinatorSetup setup(node_ids(options.clients));
  setup.write_config();
  {
    // The first start creates the schema; the store is filled while the coordinator is down.
    support::BackgroundProcess coordinator(setup.command());
    if (!setup.wait_listening(coordinator)) {
      throw std::runtime_error("coordinator did not start: " + coordinator.stderr_text());
    }
    coordinator.send_signal(SIGTERM);
    coordinator.wait_exit(30s);
  }
  if (full) {
    std::string sample;
    operational_events::Event::make(operational_events::Code::worker_ready).write_json(sample);
    sqlite::Database db = sqlite::Database::open(setup.database());
    sqlite::Transaction transaction(db);
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
        "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest,stored) "
        "SELECT 'filler-'||i,'bench-0',?2,?2,?3,'',1 FROM n",
        kStoreRows, timekeeping::system_clock().now_unix(), sample);
    transaction.commit();
  }

  support::BackgroundProcess coordinator(setup.command());
  if (!setup.wait_listening(coordinator)) {
    throw std::runtime_error("coordinator did not start: " + coordinator.stderr_text());
  }
  std::atomic<int> next{0};
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  const Clock::time_point started = Clock::now();
  for (int i = 0; i < options.clients; ++i) {
    threads.emplace_back([&, node = "bench-" + std::to_string(i)] {
      const std::string& token = setup.node_tokens.at(node);
      std::unique_ptr<support::HttpConnection> connection;
      const support::HttpFields fields{support::bearer(token),
                                       {"Content-Type", "application/json"}};
      while (next++ < options.batches) {
        const std::string request =
            support::request_text("POST", "/v1/nodes/events", fields, batch_body(node));
        if (!connection) connection = std::make_unique<support::HttpConnection>(setup.port());
        connection->send(request);
        const support::HttpAnswer answer = connection->read_answer();
        if (answer.status != 200) {
          std::fprintf(stderr, "event_intake: batch refused: %d %s\n", answer.status,
                       answer.body.c_str());
          std::exit(1);
        }
        const std::optional<std::string> close = answer.header("connection");
        if (close && *close == "close") connection.reset();
        ++sent;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  coordinator.send_signal(SIGTERM);
  coordinator.wait_exit(30s);
  return sent * kBatchEvents / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    const double empty = run_store(options, false);
    const double full = run_store(options, true);
    std::printf("batches %d of %d events, %d clients\n", options.batches, kBatchEvents,
                options.clients);
    std::printf("events/s into an empty store        %.1f\n", empty);
    std::printf("events/s into a full store (evicts) %.1f\n", full);
    std::printf("full/empty                          %.3f\n", full / empty);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "event_intake: %s\n", error.what());
    return 1;
  }
}
