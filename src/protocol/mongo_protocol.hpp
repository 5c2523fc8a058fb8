// Records of MongoDB provisioning that the coordinator and the designated storage node exchange:
// the operator's approval carrying the administrator credential, the node's claim and the grant it
// receives once, and the node's report of the outcome.
//
// Plain described records: the record codec (core/json.hpp) reads them strictly (unknown, missing
// and repeated keys refused, the array form included) and writes compact text in the declared
// member order, an absent optional member as null. The compact text of a MongoApproval is its
// canonical text: the coordinator seals and fingerprints exactly those bytes. Everything here is
// stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "protocol/wire_enums.hpp"

using wire::MongoState;

// Why the storage node could not take the role; the coordinator itself only writes
// command_expired, when a grant runs out of time.
enum class MongoFailure {
  command_expired,
  identity_mismatch,
  local_state_unavailable,
  authentication_failed,
  server_unavailable,
  permission_denied,
  ownership_mismatch,
  setup_failed,
  verification_failed,
};
VELNOR_WIRE_ENUM(MongoFailure, "command_expired", "identity_mismatch", "local_state_unavailable",
                 "authentication_failed", "server_unavailable", "permission_denied",
                 "ownership_mismatch", "setup_failed", "verification_failed")

// An operator's approval (POST /v1/mongo/approve). admin_password is a secret: whoever holds one
// overwrites it once it is no longer needed.
struct MongoApproval {
  std::string approval_id;
  std::string node_id;
  std::string admin_user;
  std::string admin_password;
};
BOOST_DESCRIBE_STRUCT(MongoApproval, (), (approval_id, node_id, admin_user, admin_password))
constexpr json::Options json_options(const MongoApproval*) { return {.secret = "admin_password"}; }

// The storage node's claim (POST /v1/nodes/mongo/claim).
struct MongoClaimRequest {
  std::string node_id;
  std::string claim_id;
};
BOOST_DESCRIBE_STRUCT(MongoClaimRequest, (), (node_id, claim_id))

// The administrator credential as handed to the claiming node, once. expires_at is unix seconds.
struct MongoGrant {
  std::string grant_id;
  std::string claim_id;
  std::string node_id;
  std::int64_t expires_at = 0;
  std::string admin_user;
  std::string admin_password;
};
BOOST_DESCRIBE_STRUCT(MongoGrant, (),
                      (grant_id, claim_id, node_id, expires_at, admin_user, admin_password))
constexpr json::Options json_options(const MongoGrant*) { return {.secret = "admin_password"}; }

// The answer to a claim: the grant, or null when none is waiting.
struct MongoClaimReply {
  std::optional<MongoGrant> grant;
};
BOOST_DESCRIBE_STRUCT(MongoClaimReply, (), (grant))

// The storage node's report of a grant's outcome (POST /v1/nodes/mongo/complete): a code exactly
// when the state is failed. An absent error_code reads as null; the writer always writes the key.
struct MongoCompletion {
  std::string node_id;
  std::string grant_id;
  std::string claim_id;
  MongoState state = MongoState::ready;
  std::optional<MongoFailure> error_code;
};
BOOST_DESCRIBE_STRUCT(MongoCompletion, (), (node_id, grant_id, claim_id, state, error_code))
