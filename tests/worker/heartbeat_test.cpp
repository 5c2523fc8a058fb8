/*
 * Checks the worker's heartbeat against a coordinator played by a loopback HTTP server: a single
 * request and its reply, the capacity report, and the loop that repeats heartbeats. The reply
 * carries switches that decide which reports the loop sends next and what the shared state allows.
 * The fixture holds a real store, health monitor and runtime, and counts recorded events and
 * client rebuilds. Loop tests run until the server has seen enough requests, cancel the loop, and
 * then compare requests, events and printed text. Servers in those tests leave the last heartbeat
 * unanswered, which gives the loop a fixed place to stop.
 */
#include "worker/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/build_constants.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/system_load.hpp"
#include "protocol/job_kinds.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/operational_events.hpp"

namespace {

using namespace std::chrono_literals;
using operational_events::Code;
using support::LoopbackServer;
using support::ReceivedRequest;
using support::ScriptedReply;

const std::string kHeartbeatToken = "node-token-0123456789abcdefghijklmnopqrstuvwxyz";
// Holds all five switches. The other two members, ok and lease_seconds, switch nothing on, as the
// first case of the switch test shows.
const std::string kAllOn =
    R"({"ok":true,"lease_seconds":120,"worker_health_reporting":true,)"
    R"("node_control_reporting":true,"worker_event_reporting":true,)"
    R"("mongo_provisioning_reporting":true,"worker_capacity_reporting":true})";

// A machine load that reads the same every time.
class FixedLoad final : public system_load::Sampler {
 public:
  FixedLoad(std::optional<double> cpu, system_load::Memory memory) : cpu_(cpu), memory_(memory) {}
  // Does nothing, so the readings given at construction stay as they are however often the sampler
  // refreshes.
  void refresh() override {}
  std::optional<double> cpu_usage() const override { return cpu_; }
  system_load::Memory memory() const override { return memory_; }

 private:
  std::optional<double> cpu_;
  system_load::Memory memory_;
};

// With no processor reading and the default memory, the heartbeat's telemetry is null, which suits
// tests that don't look at the load.
std::shared_ptr<metrics::Sampler> sampler_of(std::optional<double> cpu,
                                             system_load::Memory memory = {}) {
  return std::make_shared<metrics::Sampler>(std::make_unique<FixedLoad>(cpu, memory));
}

std::string path_of(const ReceivedRequest& request) {
  // Takes the text between the first two spaces: in "POST /v1/nodes/health HTTP/1.1" start is 5
  // and the next space is at 21, which leaves 16 characters. A head without a space comes back
  // whole, because npos + 1 wraps to 0.
  const auto start = request.head.find(' ') + 1;
  return request.head.substr(start, request.head.find(' ', start) - start);
}

// Boost.JSON keeps members in the order they were parsed, so comparing this list checks the order
// of the body as well as its names.
std::vector<std::string> keys_of(const boost::json::value& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) keys.emplace_back(member.key());
  return keys;
}

std::vector<std::string> strings_of(const boost::json::value& value) {
  std::vector<std::string> strings;
  for (const auto& element : value.as_array()) strings.emplace_back(element.as_string());
  return strings;
}

// Compares field by field, so a switch added to the type must be added here too, or tests will not
// notice a difference in it.
bool same_switches(const worker::Switches& a, const worker::Switches& b) {
  return a.health == b.health && a.node_control == b.node_control && a.events == b.events &&
         a.mongo_provisioning == b.mongo_provisioning && a.capacity == b.capacity;
}

worker::Switches all_on() { return {true, true, true, true, true}; }

Claim claim(std::string claim_id) {
  // Initializers in braces are evaluated from left to right, so job_id copies the text before
  // claim_id moves it away. Swapping the two would leave job_id with whatever the move left
  // behind.
  return Claim{.job_id = "job-" + claim_id,
               .claim_id = std::move(claim_id),
               .kind = "sha256",
               .payload = {R"({"text":"x"})"},
               .lease_expires_at = 4102444800};
}

class HeartbeatTest : public testing::Test {
 protected:
  HeartbeatTest() {
    worker_health::Settings settings;
    // The interval is far longer than a test runs, which keeps repeated checks out of the results.
    // The monitor starts in the constructor's body, after the member initializers, so store_ has
    // already opened the same database file.
    settings.check_interval = 24h;
    monitor_.emplace(worker_health::Monitor::start(dir_.file("worker.sqlite3"), settings));
  }

  config::WorkerConfig config_for(const LoopbackServer& server) const {
    config::WorkerConfig config;
    // The node id, label and slot count appear literally in the expected request bodies, so a
    // change here has to be made there too.
    config.node_id = "node-1";
    config.label = "Rack 4";
    config.coordinator_url = server.url("/");
    config.allow_loopback_http = true;
    config.database = dir_.file("worker.sqlite3");
    config.slots = 3;
    return config;
  }

  // A node that would run the storage kinds: the table, and the storage role active.
  worker::Snapshot storage_node_for(const LoopbackServer& server) const {
    worker::Snapshot node{config_for(server), {}};
    node.config.mongodb = metrics::MongoConfig{};
    node.prepared.storage_role_active = true;
    return node;
  }

  worker::HeartbeatOutcome beat(const worker::Snapshot& node, metrics::Sampler& sampler,
                                bool advertise_telemetry = false) {
    // Blocks until the single heartbeat is over. A refused or unreadable reply comes back as a
    // flag in the outcome, not as an exception.
    return runtime_.block_on(worker::heartbeat(node.config, node.prepared, store_, sampler, client_,
                                               kHeartbeatToken, advertise_telemetry));
  }

  worker::SharedState shared(std::uint32_t desktop_jobs = 1) {
    // Every switch the loop controls can be read back through this object. Its copies share their
    // state, so a test can keep one, hand another to the loop and see what the loop set. Zero
    // desktop jobs makes the capacity snapshot invalid.
    return worker::SharedState{
        monitor_->probe(), node_control::Controller(), events_,
        std::make_shared<std::atomic<bool>>(false),
        worker_desktop::Controller(worker_desktop::DesktopConfig{}, desktop_jobs,
                                   wire::AdmissionPriority::not_requested)};
  }

  worker::HeartbeatTask task_for(const worker::Snapshot& node, worker::SharedState state) {
    // The first client is made directly and not by factory_, so builds_ counts only the clients
    // that the loop asked for later.
    worker::HeartbeatTask task{worker::ConfigWatch(node),
                               store_,
                               worker::Transport{security::client()},
                               kHeartbeatToken,
                               std::move(state),
                               sampler_of(std::nullopt),
                               5ms,
                               factory_};
    return task;
  }

  // Runs the loop until `done` holds for what the server received, then cancels it. Returns
  // what it printed.
  std::string run_loop(worker::HeartbeatTask task, const LoopbackServer& server,
                       const std::function<bool(const std::vector<ReceivedRequest>&)>& done) {
    // Capturing starts before the loop is spawned so that its first line isn't missed. GoogleTest
    // allows one capture of stderr at a time, so the call at the end must always be reached.
    testing::internal::CaptureStderr();
    runtime::TaskSet tasks(runtime_.executor());
    tasks.spawn(worker::heartbeat_loop(std::move(task)));
    // A loop that never satisfies the condition fails after 30 seconds instead of hanging the test
    // run.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done(server.requests()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(2ms);
    }
    // Cancelling only asks the loop to stop; waiting makes sure that it has. After that nothing
    // prints or sends any more, so the captured text and the request list are final.
    tasks.cancel_all();
    runtime_.block_on(tasks.wait());
    // The condition is tested again on the final list, so it should be one that stays true as
    // requests are added, such as "at least 7".
    EXPECT_TRUE(done(server.requests())) << "the loop did not get there";
    return testing::internal::GetCapturedStderr();
  }

  int events_of(Code code) {
    // The recorder's callback may run on a runtime thread, so the list is read under the same lock
    // that guards its writes.
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& event : recorded_) count += event.code == code ? 1 : 0;
    return count;
  }

  // Declared first and therefore destroyed last, after the monitor, store and client declared
  // below it.
  runtime::Runtime runtime_{2, 2};
  support::TempDir dir_;
  std::optional<worker_health::Monitor> monitor_;
  worker::WorkerStore store_ = worker::WorkerStore::open(dir_.file("worker.sqlite3"));
  security::Client client_ = security::client();
  std::mutex mutex_;
  std::vector<operational_events::Event> recorded_;
  // The callback uses mutex_ and recorded_, so both are declared above it. It holds a pointer to
  // the fixture, so a loop given a copy must end before the fixture does, which run_loop ensures
  // by waiting.
  operational_events::Recorder events_{[this](operational_events::Event event) {
    std::lock_guard lock(mutex_);
    recorded_.push_back(std::move(event));
  }};
  std::atomic<int> builds_{0};
  worker::ClientFactory factory_ = [this] {
    ++builds_;
    return security::client();
  };
};

ScriptedReply silence() {
  ScriptedReply reply;
  reply.silent = true;
  return reply;
}

// A coordinator that answers the first `answered` heartbeats with `heartbeat(n)` (n from 1) and
// every report with `report_status`, then leaves later heartbeats unanswered. Tests stop the loop
// while it waits on such a heartbeat: cancelling the client just as a request completes can touch
// freed memory in Boost 1.81's co_spawn cancellation handler.
std::unique_ptr<LoopbackServer> coordinator(int answered,
                                            std::function<ScriptedReply(int)> heartbeat,
                                            int report_status = 200) {
  // The server keeps the lambda in a copyable function object, and an atomic can't be copied.
  // Through the shared pointer, all copies use one count, which also lives on after this function
  // returns.
  auto heartbeats = std::make_shared<std::atomic<int>>(0);
  return std::make_unique<LoopbackServer>(
      [heartbeats, answered, heartbeat, report_status](const ReceivedRequest& request) {
        if (path_of(request) != "/v1/nodes/heartbeat") {
          return LoopbackServer::answer(report_status, "");
        }
        // Only heartbeats are numbered; reports are answered above without touching the count.
        // With answered = 6, numbers 1 to 6 get a reply and number 7 is left waiting.
        const int n = ++*heartbeats;
        return n <= answered ? heartbeat(n) : silence();
      });
}

int count_path(const std::vector<ReceivedRequest>& requests, std::string_view path) {
  int count = 0;
  for (const auto& request : requests) count += path_of(request) == path ? 1 : 0;
  return count;
}

int count_text(const std::string& text, std::string_view needle) {
  int count = 0;
  // Moves on by one character after a match, so overlapping matches would count separately; the
  // message searched for here can't overlap itself.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// --- One heartbeat ---

TEST_F(HeartbeatTest, BodyNamesTheNodeItsClaimsAndItsLoad) {
  struct Case {
    std::string name;
    std::vector<std::string> claims;
    std::uint64_t cursor;
    std::optional<double> cpu;
    system_load::Memory memory;
    std::string telemetry;
  };
  // Load readings are processor percent and a used and total amount of memory: {1, 4} gives 25.0
  // percent and {1, 2} gives 50.0. One missing reading becomes null inside the object; if both are
  // missing, the whole telemetry member is null.
  const std::vector<Case> cases = {
      {"new journal, no reading", {}, 0, std::nullopt, {}, "null"},
      {"claims and a reading",
       {"claim-a", "claim-b"},
       7,
       12.5,
       {1, 4},
       R"({"cpu_percent":12.5,"memory_percent":25.0})"},
      {"memory only",
       {"claim-c"},
       9,
       std::nullopt,
       {1, 2},
       R"({"cpu_percent":null,"memory_percent":50.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store lives through all cases, so claims add up: the third heartbeat names claim-a,
    // claim-b and claim-c. That is why active_jobs is compared with the store and not with the
    // case's own list.
    for (const auto& id : c.claims) store_.save_claim(claim(id));
    // A cursor of 0 is not written, so the first case shows that a journal without a stored cursor
    // reports 0.
    if (c.cursor > 0) store_.set_state(worker::kSyncCursorKey, c.cursor);
    LoopbackServer server([](const ReceivedRequest&) { return LoopbackServer::answer(200, "{}"); });
    const auto sampler = sampler_of(c.cpu, c.memory);
    const worker::HeartbeatOutcome outcome = beat({config_for(server), {}}, *sampler);
    EXPECT_FALSE(outcome.failed);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].head.starts_with("POST /v1/nodes/heartbeat HTTP/1.1\r\n"));
    // The line breaks on both sides make this match the complete header line, so a cut or extended
    // token would not pass.
    EXPECT_NE(requests[0].head.find("\r\nAuthorization: Bearer " + kHeartbeatToken + "\r\n"),
              std::string::npos);
    const boost::json::value body = boost::json::parse(requests[0].body);
    EXPECT_EQ(keys_of(body),
              (std::vector<std::string>{"node_id", "label", "capabilities", "version", "slots",
                                        "active_jobs", "sync_cursor", "telemetry"}));
    EXPECT_EQ(body.at("node_id").as_string(), "node-1");
    EXPECT_EQ(body.at("label").as_string(), "Rack 4");
    EXPECT_EQ(strings_of(body.at("capabilities")), config_for(server).capabilities({}));
    EXPECT_EQ(body.at("version").as_string(), build::kVersion);
    // The parser stores small whole numbers as signed, and as_uint64() would throw on those;
    // to_number converts between the kinds.
    EXPECT_EQ(body.at("slots").to_number<std::uint32_t>(), 3u);
    EXPECT_EQ(strings_of(body.at("active_jobs")), store_.active());
    EXPECT_EQ(body.at("sync_cursor").to_number<std::uint64_t>(), c.cursor);
    // The expected text writes 25.0, not 25, because Boost.JSON doesn't treat a double and an
    // integer as equal.
    EXPECT_EQ(body.at("telemetry"), boost::json::parse(c.telemetry));
  }
}

TEST_F(HeartbeatTest, ReplySwitchesAreOnOnlyForTrue) {
  struct Case {
    std::string reply;
    worker::Switches expected;
  };
  // Only the JSON literal true switches something on. The number 1, the string "true", null and a
  // missing member all leave it off, and a reply that is no object leaves everything off without
  // an error.
  const std::vector<Case> cases = {
      {R"({"ok":true,"lease_seconds":120})", {}},
      {kAllOn, all_on()},
      {R"({"worker_event_reporting":1})", {}},
      {R"({"worker_event_reporting":true})", {.events = true}},
      {R"({"worker_event_reporting":"true","node_control_reporting":null})", {}},
      {R"({"worker_health_reporting":false,"worker_capacity_reporting":true})", {.capacity = true}},
      {R"({"mongo_provisioning_reporting":true,"node_control_reporting":true})",
       {.node_control = true, .mongo_provisioning = true}},
      {R"([true])", {}},
      {R"(true)", {}},
      {R"(null)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_TRUE(
        same_switches(worker::Switches::from_reply(boost::json::parse(c.reply)), c.expected));
  }

  // Through the wire: a reply that is not an object is still a successful heartbeat.
  for (const std::string& reply :
       {std::string(R"({"ok":true,"lease_seconds":120})"), kAllOn, std::string("[1]")}) {
    SCOPED_TRACE(reply);
    LoopbackServer server(
        [&](const ReceivedRequest&) { return LoopbackServer::answer(200, reply); });
    const auto sampler = sampler_of(std::nullopt);
    const worker::HeartbeatOutcome outcome = beat({config_for(server), {}}, *sampler);
    EXPECT_FALSE(outcome.failed);
    // The reply is run through the same reader directly, so this part checks only that the
    // heartbeat passes on what the reader found.
    EXPECT_TRUE(
        same_switches(outcome.switches, worker::Switches::from_reply(boost::json::parse(reply))));
  }
}

TEST_F(HeartbeatTest, RefusedOrUnreadableReplyIsAFailure) {
  struct Case {
    int status;
    std::string body;
  };
  // The first case sends every switch as true with status 503: the body of a refused heartbeat
  // must have no effect. The last two have a good status but cut-off or empty JSON, which counts
  // as a failure, unlike the readable "[1]" in the previous test.
  for (const Case& c : std::vector<Case>{{503, kAllOn}, {401, "{}"}, {200, "{\"a\":"}, {200, ""}}) {
    SCOPED_TRACE(c.status);
    LoopbackServer server(
        [&](const ReceivedRequest&) { return LoopbackServer::answer(c.status, c.body); });
    const auto sampler = sampler_of(std::nullopt);
    const worker::HeartbeatOutcome outcome = beat({config_for(server), {}}, *sampler);
    EXPECT_TRUE(outcome.failed);
    EXPECT_TRUE(same_switches(outcome.switches, worker::Switches{}));
  }
}

TEST_F(HeartbeatTest, StorageKindsAreOfferedOnlyWithEventReporting) {
  LoopbackServer server([](const ReceivedRequest&) { return LoopbackServer::answer(200, "{}"); });
  const worker::Snapshot node = storage_node_for(server);
  const auto sampler = sampler_of(std::nullopt);
  // The node could run the storage kinds both times; only the flag differs between the two
  // requests.
  beat(node, *sampler, false);
  beat(node, *sampler, true);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(strings_of(boost::json::parse(requests[0].body).at("capabilities")),
            (std::vector<std::string>{"sha256", "text_stats", "media.image-preview.v1"}));
  EXPECT_EQ(strings_of(boost::json::parse(requests[1].body).at("capabilities")),
            node.config.capabilities(node.prepared));
  // Makes sure that the full list really ends in a storage kind. Otherwise the comparison above
  // could hold for a list without any.
  EXPECT_EQ(node.config.capabilities(node.prepared).back(), job_kinds::kEventsQuery);
}

// --- Capacity report ---

TEST_F(HeartbeatTest, CapacityReportIsCheckedPostedAndJudged) {
  worker_desktop::Status valid;
  valid.accepting_jobs = true;
  valid.max_jobs = 4;
  worker_desktop::Status invalid = valid;
  invalid.max_jobs = 0;
  // Stops the test if the base snapshot is not valid; every case but the last relies on that.
  ASSERT_TRUE((worker_capacity::Capacity{valid, {}}).valid());

  struct Case {
    std::string name;
    worker_desktop::Status status;
    int reply_status;
    std::string failure;  // empty for success
    std::size_t requests;
  };
  // Any 2xx status counts as accepted, as 201 shows, and a redirect is a failure that isn't
  // followed, since only one request arrives. An invalid snapshot is stopped before sending: its
  // server would answer 200 but sees no request.
  const std::vector<Case> cases = {
      {"accepted", valid, 200, "", 1},
      {"accepted with 201", valid, 201, "", 1},
      {"refused", valid, 503, "capacity report unavailable", 1},
      {"redirected", valid, 302, "capacity report unavailable", 1},
      {"invalid snapshot", invalid, 200, "invalid worker capacity snapshot", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const ReceivedRequest&) {
      // The body is deliberately not JSON: the report is judged by its status alone.
      return LoopbackServer::answer(c.reply_status, "not json at all");
    });
    const worker_capacity::Capacity capacity{c.status, {}};
    std::string failure;
    try {
      runtime_.block_on(
          worker::report_capacity(capacity, config_for(server), client_, kHeartbeatToken));
    } catch (const errors::Error& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, c.failure);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests == 0) continue;
    EXPECT_TRUE(requests[0].head.starts_with("POST /v1/nodes/capacity HTTP/1.1\r\n"));
    EXPECT_NE(requests[0].head.find("\r\nAuthorization: Bearer " + kHeartbeatToken + "\r\n"),
              std::string::npos);
    // Compared as text, so the member order and the compact form are checked along with the
    // values.
    const std::string expected =
        R"({"node_id":"node-1","capacity":)" + json::to_text(capacity) + "}";
    EXPECT_EQ(requests[0].body, expected);
  }
}

TEST_F(HeartbeatTest, CapacityReportTransportFailureIsUnavailable) {
  std::string url;
  {
    // The server exists only to obtain an address. It is gone at the end of this block, so the
    // report below meets a port where nobody listens.
    LoopbackServer closed([](const ReceivedRequest&) { return ScriptedReply{}; });
    url = closed.url("/");
  }
  config::WorkerConfig config;
  config.node_id = "node-1";
  config.coordinator_url = url;
  config.allow_loopback_http = true;
  worker_desktop::Status status;
  status.accepting_jobs = true;
  try {
    runtime_.block_on(worker::report_capacity(worker_capacity::Capacity{status, {}}, config,
                                              client_, kHeartbeatToken));
    ADD_FAILURE() << "no error";
  } catch (const errors::Error& error) {
    // A failed connection gives the same message as a refused status, and an invalid snapshot
    // would give a different one, so the report did get as far as sending.
    EXPECT_EQ(std::string(error.what()), "capacity report unavailable");
  }
}

// --- The loop ---

TEST_F(HeartbeatTest, LoopRidesOutAnOutageAndReportsOnceBack) {
  // Heartbeats 1 to 3 fail, 4 to 6 succeed with every switch on, and 7 stays unanswered. Once the
  // seventh arrives, the reports that follow the sixth have been sent.
  const auto server = coordinator(6, [](int n) {
    return n <= 3 ? LoopbackServer::answer(503, "{}") : LoopbackServer::answer(200, kAllOn);
  });
  const worker::Snapshot node = storage_node_for(*server);
  const worker::SharedState state = shared();
  const std::string printed =
      run_loop(task_for(node, state), *server, [](const std::vector<ReceivedRequest>& seen) {
        return count_path(seen, "/v1/nodes/heartbeat") >= 7;
      });

  // Three failures in a row make one outage: a single printed line, one event for losing the
  // coordinator, one for its return, and one rebuilt client.
  EXPECT_EQ(count_text(printed, "heartbeat unavailable; retrying independently of computation\n"),
            1);
  EXPECT_EQ(events_of(Code::coordinator_unavailable), 1);
  EXPECT_EQ(events_of(Code::coordinator_reconnected), 1);
  EXPECT_EQ(events_of(Code::transport_refreshed), 1);
  EXPECT_EQ(builds_.load(), 1);

  const auto requests = server->requests();
  // One report of each sort follows each of the three successful heartbeats.
  EXPECT_EQ(count_path(requests, "/v1/nodes/health"), 3);
  EXPECT_EQ(count_path(requests, "/v1/nodes/capacity"), 3);
  // No report before the first heartbeat that succeeded; then health, then capacity after each.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(path_of(requests[i]), "/v1/nodes/heartbeat");
  EXPECT_EQ(path_of(requests[4]), "/v1/nodes/health");
  EXPECT_EQ(path_of(requests[5]), "/v1/nodes/capacity");
  EXPECT_EQ(path_of(requests[6]), "/v1/nodes/heartbeat");

  const boost::json::value health = boost::json::parse(requests[4].body);
  EXPECT_EQ(keys_of(health), (std::vector<std::string>{"node_id", "health"}));
  EXPECT_TRUE(health.at("health").is_object());
  const boost::json::value capacity = boost::json::parse(requests[5].body);
  EXPECT_EQ(keys_of(capacity), (std::vector<std::string>{"node_id", "capacity"}));
  EXPECT_EQ(keys_of(capacity.at("capacity")), (std::vector<std::string>{"desktop", "gpus"}));

  // The storage kinds follow the event switch: off through the outage and the first success,
  // offered from the heartbeat after it.
  const auto kinds = [&](std::size_t i) {
    return strings_of(boost::json::parse(requests[i].body).at("capabilities"));
  };
  // Request 3 is the fourth heartbeat, sent before any reply had switched events on, so it names
  // just the three basic kinds. Request 6 is the fifth, the first one sent after such a reply.
  EXPECT_EQ(kinds(3).size(), 3u);
  EXPECT_EQ(kinds(6), node.config.capabilities(node.prepared));

  // The switches are still on although the seventh heartbeat was cancelled while waiting, so
  // stopping the loop does not count as a failed heartbeat.
  EXPECT_TRUE(state.commands.reporting());
  EXPECT_TRUE(state.events.reporting());
  EXPECT_TRUE(state.mongo_provisioning->load());
}

TEST_F(HeartbeatTest, LoopFailuresSwitchSharedReportingOff) {
  const auto server = coordinator(2, [](int) { return LoopbackServer::answer(503, "{}"); });
  const worker::SharedState state = shared();
  // Switches left on by an earlier successful heartbeat.
  state.commands.set_reporting(true);
  // Starting with the switches on is what gives the test its meaning: they are off by the end only
  // if a failed heartbeat clears them.
  state.events.set_reporting(true);
  state.mongo_provisioning->store(true);

  const std::string printed =
      run_loop(task_for({config_for(*server), {}}, state), *server,
               [](const std::vector<ReceivedRequest>& seen) { return seen.size() >= 3; });

  EXPECT_FALSE(state.commands.reporting());
  EXPECT_FALSE(state.events.reporting());
  EXPECT_FALSE(state.mongo_provisioning->load());
  EXPECT_EQ(count_path(server->requests(), "/v1/nodes/heartbeat"), 3);
  // Position 0 means that the message is the first thing printed, with nothing before it.
  EXPECT_EQ(printed.find("heartbeat unavailable; retrying independently of computation\n"), 0u);
  EXPECT_EQ(events_of(Code::coordinator_unavailable), 1);
  EXPECT_EQ(events_of(Code::coordinator_reconnected), 0);
}

TEST_F(HeartbeatTest, LoopSendsOnlyTheReportsAskedFor) {
  struct Case {
    std::string name;
    std::string reply;
    std::uint32_t desktop_jobs;  // 0 makes the capacity snapshot invalid
    int health_reports;
    int capacity_reports;
  };
  // Three heartbeats are answered, so a report that is asked for arrives 3 times and any other 0
  // times. With zero desktop jobs the capacity report is requested but never leaves the worker,
  // while the health report goes out as usual.
  const std::vector<Case> cases = {
      {"both", kAllOn, 1, 3, 3},
      {"health only", R"({"worker_health_reporting":true})", 1, 3, 0},
      {"capacity only", R"({"worker_capacity_reporting":true})", 1, 0, 3},
      {"capacity with an invalid snapshot", kAllOn, 0, 3, 0},
      {"none", R"({"ok":true,"lease_seconds":120})", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reports are refused: that must not show anywhere.
    const auto server = coordinator(
        3, [&](int) { return LoopbackServer::answer(200, c.reply); }, 500);
    const std::string printed =
        run_loop(task_for({config_for(*server), {}}, shared(c.desktop_jobs)), *server,
                 [](const std::vector<ReceivedRequest>& seen) {
                   return count_path(seen, "/v1/nodes/heartbeat") >= 4;
                 });
    const auto requests = server->requests();
    EXPECT_EQ(count_path(requests, "/v1/nodes/health"), c.health_reports);
    EXPECT_EQ(count_path(requests, "/v1/nodes/capacity"), c.capacity_reports);
    // Neither the status 500 given to each report nor the invalid snapshot prints a line, and the
    // loop goes on to its next heartbeat regardless.
    EXPECT_EQ(printed, "");
  }
}

}  // namespace
