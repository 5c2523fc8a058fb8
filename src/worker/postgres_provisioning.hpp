// The worker's side of PostgreSQL provisioning: one pass of the exchange with the coordinator
// over v1/nodes/postgres/discover, v1/nodes/postgres/grant and v1/nodes/postgres/complete.
//
// A pass announces the configured endpoints when asked to, then walks the provisioning journal:
// for each record not yet acknowledged it asks for the approved grant, provisions with it
// (PostgresManager::provision) and reports the credentials or a failure code, or resends the
// report of credentials provisioned earlier. The journal is the only memory between passes, so a
// pass can always be repeated after a crash or a lost reply.
//
// A refusal tied to one endpoint or record (an answer outside 200..299, a discovery without a
// request id, a grant that does not decode, a completion not acknowledged) ends only that one's
// turn: the pass goes on with the others and fails at its end with the first such refusal. A
// transport failure or a journal error ends the pass at once. Passes run one at a time, each
// request after the previous one; the references must outlive the returned awaitable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/http_client.hpp"
#include "storage/postgres_failure.hpp"
#include "storage/postgres_manager.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/worker_config.hpp"

namespace worker {

// Runs one provisioning pass; discovery of the configured endpoints only when `discover` is set.
// Records postgres_granted for each grant received, then postgres_ready or postgres_failed with
// the failure's reason. Throws what ended the pass, or the first refusal it went past.
boost::asio::awaitable<void> provision_postgres(const config::WorkerConfig& config,
                                                const postgres::PostgresManager& manager,
                                                const security::Client& client,
                                                const operational_events::Recorder& events,
                                                const std::string& token, bool discover);

// The reason a postgres_failed event carries for a failure code.
operational_events::EventReason failure_reason(postgres::ProvisionFailure failure);

}  // namespace worker
