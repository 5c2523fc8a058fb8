#include "worker/worker_start.hpp"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <string>

#include "core/build_constants.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/security.hpp"
#include "desktop/local_runtime.hpp"
#include "node/node_control_polling.hpp"
#include "telemetry/event_upload.hpp"
#include "telemetry/metrics_sampler.hpp"
#include "worker/artifact_spool.hpp"
#include "worker/boot_service.hpp"
#include "worker/capabilities.hpp"
#include "worker/heartbeat.hpp"
#include "worker/media_job.hpp"
#include "worker/postgres_provisioning.hpp"
#include "worker/shared_state.hpp"
#include "worker/storage_role.hpp"
#include "worker/tool_reverification.hpp"

namespace worker {
namespace {

namespace asio = boost::asio;

// How long start-up waits for capability preparation before it goes on without it.
constexpr std::chrono::seconds kPreparationLimit{180};

constexpr std::string_view kStartupRecovery = "worker startup requires supervised recovery";

Worker::Clock::duration claim_period(const config::WorkerConfig& config) {
  if (config.image_previews) return std::chrono::seconds(1);
  return std::chrono::seconds(config.poll_seconds);
}

// Capability preparation on a configuration it shares in ownership, so that it may run on after
// start-up has stopped waiting for it.
asio::awaitable<Prepared> prepare_owned(std::shared_ptr<const config::WorkerConfig> config,
                                        std::optional<local_runtime::AttestedTools> tools) {
  Prepared prepared;
  // Discovery looks in the fixed installation directories and makes its scratch directories in
  // the system's temporary directory: the configuration names no scratch parent.
  media_video::DiscoverySettings discovery;
  co_await prepare_capabilities(*config, prepared, std::move(tools), std::move(discovery));
  co_return prepared;
}

// Start-up preparation: host attestation, capability preparation bounded by 180 s, then the
// storage role's restore; answers the configuration with what was prepared for it.
asio::awaitable<Snapshot> prepare(config::WorkerConfig config,
                                  std::optional<local_runtime::AttestedTools>& attested) {
  const local_runtime::RuntimeTrust trust = co_await local_runtime::attest_host(config.database);
  attested = trust.tools;
  if (config.postgres && config.postgres->enabled && !config.postgres->tls_ca_file &&
      !config.postgres->tls_server_name && trust.postgres) {
    config.postgres->tls_ca_file = trust.postgres->ca_file;
    config.postgres->tls_server_name = trust.postgres->server_name;
  }

  // Preparation owns its copy of the configuration and is abandoned, not awaited, at the limit: a
  // discovery stuck in a tool that never answers cannot hold the worker's start.
  asio::awaitable<Prepared> preparation =
      prepare_owned(std::make_shared<const config::WorkerConfig>(config), trust.tools);
  std::optional<runtime::Outcome<Prepared>> outcome =
      co_await runtime::within(kPreparationLimit, std::move(preparation));
  Snapshot prepared;
  prepared.config = std::move(config);
  if (outcome && !outcome->error) prepared.prepared = std::move(*outcome->value);
  try {
    co_await mongo_runtime::restore_role(prepared);
  } catch (...) {
    // The role stays off; the grant task tries again.
    if (runtime::is_cancellation(std::current_exception())) throw;
  }
  co_return prepared;
}

}  // namespace

Worker::Worker(config::WorkerConfig config, RunOptions options, asio::any_io_executor executor)
    : working_(std::move(config)),
      options_(std::move(options)),
      executor_(std::move(executor)),
      jobs_(executor_,
            [mailbox = mailbox_](std::uint64_t generation, std::exception_ptr outcome) {
              mailbox.push(WakeEvent{Wake::job_ended, std::move(outcome), generation});
            }),
      background_(executor_),
      watchers_(executor_),
      alarm_(executor_, mailbox_),
      schedule_(claim_period(working_)) {}

asio::awaitable<void> Worker::start() {
  token_ = co_await runtime::blocking([this] { return security::read_token(working_.token_file); });
  media_ = std::make_shared<SpoolMediaJobs>(security::client(), token_);
  store_ = co_await runtime::blocking([this] { return WorkerStore::open(working_.database); });
  monitor_.emplace(worker_health::Monitor::start(working_.database, options_.health));
  probe_ = monitor_->probe();

  // The event buffer lives beside the journal; without it the worker computes on and only counts
  // the events it loses.
  std::filesystem::path events_path = working_.database;
  events_path.replace_extension("events.sqlite3");
  events_ = co_await runtime::blocking(
      [&events_path] { return operational_events::Recorder::open_or_disabled(events_path); });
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
    mailbox.push(WakeEvent{Wake::heartbeat_ended, nullptr});
  });

  // Reconciliation: journaled claims that never reached a completion are dropped, except those
  // whose staged output still waits for its upload; the coordinator requeues the others when
  // their leases end. Then the spool loses every file no valid output journal references.
  co_await runtime::blocking([this] {
    preserve_staged_claims();
    coordinator::artifacts::transfer::recover_worker(working_);
  });

  // Once this worker runs as the system daemon, the account's login agent is retired.
  const bool retire_again = co_await retire_login_agent_at_start(working_);
  if (retire_again) background_.spawn(keep_retiring_login_agent(boot_running(working_)));

  std::optional<Snapshot> prepared = co_await unless_restart(prepare(working_, attested_), *probe_);
  if (!prepared) throw errors::fixed_message(kStartupRecovery);
  working_ = prepared->config;
  prepared_ = prepared->prepared;
  // Opened on the attested configuration, so TLS settings taken from the attestation meet the
  // same rules as configured ones.
  if (working_.postgres && working_.postgres->enabled) {
    postgres_ = co_await runtime::blocking([this] {
      return std::make_shared<const postgres::PostgresManager>(
          postgres::PostgresManager::open(working_.node_id, working_.database, *working_.postgres,
                                          *options_.postgres_monitor.clock));
    });
    const postgres::LocalPostgresConfig& limits = postgres_->config();
    cache_settings_ = result_cache::CacheSettings{.cipher = store_->cipher(),
                                                  .max_cache_bytes = limits.max_cache_bytes,
                                                  .retention_seconds = limits.retention_seconds,
                                                  .max_cache_rows = limits.max_cache_rows};
  }

  snapshot_->publish(std::move(*prepared));
  probe_->ready();
  events_.emit(operational_events::Event::make(operational_events::Code::worker_ready));

  // Output upload, event upload and the storage-role grant task; the end of any of the three is
  // noticed at the next tick.
  auto watched = [ended = background_ended_](std::exception_ptr) { ended->store(true); };
  // The result writer starts first: the upload task wakes it for each ordinary result it delivers.
  if (postgres_) start_postgres_tasks(watched);
  upload_channel_ = std::make_shared<UploadWakeChannel>(executor_, kUploadWakeCapacity);
  UploadTask upload{.config = working_,
                    .store = *store_,
                    .transport = Transport{security::client()},
                    .token = token_,
                    .probe = *probe_,
                    .events = events_,
                    .wake = upload_channel_,
                    .cache = cache_settings_,
                    .writer_wake = writer_wake_};
  background_.spawn(upload_outputs(std::move(upload)), watched);
  operational_events::UploadTarget upload_target{working_.node_id, working_.coordinator_url,
                                                 working_.bundled_desktop};
  background_.spawn(operational_events::upload_events(std::move(upload_target), events_,
                                                      security::client(), token_),
                    watched);
  Snapshot role_state{working_, prepared_};
  background_.spawn(
      mongo_runtime::run_grant(std::move(role_state), *snapshot_, events_, mongo_provisioning_),
      watched);
  // Tool re-verification: its end goes unnoticed.
  background_.spawn(reverify_tools(*snapshot_, *store_, attested_));

  snapshot_->subscribe([mailbox = mailbox_] { mailbox.push(WakeEvent{Wake::snapshot, nullptr}); });
  watchers_.spawn([](node_control::Controller commands, Mailbox mailbox) -> asio::awaitable<void> {
    for (;;) {
      co_await commands.changed();
      mailbox.push(WakeEvent{Wake::command, nullptr});
    }
  }(commands_, mailbox_));
  node_control::PollTarget poll_target{working_.node_id, working_.coordinator_url,
                                       working_.database, working_.token_file,
                                       installed_configuration};
  node_control::PollOptions poll_options = options_.commands;
  background_.spawn(node_control::poll_commands(std::move(poll_target), transport_->client, token_,
                                                commands_, std::move(poll_options)),
                    [ended = polling_ended_](std::exception_ptr) { ended->store(true); });

  watchers_.spawn([](worker_health::Probe probe, Mailbox mailbox) -> asio::awaitable<void> {
    co_await probe.restart_requested();
    mailbox.push(WakeEvent{Wake::restart, nullptr});
  }(*probe_, mailbox_));
  // The stop signal is caught from here on; one that arrives before the loop waits is kept. Once
  // taken it stays caught until the run ends, so a second signal during the drain changes nothing.
  auto signals = std::make_shared<runtime::TerminationSignals>(executor_);
  watchers_.spawn([](std::shared_ptr<runtime::TerminationSignals> signals,
                     Mailbox mailbox) -> asio::awaitable<void> {
    co_await signals->next();
    mailbox.push(WakeEvent{Wake::stop, nullptr});
    // Keeps the signals caught until the run cancels this wait.
    co_await runtime::wait_forever();
  }(std::move(signals), mailbox_));

  alarm_.at(schedule_.due());
  print_line(fmt::format("compute worker {} started", build::kVersion));
  if (options_.started) options_.started();
}

namespace {

asio::awaitable<void> provisioning_pass_with(
    config::WorkerConfig config, std::shared_ptr<const postgres::PostgresManager> manager,
    const security::Client& client, operational_events::Recorder events, std::string token,
    bool discover) {
  co_await provision_postgres(config, *manager, client, events, token, discover);
}

}  // namespace

void Worker::start_postgres_tasks(const std::function<void(std::exception_ptr)>& ended) {
  postgres::recovery::MonitorTask monitor{
      .manager = postgres_,
      .transport = Transport{security::client()},
      .probe = *probe_,
      .events = events_,
      .provision = provisioning_pass(),
      .pacing = options_.postgres_monitor,
  };
  background_.spawn(postgres::recovery::monitor(std::move(monitor)), ended);

  WakeChannel wake = wake_channel();
  writer_wake_ = std::move(wake.sender);
  background_.spawn(postgres::write_results(postgres_, *store_, *cache_settings_, events_,
                                            std::move(wake.receiver), options_.postgres_writer),
                    ended);
}

postgres::recovery::ProvisioningPass Worker::provisioning_pass() const {
  // Not a coroutine itself: each call copies the configuration and token it runs with into the
  // pass, so a later change of either cannot reach a pass under way.
  return [this](const security::Client& client, bool discover) {
    return provisioning_pass_with(working_, postgres_, client, events_, token_, discover);
  };
}

void Worker::preserve_staged_claims() {
  std::set<std::string> staged;
  for (const auto& output : coordinator::artifacts::transfer::pending_outputs(working_)) {
    staged.insert(output.claim.claim_id);
  }
  if (staged.empty()) {
    store_->recover();
  } else {
    store_->recover_preserving(staged);
  }
}

void Worker::print_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace worker
