#include "core/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "core/errors.hpp"

namespace crypto {
namespace {

// Throws `message` after emptying the thread's OpenSSL error queue, so that a stale entry cannot
// be mistaken later for the failure of an unrelated call (a TLS read, say) on this thread.
[[noreturn]] void fail(const char* message) {
  ERR_clear_error();
  throw errors::Error(message);
}

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, Freer<BN_CTX, BN_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;

// ---- Ed25519 point checks ---------------------------------------------------------------------
//
// OpenSSL accepts any 32 bytes as an Ed25519 public key and only fails the verification later, so
// a key that is no curve point cannot be told from a bad signature, and small-order keys are taken
// as they are. The checks below decode the point as RFC 8032 describes, in affine coordinates on
// BIGNUMs: keys are public, so neither speed nor constant time matters here.

// Arithmetic modulo p = 2^255 - 19 on the curve -x^2 + y^2 = 1 + d x^2 y^2.
class Edwards25519 {
 public:
  Edwards25519() : ctx_(BN_CTX_new()) {
    if (!ctx_) fail("cryptographic library failure");
    BN_CTX_start(ctx_.get());
    p_ = fresh();
    d_ = fresh();
    BIGNUM* t = fresh();
    // p = 2^255 - 19; d = -121665 / 121666 mod p.
    check(BN_set_bit(p_, 255) && BN_sub_word(p_, 19));
    check(BN_set_word(t, 121666) && BN_mod_inverse(t, t, p_, ctx_.get()));
    check(BN_set_word(d_, 121665) && BN_mod_mul(d_, d_, t, p_, ctx_.get()) &&
          BN_mod_sub(d_, p_, d_, p_, ctx_.get()));
  }
  ~Edwards25519() { BN_CTX_end(ctx_.get()); }
  Edwards25519(const Edwards25519&) = delete;
  Edwards25519& operator=(const Edwards25519&) = delete;

  // Decodes the encoding into (x, y); false when it is not a canonical encoding of a point.
  bool decode(std::span<const std::uint8_t, 32> encoded, BIGNUM* x, BIGNUM* y) {
    std::array<std::uint8_t, 32> y_bytes;
    std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
    const bool x_odd = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    check(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr);
    if (BN_cmp(y, p_) >= 0) return false;

    // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never zero because d is not a square.
    BIGNUM* y2 = fresh();
    BIGNUM* u = fresh();
    BIGNUM* v = fresh();
    check(BN_mod_sqr(y2, y, p_, ctx_.get()) && BN_mod_sub(u, y2, BN_value_one(), p_, ctx_.get()) &&
          BN_mod_mul(v, d_, y2, p_, ctx_.get()) &&
          BN_mod_add(v, v, BN_value_one(), p_, ctx_.get()) &&
          BN_mod_inverse(v, v, p_, ctx_.get()) && BN_mod_mul(u, u, v, p_, ctx_.get()));
    if (BN_is_zero(u)) {
      BN_zero(x);
      return !x_odd;  // x = 0 has no odd representative
    }
    if (BN_mod_sqrt(x, u, p_, ctx_.get()) == nullptr) {
      ERR_clear_error();  // "not a square" is an answer here, not a failure
      return false;
    }
    if (BN_is_odd(x) != static_cast<int>(x_odd)) check(BN_sub(x, p_, x));
    return true;
  }

  // (x, y) := 2 (x, y), by the complete addition law.
  void double_point(BIGNUM* x, BIGNUM* y) {
    BIGNUM* xy = fresh();
    BIGNUM* t = fresh();
    BIGNUM* sum = fresh();
    BIGNUM* denominator = fresh();
    check(BN_mod_mul(xy, x, y, p_, ctx_.get()) && BN_mod_sqr(t, xy, p_, ctx_.get()) &&
          BN_mod_mul(t, t, d_, p_, ctx_.get()));  // t = d x^2 y^2
    check(BN_mod_sqr(sum, x, p_, ctx_.get()) && BN_mod_sqr(denominator, y, p_, ctx_.get()) &&
          BN_mod_add(sum, sum, denominator, p_, ctx_.get()));  // x^2 + y^2
    // x' = 2xy / (1 + t)
    check(BN_mod_add(denominator, BN_value_one(), t, p_, ctx_.get()) &&
          BN_mod_inverse(denominator, denominator, p_, ctx_.get()) &&
          BN_mod_lshift1(x, xy, p_, ctx_.get()) && BN_mod_mul(x, x, denominator, p_, ctx_.get()));
    // y' = (x^2 + y^2) / (1 - t)
    check(BN_mod_sub(denominator, BN_value_one(), t, p_, ctx_.get()) &&
          BN_mod_inverse(denominator, denominator, p_, ctx_.get()) &&
          BN_mod_mul(y, sum, denominator, p_, ctx_.get()));
  }

  BIGNUM* fresh() {
    BIGNUM* n = BN_CTX_get(ctx_.get());
    if (n == nullptr) fail("cryptographic library failure");
    return n;
  }

 private:
  static void check(bool ok) {
    if (!ok) fail("cryptographic library failure");
  }

  BnCtxPtr ctx_;
  BIGNUM* p_ = nullptr;
  BIGNUM* d_ = nullptr;
};

}  // namespace

// ---- Digests ------------------------------------------------------------------------------------

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void Sha256::ContextFree::operator()(EVP_MD_CTX* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!context_) fail("SHA-256 already finished");
  if (EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1) fail("SHA-256 failed");
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  if (!context_) fail("SHA-256 already finished");
  Sha256Digest digest;
  unsigned int size = 0;
  const int ok = EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
  context_.reset();
  if (ok != 1 || size != digest.size()) fail("SHA-256 failed");
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // A null key pointer means "reuse the previous key" to parts of OpenSSL: never pass one.
  static const std::uint8_t kNoKey = 0;
  Sha256Digest tag;
  unsigned int size = 0;
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           data.data(), data.size(), tag.data(), &size) == nullptr ||
      size != tag.size()) {
    fail("HMAC-SHA256 failed");
  }
  return tag;
}

Sha256Digest pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                std::span<const std::uint8_t> salt, std::uint32_t iterations) {
  static const std::uint8_t kNothing = 0;
  Sha256Digest key;
  if (iterations == 0 || iterations > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX ||
      PKCS5_PBKDF2_HMAC(
          reinterpret_cast<const char*>(password.empty() ? &kNothing : password.data()),
          static_cast<int>(password.size()), salt.empty() ? &kNothing : salt.data(),
          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
          static_cast<int>(key.size()), key.data()) != 1) {
    fail("PBKDF2-HMAC-SHA256 failed");
  }
  return key;
}

// ---- Randomness ---------------------------------------------------------------------------------

void random_fill(std::span<std::uint8_t> out) {
  constexpr std::size_t kChunk = 1 << 20;  // RAND_bytes takes an int length
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(kChunk, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      fail("random number generator failed");
    }
    done += n;
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  random_fill(out);
  return out;
}

std::string random_name(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  name.reserve(length);
  for (std::uint8_t byte : random_bytes(length)) name += kAlphabet[byte % kAlphabet.size()];
  return name;
}

// ---- Comparison ---------------------------------------------------------------------------------

bool equal_constant_time(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Ed25519 ------------------------------------------------------------------------------------

bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> public_key) {
  Edwards25519 curve;
  BIGNUM* x = curve.fresh();
  BIGNUM* y = curve.fresh();
  if (!curve.decode(public_key, x, y)) return false;
  // The small-order points are exactly those that 8 P sends to the neutral element (0, 1).
  for (int i = 0; i < 3; ++i) curve.double_point(x, y);
  return !(BN_is_zero(x) && BN_is_one(y));
}

bool verify_ed25519(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  if (!is_valid_ed25519_public_key(public_key)) return false;
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr context(EVP_MD_CTX_new());
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    fail("Ed25519 verification failed");
  }
  const int result = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                      message.data(), message.size());
  // 0 is a signature that does not hold; anything else is the library failing.
  if (result == 0) {
    ERR_clear_error();
    return false;
  }
  if (result != 1) fail("Ed25519 verification failed");
  return true;
}

// ---- AES-256-GCM --------------------------------------------------------------------------------

namespace {

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// EVP takes int lengths: longer inputs go through in pieces, which GCM allows for both the
// associated data and the text.
constexpr std::size_t kGcmChunk = std::size_t{1} << 30;

// Starts an AES-256-GCM context for encryption or decryption; null when the library fails.
CipherCtxPtr start_gcm(bool encrypt, std::span<const std::uint8_t, kAesGcmKeySize> key,
                       std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
                       std::span<const std::uint8_t> associated_data) {
  CipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1) {
    return nullptr;
  }
  for (std::size_t done = 0; done < associated_data.size();) {
    const std::size_t n = std::min(kGcmChunk, associated_data.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(context.get(), nullptr, &written, associated_data.data() + done,
                         static_cast<int>(n)) != 1) {
      return nullptr;
    }
    done += n;
  }
  return context;
}

// Runs `in` through the context into `out` (same size); false when the library fails. GCM is a
// stream mode, so every update writes exactly as many bytes as it reads.
bool transform(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> in,
               std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t n = std::min(kGcmChunk, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(context, out.data() + done, &written, in.data() + done,
                         static_cast<int>(n)) != 1 ||
        written != static_cast<int>(n)) {
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

AesGcmTag aes256_gcm_seal(std::span<const std::uint8_t, kAesGcmKeySize> key,
                          std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
                          std::span<const std::uint8_t> associated_data,
                          std::span<const std::uint8_t> plaintext,
                          std::span<std::uint8_t> ciphertext) {
  if (ciphertext.size() != plaintext.size()) fail("AES-256-GCM encryption failed");
  CipherCtxPtr context = start_gcm(true, key, nonce, associated_data);
  AesGcmTag tag{};
  std::uint8_t rest[16];  // GCM leaves nothing for the final step; the library wants a buffer
  int written = 0;
  if (!context || !transform(context.get(), plaintext, ciphertext) ||
      EVP_EncryptFinal_ex(context.get(), rest, &written) != 1 || written != 0 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    fail("AES-256-GCM encryption failed");
  }
  return tag;
}

bool aes256_gcm_open(std::span<const std::uint8_t, kAesGcmKeySize> key,
                     std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
                     std::span<const std::uint8_t> associated_data,
                     std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t, kAesGcmTagSize> tag,
                     std::span<std::uint8_t> plaintext) {
  if (plaintext.size() != ciphertext.size()) fail("AES-256-GCM decryption failed");
  // The library wants a writable tag buffer.
  AesGcmTag expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  CipherCtxPtr context = start_gcm(false, key, nonce, associated_data);
  if (!context || !transform(context.get(), ciphertext, plaintext) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    fail("AES-256-GCM decryption failed");
  }
  std::uint8_t rest[16];
  int written = 0;
  // The final step only compares the tags; it fails exactly when they differ.
  if (EVP_DecryptFinal_ex(context.get(), rest, &written) != 1 || written != 0) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace crypto
