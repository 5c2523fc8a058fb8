/*
 * Derives the endpoint id and the generated names from SHA-256 digests, and checks reported values
 * by deriving them again. Endpoint ids and name digests both come out of joined_digest; the
 * database name puts the prefix before the digest, and the login name extends the database name.
 * candidate_valid and result_valid compare a report with what these functions give for the same
 * inputs, so changing a derivation also changes which reports pass.
 */
#include "protocol/postgres_protocol.hpp"

#include <initializer_list>
#include <string>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace postgres_protocol {
namespace {

// The lower-case hexadecimal SHA-256 of the pieces joined by single zero bytes.
std::string joined_digest(std::initializer_list<std::string_view> pieces) {
  crypto::Sha256 digest;
  bool first = true;
  for (std::string_view piece : pieces) {
    // The zero byte keeps the piece boundaries in the digest: "ab", "c" and "a", "bc" hash
    // differently. The explicit length is needed because a view built from "\0" alone would be
    // empty.
    if (!first) digest.update(std::string_view("\0", 1));
    first = false;
    digest.update(piece);
  }
  return codec::hex_digest(digest.finish());
}

// Compares exact text, so another spelling such as "localhost" or "/tmp/" is refused.
bool fixed_local_endpoint(std::string_view transport, std::string_view host) {
  if (transport == "unix") {
    return host == "/tmp" || host == "/var/run/postgresql" || host == "/run/postgresql";
  }
  if (transport == "tcp") return host == "127.0.0.1" || host == "::1";
  return false;
}

}  // namespace

std::string endpoint_id(std::string_view transport, std::string_view host, std::uint16_t port) {
  return joined_digest({transport, host, std::to_string(port)});
}

std::string name_digest(std::string_view node_id, std::string_view provisioning_id) {
  // Twenty hex digits keep 80 bits of the digest and give names of 7 + 20 = 27 bytes, or 33 with
  // "_login", within the 63 that generated_name allows.
  return joined_digest({node_id, provisioning_id}).substr(0, kNameDigestChars);
}

std::string database_name(std::string_view node_id, std::string_view provisioning_id) {
  return std::string(kNamePrefix) + name_digest(node_id, provisioning_id);
}

std::string login_name(std::string_view node_id, std::string_view provisioning_id) {
  return database_name(node_id, provisioning_id) + "_login";
}

bool generated_name(std::string_view name) noexcept {
  if (name.size() < kNamePrefix.size() || name.size() > 63) return false;
  if (!name.starts_with(kNamePrefix)) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

bool credential_text(std::string_view value, std::size_t max_bytes, bool allow_empty) noexcept {
  if (value.size() > max_bytes) return false;
  if (value.empty()) return allow_empty;
  for (std::size_t i = 0; i < value.size();) {
    char32_t code_point = 0;
    const std::size_t length = text::decode_utf8(value, i, code_point);
    if (length == 0) return false;
    // Tested on the code point, not on single bytes: U+00C0 is encoded as C3 80, and its second
    // byte alone would fall into the refused range.
    if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f)) return false;
    i += length;
  }
  return true;
}

bool candidate_valid(const PgCandidate& candidate) {
  if (!fixed_local_endpoint(candidate.transport, candidate.host)) return false;
  if (candidate.port == 0) return false;
  return candidate.endpoint_id == endpoint_id(candidate.transport, candidate.host, candidate.port);
}

bool result_valid(const PgProvisioned& result, const PgCandidate& candidate,
                  std::string_view node_id, std::string_view provisioning_id) {
  if (!generated_name(result.database) || !generated_name(result.username)) return false;
  const std::string database = database_name(node_id, provisioning_id);
  // The suffix must stay the one login_name appends.
  if (result.database != database || result.username != database + "_login") return false;
  if (result.password.size() < 32 || !credential_text(result.password, 512, false)) return false;
  return result.host == candidate.host && result.port == candidate.port &&
         result.transport == candidate.transport;
}

wiping::String approval_text(const PgApprove& approve) { return wiping::json_text(approve); }

}  // namespace postgres_protocol
