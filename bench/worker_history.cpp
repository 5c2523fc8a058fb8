// Worker history from the coordinator's own copies: an operator asks the real velnor-compute
// coordinator on a loopback port for the first `logs` page of a worker, first with 1000 stored
// events, then with the event store full (262144 events, all of that worker, all within the hour).
// No storage node is configured, so every answer is the local page. Both runs happen in one process
// on the same disk; it prints the pages per second of each and their ratio (full over small). A
// page reads at most 101 rows, so the full store should cost little more. A benchmark, not a test:
// it asserts nothing about speed.
//
//   worker_history [--requests N]    (default 200)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"
#include "telemetry/operational_events.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The event store's row limit, and the small store.
constexpr int kFullRows = 262144;
constexpr int kSmallRows = 1000;
constexpr const char* kNode = "bench-node";

int parse_requests(int argc, char** argv) {
  int requests = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) throw std::runtime_error("option values must be positive: " + name);
    if (name != "--requests") throw std::runtime_error("unknown option " + name);
    requests = value;
  }
  return requests;
}

// Asks for the first logs page `requests` times over one connection; answers pages per second.
double run_store(int rows, int requests) {
  support::CoordinatorSetup setup({kNode});
  setup.write_config();
  {
    // The first start creates the schema; the store is filled while the coordinator is down.
    support::BackgroundProcess coordinator(setup.command());
    if (!coordinator.wait_for_stderr("listening on")) {
      throw std::runtime_error("coordinator did not start: " + coordinator.stderr_text());
    }
    coordinator.send_signal(SIGTERM);
    coordinator.wait_exit(30s);
  }
  {
    std::string payload;
    operational_events::Event::job(operational_events::Code::job_completed, "sha256",
                                   std::chrono::milliseconds(1500))
        .write_json(payload);
    sqlite::Database db = sqlite::Database::open(setup.database());
    sqlite::Transaction transaction(db);
    // Arrivals spread over the last half hour, in arrival order.
    const std::int64_t now = timekeeping::system_clock().now_unix();
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
        "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest,stored) "
        "SELECT 'event-'||i,?2,?3,?3-1800+i*1800/?1,?4,'',1 FROM n",
        rows, kNode, now, payload);
    transaction.commit();
  }

  support::BackgroundProcess coordinator(setup.command());
  if (!coordinator.wait_for_stderr("listening on")) {
    throw std::runtime_error("coordinator did not start: " + coordinator.stderr_text());
  }
  const support::HttpFields fields{support::bearer(setup.producer_token),
                                   {"Content-Type", "application/json"}};
  const std::string request = support::request_text(
      "POST", "/v1/worker-observations", fields,
      std::string(R"({"node_id":")") + kNode + R"(","range":"1h","view":"logs"})");
  std::unique_ptr<support::HttpConnection> connection;
  const Clock::time_point started = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (!connection) connection = std::make_unique<support::HttpConnection>(setup.port());
    connection->send(request);
    const support::HttpAnswer answer = connection->read_answer();
    if (answer.status != 200 || answer.body.find(R"("next_cursor":"c-)") == std::string::npos) {
      std::fprintf(stderr, "worker_history: unexpected answer: %d %s\n", answer.status,
                   answer.body.substr(0, 200).c_str());
      std::exit(1);
    }
    const std::optional<std::string> close = answer.header("connection");
    if (close && *close == "close") connection.reset();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  coordinator.send_signal(SIGTERM);
  coordinator.wait_exit(30s);
  return requests / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int requests = parse_requests(argc, argv);
    const double small = run_store(kSmallRows, requests);
    const double full = run_store(kFullRows, requests);
    std::printf("%d first logs pages of one worker\n", requests);
    std::printf("pages/s with %d stored events   %.1f\n", kSmallRows, small);
    std::printf("pages/s with %d stored events %.1f\n", kFullRows, full);
    std::printf("full/small                        %.3f\n", full / small);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "worker_history: %s\n", error.what());
    return 1;
  }
}
