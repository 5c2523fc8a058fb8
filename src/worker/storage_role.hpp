// Namespace `mongo_runtime` (storage/mongo_runtime.hpp): the worker's side of the storage role
// keeps the role's names.
//
// The MongoDB storage role as the worker runs it: the restore from the role's private state at
// start-up, and the grant task that keeps the role active, claims the operator's one-time
// administrator credential from the coordinator, runs the provisioning and reports its outcome.
//
// The role's state is two members of the worker's snapshot: the configuration's `mongodb` table
// and the prepared storage-role flag. The task owns its own copy of both and shows its changes to
// the rest of the worker only by publishing those two members on the configuration watch, so what
// others publish there (tool re-verification) is left as it is.
//
// Only the designated storage node does anything: on every other node the task waits forever
// without a request or a file access. The task never ends on its own and lets no error out; a
// failed tick shows only as the flag, the events the role records and the outcome it reports.
//
// Concurrency: one GrantTask is driven by one coroutine at a time; its steps run one after
// another, so at most one provisioning run, claim and delivery are in progress. The reporting
// switch is read atomically once per tick.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/http_client.hpp"
#include "protocol/mongo_protocol.hpp"
#include "storage/mongo_runtime.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/config_watch.hpp"
#include "worker/worker_config.hpp"

namespace mongo_runtime {

// How often the grant task keeps the role active and asks for a grant.
inline constexpr std::chrono::seconds kGrantInterval{15};
// The largest claim reply accepted.
inline constexpr std::size_t kMaxClaimReplyBytes = 8192;
// The coordinator's routes of the role.
inline constexpr std::string_view kClaimPath = "v1/nodes/mongo/claim";
inline constexpr std::string_view kCompletePath = "v1/nodes/mongo/complete";

// Rebuilds the role of the designated storage node from its private state into `snapshot`: the
// record's own connection file replaces the `mongodb` table, which is then activated. Clears the
// flag first and answers it as it ends. Throws the record reader's and the connection file
// writer's errors (flag clear, `mongodb` table unchanged); touches nothing on any other node.
boost::asio::awaitable<bool> restore_role(worker::Snapshot& snapshot, const RoleHost& host = {});

// POSTs `completion` to the coordinator. Succeeds on a 2xx status or 409 (already recorded);
// throws "MongoDB completion unavailable" otherwise, or the coordinator URL's error.
boost::asio::awaitable<void> report_completion(const config::WorkerConfig& config,
                                               const security::Client& client,
                                               const std::string& token,
                                               const MongoCompletion& completion);

// The grant task's state and one pass of it. Tests drive tick() directly.
class GrantTask {
 public:
  GrantTask(worker::Snapshot snapshot, worker::ConfigWatch publisher,
            operational_events::Recorder recorder, std::shared_ptr<std::atomic<bool>> reporting,
            security::Client client, RoleHost host = {});

  // One tick: activation or restore, the announcement of a changed flag, and with reporting on
  // the delivery of a waiting outcome, one claim and the run of a grant received. Never throws
  // apart from cancellation.
  boost::asio::awaitable<void> tick();

  // The task's copy of the role's state.
  const worker::Snapshot& state() const { return state_; }

 private:
  boost::asio::awaitable<void> keep_active();
  boost::asio::awaitable<void> deliver_waiting(const std::string& token);
  // Claims a grant into `grant`, which is left empty when none waits.
  boost::asio::awaitable<void> claim(const std::string& token, std::optional<MongoGrant>& grant);
  boost::asio::awaitable<void> run(MongoGrant& grant, const std::string& token);
  void announce_change(bool previous);

  worker::Snapshot state_;
  worker::ConfigWatch publisher_;
  operational_events::Recorder recorder_;
  std::shared_ptr<std::atomic<bool>> reporting_;
  security::Client client_;
  RoleHost host_;
};

// The grant task: on the designated storage node a tick at once and then every `interval` (a late
// tick is followed by the next one `interval` after it); elsewhere nothing. Never returns.
boost::asio::awaitable<void> run_grant(
    worker::Snapshot snapshot, worker::ConfigWatch publisher, operational_events::Recorder recorder,
    std::shared_ptr<std::atomic<bool>> reporting, RoleHost host = {},
    std::chrono::steady_clock::duration interval = kGrantInterval);

}  // namespace mongo_runtime
