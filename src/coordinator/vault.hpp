// The credential vault: seals credentials that cross the coordinator API so that they are stored
// only encrypted, and fingerprints requests so that a repeated one can be recognised without
// keeping its secret.
//
// Two keys come from one 32-byte key file: the file's bytes are the AES-256-GCM sealing key, and
// the HMAC-SHA256 of a fixed context label under them is the fingerprint key. A sealed envelope is
// the byte 1, a fresh 12-byte nonce, the ciphertext and the 16-byte tag; the associated data is not
// stored in it, so the caller gives the same associated data to seal and to open.
//
// A Vault is immutable after load() and may be shared by any number of threads without a lock;
// every seal draws its own nonce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace coordinator::postgres_control {

class Vault {
 public:
  // Length added to a plaintext by sealing: format byte, nonce and tag.
  static constexpr std::size_t kEnvelopeOverhead = 29;
  // Longest envelope open_secret() accepts, and so the longest plaintext seal() accepts.
  static constexpr std::size_t kMaxEnvelope = 16384;
  static constexpr std::size_t kMaxPlaintext = kMaxEnvelope - kEnvelopeOverhead;

  // Reads the key file (a private file of exactly 32 raw bytes) and derives both keys. Fails with
  // the private-file refusals or "vault key must contain exactly 32 raw bytes".
  static Vault load(const std::filesystem::path& key_file);

  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  Vault(Vault&& other) noexcept;
  Vault& operator=(Vault&&) = delete;
  // Overwrites both keys.
  ~Vault();

  // Seals `plaintext` bound to `associated_data`. Fails with "vault plaintext too large" (a
  // plaintext over kMaxPlaintext bytes could never be opened again), "vault randomness
  // unavailable" or "vault encryption failed".
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> associated_data,
                                 std::span<const std::uint8_t> plaintext) const;

  // Opens an envelope made by seal() with the same associated data. Fails with "invalid vault
  // envelope" (wrong length or format byte) or "vault authentication failed" (any other key,
  // associated data or a changed byte).
  std::vector<std::uint8_t> open_secret(std::span<const std::uint8_t> associated_data,
                                        std::span<const std::uint8_t> envelope) const;

  // The 32-byte HMAC-SHA256 fingerprint of `data` under the fingerprint key.
  std::array<std::uint8_t, 32> fingerprint(std::span<const std::uint8_t> data) const;

 private:
  Vault() = default;

  std::array<std::uint8_t, 32> sealing_key_{};
  std::array<std::uint8_t, 32> fingerprint_key_{};
};

}  // namespace coordinator::postgres_control
