#include "worker/worker_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "protocol/wire_enums.hpp"
#include "worker/claim_cycle.hpp"
#include "worker/job_tasks.hpp"
#include "worker/worker_bundled.hpp"
#include "worker/worker_start.hpp"

namespace worker {
namespace {

namespace asio = boost::asio;
using Clock = Worker::Clock;

// While draining, the progress deadline is renewed this often.
constexpr std::chrono::seconds kDrainProgressPeriod{10};
// How long the jobs of an ending run get to stop before the run ends without them.
constexpr std::chrono::seconds kStopGrace{10};
// Back-off after a failed claim cycle: min(2^min(n, 5) + r, 60) s with r drawn from 0..3.
constexpr std::uint32_t kMaxBackoffExponent = 5;
constexpr std::uint32_t kMaxBackoffJitter = 3;
constexpr std::uint32_t kMaxBackoffSeconds = 60;

constexpr std::string_view kControllerRecovery = "worker controller requires supervised recovery";
constexpr std::string_view kDrainingRecovery = "worker draining requires supervised recovery";
constexpr std::string_view kHeartbeatStopped = "heartbeat task stopped unexpectedly";
constexpr std::string_view kBackgroundStopped = "PostgreSQL background task stopped unexpectedly";

// The per-thread random source of the back-off draw.
std::uint32_t backoff_jitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, kMaxBackoffJitter)(generator);
}

// Takes one ended job in: nothing for a success or for a job stopped earlier; the job's error (a
// join failure reads kJobPanicked) otherwise.
std::exception_ptr settle(JobSet& jobs, const WakeEvent& ended) {
  if (!jobs.settle(ended.generation) || !ended.outcome) return nullptr;
  try {
    std::rethrow_exception(ended.outcome);
  } catch (const errors::Error&) {
    return ended.outcome;
  } catch (...) {
    return std::make_exception_ptr(errors::fixed_message(kJobPanicked));
  }
}

}  // namespace

asio::awaitable<int> Worker::run() {
  std::exception_ptr failure;
  int status = 1;
  try {
    co_await start();
    status = co_await loop();
  } catch (...) {
    failure = std::current_exception();
  }
  // However the run ends, its jobs (and with them their child processes) stop first.
  co_await stop_jobs();
  release();
  if (failure) std::rethrow_exception(failure);
  co_return status;
}

asio::awaitable<void> Worker::stop_jobs() {
  if (jobs_.empty()) co_return;
  try {
    co_await runtime::race(executor_, jobs_.stop(), runtime::wait_for(kStopGrace));
  } catch (...) {
    // The jobs were told to stop; the program's exit kills whatever child is still left.
  }
}

asio::awaitable<int> Worker::loop() {
  for (;;) {
    const WakeEvent event = co_await mailbox_.next();
    switch (event.what) {
      case Wake::stop:
        probe_->draining();
        if (options_.draining) options_.draining();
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

asio::awaitable<void> Worker::take_in(const WakeEvent& ended) {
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
  if (pending && pending->action == wire::RestartAction::force_restart) {
    co_await jobs_.stop();
    // Claims of the cancelled jobs are dropped unless their output is already staged; the
    // coordinator requeues them when their leases end.
    co_await runtime::blocking([this] { preserve_staged_claims(); });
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
                            .events = events_,
                            .upload_wake = upload_wake(upload_channel_),
                            .writer_wake = writer_wake_,
                            .cache = cache_settings_,
                            .telemetry = telemetry_,
                            .media = media_};
  const CycleInputs inputs{config,    prepared,  *store_,  transport_->client, token_,
                           *probe_,   commands_, jobs_,    next_update_check_, events_,
                           admission, desktop,   job_base, postgres_.get()};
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
    const WakeEvent event = co_await mailbox_.next();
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
  // The cancellation above reaches a watcher only when this executor runs again; its wait on the
  // command signal must not stay behind in the signal if it never does.
  commands_.cancel_waits();
  jobs_.abort();
  background_.cancel_all();
  if (upload_channel_) upload_channel_->close();
  if (snapshot_) snapshot_->close();
  monitor_.reset();
}

std::uint32_t retry_delay_seconds(std::uint32_t failures, std::uint32_t jitter) {
  const std::uint32_t exponent = std::min(failures, kMaxBackoffExponent);
  return std::min((std::uint32_t{1} << exponent) + jitter, kMaxBackoffSeconds);
}

asio::awaitable<void> shutdown_signal() { co_await runtime::termination_signal(); }

asio::awaitable<int> run(config::WorkerConfig config, RunOptions options) {
  config.validate();
  if (config.bundled_desktop) {
    // The bundled worker lives exactly as long as its parent keeps the pipe open.
    desktop_local::ParentLifetime parent = desktop_local::parent_lifetime();
    BundledOptions bundled;
    bundled.started = std::move(options.started);
    co_return co_await run_bundled(std::move(config), std::move(parent), std::move(bundled));
  }
  // The run and every race it starts share one strand: Asio emits a race's cancellation of its
  // loser inline on the thread of the winner's completion, which must not run beside the owner.
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  Worker worker(std::move(config), std::move(options), strand);
  co_return co_await runtime::run_on(strand, worker.run());
}

}  // namespace worker
