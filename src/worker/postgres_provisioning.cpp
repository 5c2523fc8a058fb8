#include "worker/postgres_provisioning.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/wiping.hpp"
#include "protocol/postgres_protocol.hpp"
#include "worker/coordinator_client.hpp"

namespace worker {

namespace asio = boost::asio;
using operational_events::Code;
using operational_events::Event;
using operational_events::EventReason;
using postgres::ProvisionFailure;

namespace {

constexpr std::string_view kDiscoverPath = "v1/nodes/postgres/discover";
constexpr std::string_view kGrantPath = "v1/nodes/postgres/grant";
constexpr std::string_view kCompletePath = "v1/nodes/postgres/complete";

// The first refusal a pass went past; the pass fails with it at its end.
class Refusals {
 public:
  void note(std::exception_ptr refusal) {
    if (!first_) first_ = std::move(refusal);
  }
  void note(std::string_view message) {
    note(std::make_exception_ptr(errors::fixed_message(message)));
  }
  void rethrow() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

// The member `key` of `reply` when the reply is an object that has it, else null.
const boost::json::value* member(const boost::json::value& reply, std::string_view key) {
  const boost::json::object* object = reply.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

// Decodes the grant of a reply into `grant`, where the caller keeps and wipes it; a grant that
// does not decode leaves none.
void take_grant(const boost::json::value& reply, std::optional<PgGrant>& grant) {
  try {
    wiping::decode_value_into(reply, grant.emplace());
  } catch (...) {
    grant.reset();
    throw;
  }
}

// Asks for the grant of `request` and puts it, when there is one, in `grant`. A non-2xx answer
// and a grant that does not decode are this record's refusal, returned; a transport failure and
// an unreadable reply are thrown.
asio::awaitable<std::exception_ptr> request_grant(const config::WorkerConfig& config,
                                                  const security::Client& client,
                                                  const std::string& token,
                                                  const PgGrantRequest& request,
                                                  std::optional<PgGrant>& grant) {
  std::exception_ptr refused;
  const boost::json::value body = json::to_value(request);
  // In the memory of the reply read, so that assigning it moves rather than copies the password
  // into memory that is not wiped.
  boost::json::value reply(wiping::resource());
  try {
    reply = co_await post_json(config, client, token, kGrantPath, body, kSmallReplyBytes);
  } catch (const RejectedRequest&) {
    refused = std::current_exception();
  }
  if (refused) co_return refused;
  const boost::json::value* granted = member(reply, "grant");
  if (granted == nullptr || granted->is_null()) co_return nullptr;
  try {
    take_grant(*granted, grant);
  } catch (const json::DecodeError&) {
    refused = std::current_exception();
  }
  co_return refused;
}

// Announces one endpoint and journals the request the coordinator answers with. A non-2xx answer
// and a reply without a request id are refusals of this endpoint, noted in `refusals`.
asio::awaitable<void> discover_endpoint(const config::WorkerConfig& config,
                                        const postgres::PostgresManager& manager,
                                        const security::Client& client, const std::string& token,
                                        const postgres::LocalEndpoint& endpoint,
                                        Refusals& refusals) {
  const PgDiscover discover{config.node_id, endpoint.candidate()};
  const boost::json::value body = json::to_value(discover);
  boost::json::value reply;
  std::exception_ptr refused;
  try {
    reply = co_await post_json(config, client, token, kDiscoverPath, body, kSmallReplyBytes);
  } catch (const RejectedRequest&) {
    refused = std::current_exception();
  }
  if (refused) {
    refusals.note(std::move(refused));
    co_return;
  }
  const boost::json::value* id = member(reply, "provisioning_id");
  if (id == nullptr || !id->is_string()) {
    refusals.note("missing PostgreSQL request receipt");
    co_return;
  }
  const std::string provisioning_id(id->as_string());
  const PgCandidate& candidate = discover.candidate;
  co_await runtime::blocking([&] { (void)manager.remember_request(candidate, provisioning_id); });
}

// Provisions with `grant` (the caller's, which it wipes) and answers the completion's result or
// error member, recording the outcome's event. A failure is reported by its code only; its text
// is dropped.
asio::awaitable<void> provision_with(const postgres::PostgresManager& manager, PgGrant& grant,
                                     const operational_events::Recorder& events,
                                     PgComplete& completion) {
  std::exception_ptr failure;
  try {
    completion.result = co_await manager.provision(std::move(grant));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  if (!failure) {
    events.emit(Event::make(Code::postgres_ready));
    co_return;
  }
  const ProvisionFailure code =
      postgres::provision_failure(failure, ProvisionFailure::setup_failed);
  completion.error = std::string(postgres::wire_name(code));
  Event event = Event::make(Code::postgres_failed);
  event.reason = failure_reason(code);
  events.emit(std::move(event));
}

// After a 409 on the completion: fetches the grant again and applies it, whatever comes of it.
// The completion for the new grant goes out with the next pass.
asio::awaitable<void> reapply_grant(const config::WorkerConfig& config,
                                    const postgres::PostgresManager& manager,
                                    const security::Client& client, const std::string& token,
                                    const PgGrantRequest& request, Refusals& refusals) {
  std::optional<PgGrant> grant;
  const wiping::Wipes wiped(grant);
  std::exception_ptr refused = co_await request_grant(config, client, token, request, grant);
  if (refused) refusals.note(std::move(refused));
  if (!grant) co_return;
  std::exception_ptr failure;
  try {
    (void)co_await manager.provision(std::move(*grant));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && runtime::is_cancellation(failure)) std::rethrow_exception(failure);
}

// One record's turn: its grant and provisioning when it has no credentials yet, then the
// completion. Refusals of this record are noted; transport and journal failures are thrown.
asio::awaitable<void> advance_record(const config::WorkerConfig& config,
                                     const postgres::PostgresManager& manager,
                                     const security::Client& client,
                                     const operational_events::Recorder& events,
                                     const std::string& token,
                                     const postgres::ProvisionRecord& record, Refusals& refusals) {
  const PgGrantRequest request{config.node_id, record.provisioning_id, record.candidate.endpoint_id,
                               record.claim_id};
  PgComplete completion;
  const wiping::Wipes completion_wiped(completion);
  completion.node_id = config.node_id;
  completion.provisioning_id = record.provisioning_id;
  completion.endpoint_id = record.candidate.endpoint_id;
  completion.claim_id = record.claim_id;

  std::optional<PgGrant> grant;
  const wiping::Wipes grant_wiped(grant);
  if (std::optional<PgProvisioned> report = record.report()) {
    // Provisioned earlier and not acknowledged: the report is resent as it stands.
    const wiping::Wipes report_wiped(report);
    completion.grant_id = record.credentials().grant_id;
    completion.result = std::move(report);
  } else {
    std::exception_ptr refused = co_await request_grant(config, client, token, request, grant);
    if (refused) {
      refusals.note(std::move(refused));
      co_return;
    }
    if (!grant) co_return;
    events.emit(Event::make(Code::postgres_granted));
    completion.grant_id = grant->grant_id;
    co_await provision_with(manager, *grant, events, completion);
  }

  const bool reported = completion.result.has_value();
  wiping::String text = wiping::json_text(completion);
  wiping::scrub(completion.result);
  security::Request post = coordinator_post(config, token, kCompletePath, std::move(text));
  security::Answer answer = co_await client.start(std::move(post));
  if (answer.status() == 409) {
    co_await reapply_grant(config, manager, client, token, request, refusals);
    co_return;
  }
  boost::json::value reply;
  std::exception_ptr refused;
  try {
    reply = co_await read_response(answer, kSmallReplyBytes);
  } catch (const RejectedRequest&) {
    refused = std::current_exception();
  }
  if (refused) {
    refusals.note(std::move(refused));
    co_return;
  }
  const boost::json::value* acknowledged = member(reply, "acknowledged");
  if (acknowledged == nullptr || !acknowledged->is_bool() || !acknowledged->get_bool()) {
    refusals.note("missing PostgreSQL completion acknowledgment");
    co_return;
  }
  // A reported failure leaves the record as it is: the next pass asks for a grant again.
  if (!reported) co_return;
  const std::string& provisioning_id = record.provisioning_id;
  co_await runtime::blocking([&] { manager.acknowledge(provisioning_id); });
}

}  // namespace

EventReason failure_reason(ProvisionFailure failure) {
  switch (failure) {
    case ProvisionFailure::authentication_failed:
    case ProvisionFailure::authentication_policy:
      return EventReason::authentication;
    case ProvisionFailure::permission_denied:
      return EventReason::permission;
    case ProvisionFailure::tls_configuration_required:
    case ProvisionFailure::tls_verification_failed:
    case ProvisionFailure::endpoint_untrusted:
      return EventReason::tls_trust;
    case ProvisionFailure::connection_failed:
    case ProvisionFailure::provisioning_timeout:
      return EventReason::unavailable;
    case ProvisionFailure::grant_expired:
      return EventReason::expired;
    case ProvisionFailure::database_not_found:
    case ProvisionFailure::setup_failed:
      break;
  }
  return EventReason::unknown;
}

asio::awaitable<void> provision_postgres(const config::WorkerConfig& config,
                                         const postgres::PostgresManager& manager,
                                         const security::Client& client,
                                         const operational_events::Recorder& events,
                                         const std::string& token, bool discover) {
  Refusals refusals;
  if (discover) {
    for (const postgres::LocalEndpoint& endpoint : manager.config().endpoints) {
      co_await discover_endpoint(config, manager, client, token, endpoint, refusals);
    }
  }
  // The records hold the generated logins.
  std::vector<postgres::ProvisionRecord> records;
  const wiping::Wipes wiped(records);
  records = co_await runtime::blocking([&manager] { return manager.records(); });
  for (const postgres::ProvisionRecord& record : records) {
    if (record.acknowledged) continue;
    co_await advance_record(config, manager, client, events, token, record, refusals);
  }
  refusals.rethrow();
}

}  // namespace worker
