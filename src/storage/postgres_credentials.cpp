/*
 * Makes the names and secrets of one provisioning, checks a received grant, and quotes names and
 * texts for SQL. generate_credentials hangs both role names on one stable database name and passes
 * the fresh password through scram_verifier, so password and verifier leave in the same struct.
 * validate_grant stands apart: it returns nothing and throws at the first check that fails.
 * identifier refuses a name it does not accept, while literal escapes the text it is given.
 */
#include "storage/postgres_credentials.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "storage/postgres_failure.hpp"

namespace postgres {
namespace {

// A multiple of three, so base64 yields exactly 48 characters (36 / 3 * 4) and no padding.
constexpr std::size_t kPasswordBytes = 36;
constexpr std::size_t kSaltBytes = 16;
constexpr std::int64_t kMaxGrantAheadSeconds = 3600;

// Unpadded URL-safe base64 (RFC 4648 section 5).
std::string base64_url(std::span<const std::uint8_t> bytes) {
  std::string out = codec::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(const crypto::Sha256Digest& digest) { return digest; }

}  // namespace

// The password is hashed byte for byte, without the SASLprep step of SCRAM. For generated
// passwords that makes no difference, since they hold only ASCII letters, digits, "-" and "_".
std::string scram_verifier(std::string_view password, std::span<const std::uint8_t> salt,
                           std::uint32_t iterations) {
  const crypto::Sha256Digest salted =
      crypto::pbkdf2_hmac_sha256(codec::as_bytes(password), salt, iterations);
  const crypto::Sha256Digest client_key =
      crypto::hmac_sha256(salted, codec::as_bytes("Client Key"));
  // The server keeps only this hash of the client key: enough to check a client's proof, not
  // enough to make one.
  const crypto::Sha256Digest stored_key = crypto::sha256(client_key);
  const crypto::Sha256Digest server_key =
      crypto::hmac_sha256(salted, codec::as_bytes("Server Key"));
  // Salt and keys stay in standard padded base64, the form PostgreSQL parses; base64_url is for
  // the password only. The 16-byte salt takes 24 characters, each 32-byte key 44.
  return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + codec::base64_encode(salt) + "$" +
         codec::base64_encode(bytes_of(stored_key)) + ":" +
         codec::base64_encode(bytes_of(server_key));
}

GeneratedCredentials generate_credentials(std::string_view node_id,
                                          std::string_view provisioning_id,
                                          std::string_view grant_id) {
  const std::string database = postgres_protocol::database_name(node_id, provisioning_id);
  std::array<std::uint8_t, kPasswordBytes> secret{};
  std::array<std::uint8_t, kSaltBytes> salt{};
  try {
    crypto::random_fill(secret);
    crypto::random_fill(salt);
  } catch (const errors::Error&) {
    throw errors::Error("secure random unavailable");
  }
  GeneratedCredentials out;
  out.database = database;
  out.username = database + "_login";
  out.password = base64_url(secret);
  out.owner_role = database + "_owner";
  // Computed over the 48-character text, not the 36 random bytes, because the text is what a
  // client logs in with.
  out.scram_verifier = scram_verifier(out.password, salt);
  out.grant_id = std::string(grant_id);
  out.provisioned = false;
  secret.fill(0);
  return out;
}

void validate_grant(const PgGrant& grant, const PendingAttempt& pending,
                    const timekeeping::Clock& clock) {
  codec::parse_uuid(grant.grant_id);
  codec::parse_uuid(grant.provisioning_id);
  codec::parse_uuid(grant.claim_id);
  // Compared as text, so the same UUID spelled differently does not match.
  if (grant.endpoint_id != pending.endpoint_id ||
      grant.provisioning_id != pending.provisioning_id || grant.claim_id != pending.claim_id) {
    throw errors::Error("PostgreSQL grant does not match pending request");
  }
  const std::int64_t now = clock.now_unix();
  // The first test leaves only later expiries for the subtraction. With now = 1000, an expiry of
  // 1000 is refused, 1001 and 4600 pass, and 4601 is refused.
  if (grant.expires_at <= now || grant.expires_at - now > kMaxGrantAheadSeconds) {
    throw ProvisionError(ProvisionFailure::grant_expired);
  }
  if (!postgres_protocol::credential_text(grant.admin_user, 63, false) ||
      !postgres_protocol::credential_text(grant.admin_database, 63, false)) {
    throw errors::Error("invalid PostgreSQL administrator identity");
  }
  if (grant.admin_password.size() > 1024 || grant.admin_password.find('\0') != std::string::npos) {
    throw errors::Error("invalid PostgreSQL administrator credential");
  }
}

// Nothing inside the name is escaped, so the quoting rests on generated_name having accepted it
// first.
std::string identifier(std::string_view name) {
  if (!postgres_protocol::generated_name(name)) {
    throw errors::Error("invalid generated PostgreSQL identifier");
  }
  return fmt::format("\"{}\"", name);
}

// Example: it's becomes 'it''s'. Keeping backslashes as they are relies on the server's
// standard_conforming_strings being on.
std::string literal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw errors::Error("invalid PostgreSQL literal");
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string result_associated_data(std::string_view node_id, std::string_view job_id,
                                   std::string_view kind) {
  std::string out(build::kPostgresResultPrefix);
  out.append(node_id).append("/").append(job_id).append("/").append(kind);
  return out;
}

}  // namespace postgres
