/*
 * Runs the desktop worker as one event loop on a strand. start() opens the journal, token, client
 * and desktop controller, spawns the background tasks and arms the alarm; loop() then takes events
 * from the mailbox. A due tick runs one cycle, raced against the stop notice: send pending
 * completions, refresh the desktop status, and claim and spawn a job if nothing is in hand. The
 * job's end comes back through the mailbox and brings the next tick forward. Failed cycles are
 * retried with back-off, whereas a failed job or an ended background task ends the run.
 */
#include "worker/worker_bundled.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <utility>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "telemetry/event_upload.hpp"
#include "telemetry/metrics_sampler.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/coordinator_client.hpp"
#include "worker/desktop_local_profile.hpp"
#include "worker/heartbeat.hpp"
#include "worker/job_set.hpp"
#include "worker/job_tasks.hpp"
#include "worker/wake_up.hpp"
#include "worker/worker_capacity.hpp"
#include "worker/worker_desktop.hpp"
#include "worker/worker_store.hpp"

namespace worker {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using operational_events::Code;
using operational_events::Event;

constexpr std::chrono::seconds kTelemetryPeriod{30};
// Waits after consecutive empty claim answers, indexed by the idle count.
constexpr std::array<std::chrono::seconds, 4> kIdleDelays = {
    std::chrono::seconds(3), std::chrono::seconds(6), std::chrono::seconds(12),
    std::chrono::seconds(30)};
// The last index of kIdleDelays; the two must change together, as idle_count_ indexes the array.
constexpr std::uint8_t kMaxIdleCount = 3;
// Back-off after failed cycles: min(2^min(n, 5), 30) seconds.
constexpr std::uint32_t kMaxCycleBackoffExponent = 5;
constexpr std::chrono::seconds kMaxBackoff{30};
// The longest lease a bundled worker accepts, from now.
constexpr std::int64_t kMaxLeaseSeconds = 180;
constexpr std::size_t kClaimReplyMargin = 4096;

constexpr std::string_view kMaintenanceStopped = "desktop worker maintenance stopped";

[[noreturn]] void fail(std::string_view message) { throw errors::fixed_message(message); }

// 0 to 1000 ms, both ends included.
std::chrono::milliseconds jitter() {
  // One engine per thread, seeded on that thread's first call, so no lock is needed.
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(generator));
}

// The one-shot stop of the run: fired by the stop signal or the parent's end; awaited by the
// cycle's race. Any thread may fire it; one task at a time waits.
class StopNotice {
 public:
  explicit StopNotice(asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}

  // The flag makes later waits return at once, and the channel wakes a wait already in progress.
  // With room for one message, a repeated fire finds the buffer full and try_send simply returns
  // false.
  void fire() const {
    const std::lock_guard lock(state_->mutex);
    state_->fired = true;
    state_->channel.try_send(boost::system::error_code());
  }

  asio::awaitable<void> wait() const {
    {
      // The lock ends with this block, before the coroutine suspends. A fire() that lands between
      // the check and the receive is not lost, because its message stays in the channel's buffer.
      const std::lock_guard lock(state_->mutex);
      if (state_->fired) co_return;
    }
    co_await state_->channel.async_receive(asio::use_awaitable);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    std::mutex mutex;
    bool fired = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  };
  std::shared_ptr<State> state_;
};

// What the telemetry task shares with the loop.
struct Telemetry {
  config::WorkerConfig config;
  WorkerStore store;
  security::Client client;
  std::string token;
  worker_desktop::Controller desktop;
  operational_events::Recorder events;
};

// `connected` belongs to telemetry_loop and outlives the tick, so the two coordinator events mark
// changes rather than every heartbeat. As it starts false, a first heartbeat that fails emits
// nothing and a first one that succeeds emits coordinator_reconnected.
asio::awaitable<void> telemetry_tick(Telemetry& task, metrics::Sampler& sampler, bool& connected) {
  worker_desktop::Controller& desktop = task.desktop;
  const config::WorkerConfig& config = task.config;
  const Prepared prepared{};
  const worker_desktop::Status status =
      co_await runtime::blocking([&] { return desktop.refresh(config, prepared); });
  const HeartbeatOutcome outcome = co_await heartbeat(
      config, prepared, task.store, sampler, task.client, task.token, task.events.reporting());
  if (outcome.failed) {
    task.events.set_reporting(false);
    if (connected) task.events.emit(Event::make(Code::coordinator_unavailable));
    connected = false;
    co_return;
  }
  task.events.set_reporting(outcome.switches.events);
  if (!connected) task.events.emit(Event::make(Code::coordinator_reconnected));
  connected = true;
  if (outcome.switches.capacity) {
    const worker_capacity::Capacity capacity = worker_capacity::snapshot(status, nullptr);
    try {
      co_await report_capacity(capacity, config, task.client, task.token);
    } catch (const std::exception&) {
      // Sent again at the next tick that asks for it.
    }
  }
}

// The heartbeat and telemetry task: every 30 s, the first tick at once, missed ticks skipped.
asio::awaitable<void> telemetry_loop(Telemetry task) {
  metrics::Sampler sampler;
  bool connected = false;
  Clock::time_point next = Clock::now();
  for (;;) {
    // An exception from a tick ends this task, which the worker notices through
    // maintenance_ended_.
    co_await telemetry_tick(task, sampler, connected);
    const Clock::time_point now = Clock::now();
    // Steps from the planned time, not from the end of the tick, so the work's duration adds no
    // drift. A tick planned at 0 s that ends at 70 s moves `next` to 30, 60 and then 90 s, the
    // first value still ahead.
    next += kTelemetryPeriod;
    while (next <= now) next += kTelemetryPeriod;
    co_await runtime::wait_until(next);
  }
}

// Owns the state of one run. The loop, its ticks and its cycles run one after another and share
// the members without a lock; the tasks beside them report through the mailbox, the stop notice or
// the shared maintenance flag.
class BundledWorker {
 public:
  BundledWorker(config::WorkerConfig config, desktop_local::ParentLifetime parent,
                BundledOptions options, asio::any_io_executor executor)
      : config_(std::move(config)),
        parent_(std::move(parent)),
        options_(std::move(options)),
        executor_(executor),
        jobs_(executor,
              [mailbox = mailbox_](std::uint64_t generation, std::exception_ptr outcome) {
                // Works on a copy of the mailbox and only pushes, so the job's outcome is handled
                // by the loop in its turn.
                mailbox.push(WakeEvent{Wake::job_ended, std::move(outcome), generation});
              }),
        background_(executor),
        watchers_(executor),
        alarm_(executor, mailbox_),
        stop_(executor),
        schedule_(std::chrono::seconds(config_.poll_seconds)) {
    if (!options_.clock) {
      // The system clock is not owned here, hence the deleter that does nothing.
      options_.clock = std::shared_ptr<const timekeeping::Clock>(&timekeeping::system_clock(),
                                                                 [](const timekeeping::Clock*) {});
    }
  }

  // The failure is kept and rethrown after the clean-up, since a coroutine cannot await inside a
  // catch block. An error from stopping the jobs is dropped so that it cannot hide the one that
  // ended the run.
  asio::awaitable<int> run() {
    std::exception_ptr failure;
    int status = 1;
    try {
      co_await start();
      status = co_await loop();
    } catch (...) {
      failure = std::current_exception();
    }
    // A running job (and its child process) stops first, whatever ended the run.
    try {
      co_await jobs_.stop();
    } catch (...) {
    }
    watchers_.cancel_all();
    background_.cancel_all();
    if (failure) std::rethrow_exception(failure);
    co_return status;
  }

 private:
  // Fills the optional members, which the loop and its cycles dereference without checking; it
  // must therefore finish before the first event is taken. State is validated before the journal
  // is opened, and the journal is recovered before any task uses it.
  asio::awaitable<void> start() {
    const config::WorkerConfig& config = config_;
    co_await runtime::blocking([&config] { desktop_local::validate_state(config); });
    store_ = co_await runtime::blocking([&config] { return WorkerStore::open(config.database); });
    token_ =
        co_await runtime::blocking([&config] { return security::read_token(config.token_file); });
    // No job of an earlier run can still be running: every claim without a completion goes.
    const WorkerStore& store = *store_;
    co_await runtime::blocking([&store] { store.recover_preserving({}); });
    client_.emplace(security::client());
    desktop_.emplace(co_await runtime::blocking(
        [&config] { return worker_desktop::Controller::start(config, Prepared{}); }));

    // The event buffer lives beside the journal; without it the worker computes on and only
    // counts the events it loses.
    std::filesystem::path events_path = config.database;
    // Swaps the extension: a database named worker.sqlite3 gets worker.events.sqlite3 next to it.
    events_path.replace_extension("events.sqlite3");
    events_ = co_await runtime::blocking(
        [&events_path] { return operational_events::Recorder::open_or_disabled(events_path); });
    events_.emit(Event::make(Code::worker_started));

    Telemetry telemetry{config_, *store_, *client_, token_, *desktop_, events_};
    // However the task ends, with or without an error, the flag is set, and the next claim-timer
    // tick ends the run. The callback shares ownership of the flag and so needs no pointer to the
    // worker.
    background_.spawn(telemetry_loop(std::move(telemetry)),
                      [ended = maintenance_ended_](std::exception_ptr) { ended->store(true); });
    operational_events::UploadTarget upload_target{config.node_id, config.coordinator_url,
                                                   config.bundled_desktop};
    background_.spawn(operational_events::upload_events(std::move(upload_target), events_,
                                                        security::client(), token_),
                      [ended = maintenance_ended_](std::exception_ptr) { ended->store(true); });

    events_.emit(Event::make(Code::worker_ready));
    next_cycle_ = Clock::now();
    // Holds back only the claim, by up to one second; the first cycle still sends completions and
    // refreshes the desktop status.
    next_claim_ = Clock::now() + jitter();

    // The lambda takes parameters instead of captures because a coroutine copies its parameters
    // into its frame, while captures would die with the temporary lambda. Both signals are needed:
    // fire() interrupts a cycle in progress, during which the loop does not read the mailbox, and
    // the event ends a loop that is waiting on the mailbox.
    watchers_.spawn([](desktop_local::ParentLifetime parent, StopNotice stop,
                       Mailbox mailbox) -> asio::awaitable<void> {
      co_await parent.gone();
      stop.fire();
      mailbox.push(WakeEvent{Wake::stop, nullptr});
    }(parent_, stop_, mailbox_));
    auto signals = std::make_shared<runtime::TerminationSignals>(executor_);
    watchers_.spawn([](std::shared_ptr<runtime::TerminationSignals> signals, StopNotice stop,
                       Mailbox mailbox) -> asio::awaitable<void> {
      co_await signals->next();
      stop.fire();
      mailbox.push(WakeEvent{Wake::stop, nullptr});
      // Keeps `signals` alive in this frame until the watcher is cancelled.
      co_await runtime::wait_forever();
    }(std::move(signals), stop_, mailbox_));

    // The schedule has been due since construction, so the first tick comes at once.
    alarm_.at(schedule_.due());
    if (options_.started) options_.started();
  }

  // The alarm is armed again only after tick() returns, and events are handled one at a time, so
  // two cycles never overlap.
  asio::awaitable<int> loop() {
    for (;;) {
      const WakeEvent event = co_await mailbox_.next();
      switch (event.what) {
        case Wake::stop:
          co_return 0;
        case Wake::job_ended:
          co_await take_in(event);
          // Brings the next tick forward so that the job's completion is sent and a new job
          // requested without waiting out the poll period. next_cycle_ is left alone, so a
          // back-off in force still applies.
          idle_count_ = 0;
          next_claim_ = Clock::now();
          schedule_.reset(Clock::now());
          alarm_.at(schedule_.due());
          break;
        case Wake::tick: {
          const Clock::time_point now = Clock::now();
          // A tick from before a re-arm can arrive early. It is dropped without touching the
          // alarm, which is already set for the due time.
          if (now < schedule_.due()) break;
          // Must come before tick(), which may reset the schedule to the end of a back-off;
          // advancing afterwards would move that time.
          schedule_.advance(now);
          const bool stopped = co_await tick();
          if (stopped) co_return 0;
          alarm_.at(schedule_.due());
          break;
        }
        default:
          break;
      }
    }
  }

  // Takes an ended job in; its failure ends the run.
  asio::awaitable<void> take_in(const WakeEvent& ended) {
    // settle() is called for a success too, and an event whose generation it turns down is
    // ignored, outcome included.
    if (!jobs_.settle(ended.generation) || !ended.outcome) co_return;
    std::exception_ptr error = ended.outcome;
    try {
      // Rethrown only to learn its type: an errors::Error is passed on unchanged, anything else is
      // replaced by the fixed job message.
      std::rethrow_exception(ended.outcome);
    } catch (const errors::Error&) {
    } catch (...) {
      error = std::make_exception_ptr(errors::fixed_message(kJobPanicked));
    }
    co_await jobs_.stop();
    std::rethrow_exception(error);
  }

  // One claim-timer tick; true when a stop won the race against the cycle.
  asio::awaitable<bool> tick() {
    if (maintenance_ended_->load()) {
      jobs_.abort();
      fail(kMaintenanceStopped);
    }
    // During a back-off the tick does nothing, not even send completions.
    if (Clock::now() < next_cycle_) co_return false;

    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    runtime::Raced<void, void> raced = co_await runtime::race(strand, cycle(), stop_.wait());
    // A stop that wins ends the loop with status 0, whatever the cycle was doing.
    if (!raced.first_won()) co_return true;
    // A failed cycle does not end the run, be it a network error, a refused completion or an
    // invalid claim. The counter stops at its maximum instead of wrapping to 0, which would
    // shorten the delay again.
    if (raced.first.error) {
      if (failed_cycles_ < UINT32_MAX) ++failed_cycles_;
      // One to five failures in a row wait 2, 4, 8, 16 and 30 s; the fifth would be 32 s but for
      // the cap, and later ones stay at 30 s.
      const std::uint32_t exponent = std::min(failed_cycles_, kMaxCycleBackoffExponent);
      const std::chrono::seconds delay =
          std::min(std::chrono::seconds(std::uint64_t{1} << exponent), kMaxBackoff);
      next_cycle_ = Clock::now() + delay;
      // Puts the next tick exactly at the end of the back-off rather than at the next point of the
      // old grid.
      schedule_.reset(next_cycle_);
    } else {
      failed_cycles_ = 0;
    }
    co_return false;
  }

  // One pass of the worker's exchange with the coordinator. Completions go first, and a failure
  // there throws, so no new job is requested while a finished one is still unreported. The status
  // refresh also happens while a job runs; the checks after it decide whether to claim.
  asio::awaitable<void> cycle() {
    co_await send_completions();

    worker_desktop::Controller& desktop = *desktop_;
    const config::WorkerConfig& config = config_;
    const Prepared prepared{};
    const worker_desktop::Status status =
        co_await runtime::blocking([&] { return desktop.refresh(config, prepared); });

    if (!jobs_.empty()) co_return;
    const WorkerStore& store = *store_;
    // The journal is asked as well as the job set: a claim still active there blocks a new one
    // even when no job is running.
    const std::size_t journaled =
        (co_await runtime::blocking([&store] { return store.active(); })).size();
    if (journaled != 0) co_return;
    if (!status.accepting_jobs) co_return;
    if (Clock::now() < next_claim_) co_return;

    const std::optional<json::Node> job = co_await request_job();
    if (!job) {
      // Empty answers in a row wait 3, 6, 12 and then 30 s, plus up to 1 s of jitter. The count
      // stops at 3, so the delay stays at 30 s until a job is claimed or ends.
      next_claim_ = Clock::now() + kIdleDelays[std::min(idle_count_, kMaxIdleCount)] + jitter();
      idle_count_ = static_cast<std::uint8_t>(std::min(idle_count_ + 1, int{kMaxIdleCount}));
      co_return;
    }
    // Throws on an invalid claim before anything is journaled or started, which makes this a
    // failed cycle.
    Claim claim = bundled_claim(config_, *job, options_.clock->now_unix());
    idle_count_ = 0;
    next_claim_ = Clock::now();
    // Journaled before the job is spawned, so a run that dies in between leaves a record that the
    // next start's recovery can clear.
    co_await runtime::blocking([&store, &claim] { store.save_claim(claim); });
    events_.emit(Event::job(Code::job_started, claim.kind, std::nullopt));

    JobContext context{.store = *store_,
                       .node_id = config_.node_id,
                       .config = config_,
                       .prepared = {},
                       .events = events_};
    asio::awaitable<void> work = run_bundled_job(std::move(claim), std::move(context));
    jobs_.spawn(std::move(work));
  }

  // Sends the journaled completions, oldest first; the first failure ends the cycle.
  asio::awaitable<void> send_completions() {
    const WorkerStore& store = *store_;
    const std::vector<std::pair<std::string, Completion>> pending =
        co_await runtime::blocking([&store] { return store.pending(); });
    for (const auto& [claim_id, completion] : pending) {
      security::Request post =
          coordinator_post(config_, token_, "v1/nodes/complete", json::to_text(completion));
      security::Answer answer = co_await client_->start(std::move(post));
      std::uint64_t cursor = 0;
      // A 409 settles the completion as well: its body is not read and it is acknowledged with
      // cursor 0, so it is not sent again in every cycle.
      if (answer.status() != 409) {
        const boost::json::value reply = co_await read_response(answer, kSmallReplyBytes);
        const Ack ack = json::from_value<Ack>(reply);
        if (!ack.acknowledged) fail("completion was not acknowledged");
        cursor = ack.cursor;
      }
      const std::string& id = claim_id;
      // Reached only once the coordinator has answered. A failure before this leaves the entry
      // pending, and the next cycle sends it again.
      co_await runtime::blocking([&store, &id, cursor] { store.acknowledge(id, cursor); });
    }
  }

  // Asks for a job; the value under "job" of the reply, or nullopt when there is none. The reply
  // is kept as a tree so the payload keeps its numbers exactly as the producer wrote them.
  asio::awaitable<std::optional<json::Node>> request_job() {
    boost::json::object request;
    request["node_id"] = config_.node_id;
    security::Request post =
        coordinator_post(config_, token_, "v1/nodes/claim", json::serialize(request));
    post.time_limit = time_limit_for("v1/nodes/claim");
    security::Answer answer = co_await client_->start(std::move(post));
    // A refusal throws and leads to the back-off, unlike an empty answer, which leads to the idle
    // delay.
    if (answer.status() < 200 || answer.status() > 299) throw RejectedRequest(answer.status());
    // Bounds the reply in memory: the largest payload allowed, plus 4096 bytes for the fields
    // around it.
    const std::string body = co_await answer.read_all(
        static_cast<std::size_t>(config_.max_payload_bytes) + kClaimReplyMargin);
    json::Node reply = json::parse(body);
    // A reply that is not an object, has no "job" or has null there counts as no job, not as an
    // error.
    if (reply.kind != json::Kind::object) co_return std::nullopt;
    for (json::Member& member : reply.members) {
      if (member.key != "job") continue;
      if (member.value->kind == json::Kind::null) co_return std::nullopt;
      co_return std::move(*member.value);
    }
    co_return std::nullopt;
  }

  // Declared first because schedule_ reads config_.poll_seconds during construction, when the
  // constructor's own parameter has already been moved from.
  config::WorkerConfig config_;
  desktop_local::ParentLifetime parent_;
  BundledOptions options_;
  asio::any_io_executor executor_;
  // Must stay above jobs_ and alarm_: members are built in declaration order, and both copy the
  // mailbox.
  Mailbox mailbox_;

  std::optional<WorkerStore> store_;
  std::string token_;
  std::optional<security::Client> client_;
  std::optional<worker_desktop::Controller> desktop_;
  operational_events::Recorder events_;

  JobSet jobs_;
  runtime::TaskSet background_;
  // Atomic and shared because the background tasks' callbacks set it while tick() reads it.
  std::shared_ptr<std::atomic<bool>> maintenance_ended_ =
      std::make_shared<std::atomic<bool>>(false);
  runtime::TaskSet watchers_;
  Alarm alarm_;
  StopNotice stop_;
  ClaimSchedule schedule_;

  // Gates the whole cycle after a failure, whereas next_claim_ gates just the request for a job.
  Clock::time_point next_cycle_ = Clock::now();
  Clock::time_point next_claim_ = Clock::now();
  std::uint32_t failed_cycles_ = 0;
  std::uint8_t idle_count_ = 0;
};

}  // namespace

asio::awaitable<int> run_bundled(config::WorkerConfig config, desktop_local::ParentLifetime parent,
                                 BundledOptions options) {
  // The run and every race it starts share one strand (see worker::run).
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  // Lives in this coroutine's frame until run() has finished, so the references its coroutines
  // take to members stay valid.
  BundledWorker worker(std::move(config), std::move(parent), std::move(options), strand);
  co_return co_await runtime::run_on(strand, worker.run());
}

// Checks go from shape to content: the fields, then identity, lease, kind and size, and the
// payload last, so validate_job sees only a kind this worker offers. The first failure throws and
// no claim is returned.
Claim bundled_claim(const config::WorkerConfig& config, const json::Node& job, std::int64_t now) {
  if (job.kind != json::Kind::object) fail("invalid claim");
  static const std::set<std::string_view> kKeys = {"job_id", "claim_id", "kind", "payload",
                                                   "lease_expires_at"};
  // Exactly five members, all with known keys; an additional field fails the claim instead of
  // being ignored.
  bool known = job.members.size() == kKeys.size();
  for (const json::Member& member : job.members) known = known && kKeys.contains(member.key);
  if (!known) fail("invalid claim fields");

  Claim claim;
  try {
    claim = json::from_node<Claim>(job);
  } catch (const json::DecodeError& error) {
    json::detail::rethrow_with_position(error);
  }
  if (!codec::is_canonical_uuid(claim.job_id) || !codec::is_canonical_uuid(claim.claim_id)) {
    fail("invalid claim identity");
  }
  // The lease must end after `now` and at most 180 s later. With `now` at 1000, 1001 to 1180 pass,
  // while 1000 has already run out and 1181 is too long.
  if (!(now < claim.lease_expires_at && claim.lease_expires_at <= now + kMaxLeaseSeconds)) {
    fail("invalid desktop lease");
  }
  const std::vector<std::string> offered = config.capabilities(Prepared{});
  if (std::find(offered.begin(), offered.end(), claim.kind) == offered.end()) {
    fail("unsupported desktop claim");
  }
  // Needed although the reply was bounded, since that bound leaves 4096 bytes of slack. A payload
  // of exactly the maximum passes.
  if (claim.payload.text.size() > config.max_payload_bytes) fail("unsupported desktop claim");
  // The parsed tree serves this check alone; the claim keeps the payload's text as it was.
  desktop_local::validate_job(claim.kind, json::value_from_tree(json::parse(claim.payload.text)));
  return claim;
}

}  // namespace worker
