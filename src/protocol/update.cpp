/*
 * Checks signed release manifests and ties a recorded release to the executable on disk. verify
 * takes an envelope from base64 text through the Ed25519 check to a decoded manifest and its
 * release rules, and throws at the first step that fails. installed_digest hashes a file in
 * chunks, and installed_manifest uses that digest to decide whether a stored record still
 * describes the installed program. Manifest::read and installed_manifest turn failures into an
 * absent value, where verify and installed_digest throw.
 */
#include "protocol/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <span>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/security.hpp"

namespace update {
namespace {

// The sequence is unsigned here but must also fit a signed 64-bit integer.
constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMaxVersionBytes = 100;

[[noreturn]] void refuse(std::string_view message) { throw errors::fixed_message(message); }

// The view borrows the vector's bytes, so the vector must outlive it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void check_release_rules(const Manifest& manifest) {
  // Sequence 0, the value of a default-constructed Manifest, is refused.
  if (manifest.sequence < 1 || manifest.sequence > kMaxSequence || manifest.version.empty() ||
      manifest.version.size() > kMaxVersionBytes) {
    refuse("invalid release version");
  }
  if (!codec::is_hex_digest(manifest.sha256)) refuse("invalid release digest");
  if (manifest.size < 1 || manifest.size > kMaxReleaseSize) refuse("invalid release size");
}

}  // namespace

Envelope Envelope::from_json(std::string_view text) { return json::from_text<Envelope>(text); }

std::string Manifest::to_json() const { return json::to_text(*this); }

std::optional<Manifest> Manifest::read(std::string_view text) {
  if (text.empty()) return std::nullopt;
  try {
    return json::from_text<Manifest>(text);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

Manifest verify(const Envelope& envelope, std::string_view public_key_base64) {
  // Checked before decoding, so the input bounds the work: 32768 base64 characters give at most
  // 24576 bytes. A 64-byte signature takes 88 characters with padding, below the limit of 128.
  if (envelope.payload_base64.size() > kMaxPayloadBase64 ||
      envelope.signature_base64.size() > kMaxSignatureBase64) {
    refuse("manifest too large");
  }
  const std::vector<std::uint8_t> payload = codec::base64_decode(envelope.payload_base64);
  // The key is decoded on every call: a bad configured key fails every verification.
  const std::vector<std::uint8_t> key = codec::base64_decode(public_key_base64);
  // The spans of fixed extent below require exactly 32 and 64 elements; a vector of another length
  // would make them undefined behaviour.
  if (key.size() != 32) refuse("invalid update key");
  const std::vector<std::uint8_t> signature = codec::base64_decode(envelope.signature_base64);
  if (signature.size() != 64) refuse("invalid Ed25519 signature length");
  const std::span<const std::uint8_t, 32> key_bytes(key.data(), 32);
  if (!crypto::is_valid_ed25519_public_key(key_bytes)) refuse("invalid Ed25519 public key");
  // The signature covers the decoded payload bytes, not their base64 text.
  if (!crypto::verify_ed25519(key_bytes, payload,
                              std::span<const std::uint8_t, 64>(signature.data(), 64))) {
    throw errors::Error(
        "update signature invalid",
        std::make_exception_ptr(errors::fixed_message("Ed25519 signature verification failed")));
  }
  // Parsed only after the signature holds, so the JSON decoder never sees unsigned payload bytes.
  Manifest manifest = json::from_text<Manifest>(as_text(payload));
  check_release_rules(manifest);
  return manifest;
}

std::string installed_digest(const std::filesystem::path& path) {
  security::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw errors::last_os_error();
  if (file.size() > kMaxReleaseSize) {
    throw errors::Error("installed binary exceeds release size limit");
  }
  crypto::Sha256 hash;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    // A read interrupted by a signal has consumed nothing, so it is repeated without touching the
    // hash.
    ssize_t count = ::read(file.fd(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw errors::last_os_error();
    if (count == 0) break;
    // Only the first count bytes are new; after a short read the rest of the buffer still holds
    // older data.
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
  }
  return codec::hex_digest(hash.finish());
}

std::optional<Manifest> installed_manifest(const std::optional<Manifest>& recorded,
                                           const std::filesystem::path& path) {
  if (!recorded) return std::nullopt;
  try {
    if (recorded->sha256 == installed_digest(path)) return recorded;
  } catch (const std::exception&) {
    // An executable that cannot be hashed has no trustworthy record.
  }
  return std::nullopt;
}

bool activation_requires_restart(std::exception_ptr sync_error, std::exception_ptr sequence_error) {
  // One failure of either kind is enough for the recovery line; the result is true in both cases.
  const char* line = !sync_error && !sequence_error
                         ? "verified update activated; supervisor restart requested\n"
                         : "verified update replaced executable; final state sync failed, "
                           "restarting for recovery\n";
  std::fputs(line, stderr);
  std::fflush(stderr);
  return true;
}

}  // namespace update
