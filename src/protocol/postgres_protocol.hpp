// Records of PostgreSQL provisioning that the coordinator and the worker both read and write, and
// the pure rules that tie them together: the endpoint id of a local server, the name digest that
// fixes the generated database and role names, the credential-text rule and the checks of a
// reported endpoint and of a provisioned login.
//
// Plain described records: the record codec (core/json.hpp) reads and writes them strictly (the
// array form included); compact text keeps the declared member order, writes an absent optional
// member as null and the port as a bare decimal integer. Everything here is stateless; any thread
// may call these functions on values it owns or shares read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/wiping.hpp"

// One local PostgreSQL endpoint of a node, as the worker reports it.
struct PgCandidate {
  std::string endpoint_id;
  std::string transport;
  std::string host;
  std::uint16_t port = 0;
};
BOOST_DESCRIBE_STRUCT(PgCandidate, (), (endpoint_id, transport, host, port))

// A worker's report of an endpoint (POST /v1/nodes/postgres/discover).
struct PgDiscover {
  std::string node_id;
  PgCandidate candidate;
};
BOOST_DESCRIBE_STRUCT(PgDiscover, (), (node_id, candidate))

// An operator's approval of a request (POST /v1/postgres/approve).
struct PgApprove {
  std::string provisioning_id;
  std::string endpoint_id;
  std::string approval_id;
  std::optional<std::string> expected_grant_id;
  std::string admin_user;
  std::string admin_password;
  std::string admin_database;
  std::uint32_t expires_in_seconds = 900;
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(PgApprove, (),
                      (provisioning_id, endpoint_id, approval_id, expected_grant_id, admin_user,
                       admin_password, admin_database, expires_in_seconds, purpose))
constexpr json::Options json_options(const PgApprove*) {
  return {.defaulted = "expires_in_seconds", .secret = "admin_password"};
}

// A worker's request for the administrator grant of a request (POST /v1/nodes/postgres/grant).
struct PgGrantRequest {
  std::string node_id;
  std::string provisioning_id;
  std::string endpoint_id;
  std::string claim_id;
};
BOOST_DESCRIBE_STRUCT(PgGrantRequest, (), (node_id, provisioning_id, endpoint_id, claim_id))

// The administrator grant: sealed by the coordinator with an empty claim id, handed to the worker
// with the claim id of the attempt that took it.
struct PgGrant {
  std::string grant_id;
  std::string provisioning_id;
  std::string endpoint_id;
  std::string claim_id;
  std::int64_t expires_at = 0;
  std::string admin_user;
  std::string admin_password;
  std::string admin_database;
};
BOOST_DESCRIBE_STRUCT(PgGrant, (),
                      (grant_id, provisioning_id, endpoint_id, claim_id, expires_at, admin_user,
                       admin_password, admin_database))
constexpr json::Options json_options(const PgGrant*) { return {.secret = "admin_password"}; }

// The database and login a worker created.
struct PgProvisioned {
  std::string database;
  std::string username;
  std::string password;
  std::string host;
  std::uint16_t port = 0;
  std::string transport;
};
BOOST_DESCRIBE_STRUCT(PgProvisioned, (), (database, username, password, host, port, transport))
constexpr json::Options json_options(const PgProvisioned*) { return {.secret = "password"}; }

// A worker's report of a provisioning attempt (POST /v1/nodes/postgres/complete): a result or an
// error code (the coordinator requires exactly one of them; the record itself does not).
struct PgComplete {
  std::string node_id;
  std::string provisioning_id;
  std::string endpoint_id;
  std::string grant_id;
  std::string claim_id;
  std::optional<PgProvisioned> result;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(PgComplete, (),
                      (node_id, provisioning_id, endpoint_id, grant_id, claim_id, result, error))

// An operator's request for a provisioned login (POST /v1/postgres/credentials).
struct PgCredentialsRequest {
  std::string provisioning_id;
};
BOOST_DESCRIBE_STRUCT(PgCredentialsRequest, (), (provisioning_id))

namespace postgres_protocol {

// The prefix of every generated database and role name.
inline constexpr std::string_view kNamePrefix = "velnor_";
// Length of the name digest inside generated names.
inline constexpr std::size_t kNameDigestChars = 20;

// The only purpose the coordinator brokers.
inline constexpr std::string_view kPurpose = "compute_results";
// Bounds of an approval's grant lifetime, in seconds.
inline constexpr std::uint32_t kMinGrantSeconds = 60;
inline constexpr std::uint32_t kMaxGrantSeconds = 3600;

// The 64 lower-case hexadecimal digits of SHA-256 over transport, NUL, host, NUL and the port in
// plain decimal: the stable identity of a local endpoint.
std::string endpoint_id(std::string_view transport, std::string_view host, std::uint16_t port);

// The first 20 lower-case hexadecimal digits of SHA-256 over node id, NUL and provisioning id:
// the part every generated name of one provisioning shares.
std::string name_digest(std::string_view node_id, std::string_view provisioning_id);

// The generated names of one provisioning: "velnor_" + digest, and that followed by "_login".
std::string database_name(std::string_view node_id, std::string_view provisioning_id);
std::string login_name(std::string_view node_id, std::string_view provisioning_id);

// True when `name` has the generated form: 7 to 63 bytes, "velnor_" first, then only 0-9, a-z
// and "_".
bool generated_name(std::string_view name) noexcept;

// True when `text` is at most `max_bytes` bytes of UTF-8 without a control character (below
// U+0020 or U+007F to U+009F); the empty text gives `allow_empty`. Lengths count bytes.
bool credential_text(std::string_view text, std::size_t max_bytes, bool allow_empty) noexcept;

// True when the candidate names one of the fixed local endpoints, a port other than 0, and the
// endpoint id that belongs to them.
bool candidate_valid(const PgCandidate& candidate);

// True when the result carries the generated names for the node and provisioning id, a password
// of 32 to 512 bytes of credential text, and the candidate's host, port and transport.
bool result_valid(const PgProvisioned& result, const PgCandidate& candidate,
                  std::string_view node_id, std::string_view provisioning_id);

// The canonical approval text: the compact JSON of the decoded approval, members in record order,
// expected_grant_id null when none and the effective lifetime. Member order and white space of
// the body do not change it. It holds the password: written once into a buffer sized for it, and
// wiped when freed.
wiping::String approval_text(const PgApprove& approve);

}  // namespace postgres_protocol
