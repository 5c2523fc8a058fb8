// The worker's generated PostgreSQL credentials and the SQL text built from them.
//
// A provisioning creates a database, an owner role and a login role whose names follow from the
// node id and the provisioning id alone (so every retry reaches the same objects), and a random
// login password of which only the SCRAM-SHA-256 verifier is ever sent to the server. Statements
// are built from generated names and texts only, quoted here; a grant received from the
// coordinator is checked before anything uses it.
//
// Everything here is stateless apart from reading randomness and the clock; any thread may call
// it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/build_constants.hpp"
#include "core/json.hpp"
#include "protocol/postgres_protocol.hpp"

namespace timekeeping {
class Clock;
}

namespace postgres {

// Generated names and the login secret of one provisioning, kept in its journal record.
struct GeneratedCredentials {
  std::string database;        // "velnor_" + name digest
  std::string username;        // the database name + "_login"
  std::string password;        // 48 characters of unpadded URL-safe base64
  std::string owner_role;      // the database name + "_owner"
  std::string scram_verifier;  // "SCRAM-SHA-256$4096:salt$stored_key:server_key"
  std::string grant_id;
  bool provisioned = false;
};
BOOST_DESCRIBE_STRUCT(GeneratedCredentials, (),
                      (database, username, password, owner_role, scram_verifier, grant_id,
                       provisioned))

// PBKDF2 rounds of the SCRAM verifier.
inline constexpr std::uint32_t kScramIterations = 4096;

// New credentials for the node and provisioning id under the grant: stable names, a fresh
// password and salt. Throws "secure random unavailable" when the random source fails.
GeneratedCredentials generate_credentials(std::string_view node_id,
                                          std::string_view provisioning_id,
                                          std::string_view grant_id);

// The SCRAM-SHA-256 verifier text PostgreSQL stores for `password` under `salt`.
std::string scram_verifier(std::string_view password, std::span<const std::uint8_t> salt,
                           std::uint32_t iterations = kScramIterations);

// What a grant must match: the pending attempt of the journal record.
struct PendingAttempt {
  std::string endpoint_id;
  std::string provisioning_id;
  std::string claim_id;
};

// Checks a received grant against the pending attempt, in order: the three ids parse as UUIDs
// (the UUID reader's error), endpoint, provisioning and claim ids match ("PostgreSQL grant does
// not match pending request"), the expiry lies in (now, now + 3600] (ProvisionError
// grant_expired), the administrator login then database are credential text of 1 to 63 bytes
// ("invalid PostgreSQL administrator identity"), the password is at most 1024 bytes without a
// zero byte ("invalid PostgreSQL administrator credential").
void validate_grant(const PgGrant& grant, const PendingAttempt& pending,
                    const timekeeping::Clock& clock);

// `name` between double quotes when it has the generated form; otherwise throws "invalid
// generated PostgreSQL identifier".
std::string identifier(std::string_view name);

// `text` as a standard-conforming SQL string literal (single quotes doubled, backslashes kept);
// throws "invalid PostgreSQL literal" for a text holding a zero byte.
std::string literal(std::string_view text);

// The associated data of a stored result: the fixed prefix, then node id, job id and job kind
// separated by "/".
std::string result_associated_data(std::string_view node_id, std::string_view job_id,
                                   std::string_view kind);

// {"velnor_ciphertext": the content envelope of `value`} sealed under result_associated_data.
// Cipher is the worker store's content envelope; it is a parameter so that this layer needs no
// worker header. Sealing errors pass through.
template <class Cipher>
boost::json::object json_envelope(const Cipher& cipher, std::string_view node_id,
                                  std::string_view job_id, std::string_view kind,
                                  const boost::json::value& value) {
  boost::json::object out;
  out["velnor_ciphertext"] = cipher.seal_json(result_associated_data(node_id, job_id, kind), value);
  return out;
}

}  // namespace postgres
