// Cryptographic primitives of the whole program, on OpenSSL 3: SHA-256 (one-shot and incremental),
// HMAC-SHA256, random bytes from the operating system's entropy, constant-time comparison,
// Ed25519 signature verification and AES-256-GCM authenticated encryption.
//
// Failures of the library itself (allocation, a broken random generator) throw errors::Error with a
// fixed message; nothing falls back silently. A verification that does not hold is a false result,
// not an error. Free functions may be called from any thread; a Sha256 object needs external
// synchronization.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// ---- Digests
// --------------------------------------------------------------------------------------

// The SHA-256 digest of `data`.
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// SHA-256 over data given in pieces (files, streams). finish() may be called once; the object is
// then spent and may only be destroyed or assigned.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything passed to update().
  Sha256Digest finish();

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept;
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

// The HMAC-SHA256 tag of `data` under `key` (any key length, the empty key included).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// The 32-byte PBKDF2 key (RFC 8018) of `password` and `salt` with HMAC-SHA256 and `iterations`
// rounds (at least 1). Throws errors::Error "PBKDF2-HMAC-SHA256 failed" when the library fails.
Sha256Digest pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                std::span<const std::uint8_t> salt, std::uint32_t iterations);

// ---- Randomness
// -----------------------------------------------------------------------------------

// Fills `out` from the operating system's entropy (through OpenSSL's generator). Throws
// errors::Error "random number generator failed" when no random bytes can be had.
void random_fill(std::span<std::uint8_t> out);
// `size` fresh random bytes; fails like random_fill.
std::vector<std::uint8_t> random_bytes(std::size_t size);
// `length` random letters and digits (A-Z, a-z, 0-9), for names of new files; fails like
// random_fill.
std::string random_name(std::size_t length);

// ---- Comparison
// -----------------------------------------------------------------------------------

// True when `a` and `b` hold the same bytes. The time taken depends on the lengths only, never on
// the contents, so secrets and tags may be compared with it; lengths are not secret.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// ---- Ed25519
// --------------------------------------------------------------------------------------

// True when the 32 bytes are the canonical encoding of a point on the Ed25519 curve (RFC 8032
// section 5.1.3) that is not of small order. Small-order ("weak") keys are refused because a
// signature made of zero bytes verifies under them for many messages; no real key is of that kind.
bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> public_key);

// True when `signature` is a valid Ed25519 signature (RFC 8032, pure Ed25519) of `message` under
// `public_key`. False as well when the key is not valid (see is_valid_ed25519_public_key).
bool verify_ed25519(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// ---- AES-256-GCM
// ----------------------------------------------------------------------------------

// Sizes of the AES-256-GCM key, nonce and authentication tag, in bytes.
inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

using AesGcmTag = std::array<std::uint8_t, kAesGcmTagSize>;

// Encrypts `plaintext` into `ciphertext` with AES-256-GCM under `key`, `nonce` and the
// authenticated but unencrypted `associated_data`, and returns the tag. `ciphertext` must have the
// size of `plaintext` and either be the same buffer (in-place) or not overlap it. A nonce must
// never be used twice with one key. Throws errors::Error "AES-256-GCM encryption failed".
AesGcmTag aes256_gcm_seal(std::span<const std::uint8_t, kAesGcmKeySize> key,
                          std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
                          std::span<const std::uint8_t> associated_data,
                          std::span<const std::uint8_t> plaintext,
                          std::span<std::uint8_t> ciphertext);

// Decrypts `ciphertext` into `plaintext` (same size; the same buffer or not overlapping) and
// checks `tag` over it and `associated_data`. True when the content is authentic. False when the
// tag does not match: `plaintext` then holds only zeros, never unauthenticated bytes. Throws
// errors::Error "AES-256-GCM decryption failed" when the library fails (the output is wiped too).
[[nodiscard]] bool aes256_gcm_open(std::span<const std::uint8_t, kAesGcmKeySize> key,
                                   std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
                                   std::span<const std::uint8_t> associated_data,
                                   std::span<const std::uint8_t> ciphertext,
                                   std::span<const std::uint8_t, kAesGcmTagSize> tag,
                                   std::span<std::uint8_t> plaintext);

}  // namespace crypto
