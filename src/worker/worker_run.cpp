#include "worker/worker_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "desktop/local_runtime.hpp"
#include "node/node_control.hpp"
#include "telemetry/metrics_sampler.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/capabilities.hpp"
#include "worker/claim_cycle.hpp"
#include "worker/config_watch.hpp"
#include "worker/coordinator_client.hpp"
#include "worker/heartbeat.hpp"
#include "worker/job_set.hpp"
#include "worker/job_tasks.hpp"
#include "worker/shared_state.hpp"
#include "worker/worker_desktop.hpp"
#include "worker/worker_health.hpp"
#include "worker/worker_store.hpp"

namespace worker {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How long start-up waits for capability preparation before it goes on without it.
constexpr std::chrono::seconds kPreparationLimit{180};
// While draining, the progress deadline is renewed this often.
constexpr std::chrono::seconds kDrainProgressPeriod{10};
// Back-off after a failed claim cycle: min(2^min(n, 5) + r, 60) s with r drawn from 0..3.
constexpr std::uint32_t kMaxBackoffExponent = 5;
constexpr std::uint32_t kMaxBackoffJitter = 3;
constexpr std::uint32_t kMaxBackoffSeconds = 60;

constexpr std::string_view kStartupRecovery = "worker startup requires supervised recovery";
constexpr std::string_view kControllerRecovery = "worker controller requires supervised recovery";
constexpr std::string_view kDrainingRecovery = "worker draining requires supervised recovery";
constexpr std::string_view kHeartbeatStopped = "heartbeat task stopped unexpectedly";
constexpr std::string_view kBackgroundStopped = "PostgreSQL background task stopped unexpectedly";
constexpr std::string_view kJobPanicked = "computation task panicked or was cancelled";

void print_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What wakes the main loop.
enum class Wake { stop, snapshot, command, restart, job_ended, heartbeat_ended, tick };

struct Event {
  Wake what = Wake::tick;
  // The outcome of an ended job (null for success) and the job set's generation it belongs to.
  std::exception_ptr outcome;
  std::uint64_t generation = 0;
};

// The main loop's queue of wake-ups. Every source (signals, timers, job and long-lived tasks,
// the snapshot channel and the operator-command controller) pushes from its own thread; the loop
// takes them one at a time in arrival order, so no source can starve another and nothing that
// was pushed is lost. Unbounded: each source pushes a bounded number of events per loop step.
class Mailbox {
 public:
  Mailbox() : state_(std::make_shared<State>()) {}

  void push(Event event) const {
    std::function<void(Event)> resume;
    asio::any_io_executor executor;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->resume) {
        state_->queue.push_back(std::move(event));
        return;
      }
      resume = std::move(state_->resume);
      executor = std::move(state_->executor);
      state_->resume = nullptr;
    }
    asio::post(executor, [resume = std::move(resume), event = std::move(event)]() mutable {
      resume(std::move(event));
    });
  }

  // The next event; one waiter at a time. Not cancellable.
  asio::awaitable<Event> next() const {
    std::shared_ptr<State> state = state_;
    auto initiation = [state](auto handler) {
      asio::any_io_executor executor = asio::get_associated_executor(handler);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void(Event)> resume = [shared](Event event) {
        std::move (*shared)(std::move(event));
      };
      std::unique_lock lock(state->mutex);
      if (state->queue.empty()) {
        state->resume = std::move(resume);
        state->executor = std::move(executor);
        return;
      }
      Event event = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      asio::post(executor, [resume = std::move(resume), event = std::move(event)]() mutable {
        resume(std::move(event));
      });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Event)>(
        std::move(initiation), asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<Event> queue;
    std::function<void(Event)> resume;
    asio::any_io_executor executor;
  };
  std::shared_ptr<State> state_;
};

// A one-shot timer that pushes `tick` when it expires. Re-arming replaces the pending expiry; a
// tick already on its way may still arrive, which every receiver tolerates.
class Alarm {
 public:
  Alarm(asio::any_io_executor executor, Mailbox mailbox)
      : timer_(std::move(executor)), mailbox_(std::move(mailbox)) {}

  void at(Clock::time_point when) {
    timer_.expires_at(when);
    timer_.async_wait([mailbox = mailbox_](const boost::system::error_code& error) {
      if (!error) mailbox.push(Event{Wake::tick, nullptr});
    });
  }

 private:
  asio::steady_timer timer_;
  Mailbox mailbox_;
};

// The claim timer's schedule: a fixed period whose first tick is due at once; missed ticks are
// skipped so that the next one stays on the period's grid.
class ClaimSchedule {
 public:
  explicit ClaimSchedule(Clock::duration period) : period_(period), next_(Clock::now()) {}

  Clock::time_point due() const { return next_; }
  // The tick due now was taken; the next one keeps to the grid.
  void advance(Clock::time_point now) { next_ = timekeeping::next_on_grid(next_, period_, now); }
  // The next tick is due at once.
  void reset(Clock::time_point now) { next_ = now; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

Clock::duration claim_period(const config::WorkerConfig& config) {
  if (config.image_previews) return std::chrono::seconds(1);
  return std::chrono::seconds(config.poll_seconds);
}

// The per-thread random source of the back-off draw.
std::uint32_t backoff_jitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, kMaxBackoffJitter)(generator);
}

// Runs `work` until it ends or a restart is requested, whichever comes first; the loser is
// cancelled. Answers nullopt when the restart request won, else the work's value (its failure is
// rethrown).
template <class T>
asio::awaitable<std::optional<T>> unless_restart(asio::awaitable<T> work,
                                                 const worker_health::Probe& probe) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(work), asio::deferred),
      asio::co_spawn(executor, probe.restart_requested(), asio::deferred));
  auto [order, work_error, value, restart_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return std::nullopt;
  if (work_error) std::rethrow_exception(work_error);
  co_return std::optional<T>(std::move(value));
}

// Start-up preparation: host attestation, then capability preparation bounded by 180 s; answers
// the configuration with what was prepared for it. The login-agent check and the storage role are
// not part of this build.
asio::awaitable<Snapshot> prepare(config::WorkerConfig config) {
  const local_runtime::RuntimeTrust trust = co_await local_runtime::attest_host(config.database);
  if (config.postgres && config.postgres->enabled && !config.postgres->tls_ca_file &&
      !config.postgres->tls_server_name && trust.postgres) {
    config.postgres->tls_ca_file = trust.postgres->ca_file;
    config.postgres->tls_server_name = trust.postgres->server_name;
  }

  // Preparation works on its own copy, so abandoning it at the limit leaves nothing half-written;
  // what it had established by then is kept.
  auto work = std::make_shared<Snapshot>();
  work->config = config;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, kPreparationLimit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, prepare_capabilities(work->config, work->prepared, trust.tools),
                     asio::deferred),
      limit.async_wait(asio::deferred));
  co_await group.async_wait(asio::experimental::wait_for_one(),
                            asio::as_tuple(asio::use_awaitable));
  Snapshot prepared;
  prepared.config = std::move(config);
  prepared.prepared = work->prepared;
  co_return prepared;
}

// Takes one ended job in: nothing for a success; the job's error (a join failure reads
// kJobPanicked) otherwise.
// Takes one ended job in: nothing for a success or for a job stopped earlier; the job's error (a
// join failure reads kJobPanicked) otherwise.
std::exception_ptr settle(JobSet& jobs, const Event& ended) {
  if (!jobs.settle(ended.generation) || !ended.outcome) return nullptr;
  try {
    std::rethrow_exception(ended.outcome);
  } catch (const errors::Error&) {
    return ended.outcome;
  } catch (...) {
    return std::make_exception_ptr(errors::fixed_message(kJobPanicked));
  }
}

// Everything the running worker holds between start-up and its end.
class Worker {
 public:
  Worker(config::WorkerConfig config, RunOptions options, asio::any_io_executor executor)
      : working_(std::move(config)),
        options_(std::move(options)),
        executor_(std::move(executor)),
        jobs_(executor_,
              [mailbox = mailbox_](std::uint64_t generation, std::exception_ptr outcome) {
                mailbox.push(Event{Wake::job_ended, std::move(outcome), generation});
              }),
        background_(executor_),
        watchers_(executor_),
        alarm_(executor_, mailbox_),
        schedule_(claim_period(working_)) {}

  // Start-up steps up to the line "compute worker ... started"; then the main loop.
  asio::awaitable<int> run();

 private:
  asio::awaitable<void> start();
  asio::awaitable<int> loop();
  // One claim-timer tick; answers an exit status when the run ends with success.
  asio::awaitable<std::optional<int>> tick();
  asio::awaitable<int> drain();
  asio::awaitable<void> report_activity();
  // Ends the run with `message` after stopping every job.
  asio::awaitable<void> fail(std::string_view message);
  // Ends the run with the outcome of an ended job, if it failed.
  asio::awaitable<void> take_in(const Event& ended);
  // Releases what the run started, in order; the store closes with the object.
  void release();

  config::WorkerConfig working_;
  // What start-up preparation (and later publishers) established for `working_`.
  Prepared prepared_;
  RunOptions options_;
  asio::any_io_executor executor_;
  Mailbox mailbox_;

  std::string token_;
  std::optional<WorkerStore> store_;
  std::optional<worker_health::Monitor> monitor_;
  std::optional<worker_health::Probe> probe_;
  operational_events::Recorder events_;
  std::optional<Transport> transport_;
  node_control::Controller commands_;
  std::optional<worker_desktop::Controller> desktop_;
  std::shared_ptr<std::atomic<bool>> mongo_provisioning_ =
      std::make_shared<std::atomic<bool>>(false);
  std::optional<ConfigWatch> snapshot_;

  JobSet jobs_;
  // The long-lived tasks; the ones whose end is fatal at the next tick set `background_ended_`.
  runtime::TaskSet background_;
  std::shared_ptr<std::atomic<bool>> background_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> polling_ended_ = std::make_shared<std::atomic<bool>>(false);
  // Waits that feed the mailbox: the stop signal and the restart request.
  runtime::TaskSet watchers_;

  Alarm alarm_;
  ClaimSchedule schedule_;
  Clock::time_point next_update_check_ = Clock::now();
  Clock::time_point next_claim_attempt_ = Clock::now();
  std::uint32_t failed_cycles_ = 0;
};

asio::awaitable<void> Worker::start() {
  token_ = co_await runtime::blocking([this] { return security::read_token(working_.token_file); });
  store_ = co_await runtime::blocking([this] { return WorkerStore::open(working_.database); });
  monitor_.emplace(worker_health::Monitor::start(working_.database, options_.health));
  probe_ = monitor_->probe();

  // The sealed event buffer is not part of this build: the recorder drops every event.
  events_ = operational_events::Recorder();
  events_.emit(operational_events::Event::make(operational_events::Code::worker_started));

  transport_.emplace(Transport{security::client()});

  auto sampler = std::make_shared<metrics::Sampler>();
  desktop_.emplace(co_await runtime::blocking(
      [this] { return worker_desktop::Controller::start(working_, prepared_); }));
  commands_.events(events_);
  snapshot_.emplace(Snapshot{working_, prepared_});
  const SharedState shared{*probe_, commands_, events_, mongo_provisioning_, *desktop_};

  HeartbeatTask heartbeat{*snapshot_,       *store_, Transport{security::client()},
                          token_,           shared,  sampler,
                          kHeartbeatPeriod, {}};
  background_.spawn(heartbeat_loop(std::move(heartbeat)), [mailbox = mailbox_](std::exception_ptr) {
    mailbox.push(Event{Wake::heartbeat_ended, nullptr});
  });

  // Reconciliation: journaled claims that never reached a completion are dropped; the coordinator
  // requeues them when their leases end. (No media output is staged in this build, so there is no
  // claim to preserve for its upload.)
  co_await runtime::blocking([this] { store_->recover(); });

  std::optional<Snapshot> prepared = co_await unless_restart(prepare(working_), *probe_);
  if (!prepared) throw errors::fixed_message(kStartupRecovery);
  working_ = prepared->config;
  prepared_ = prepared->prepared;

  snapshot_->publish(std::move(*prepared));
  probe_->ready();
  events_.emit(operational_events::Event::make(operational_events::Code::worker_ready));

  // The output upload, event upload and storage-role grant tasks are not part of this build; they
  // wait until the run ends, and their end would still be noticed at the next tick.
  auto watched = [ended = background_ended_](std::exception_ptr) { ended->store(true); };
  for (int i = 0; i < 3; ++i) background_.spawn(runtime::wait_forever(), watched);

  snapshot_->subscribe([mailbox = mailbox_] { mailbox.push(Event{Wake::snapshot, nullptr}); });
  commands_.on_change([mailbox = mailbox_] { mailbox.push(Event{Wake::command, nullptr}); });
  node_control::PollTarget poll_target{working_.node_id, working_.coordinator_url,
                                       working_.database};
  background_.spawn(
      node_control::poll_commands(std::move(poll_target), transport_->client, token_, commands_),
      [ended = polling_ended_](std::exception_ptr) { ended->store(true); });

  watchers_.spawn([](worker_health::Probe probe, Mailbox mailbox) -> asio::awaitable<void> {
    co_await probe.restart_requested();
    mailbox.push(Event{Wake::restart, nullptr});
  }(*probe_, mailbox_));
  // The stop signal is caught from here on; one that arrives before the loop waits is kept. Once
  // taken it stays caught until the run ends, so a second signal during the drain changes nothing.
  auto signals = std::make_shared<runtime::TerminationSignals>(executor_);
  watchers_.spawn([](std::shared_ptr<runtime::TerminationSignals> signals,
                     Mailbox mailbox) -> asio::awaitable<void> {
    co_await signals->next();
    mailbox.push(Event{Wake::stop, nullptr});
    // Keeps the signals caught until the run cancels this wait.
    co_await runtime::wait_forever();
  }(std::move(signals), mailbox_));

  alarm_.at(schedule_.due());
  print_line(fmt::format("compute worker {} started", build::kVersion));
  if (options_.started) options_.started();
}

asio::awaitable<int> Worker::run() {
  std::exception_ptr failure;
  int status = 1;
  try {
    co_await start();
    status = co_await loop();
  } catch (...) {
    failure = std::current_exception();
  }
  release();
  if (failure) std::rethrow_exception(failure);
  co_return status;
}

asio::awaitable<int> Worker::loop() {
  for (;;) {
    const Event event = co_await mailbox_.next();
    switch (event.what) {
      case Wake::stop:
        probe_->draining();
        co_return co_await drain();
      case Wake::snapshot:
        if (!snapshot_->closed()) {
          Snapshot current = snapshot_->current();
          working_ = std::move(current.config);
          prepared_ = std::move(current.prepared);
          schedule_.reset(Clock::now());
          alarm_.at(schedule_.due());
        }
        break;
      case Wake::command:
        schedule_.reset(Clock::now());
        alarm_.at(schedule_.due());
        break;
      case Wake::restart:
        co_await fail(kControllerRecovery);
        break;
      case Wake::job_ended:
        co_await take_in(event);
        schedule_.reset(Clock::now());
        alarm_.at(schedule_.due());
        break;
      case Wake::heartbeat_ended:
        co_await fail(kHeartbeatStopped);
        break;
      case Wake::tick: {
        // A tick may be stale (the schedule moved meanwhile); only a due one claims.
        const Clock::time_point now = Clock::now();
        if (now < schedule_.due()) break;
        schedule_.advance(now);
        const std::optional<int> end = co_await tick();
        if (end) co_return *end;
        alarm_.at(schedule_.due());
        break;
      }
    }
  }
}

asio::awaitable<void> Worker::fail(std::string_view message) {
  co_await jobs_.stop();
  throw errors::fixed_message(message);
}

asio::awaitable<void> Worker::take_in(const Event& ended) {
  const std::exception_ptr error = settle(jobs_, ended);
  if (!error) co_return;
  co_await jobs_.stop();
  std::rethrow_exception(error);
}

asio::awaitable<void> Worker::report_activity() {
  const std::size_t journaled =
      co_await runtime::blocking([this] { return store_->active().size(); });
  commands_.activity(jobs_.size(), journaled);
}

asio::awaitable<std::optional<int>> Worker::tick() {
  probe_->progress();

  const std::optional<node_control::PendingCommand> pending = commands_.pending();
  if (pending && pending->force) {
    co_await jobs_.stop();
    // Claims of the cancelled jobs are dropped (no staged media output exists in this build to
    // keep a claim for); the coordinator requeues them when their leases end.
    co_await runtime::blocking([this] { store_->recover(); });
  }

  co_await report_activity();

  if (polling_ended_->load()) commands_.set_reporting(false);
  if (background_ended_->load()) co_await fail(kBackgroundStopped);

  if (Clock::now() < next_claim_attempt_) co_return std::nullopt;

  const config::WorkerConfig& config = working_;
  const Prepared& prepared = prepared_;
  worker_desktop::Controller& desktop = *desktop_;
  const worker_desktop::Status admission = co_await runtime::blocking(
      [&desktop, &config, &prepared] { return desktop.refresh(config, prepared); });

  const JobContext job_base{.store = *store_,
                            .node_id = config.node_id,
                            .config = config,
                            .prepared = prepared,
                            .events = events_};
  const CycleInputs inputs{config,    prepared,  *store_, transport_->client, token_,
                           *probe_,   commands_, jobs_,   next_update_check_, events_,
                           admission, desktop,   job_base};
  std::optional<CycleResult> result;
  std::exception_ptr cycle_error;
  bool restart = false;
  try {
    result = co_await unless_restart(claim_cycle(inputs), *probe_);
    restart = !result;
  } catch (const std::exception&) {
    cycle_error = std::current_exception();
  }
  if (restart) co_await fail(kControllerRecovery);

  probe_->progress();
  co_await report_activity();
  co_await recover_transport(*transport_, *probe_, cycle_error == nullptr, events_);

  if (cycle_error) {
    if (failed_cycles_ < UINT32_MAX) ++failed_cycles_;
    const std::uint32_t delay = retry_delay_seconds(failed_cycles_, backoff_jitter());
    next_claim_attempt_ = Clock::now() + std::chrono::seconds(delay);
    print_line(fmt::format("coordinator unavailable; retry in {}s", delay));
    co_return std::nullopt;
  }
  if (*result == CycleResult::update_activated) co_return 75;
  failed_cycles_ = 0;
  co_return std::nullopt;
}

asio::awaitable<int> Worker::drain() {
  while (!jobs_.empty()) {
    alarm_.at(Clock::now() + kDrainProgressPeriod);
    const Event event = co_await mailbox_.next();
    switch (event.what) {
      case Wake::tick:
        probe_->progress();
        break;
      case Wake::job_ended:
        probe_->progress();
        co_await take_in(event);
        break;
      case Wake::restart:
        co_await fail(kDrainingRecovery);
        break;
      case Wake::heartbeat_ended:
        co_await fail(kHeartbeatStopped);
        break;
      default:
        break;
    }
  }
  try {
    co_await send_completions(*store_, transport_->client, working_, token_, *probe_);
  } catch (const std::exception&) {
    // They stay journaled; the next start sends them.
  }
  co_return 0;
}

void Worker::release() {
  // Every task is told to stop without waiting for it: whatever a task holds is its own copy, and
  // no completion is lost, since completions are journaled before a job task ends.
  watchers_.cancel_all();
  jobs_.abort();
  background_.cancel_all();
  if (snapshot_) snapshot_->close();
  monitor_.reset();
}

}  // namespace

std::uint32_t retry_delay_seconds(std::uint32_t failures, std::uint32_t jitter) {
  const std::uint32_t exponent = std::min(failures, kMaxBackoffExponent);
  return std::min((std::uint32_t{1} << exponent) + jitter, kMaxBackoffSeconds);
}

asio::awaitable<void> shutdown_signal() { co_await runtime::termination_signal(); }

asio::awaitable<int> run(config::WorkerConfig config, RunOptions options) {
  config.validate();
  if (config.bundled_desktop) {
    throw errors::fixed_message("desktop worker loop unavailable in this build");
  }
  Worker worker(std::move(config), std::move(options), co_await asio::this_coro::executor);
  co_return co_await worker.run();
}

}  // namespace worker
