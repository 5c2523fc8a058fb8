// A coordinator opened in-process on a fresh database with a manual clock, for the tests of the
// job routes and the scheduler, and small writers of the rows those read (heartbeat rows, jobs,
// capacity reports, restart commands).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/coordinator_top.hpp"
#include "coordinator/http_message.hpp"
#include "coordinator/router.hpp"
#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "protocol/capacity_report.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "telemetry/operational_events.hpp"

// Rows are written with designated initializers that name only what a case needs; g++ 12 warns
// about every member left to its default even then.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace job_fixture {

inline constexpr std::int64_t kNow = 1700000000;

// An answer that hands out a credential keeps it in its wiped body alone (secret_body); the checks
// read it as text.
inline coordinator::Response readable(coordinator::Response answer) {
  if (!answer.secret_body.empty()) {
    EXPECT_TRUE(answer.body.empty());
    answer.body = std::string(answer.secret_body);
  }
  return answer;
}

// The one answer of the event upload route to anything it refuses.
inline constexpr std::string_view kEventRefusal =
    R"({"error":"worker event transport unavailable or invalid"})";

// A valid completed-job event at `now` whose id is numbered `n`.
inline operational_events::Event job_event(int n, std::int64_t now) {
  operational_events::Event made;
  made.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
            std::to_string(n);
  made.occurred_at = now;
  made.code = operational_events::Code::job_completed;
  made.level = operational_events::Level::info;
  made.kind = operational_events::EventKind::sha256;
  made.version = "0.7.13";
  return made;
}

// Enrolled node ids with the capabilities the configuration grants them.
using Nodes = std::map<std::string, std::vector<std::string>>;

inline std::vector<std::string> node_ids(const Nodes& nodes) {
  std::vector<std::string> ids;
  for (const auto& [id, capabilities] : nodes) ids.push_back(id);
  return ids;
}

// The enrolled nodes with the capabilities the configuration grants them; `adjust` may change the
// rest of the configuration before the coordinator opens.
class Fixture {
 public:
  explicit Fixture(const Nodes& nodes,
                   const std::function<void(config::CoordinatorConfig&)>& adjust = {})
      : setup(node_ids(nodes)), state(open(nodes, adjust, clock)), nodes_(nodes), adjust_(adjust) {}
  // The same on `other`, which the coordinator reads instead of `clock` (set_now() then moves
  // nothing it sees); `other` must outlive the fixture.
  Fixture(const Nodes& nodes, const timekeeping::Clock& other,
          const std::function<void(config::CoordinatorConfig&)>& adjust = {})
      : setup(node_ids(nodes)), state(open(nodes, adjust, other)), nodes_(nodes), adjust_(adjust) {}

  support::CoordinatorSetup setup;
  timekeeping::ManualClock clock{kNow};
  coordinator::Coordinator state;

  std::int64_t now() const { return clock.now_unix(); }
  // Lets time pass until `unix_seconds`, both clocks moving; an earlier time steps the wall clock
  // back, as a clock adjustment would.
  void set_now(std::int64_t unix_seconds) {
    const std::int64_t now = clock.now_unix();
    if (unix_seconds >= now) {
      clock.advance(std::chrono::seconds(unix_seconds - now));
    } else {
      clock.set_unix(unix_seconds);
    }
  }

  coordinator::Headers producer() const { return bearer(setup.producer_token); }
  coordinator::Headers node(const std::string& id) const {
    return bearer(setup.node_tokens.at(id));
  }

  static coordinator::Headers bearer(std::string_view token) {
    coordinator::Headers headers;
    headers.add("Authorization", "Bearer " + std::string(token));
    return headers;
  }

  // Runs fn(db) under the database lock.
  template <class F>
  decltype(auto) db(F&& fn) const {
    return state.db(std::forward<F>(fn));
  }

  // The first column of the first row of `sql`, or nullopt.
  template <class T, class... Args>
  std::optional<T> value(std::string_view sql, const Args&... args) const {
    return db([&](sqlite::Database& db) { return db.query_value<T>(sql, args...); });
  }

  template <class... Args>
  void execute(std::string_view sql, const Args&... args) const {
    db([&](sqlite::Database& db) { db.execute(sql, args...); });
  }

  // Sets the wall clock to `unix_seconds` at once, as an adjustment would (no time passes), and
  // has the coordinator take the step there and then, as its next request would. For a fixture
  // whose coordinator reads `clock`.
  void step_clock(std::int64_t unix_seconds) {
    clock.set_unix(unix_seconds);
    db([](sqlite::Database&) {});
  }

  // Stops the coordinator and opens it again on the same database and configuration, the wall
  // clock set to `unix_seconds` while it was stopped. For a fixture whose coordinator reads
  // `clock`.
  void restart_at(std::int64_t unix_seconds) {
    { coordinator::Coordinator closing = std::move(state); }
    clock.set_unix(unix_seconds);
    state = open(nodes_, adjust_, clock);
  }

  // A heartbeat row as the heartbeat route writes it.
  void heartbeat_row(const std::string& id, const std::vector<std::string>& capabilities,
                     std::uint32_t slots, std::int64_t last_seen) const {
    execute(
        "INSERT INTO nodes VALUES(?1,'',?2,?3,'',?4,0,0) ON CONFLICT(id) DO UPDATE SET "
        "last_seen=excluded.last_seen,capabilities=excluded.capabilities,slots=excluded.slots",
        id, last_seen, json::to_text(capabilities), slots);
  }

  struct Job {
    std::string id;
    std::string kind = "sha256";
    std::string status = "queued";
    std::int64_t created = kNow;
    std::optional<std::int64_t> updated;  // defaults to created
    std::optional<std::string> node_id;
    std::optional<std::string> claim_id;
    std::optional<std::int64_t> lease_until;
    std::int64_t attempts = 0;
    std::string payload = "{}";
    std::optional<std::string> result;
    std::optional<std::string> error;
  };

  // Inserts a job row and returns its seq.
  std::int64_t job(const Job& job) const {
    return db([&](sqlite::Database& db) {
      db.execute(
          "INSERT INTO jobs(id,kind,payload,payload_hash,status,node_id,claim_id,lease_until,"
          "attempts,result,error,created,updated)VALUES(?1,?2,?3,'',?4,?5,?6,?7,?8,?9,?10,?11,?12)",
          job.id, job.kind, job.payload, job.status, job.node_id, job.claim_id, job.lease_until,
          job.attempts, job.result, job.error, job.created, job.updated.value_or(job.created));
      return db.last_insert_rowid();
    });
  }

  void capacity(const std::string& node_id, const std::string& capacity_json,
                std::int64_t received_at) const {
    execute("INSERT OR REPLACE INTO node_capacity VALUES(?1,?2,?3)", node_id, capacity_json,
            received_at);
  }

  void restart_command(const std::string& node_id, const std::string& status) const {
    execute(
        "INSERT INTO node_restart_commands(id,node_id,claim_id,action,prepare,boot_id,status,"
        "fingerprint,expires,created,updated)VALUES(?1,?2,'c','restart',0,'b',?3,x'00',0,0,0)",
        node_id + "-" + status, node_id, status);
  }

  // Dispatches a request through the real router, as the HTTP server would.
  coordinator::Response request(const std::string& method, const std::string& path,
                                coordinator::Headers headers, std::string body = {},
                                std::string peer_address = "127.0.0.1") const {
    coordinator::Request request;
    request.method = method;
    request.path = path;
    request.headers = std::move(headers);
    request.headers.add("Content-Type", "application/json");
    request.body.assign(body);
    request.peer_address = std::move(peer_address);
    coordinator::Match match = coordinator::match(request.method, request.path);
    coordinator::Router router = coordinator::router(state);
    return router.dispatch(match.route, request, match);
  }

 private:
  Nodes nodes_;
  std::function<void(config::CoordinatorConfig&)> adjust_;

  coordinator::Coordinator open(const Nodes& nodes,
                                const std::function<void(config::CoordinatorConfig&)>& adjust,
                                const timekeeping::Clock& read) {
    config::CoordinatorConfig config = setup.record();
    for (const auto& [id, capabilities] : nodes) config.nodes.at(id).capabilities = capabilities;
    if (adjust) adjust(config);
    return coordinator::Coordinator::open(std::move(config), read);
  }
};

// node-a, taking sha256, and the designated storage node, with a configuration (vaulted()) whose
// credential vault key is a file beside the database: for the tests of sealed credentials.
inline Nodes vaulted_nodes() {
  return {{"node-a", {"sha256"}},
          {std::string(build::kDesignatedStorageNode), {"metrics.store.v1"}}};
}
inline void vaulted(config::CoordinatorConfig& config) {
  config.metrics_storage_node = std::string(build::kDesignatedStorageNode);
  config.postgres_vault_key_file = config.database.parent_path() / "vault.key";
  support::write_private_file(*config.postgres_vault_key_file, std::string(32, 'v'));
}

// How the wall clock goes back, for the tests of what follows it: stepped while the coordinator
// runs, or set back while it was stopped.
struct ClockSetBack {
  std::string name;
  void (*set_back)(Fixture& fixture, std::int64_t unix_seconds);
};

inline void PrintTo(const ClockSetBack& how, std::ostream* out) { *out << how.name; }

inline std::vector<ClockSetBack> clock_set_backs() {
  return {{"Stepped", [](Fixture& fixture, std::int64_t at) { fixture.step_clock(at); }},
          {"WhileStopped", [](Fixture& fixture, std::int64_t at) { fixture.restart_at(at); }}};
}

inline std::string clock_set_back_name(const ::testing::TestParamInfo<ClockSetBack>& info) {
  return info.param.name;
}

// A server-mode capacity report that accepts `max_jobs` jobs with the given GPUs.
inline worker_capacity::Capacity server_report(std::uint32_t max_jobs,
                                               std::vector<worker_capacity::Gpu> gpus = {}) {
  worker_capacity::Capacity report;
  report.desktop.enabled = false;
  report.desktop.accepting_jobs = true;
  report.desktop.reason = worker_desktop::AdmissionReason::server;
  report.desktop.max_jobs = max_jobs;
  report.gpus = std::move(gpus);
  return report;
}

// An NVIDIA GPU entry with the given index and state.
inline worker_capacity::Gpu gpu(std::uint32_t index, bool available = true, bool active = false,
                                std::optional<std::uint8_t> utilization = std::nullopt,
                                std::optional<std::uint8_t> memory = std::nullopt) {
  worker_capacity::Gpu entry;
  entry.id = "nvidia-" + std::to_string(index);
  entry.backend = "nvidia-nvenc";
  entry.index = index;
  entry.model = "Test GPU";
  entry.available = available;
  entry.active = active;
  entry.utilization_percent = utilization;
  entry.memory_percent = memory;
  return entry;
}

}  // namespace job_fixture
