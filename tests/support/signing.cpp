/*
 * Makes an Ed25519 key pair and uses it to produce signatures and signed JSON envelopes. The
 * constructor either leaves a usable key in key_ or throws, so the other methods use it unchecked.
 * Both base64 overloads end in one encoder, which the envelope uses too.
 */
#include "support/signing.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace support {

void SigningKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) throw std::runtime_error("Ed25519 key generation failed");
}

std::vector<unsigned char> SigningKey::public_key() const {
  std::vector<unsigned char> out(32);
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length) != 1 || length != 32) {
    throw std::runtime_error("Ed25519 public key export failed");
  }
  return out;
}

std::string SigningKey::public_key_base64() const { return base64(public_key()); }

std::vector<unsigned char> SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  std::vector<unsigned char> signature(64);
  std::size_t length = signature.size();
  // The digest argument is null because Ed25519 does its own hashing, and the whole message goes
  // through one call, as OpenSSL has no piecewise update for it.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

std::string base64(std::string_view bytes) {
  // Each started group of three bytes gives four characters, plus one for the NUL that
  // EVP_EncodeBlock appends: 32 bytes reserve 45, 44 are reported written, and the resize drops
  // the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  return base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The signature covers the raw payload bytes, not their base64 text.
std::string signed_envelope(const SigningKey& key, std::string_view payload) {
  return "{\"payload_base64\":\"" + base64(payload) + "\",\"signature_base64\":\"" +
         base64(key.sign(payload)) + "\"}";
}

}  // namespace support
