// Ed25519 signing for tests: a fresh key pair made with OpenSSL, and signed release envelopes in
// the form publishers produce them.
//
// A SigningKey is owned by one thread at a time.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class SigningKey {
 public:
  // A fresh random Ed25519 key pair; throws std::runtime_error when OpenSSL fails.
  SigningKey();

  // The 32-byte public key.
  std::vector<unsigned char> public_key() const;
  // The public key as standard base64 (44 characters).
  std::string public_key_base64() const;
  // The 64-byte Ed25519 signature of `message`.
  std::vector<unsigned char> sign(std::string_view message) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// Standard padded base64 of `bytes`, written independently of the program's codec.
std::string base64(std::string_view bytes);
std::string base64(const std::vector<unsigned char>& bytes);

// The envelope JSON {"payload_base64":..,"signature_base64":..} of `payload` signed by `key`.
std::string signed_envelope(const SigningKey& key, std::string_view payload);

}  // namespace support
