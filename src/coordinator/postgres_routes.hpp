// The coordinator's PostgreSQL provisioning routes: the node routes that report an endpoint, take
// the approved administrator grant and report the outcome, and the operator routes that list the
// requests, approve one with an administrator login and read the login a node created.
//
// Each route reads its body raw and answers every body it cannot use itself with 400 "invalid
// PostgreSQL request": a node route before its own token check (the body names the node), an
// operator route after it. Refusals are ApiError with fixed messages; no database, vault or
// decoding detail reaches an answer. Secrets a route opens or receives are overwritten with zeros
// once it is done with them.
//
// Thread-safety: the handlers may run on any number of threads at once; every write route keeps
// its reads, its expiry and its writes in one savepoint of the shared write transaction, the
// listing and the credentials route work under the database lock without a transaction.
#pragma once

#include "coordinator/coordinator.hpp"
#include "coordinator/http_message.hpp"

namespace coordinator::postgres_control {

// POST /v1/nodes/postgres/discover: records a node's endpoint once and answers its request.
Response discover(const Coordinator& state, Request& request);
// POST /v1/nodes/postgres/grant: hands the approved administrator grant to the claiming attempt.
Response grant(const Coordinator& state, Request& request);
// POST /v1/nodes/postgres/complete: records the outcome of the claiming attempt, once.
Response complete(const Coordinator& state, Request& request);
// GET /v1/postgres/requests: every request of an enrolled node, in arrival order.
Response requests(const Coordinator& state, const Request& request);
// POST /v1/postgres/approve: seals an administrator login as the request's new grant, or answers
// a repeated approval with its grant as it stands.
Response approve(const Coordinator& state, Request& request);
// POST /v1/postgres/credentials: the login a node created for a completed request.
Response credentials(const Coordinator& state, Request& request);

}  // namespace coordinator::postgres_control
