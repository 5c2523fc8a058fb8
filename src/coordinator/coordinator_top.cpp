/*
 * Builds the coordinator's shared state from a configuration and connects the request handlers to
 * their routes. open() works in a strict order: check the configuration, read the tokens, take the
 * lock, open and prepare the database, then move the connection and the configuration into the
 * state, so a failure at any step throws before a caller gets a state. router() then fills a route
 * table whose handlers are given that state together with the request. run() calls the two in this
 * order and passes the table to the HTTP server.
 */
#include "coordinator/coordinator_top.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/artifact_handoff.hpp"
#include "coordinator/artifact_transfer.hpp"
#include "coordinator/artifacts.hpp"
#include "coordinator/claim.hpp"
#include "coordinator/completion.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/heartbeat.hpp"
#include "coordinator/jobs.hpp"
#include "coordinator/lease_reaping.hpp"
#include "coordinator/mongo_control.hpp"
#include "coordinator/node_labels.hpp"
#include "coordinator/node_restart_control.hpp"
#include "coordinator/operational_control.hpp"
#include "coordinator/postgres_routes.hpp"
#include "coordinator/router.hpp"
#include "coordinator/scheduler.hpp"
#include "coordinator/schema.hpp"
#include "coordinator/status.hpp"
#include "coordinator/upkeep.hpp"
#include "coordinator/upkeep_clock.hpp"
#include "coordinator/vault.hpp"
#include "coordinator/worker_capacity_control.hpp"
#include "coordinator/worker_connection_ip.hpp"
#include "coordinator/worker_health_control.hpp"
#include "coordinator/worker_observations.hpp"
#include "coordinator/worker_observations_route.hpp"
#include "core/security.hpp"
#include "core/sqlite.hpp"
#include "protocol/job_protocol.hpp"

namespace coordinator {
namespace {

// Collects views of the tokens, sorts them so that equal ones become neighbours, and looks for one
// such pair. Two holders of the same token could not be told apart by it. The views borrow from
// the arguments, so no token is copied, and the message does not say which tokens clash.
void require_distinct_tokens(const std::string& producer, const std::string& observer,
                             const std::optional<std::string>& proxy,
                             const std::map<std::string, std::string>& nodes) {
  std::vector<std::string_view> tokens = {producer, observer};
  if (proxy) tokens.push_back(*proxy);
  for (const auto& [node_id, token] : nodes) tokens.push_back(token);
  std::sort(tokens.begin(), tokens.end());
  if (std::adjacent_find(tokens.begin(), tokens.end()) != tokens.end()) {
    throw errors::fixed_message("producer, observer, node and proxy tokens must be distinct");
  }
}

}  // namespace

// A member of the state, defined here: its steps reach the modules of the tables it prepares,
// which the state itself must not include.
Coordinator Coordinator::open(config::CoordinatorConfig config, const timekeeping::Clock& clock) {
  // Runs before any file is touched. Later steps rely on it, for instance on lease_seconds being
  // within 30..3600 when it is cast to a signed value below.
  config.validate();

  Coordinator state;
  // Made first because lease reaping, the artifact store and the Store below share this one frame
  // and so take their time from the same source.
  state.frame_ = std::make_shared<const presence::Frame>(clock);
  state.producer_token_ = security::read_token(config.producer_token_file);
  state.observer_token_ = security::read_token(config.observer_token_file);
  // Without a configured file proxy_token_ stays unset, and the comparison of tokens leaves it
  // out.
  if (config.worker_ip_proxy_token_file) {
    state.proxy_token_ = security::read_token(*config.worker_ip_proxy_token_file);
  }
  for (const auto& [node_id, access] : config.nodes) {
    state.node_tokens_.emplace(node_id, security::read_token(access.token_file));
  }
  // Needs all the tokens loaded, and comes before the lock and the database so that a clash ends
  // the start with neither of them touched.
  require_distinct_tokens(state.producer_token_, state.observer_token_, state.proxy_token_,
                          state.node_tokens_);

  // Taken before the database is opened, so creating the schema, pruning and lease reaping run
  // with the lock in hand. The state keeps the file, which therefore stays open after this
  // function returns.
  state.lock_ = std::make_shared<security::File>(security::database_lock(config.database));

  // Optional: without a key file vault_ stays null. A key that fails to load ends the start before
  // the database is opened.
  if (config.postgres_vault_key_file) {
    state.vault_ = std::make_shared<postgres_control::Vault>(
        postgres_control::Vault::load(*config.postgres_vault_key_file));
  }

  // The immediately called lambda lets `db` be initialised in one step while a failure to open is
  // rethrown with its cause wrapped. Errors from the steps after it are not wrapped this way.
  sqlite::Database db = [&] {
    try {
      return sqlite::Database::open(config.database, sqlite::OpenMode::kReadWriteCreate);
    } catch (...) {
      throw errors::open_coordinator_database(std::current_exception());
    }
  }();
  // Lets a statement wait up to five seconds for another connection's lock instead of failing at
  // once; the second connection opened below can hold such a lock.
  db.set_busy_timeout(std::chrono::seconds(5));
  // The schema comes first, because the pruning and reaping steps after it work on its tables.
  schema::create(db);
  worker_connection_ip::prune(db, config);
  scheduler::prune(db, config);
  // Before the artifact store's first sweep, which keeps the outputs of live leases only.
  lease_reaping::start(db, *state.frame_, static_cast<std::int64_t>(config.lease_seconds));
  // Uses `db` directly, so it has to run before the connection is moved into the Store.
  state.files_ = std::make_shared<artifacts::Files>(
      artifacts::Files::open(config.database, db, state.frame_->now_unix()));
  // Last step to read `config` together with `db` while both are still local; further down they
  // are moved into the state.
  upkeep_clock::install(db, config);

  // A second connection copies the log back in the background; without one, SQLite does it
  // at commit as usual.
  std::optional<sqlite::Database> checkpoints;
  // Turning off automatic checkpoints is deliberately the last step: if the second connection
  // cannot be opened or set up, `db` keeps SQLite's own checkpointing and the log is still copied
  // back. An errors::Error here is not fatal; the start goes on with a single connection. Other
  // exceptions still end it.
  try {
    // Opened without the create mode, since the first connection has already made the file.
    checkpoints.emplace(sqlite::Database::open(config.database, sqlite::OpenMode::kReadWrite));
    checkpoints->set_busy_timeout(std::chrono::seconds(5));
    db.exec("PRAGMA wal_autocheckpoint=0");
  } catch (const errors::Error&) {
    // Drops a second connection that was opened before a later step failed, so the Store receives
    // either a fully prepared one or none.
    checkpoints.reset();
  }
  // From here on the Store owns both connections, and the local `db` must not be used again.
  state.store_ = std::make_shared<Store>(std::move(db), std::move(checkpoints), state.frame_);
  // Both hooks are set before open() returns, so no caller gets a Store without them.
  state.store_->upkeep = &reap;
  state.store_->start = &follow_clock_first;
  // Moved last, because the path of the database and the limits are read from `config` up to this
  // point. Behind the pointer it is const, so the rules checked at the top keep holding.
  state.config_ = std::make_shared<const config::CoordinatorConfig>(std::move(config));
  return state;
}

// The handlers of every module, plugged into the route table.
Router router(const Coordinator& state) {
  // The lambdas below capture nothing and receive the state as an argument at each call. In run()
  // the state is declared before the server and so outlives it.
  Router router(state);
  // Each module that serves routes registers its handlers here.
  router.stage_json<JobRequest>(RouteId::kSubmitJob,
                                [](const Coordinator& state, Request& request, JobRequest&& job) {
                                  return jobs::submit(state, request.headers, std::move(job));
                                });
  router.handle(RouteId::kReadJob, [](const Coordinator& state, Request& request) {
    return jobs::read(state, request.headers, request.params.at(0));
  });
  // Among the lambdas here, this is the one that also passes on the peer's address, beside the
  // headers and the body.
  router.stage_json<Heartbeat>(
      RouteId::kHeartbeat, [](const Coordinator& state, Request& request, Heartbeat&& beat) {
        return heartbeat(state, request.headers, request.peer_address, std::move(beat));
      });
  router.handle(RouteId::kStatus, [](const Coordinator& state, Request& request) {
    return status(state, request.headers);
  });
  router.stage_json<ClaimRequest>(
      RouteId::kClaim, [](const Coordinator& state, Request& request, ClaimRequest&& body) {
        return claim(state, request.headers, body);
      });
  // report_reading(state) is evaluated once, while the table is built, and not for each request.
  router.stage_json<CompletionText>(
      RouteId::kComplete,
      [](const Coordinator& state, Request& request, CompletionText&& report) {
        return complete(state, request.headers, std::move(report));
      },
      report_reading(state));
  router.handle_json<worker_health_control::HealthReport>(
      RouteId::kNodeHealth,
      [](const Coordinator& state, Request& request, worker_health_control::HealthReport&& body) {
        return worker_health_control::receive_health(state, request.headers, body);
      });
  router.handle_json<worker_capacity_control::Report>(
      RouteId::kNodeCapacity,
      [](const Coordinator& state, Request& request, worker_capacity_control::Report&& body) {
        return worker_capacity_control::receive_capacity(state, request.headers, body);
      });
  router.handle(RouteId::kReadNodeLabel, [](const Coordinator& state, Request& request) {
    return node_labels::get_label(state, request.headers, request.params.at(0));
  });
  router.handle_json<node_labels::LabelRequest>(
      RouteId::kSetNodeLabel,
      [](const Coordinator& state, Request& request, node_labels::LabelRequest&& body) {
        return node_labels::set_label(state, request.headers, body);
      });
  router.handle_json<operational_events::Batch>(
      RouteId::kNodeEvents,
      [](const Coordinator& state, Request& request, operational_events::Batch&& batch) {
        return operational_control::receive_events(state, request.headers, batch);
      });
  router.stage_json<worker_observations::Request>(
      RouteId::kWorkerObservations,
      [](const Coordinator& state, Request& request, worker_observations::Request&& question) {
        return worker_observations::query(state, request.headers, std::move(question));
      });
  namespace restart = node_restart_control;
  namespace protocol = node_restart_protocol;
  router.handle(RouteId::kNodeControlStatus, [](const Coordinator& state, Request& request) {
    return restart::status(state, request.headers);
  });
  router.handle_json<restart::RestartRequest>(
      RouteId::kNodeControlRestart,
      [](const Coordinator& state, Request& request, restart::RestartRequest&& body) {
        return restart::restart(state, request.headers, body);
      });
  // This handler and the next three leave the request unnamed and pass on only the decoded body,
  // so the functions behind them see neither headers nor peer address. What they need to know
  // about the caller has to be in the body.
  router.handle_json<protocol::PollRequest>(
      RouteId::kNodeControlPoll,
      [](const Coordinator& state, Request&, protocol::PollRequest&& body) {
        return restart::poll(state, body);
      });
  router.handle_json<protocol::CommandClaim>(
      RouteId::kNodeControlClaim,
      [](const Coordinator& state, Request&, protocol::CommandClaim&& body) {
        return restart::claim(state, body);
      });
  router.handle_json<protocol::CommandArm>(
      RouteId::kNodeControlArm,
      [](const Coordinator& state, Request&, protocol::CommandArm&& body) {
        return restart::arm(state, body);
      });
  router.handle_json<protocol::CommandCompletion>(
      RouteId::kNodeControlComplete,
      [](const Coordinator& state, Request&, protocol::CommandCompletion&& body) {
        return restart::complete(state, body);
      });
  router.handle(RouteId::kMongoStatus, [](const Coordinator& state, Request& request) {
    return mongo_control::status(state, request.headers);
  });
  router.handle_json<MongoApproval>(
      RouteId::kMongoApprove, [](const Coordinator& state, Request& request, MongoApproval&& body) {
        return mongo_control::approve(state, request.headers, body);
      });
  router.handle_json<MongoClaimRequest>(
      RouteId::kNodeMongoClaim,
      [](const Coordinator& state, Request& request, MongoClaimRequest&& body) {
        return mongo_control::claim(state, request.headers, body);
      });
  router.handle_json<MongoCompletion>(
      RouteId::kNodeMongoComplete,
      [](const Coordinator& state, Request& request, MongoCompletion&& report) {
        return mongo_control::complete(state, request.headers, report);
      });
  // Artifact transfers: the uploads stream their bodies into the store.
  router.handle_stream(
      RouteId::kPutInput, [](const Coordinator& state, Request& request, BodyReader& body) {
        return artifacts::put_input(state, request.params.at(0), request.headers, body);
      });
  // The three path parameters go on by position, in the same order as for kClaimInput below. A
  // change to their order in the route has to be made in both handlers.
  router.handle_stream(
      RouteId::kPutClaimOutput, [](const Coordinator& state, Request& request, BodyReader& body) {
        return artifacts::put_claim_output(state, request.params.at(0), request.params.at(1),
                                           request.params.at(2), request.headers, body);
      });
  router.handle(RouteId::kGetOutput, [](const Coordinator& state, Request& request) {
    return artifacts::get_output(state, request.params.at(0), request.headers);
  });
  router.handle(RouteId::kClaimInput, [](const Coordinator& state, Request& request) {
    return artifacts::get_claim_input(state, request.params.at(0), request.params.at(1),
                                      request.params.at(2), request.headers);
  });
  router.handle(RouteId::kDeleteJobArtifacts, [](const Coordinator& state, Request& request) {
    return artifacts::delete_artifacts(state, request.params.at(0), request.headers);
  });
  // Combines both sources of input: the path parameter names the target and the JSON body carries
  // the rest, so both are handed on with the headers.
  router.handle_json<artifact_handoff::FromOutput>(
      RouteId::kInputFromOutput,
      [](const Coordinator& state, Request& request, artifact_handoff::FromOutput&& body) {
        return artifact_handoff::input_from_output(state, request.params.at(0), request.headers,
                                                   body);
      });
  // The PostgreSQL routes take their bodies raw and answer a body they cannot use themselves.
  router.handle(RouteId::kPostgresDiscover, postgres_control::discover);
  // These functions are registered directly, without a lambda, because they already take the state
  // and the request. Picking out headers and parameters is therefore up to them.
  router.handle(RouteId::kPostgresGrant, postgres_control::grant);
  router.handle(RouteId::kPostgresComplete, postgres_control::complete);
  router.handle(RouteId::kPostgresRequests, postgres_control::requests);
  router.handle(RouteId::kPostgresApprove, postgres_control::approve);
  router.handle(RouteId::kPostgresCredentials, postgres_control::credentials);
  return router;
}

}  // namespace coordinator
