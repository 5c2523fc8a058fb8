/*
 * Loads a 32-byte key from a private file, derives a second key from it, and uses the first to
 * encrypt and decrypt byte strings and the second for keyed hashes. load() is the only function
 * here that fills a vault; sealing, opening and fingerprinting just read its keys, and the move
 * constructor and destructor wipe them. seal() and open_secret() cut the envelope at the same
 * offsets, so a change of layout must be made in both and needs a new format byte.
 */
#include "coordinator/vault.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/security.hpp"
#include "core/wiping.hpp"

namespace coordinator::postgres_control {
namespace {

// Separates the fingerprint key from the sealing key. Every stored fingerprint depends on it: it
// must never change.
constexpr std::string_view kFingerprintContext = "velnor-coordinator-fingerprints-v1";
// Stops the build when an edit changes the label's length; an edit that keeps the length passes
// unnoticed.
static_assert(kFingerprintContext.size() == 34);

constexpr std::uint8_t kFormat = 1;
// With a 12-byte nonce after the format byte, the ciphertext starts at 1 + 12 = 13.
constexpr std::size_t kNonceAt = 1;
constexpr std::size_t kCiphertextAt = kNonceAt + crypto::kAesGcmNonceSize;

errors::Error key_size_refused() {
  return errors::fixed_message("vault key must contain exactly 32 raw bytes");
}

}  // namespace

Vault Vault::load(const std::filesystem::path& key_file) {
  std::string bytes;
  const wiping::Wipes wiped(bytes);
  {
    security::File file = security::private_file(key_file);
    if (file.size() != 32) throw key_size_refused();
    // Asks for one byte more than a key has, so a file that grew after the size check yields 33
    // bytes and is refused below.
    bytes = security::read_at_most(file, 33);
  }
  if (bytes.size() != 32) throw key_size_refused();
  Vault vault;
  std::copy(bytes.begin(), bytes.end(), vault.sealing_key_.begin());
  wiping::scrub(bytes);
  vault.fingerprint_key_ =
      crypto::hmac_sha256(vault.sealing_key_, codec::as_bytes(kFingerprintContext));
  return vault;
}

Vault::Vault(Vault&& other) noexcept
    : sealing_key_(other.sealing_key_), fingerprint_key_(other.fingerprint_key_) {
  // The arrays were copied, so the source still holds both keys until they are wiped here.
  OPENSSL_cleanse(other.sealing_key_.data(), other.sealing_key_.size());
  OPENSSL_cleanse(other.fingerprint_key_.data(), other.fingerprint_key_.size());
}

Vault::~Vault() {
  OPENSSL_cleanse(sealing_key_.data(), sealing_key_.size());
  OPENSSL_cleanse(fingerprint_key_.data(), fingerprint_key_.size());
}

std::vector<std::uint8_t> Vault::seal(std::span<const std::uint8_t> associated_data,
                                      std::span<const std::uint8_t> plaintext) const {
  if (plaintext.size() > kMaxPlaintext) throw errors::fixed_message("vault plaintext too large");
  // A 5-byte plaintext gives 5 + 29 = 34 bytes: format at 0, nonce at 1, ciphertext at 13, tag at
  // 18.
  std::vector<std::uint8_t> envelope(plaintext.size() + kEnvelopeOverhead);
  envelope[0] = kFormat;
  auto nonce = std::span(envelope).subspan<kNonceAt, crypto::kAesGcmNonceSize>();
  try {
    crypto::random_fill(nonce);
  } catch (...) {
    throw errors::Error("vault randomness unavailable", std::current_exception());
  }
  auto ciphertext = std::span(envelope).subspan(kCiphertextAt, plaintext.size());
  crypto::AesGcmTag tag;
  try {
    tag = crypto::aes256_gcm_seal(sealing_key_, nonce, associated_data, plaintext, ciphertext);
  } catch (...) {
    throw errors::Error("vault encryption failed", std::current_exception());
  }
  std::copy(tag.begin(), tag.end(), envelope.end() - crypto::kAesGcmTagSize);
  return envelope;
}

std::vector<std::uint8_t> Vault::open_secret(std::span<const std::uint8_t> associated_data,
                                             std::span<const std::uint8_t> envelope) const {
  // The length is tested first: it keeps envelope[0] from reading an empty span and the
  // subtraction below from wrapping. Exactly 29 bytes is an envelope of an empty plaintext.
  if (envelope.size() < kEnvelopeOverhead || envelope.size() > kMaxEnvelope ||
      envelope[0] != kFormat) {
    throw errors::fixed_message("invalid vault envelope");
  }
  auto nonce = envelope.subspan<kNonceAt, crypto::kAesGcmNonceSize>();
  const std::size_t length = envelope.size() - kEnvelopeOverhead;
  auto ciphertext = envelope.subspan(kCiphertextAt, length);
  auto tag = envelope.last<crypto::kAesGcmTagSize>();
  std::vector<std::uint8_t> plaintext(length);
  bool authentic = false;
  try {
    authentic =
        crypto::aes256_gcm_open(sealing_key_, nonce, associated_data, ciphertext, tag, plaintext);
  } catch (...) {
    throw errors::Error("vault authentication failed", std::current_exception());
  }
  // A failed open leaves only zeros in the buffer; nothing unauthenticated escapes.
  if (!authentic) throw errors::fixed_message("vault authentication failed");
  return plaintext;
}

std::array<std::uint8_t, 32> Vault::fingerprint(std::span<const std::uint8_t> data) const {
  return crypto::hmac_sha256(fingerprint_key_, data);
}

}  // namespace coordinator::postgres_control
