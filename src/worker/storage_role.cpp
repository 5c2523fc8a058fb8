/*
 * Keeps the storage role of one designated node alive and, when the coordinator offers a grant,
 * provisions the database with it. A loop calls tick(), which activates or restores the role,
 * then, if reporting is on, reads the token, delivers an outcome left from earlier, claims a grant
 * and runs it. The steps share the task's snapshot, whose table and flag are published when the
 * flag changes. Objects holding credentials get a wiping guard before they are filled. Catch
 * blocks let cancellation through and absorb or replace other errors, so a failed step is retried
 * on a later tick.
 */
#include "worker/storage_role.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/wiping.hpp"

namespace mongo_runtime {

namespace asio = boost::asio;

namespace {

// The whole id must match, length and bytes; a prefix or a different letter case does not count.
bool designated(std::string_view node_id) {
  return node_id.size() == build::kDesignatedStorageNode.size() &&
         node_id == build::kDesignatedStorageNode;
}

// Meant as the first call in a catch block: cancellation is thrown on, so the task can still be
// stopped, while other failures return here and the block handles them its own way.
void keep_cancellation(const std::exception_ptr& failure) {
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
}

// Publishes only the role's two members, so a snapshot published meanwhile by another task keeps
// everything else it changed.
struct RolePublisher {
  worker::ConfigWatch watch;

  // The change is made inside the watch's update, on the snapshot current at that moment.
  // Publishing the task's whole copy instead would overwrite newer values with its old ones.
  void publish(worker::Snapshot snapshot) const {
    watch.publish([&snapshot](worker::Snapshot& current) {
      current.config.mongodb = snapshot.config.mongodb;
      current.prepared.storage_role_active = snapshot.prepared.storage_role_active;
    });
  }
};

// The reason a failed provisioning run's event carries.
operational_events::EventReason reason_of(MongoFailure failure) {
  using operational_events::EventReason;
  // The switch has no default, so a compiler can warn when a new failure is added without a choice
  // here. Values that break out share the general reason below.
  switch (failure) {
    case MongoFailure::command_expired:
      return EventReason::expired;
    case MongoFailure::local_state_unavailable:
      return EventReason::storage;
    case MongoFailure::authentication_failed:
      return EventReason::authentication;
    case MongoFailure::permission_denied:
    case MongoFailure::ownership_mismatch:
      return EventReason::permission;
    case MongoFailure::identity_mismatch:
    case MongoFailure::server_unavailable:
    case MongoFailure::setup_failed:
    case MongoFailure::verification_failed:
      break;
  }
  return EventReason::unavailable;
}

// Both callers build the request before their try block, so an error from the coordinator URL
// keeps its own message instead of becoming an unavailable one.
security::Request coordinator_request(const config::WorkerConfig& config, std::string_view token,
                                      std::string_view path, std::string body) {
  const boost::urls::url base =
      security::coordinator_url(config.coordinator_url, config.allow_loopback_http);
  std::vector<security::Header> headers;
  headers.push_back(security::Header{"Authorization", "Bearer " + std::string(token)});
  return security::json_request("POST", security::resolve_url(base, path), std::move(body),
                                std::move(headers));
}

// The claim reply's body, at most kMaxClaimReplyBytes, in a buffer wiped when freed (partial
// reads included).
asio::awaitable<wiping::String> read_claim_reply(security::Answer& answer) {
  // A declared length of 8193 is refused before the body is read, while 8192 goes on. A reply that
  // declares no length is held to the same limit by the read itself.
  const std::optional<std::uint64_t> declared = answer.head().content_length;
  if (declared && *declared > kMaxClaimReplyBytes) throw errors::invalid_mongodb_approval();
  wiping::String body;
  try {
    body = co_await answer.read_secret(kMaxClaimReplyBytes);
  } catch (...) {
    keep_cancellation(std::current_exception());
    throw errors::invalid_mongodb_approval();
  }
  co_return body;
}

// The claim reply's record, decoded into `reply`, the caller's own fresh object. The reader's
// message may quote the reply, credential included: it is not kept.
void claim_reply(std::string_view text, MongoClaimReply& reply) {
  // Decoding straight into the caller's object avoids an extra copy of the credential, and the
  // caller's wiping guard already covers that object.
  try {
    wiping::decode_into(text, reply);
  } catch (const std::exception&) {
    throw errors::invalid_mongodb_approval();
  }
}

}  // namespace

// The flag is cleared before anything can fail, so an exception from any later step leaves the
// role marked inactive.
asio::awaitable<bool> restore_role(worker::Snapshot& snapshot, const RoleHost& host) {
  snapshot.prepared.storage_role_active = false;
  const config::WorkerConfig& config = snapshot.config;
  if (!designated(config.node_id)) co_return false;

  // The file work runs as one blocking call and its result stays in a local. The snapshot's table
  // is replaced only after everything succeeded, so a throwing load or save leaves the old table
  // in place.
  std::optional<metrics::MongoConfig> own =
      co_await runtime::blocking([&config]() -> std::optional<metrics::MongoConfig> {
        std::filesystem::path directory;
        try {
          directory = state_directory(config.database, /*create=*/false);
        } catch (...) {
          // Without a usable state directory the configured table, if any, stays in use.
          return std::nullopt;
        }
        Record record;
        // Declared before load() fills the record, so the wipe happens on each way out, exceptions
        // included.
        const wiping::Wipes wiped(record);
        // No record means no replacement table: the configured one, if present, is activated
        // instead.
        if (!load(directory, config.node_id, record)) return std::nullopt;
        return save_uri(directory, record);
      });
  if (own) snapshot.config.mongodb = std::move(*own);
  if (!snapshot.config.mongodb) co_return false;

  // The optional holds a failure, so an empty one means success and the flag is its negation.
  const std::optional<MongoFailure> failure = co_await activate(*snapshot.config.mongodb, host);
  snapshot.prepared.storage_role_active = !failure;
  co_return snapshot.prepared.storage_role_active;
}

asio::awaitable<void> report_completion(const config::WorkerConfig& config,
                                        const security::Client& client, const std::string& token,
                                        const MongoCompletion& completion) {
  security::Request request =
      coordinator_request(config, token, kCompletePath, json::to_text(completion));
  // Only the status decides the result, so it is copied out and the answer's body is never read.
  unsigned status = 0;
  try {
    security::Answer answer = co_await client.start(std::move(request));
    status = answer.status();
  } catch (...) {
    keep_cancellation(std::current_exception());
    throw errors::mongodb_completion_unavailable();
  }
  // 409: the coordinator has this outcome already.
  if ((status >= 200 && status <= 299) || status == 409) co_return;
  throw errors::mongodb_completion_unavailable();
}

GrantTask::GrantTask(worker::Snapshot snapshot, worker::ConfigWatch publisher,
                     operational_events::Recorder recorder,
                     std::shared_ptr<std::atomic<bool>> reporting, security::Client client,
                     RoleHost host)
    : state_(std::move(snapshot)),
      publisher_(std::move(publisher)),
      recorder_(std::move(recorder)),
      reporting_(std::move(reporting)),
      client_(std::move(client)),
      host_(std::move(host)) {}

// Compares with the flag the caller saved before its step, so a tick that leaves the role as it
// was publishes nothing.
void GrantTask::announce_change(bool previous) {
  if (state_.prepared.storage_role_active == previous) return;
  announce(state_, RolePublisher{publisher_}, recorder_, previous);
}

// A table already held is activated again; without one the private state is tried, so a role whose
// state appears later can still come up.
asio::awaitable<void> GrantTask::keep_active() {
  const bool previous = state_.prepared.storage_role_active;
  if (state_.config.mongodb) {
    const std::optional<MongoFailure> failure = co_await activate(*state_.config.mongodb, host_);
    state_.prepared.storage_role_active = !failure;
  } else {
    try {
      co_await restore_role(state_, host_);
    } catch (...) {
      // restore_role has already cleared the flag by the time it throws, so the announcement below
      // still sees the right value.
      keep_cancellation(std::current_exception());
    }
  }
  announce_change(previous);
}

// Sends an outcome that an earlier run could not deliver, and clears it from the record only after
// the coordinator accepted it. Failures other than cancellation just return, so the tick goes on
// to claim.
asio::awaitable<void> GrantTask::deliver_waiting(const std::string& token) {
  const config::WorkerConfig& config = state_.config;
  std::optional<Record> record;
  // Guards the optional while it is still empty, so a record loaded later is wiped too.
  const wiping::Wipes wiped(record);
  std::filesystem::path directory;
  try {
    co_await runtime::blocking([&config, &directory, &record] {
      directory = state_directory(config.database, /*create=*/false);
      // load() needs an object to fill, so an empty record is created first and dropped again when
      // nothing was found. After this, an empty optional means no record.
      if (!load(directory, config.node_id, record.emplace())) record.reset();
    });
  } catch (...) {
    keep_cancellation(std::current_exception());
    co_return;
  }
  if (!record) co_return;
  if (!record->completion) co_return;
  try {
    co_await report_completion(config, client_, token, *record->completion);
  } catch (...) {
    // The outcome stays in the record for the next tick.
    keep_cancellation(std::current_exception());
    co_return;
  }
  record->completion.reset();
  try {
    // If this save fails, the file still holds the outcome and the next delivery repeats it. The
    // coordinator may then answer 409, which report_completion counts as success.
    co_await runtime::blocking([&directory, &record] { save(directory, *record); });
  } catch (...) {
    keep_cancellation(std::current_exception());
  }
}

asio::awaitable<void> GrantTask::claim(const std::string& token, std::optional<MongoGrant>& grant) {
  // A new id for each claim ties the reply to this request: a grant carrying another id is refused
  // below.
  const std::string claim_id = codec::new_uuid_v4();
  const MongoClaimRequest body{state_.config.node_id, claim_id};
  security::Request request =
      coordinator_request(state_.config, token, kClaimPath, json::to_text(body));

  std::optional<security::Answer> answer;
  try {
    answer.emplace(co_await client_.start(std::move(request)));
  } catch (...) {
    keep_cancellation(std::current_exception());
    throw errors::mongodb_approval_unavailable();
  }
  // Only 2xx passes here; 409 has no special meaning for a claim, unlike for a completion.
  if (answer->status() < 200 || answer->status() > 299) {
    throw errors::mongodb_approval_unavailable();
  }
  const wiping::String text = co_await read_claim_reply(*answer);
  MongoClaimReply reply;
  const wiping::Wipes wiped(reply);
  claim_reply(text, reply);
  // A reply without a grant is a normal answer, not an error: the caller's optional stays empty
  // and the tick ends.
  if (!reply.grant) co_return;
  // The grant must echo this claim's id and pass check_grant for this node at the current time; a
  // result that converts to true there is an objection.
  if (reply.grant->claim_id != claim_id ||
      check_grant(*reply.grant, state_.config.node_id, host_.clock->now_unix())) {
    throw errors::invalid_mongodb_approval();
  }
  grant.emplace(std::move(*reply.grant));
}

// Provisions with the grant, updates the role, then reports. The local role is settled and
// announced before the report, so a coordinator that cannot be reached does not delay it.
asio::awaitable<void> GrantTask::run(MongoGrant& grant, const std::string& token) {
  Provisioned outcome =
      co_await provision(state_.config.node_id, state_.config.database, grant, host_);
  // The completion is built while the grant is whole. The password is scrubbed straight after,
  // before the waits on restore and report, rather than when the tick ends.
  const MongoCompletion done = completion(grant, outcome.failure);
  wiping::scrub(grant.admin_password);

  // Saved before the flag is touched, so only the net change is announced: if provisioning fails
  // but the restore brings an active role back, the flag goes true, false, true and nothing is
  // published.
  const bool previous = state_.prepared.storage_role_active;
  if (!outcome.failure) {
    state_.config.mongodb = std::move(outcome.config);
    state_.prepared.storage_role_active = true;
  } else {
    state_.prepared.storage_role_active = false;
    try {
      // An older valid state may carry the role on.
      co_await restore_role(state_, host_);
    } catch (...) {
      keep_cancellation(std::current_exception());
    }
    // Emitted even if the restore succeeded, since the event tells of the failed run and not of
    // the role's state.
    operational_events::Event event =
        operational_events::Event::make(operational_events::Code::mongo_failed);
    event.reason = reason_of(*outcome.failure);
    recorder_.emit(std::move(event));
  }
  announce_change(previous);

  try {
    co_await report_completion(state_.config, client_, token, done);
  } catch (...) {
    // The record keeps the outcome; the next tick with reporting on sends it again.
    keep_cancellation(std::current_exception());
  }
}

asio::awaitable<void> GrantTask::tick() {
  co_await keep_active();
  // A missing switch counts as off. The role has been kept active by then, so reporting governs
  // only the exchange with the coordinator.
  if (!reporting_ || !reporting_->load()) co_return;

  std::string token;
  try {
    // Read anew on each tick with reporting on, so a replaced token file takes effect without a
    // restart.
    token = co_await runtime::blocking(
        [this] { return security::read_token(state_.config.token_file); });
  } catch (...) {
    keep_cancellation(std::current_exception());
    co_return;
  }
  const wiping::Wipes wiped(token);

  // An old outcome is offered before a new grant is claimed.
  co_await deliver_waiting(token);

  // The one place the grant lives from its claim to the end of its run.
  std::optional<MongoGrant> grant;
  // Set before the claim, so a grant is wiped whether the run finishes, fails or is cancelled.
  const wiping::Wipes grant_wiped(grant);
  try {
    co_await claim(token, grant);
  } catch (...) {
    // Claim-side failures end the tick silently; the next tick claims again.
    keep_cancellation(std::current_exception());
    co_return;
  }
  if (!grant) co_return;
  co_await run(*grant, token);
}

asio::awaitable<void> run_grant(worker::Snapshot snapshot, worker::ConfigWatch publisher,
                                operational_events::Recorder recorder,
                                std::shared_ptr<std::atomic<bool>> reporting, RoleHost host,
                                std::chrono::steady_clock::duration interval) {
  // Waits before the client is created, so other nodes do not even set one up.
  if (!designated(snapshot.config.node_id)) co_await runtime::wait_forever();
  std::optional<security::Client> client;
  try {
    client.emplace(security::client());
  } catch (...) {
    keep_cancellation(std::current_exception());
  }
  // Tested after the try block because C++ does not allow co_await inside a catch handler. Without
  // a client the task idles instead of ending.
  if (!client) co_await runtime::wait_forever();

  GrantTask task(std::move(snapshot), std::move(publisher), std::move(recorder),
                 std::move(reporting), std::move(*client), std::move(host));
  // Starting at the current time makes the first tick run at once.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    co_await runtime::wait_until(due);
    // Taken before the tick, so its running time is not added to the interval. With 15 s, a tick
    // fired at 100 that lasts 40 s sets the next one to 115; that fires late at 140 and the one
    // after is due at 155, with 130 skipped.
    const auto fired = std::chrono::steady_clock::now();
    try {
      co_await task.tick();
    } catch (...) {
      // One failed tick must not end the loop; only cancellation leaves it.
      keep_cancellation(std::current_exception());
    }
    // A late tick counts from when it fired; missed ones are not made up.
    due = std::max(due, fired) + interval;
  }
}

}  // namespace mongo_runtime
