// Worker history from the coordinator's own copies: an operator asks the real velnor-compute
// coordinator on a loopback port for the first `logs` page of a worker, first with 1000 stored
// events, then with the event store full (262144 events, all of that worker, all within the hour).
// No storage node is configured, so every answer is the local page. The reference is the route's
// own query: the same SQL on the same database file, run in this process through the same SQLite
// layer, reading the same 101 rows. Route and query take turns in rounds, so both see the same
// machine. For each store it prints the route's pages per second, the bare query's and their
// ratio (route over query), then the rate of GET /v1/status on the same coordinator and
// connection (the floor of any request there: one node, nothing to read) and the route's ratio to
// it, then the route's own work without HTTP (the same question through the router of a
// coordinator opened in this process once the server has stopped) and its ratio to the bare
// query, and at the end the ratio of the full store's route over the small one's. A benchmark, not
// a test: it asserts nothing about speed.
//
//   worker_history [--requests N]    (default 2000 of each, per store)
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_top.hpp"
#include "coordinator/http_message.hpp"
#include "coordinator/router.hpp"
#include "coordinator/worker_observations.hpp"
#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "options.hpp"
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
// Route and query alternate in this many rounds.
constexpr int kRounds = 10;

struct Rates {
  double route = 0;
  double query = 0;
  // GET /v1/status of the same one-node coordinator over the same connection: what any request
  // costs, the floor under the route's rate.
  double status = 0;
  // The same question through the coordinator's router in this process, without HTTP: the
  // route's own work (its upkeep pass, the page and the storage state around it).
  double in_process = 0;
};

// Asks the question `pages` times through the router of a coordinator opened in this process on
// the same database; answers the seconds.
double route_in_process(const support::CoordinatorSetup& setup, const std::string& body,
                        int pages) {
  const coordinator::Coordinator state = coordinator::Coordinator::open(setup.record());
  const coordinator::Router router = coordinator::router(state);
  coordinator::Request asked;
  asked.method = "POST";
  asked.path = "/v1/worker-observations";
  asked.headers.add("Authorization", "Bearer " + setup.producer_token);
  asked.headers.add("Content-Type", "application/json");
  asked.peer_address = "127.0.0.1";
  const coordinator::Match match = coordinator::match(asked.method, asked.path);
  const Clock::time_point started = Clock::now();
  for (int page = 0; page < pages; ++page) {
    coordinator::Request request = asked;
    request.body = body;
    const coordinator::Response answer = router.dispatch(match.route, request, match);
    if (answer.status != 200) throw std::runtime_error("in-process route: " + answer.body);
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Reads the first logs page's rows the way the route does, `pages` times; answers the seconds.
double bare_query(sqlite::Database& db, std::int64_t now, int pages) {
  const Clock::time_point started = Clock::now();
  std::size_t bytes = 0;
  for (int page = 0; page < pages; ++page) {
    sqlite::Statement select = db.prepare(coordinator::worker_observations::kLocalEvents);
    int rows = 0;
    for (bool more = select.query(kNode, now - 3600, std::numeric_limits<std::int64_t>::max());
         more; more = select.step()) {
      const auto seq = select.column<std::int64_t>(0);
      const auto received = select.column<std::int64_t>(1);
      const std::string payload = select.column<std::string>(2);
      bytes += payload.size() + static_cast<std::size_t>((seq ^ received) & 1);
      ++rows;
    }
    if (rows != 101) throw std::runtime_error("the bare query read " + std::to_string(rows));
  }
  if (bytes == 0) throw std::runtime_error("the bare query read nothing");
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Asks for the first logs page `requests` times over one connection and runs the bare query as
// often, in alternating rounds; answers pages per second of each.
Rates run_store(int rows, int requests) {
  support::CoordinatorSetup setup({kNode});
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
  if (!setup.wait_listening(coordinator)) {
    throw std::runtime_error("coordinator did not start: " + coordinator.stderr_text());
  }
  const support::HttpFields fields{support::bearer(setup.producer_token),
                                   {"Content-Type", "application/json"}};
  const std::string question =
      std::string(R"({"node_id":")") + kNode + R"(","range":"1h","view":"logs"})";
  const std::string request =
      support::request_text("POST", "/v1/worker-observations", fields, question);
  sqlite::Database db = sqlite::Database::open(setup.database(), sqlite::OpenMode::kReadOnly);
  std::unique_ptr<support::HttpConnection> connection;
  const std::string status =
      support::request_text("GET", "/v1/status", {support::bearer(setup.observer_token)});
  double route_seconds = 0;
  double query_seconds = 0;
  double status_seconds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int share = requests / kRounds + (round < requests % kRounds ? 1 : 0);
    const Clock::time_point started = Clock::now();
    for (int i = 0; i < share; ++i) {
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
    route_seconds += std::chrono::duration<double>(Clock::now() - started).count();
    const Clock::time_point status_started = Clock::now();
    for (int i = 0; i < share; ++i) {
      if (!connection) connection = std::make_unique<support::HttpConnection>(setup.port());
      connection->send(status);
      const support::HttpAnswer answer = connection->read_answer();
      if (answer.status != 200) {
        std::fprintf(stderr, "worker_history: unexpected status answer: %d\n", answer.status);
        std::exit(1);
      }
      const std::optional<std::string> close = answer.header("connection");
      if (close && *close == "close") connection.reset();
    }
    status_seconds += std::chrono::duration<double>(Clock::now() - status_started).count();
    // The route read the clock at about the same moment; the window starts half an hour back.
    query_seconds += bare_query(db, timekeeping::system_clock().now_unix(), share);
  }
  coordinator.send_signal(SIGTERM);
  coordinator.wait_exit(30s);
  const double in_process_seconds = route_in_process(setup, question, requests);
  return {requests / route_seconds, requests / query_seconds, requests / status_seconds,
          requests / in_process_seconds};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int requests = bench::count_option(argc, argv, "--requests", 2000);
    const Rates small = run_store(kSmallRows, requests);
    const Rates full = run_store(kFullRows, requests);
    std::printf("%d first logs pages of one worker, and as many bare queries, per store\n",
                requests);
    for (const auto& [rows, rates] : {std::pair{kSmallRows, small}, std::pair{kFullRows, full}}) {
      std::printf("route pages/s with %d stored events       %.1f\n", rows, rates.route);
      std::printf("bare query pages/s with %d stored events  %.1f\n", rows, rates.query);
      std::printf("route/bare query with %d stored events    %.3f\n", rows,
                  rates.route / rates.query);
      std::printf("status requests/s with %d stored events   %.1f\n", rows, rates.status);
      std::printf("route/status with %d stored events        %.3f\n", rows,
                  rates.route / rates.status);
      std::printf("in-process route pages/s with %d stored events  %.1f\n", rows, rates.in_process);
      std::printf("in-process route/bare query with %d stored events  %.3f\n", rows,
                  rates.in_process / rates.query);
    }
    std::printf("route full/small                           %.3f\n", full.route / small.route);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "worker_history: %s\n", error.what());
    return 1;
  }
}
