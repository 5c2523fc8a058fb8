/*
 * Drives the periodic exchange with the coordinator and spreads its answer through the worker.
 * Each tick takes the current configuration snapshot, gathers journal and machine readings off the
 * I/O threads, posts them and turns the JSON reply into switches. Three switches go to state
 * shared with other tasks; the other two decide which follow-up reports the same tick sends. A
 * failed exchange comes back as a flag instead of an exception, so the loop survives it, and
 * cancellation is therefore asked for separately wherever errors are swallowed.
 */
#include "worker/heartbeat.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "protocol/job_protocol.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "media/media_video.hpp"
#include "telemetry/operational_events.hpp"

namespace worker {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using operational_events::Code;
using operational_events::Event;

constexpr std::string_view kHeartbeatPath = "v1/nodes/heartbeat";
constexpr std::string_view kHealthPath = "v1/nodes/health";
constexpr std::string_view kCapacityPath = "v1/nodes/capacity";

// What the heartbeat reads from the machine and the journal, off the I/O threads.
struct Reading {
  std::vector<std::string> active_jobs;
  // Signed, so that heartbeat_body can refuse a negative value before the cast to unsigned.
  std::int64_t sync_cursor = 0;
  std::optional<Telemetry> telemetry;
};

// The telemetry kinds run only while the coordinator takes this node's events; offering them
// otherwise would lease storage work the node cannot report on.
std::vector<std::string> advertised_capabilities(const config::WorkerConfig& config,
                                                 const Prepared& prepared,
                                                 bool advertise_telemetry) {
  std::vector<std::string> offered = config.capabilities(prepared);
  // Edits a local list, so the configuration keeps its telemetry kinds for a later tick. With
  // telemetry off, an offer of `sha256` and `metrics.store.v1` goes out as `sha256` alone.
  if (!advertise_telemetry) std::erase_if(offered, job_kinds::is_telemetry);
  return offered;
}

// Takes the reading by value so that the job list can be moved out of it. An exception from here
// becomes a failed heartbeat in heartbeat(), before anything is sent.
boost::json::value heartbeat_body(const config::WorkerConfig& config, const Prepared& prepared,
                                  Reading reading, bool advertise_telemetry) {
  // The cast below would turn -1 into 18446744073709551615 and report it as an enormous cursor.
  if (reading.sync_cursor < 0) throw errors::Error("invalid sync cursor");
  Heartbeat heartbeat;
  heartbeat.node_id = config.node_id;
  heartbeat.label = config.label;
  heartbeat.capabilities = advertised_capabilities(config, prepared, advertise_telemetry);
  heartbeat.version = std::string(build::kVersion);
  heartbeat.slots = config.slots;
  heartbeat.active_jobs = std::move(reading.active_jobs);
  heartbeat.sync_cursor = static_cast<std::uint64_t>(reading.sync_cursor);
  heartbeat.telemetry = reading.telemetry;
  return json::to_value(heartbeat);
}

// Sends `body` to `path` with the 2 s report limit; any status outside 200..299 is `failure`.
// The reply body is never read.
asio::awaitable<void> post_report(const config::WorkerConfig& config,
                                  const security::Client& client, const std::string& token,
                                  std::string_view path, const boost::json::value& body,
                                  const char* failure) {
  unsigned status = 0;
  try {
    security::Request request = coordinator_post(config, token, path, json::serialize(body));
    request.time_limit = kReportTimeLimit;
    const security::Answer answer = co_await client.start(std::move(request));
    status = answer.status();
  } catch (...) {
    // Keeps the original error nested under the fixed text. An abort thrown by the request is
    // wrapped here as well, which is why send_reports asks about cancellation itself afterwards.
    throw errors::Error(failure, std::current_exception());
  }
  // A redirect is a failure too: 204 passes, 302 does not.
  if (status < 200 || status > 299) throw errors::Error(failure);
}

asio::awaitable<void> report_health(const worker_health::WorkerHealth& health,
                                    const config::WorkerConfig& config,
                                    const security::Client& client, const std::string& token) {
  boost::json::object body;
  body["node_id"] = config.node_id;
  body["health"] = json::to_value(health);
  const boost::json::value report(std::move(body));
  co_await post_report(config, client, token, kHealthPath, report,
                       "worker health report unavailable");
}

// What the loop keeps from one tick to the next.
struct LoopState {
  // True from the first failed heartbeat until the next successful one, so an outage of ten failed
  // ticks gives one unavailable event and one reconnected event.
  bool coordinator_unavailable = false;
  // Overwritten from each successful reply just before send_reports reads it; a failed tick leaves
  // the old value but sends no reports.
  bool capacity = false;
};

// Without a current reply there is no standing request for these reports, so a failed heartbeat
// withdraws them. The provisioning flag is optional and may be null.
void switch_off_shared(const SharedState& shared) {
  shared.commands.set_reporting(false);
  shared.events.set_reporting(false);
  if (shared.mongo_provisioning) shared.mongo_provisioning->store(false);
}

// Covers the same three switches as switch_off_shared. Health and capacity are left out because
// tick() acts on them itself.
void store_shared(const SharedState& shared, const Switches& switches) {
  shared.commands.set_reporting(switches.node_control);
  shared.events.set_reporting(switches.events);
  if (shared.mongo_provisioning) shared.mongo_provisioning->store(switches.mongo_provisioning);
}

// The reports a successful heartbeat asked for. Their failures are retried on the next tick that
// asks again; nothing else hears of them.
asio::awaitable<void> send_reports(HeartbeatTask& task, const config::WorkerConfig& config,
                                   const Prepared& prepared, bool health, bool capacity) {
  if (health) {
    const worker_health::WorkerHealth snapshot = task.shared.probe.snapshot();
    try {
      co_await report_health(snapshot, config, task.transport.client, task.token);
    } catch (...) {
    }
    // The catch above swallows an abort like any other error; without this check a cancelled loop
    // would go on to the capacity report.
    co_await runtime::throw_if_cancelled();
  }
  if (capacity) {
    const media_video::NvidiaInventory inventory;
    const worker_capacity::Capacity snapshot = worker_capacity::snapshot_with_inventory(
        task.shared.desktop.status(), prepared.media_tools.get(), inventory);
    // report_capacity would throw for such a snapshot, so the report is dropped here before a
    // request is tried.
    if (!snapshot.valid()) co_return;
    try {
      co_await report_capacity(snapshot, config, task.transport.client, task.token);
    } catch (...) {
    }
    co_await runtime::throw_if_cancelled();
  }
}

asio::awaitable<void> tick(HeartbeatTask& task, metrics::Sampler& sampler, LoopState& state) {
  const worker_health::Probe& probe = task.shared.probe;
  const operational_events::Recorder& events = task.shared.events;

  probe.heartbeat_tick();
  // `config` refers into this local snapshot, which therefore has to live until the reports at the
  // end of the tick are done. One tick works with one configuration throughout.
  const Snapshot snapshot = task.snapshot.current();
  const config::WorkerConfig& config = snapshot.config;
  // The last argument rests on the previous reply, since the recorder holds what the last tick
  // stored. After an outage it is off, so the first successful heartbeat goes out without the
  // telemetry kinds and the next one offers them if that reply switched events on.
  const HeartbeatOutcome outcome =
      co_await heartbeat(config, snapshot.prepared, task.store, sampler, task.transport.client,
                         task.token, events.reporting());
  // heartbeat() reports a cancelled exchange as a plain failure. Without this check a shutdown
  // would be recorded as lost contact and could announce an outage.
  co_await runtime::throw_if_cancelled();

  const bool succeeded = !outcome.failed;
  probe.heartbeat_tick();
  probe.contact(succeeded);
  co_await recover_transport(task.transport, probe, succeeded, events, task.build);

  if (!succeeded) {
    switch_off_shared(task.shared);
    if (!state.coordinator_unavailable) {
      events.emit(Event::make(Code::coordinator_unavailable));
      std::fputs("heartbeat unavailable; retrying independently of computation\n", stderr);
      state.coordinator_unavailable = true;
    }
    co_return;
  }

  // Stored before the reconnected event is emitted, so the recorder already holds this reply's
  // reporting state when the event arrives.
  store_shared(task.shared, outcome.switches);
  state.capacity = outcome.switches.capacity;
  if (state.coordinator_unavailable) {
    events.emit(Event::make(Code::coordinator_reconnected));
    state.coordinator_unavailable = false;
  }
  co_await send_reports(task, config, snapshot.prepared, outcome.switches.health, state.capacity);
}

}  // namespace

Switches Switches::from_reply(const boost::json::value& reply) {
  Switches switches;
  const boost::json::object* object = reply.if_object();
  if (object == nullptr) return switches;
  // Strict on purpose of type: a missing key, null, the number 1 or the string "true" all count as
  // off.
  const auto on = [object](std::string_view key) {
    const boost::json::value* value = object->if_contains(key);
    return value != nullptr && value->is_bool() && value->get_bool();
  };
  switches.health = on("worker_health_reporting");
  switches.node_control = on("node_control_reporting");
  switches.events = on("worker_event_reporting");
  switches.mongo_provisioning = on("mongo_provisioning_reporting");
  switches.capacity = on("worker_capacity_reporting");
  return switches;
}

asio::awaitable<HeartbeatOutcome> heartbeat(const config::WorkerConfig& config,
                                            const Prepared& prepared, const WorkerStore& store,
                                            metrics::Sampler& sampler,
                                            const security::Client& client,
                                            const std::string& token, bool advertise_telemetry) {
  HeartbeatOutcome outcome;
  try {
    // All readings are taken in one blocking call, and an exception from any of them fails the
    // heartbeat before a request is made.
    Reading reading = co_await runtime::blocking([&] {
      Reading read;
      read.active_jobs = store.active();
      read.sync_cursor = store.state(kSyncCursorKey);
      read.telemetry = sampler.sample();
      return read;
    });
    const boost::json::value body =
        heartbeat_body(config, prepared, std::move(reading), advertise_telemetry);
    const boost::json::value reply =
        co_await post_json(config, client, token, kHeartbeatPath, body, kSmallReplyBytes);
    outcome.switches = Switches::from_reply(reply);
  } catch (...) {
    // The switches keep their defaults, all off, and the cause is dropped. Cancellation ends up
    // here too, so the caller has to check for it.
    outcome.failed = true;
  }
  co_return outcome;
}

asio::awaitable<void> report_capacity(const worker_capacity::Capacity& capacity,
                                      const config::WorkerConfig& config,
                                      const security::Client& client, const std::string& token) {
  // Checked before the body is built, so a refused snapshot fails with its own text and costs no
  // request.
  if (!capacity.valid()) throw errors::Error("invalid worker capacity snapshot");
  boost::json::object body;
  body["node_id"] = config.node_id;
  body["capacity"] = json::to_value(capacity);
  const boost::json::value report(std::move(body));
  co_await post_report(config, client, token, kCapacityPath, report, "capacity report unavailable");
}

asio::awaitable<void> heartbeat_loop(HeartbeatTask task) {
  // The sampler is kept for the life of the loop instead of being made anew for each tick.
  if (!task.sampler) task.sampler = std::make_shared<metrics::Sampler>();
  // A zero or negative period would give the grid no forward step, so it is raised to 1 ms.
  const std::chrono::milliseconds period = std::max(task.period, std::chrono::milliseconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  LoopState state;
  Clock::time_point due = Clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    co_await tick(task, *task.sampler, state);
    // Counts from the previous due time, not from the end of the tick, so slow ticks do not shift
    // the schedule. With a period of 8 s, a tick due at 0 s that ends at 19 s is followed by one
    // at 24 s.
    due = timekeeping::next_on_grid(due, period, Clock::now());
  }
}

}  // namespace worker
