/*
 * Checks the cryptographic primitives against published vectors, then against inputs they must
 * refuse. Hashes, HMAC and key derivation are compared as hexadecimal text through the codec
 * functions. Ed25519 signatures come from a small OpenSSL signer defined here, so verification is
 * tested against keys and signatures made independently of the crypto namespace. The AES-GCM tests
 * share one table of vectors, which serves both for known answers and as the starting point for
 * altered inputs.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The expected size is taken from the text itself, so an odd length or a character other than a
// lower-case hexadecimal digit makes the decoder throw.
Bytes unhex(std::string_view text) {
  return codec::hex_decode(text, text.size() / 2, codec::HexLetters::kLowerOnly);
}

// A text of the wrong length is recorded as a failure but does not stop the test, because ASSERT
// cannot be used in a function that returns a value. The copy is therefore limited to the shorter
// of the two lengths, and the rest of the array stays zero.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  const Bytes bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// ---- SHA-256 and HMAC-SHA256 ----

TEST(CryptoSha256, KnownAnswers) {
  // The third message has 56 bytes. With the padding byte and the 8-byte length it needs 65 bytes,
  // one more than a block, so the padding spills into a second block.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [message, digest] : vectors) {
    SCOPED_TRACE(message);
    EXPECT_EQ(codec::hex_digest(crypto::sha256(message)), digest);
    // The text and byte overloads must agree on the same message.
    EXPECT_EQ(codec::hex_digest(crypto::sha256(codec::as_bytes(message))), digest);
  }
}

TEST(CryptoSha256, IncrementalEqualsOneShot) {
  // One million "a", fed in uneven pieces.
  crypto::Sha256 hash;
  // 997 is no multiple of the 64-byte block, so successive updates end at different offsets within
  // a block and exercise the buffering of partial blocks.
  const std::string block(997, 'a');
  std::size_t fed = 0;
  while (fed + block.size() <= 1000000) {
    hash.update(block);
    fed += block.size();
  }
  // The loop feeds 1003 pieces, or 999,991 bytes, which leaves 9 for this call.
  hash.update(std::string(1000000 - fed, 'a'));
  // An empty update must leave the digest unchanged.
  hash.update(codec::as_bytes(""));
  EXPECT_EQ(codec::hex_digest(hash.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  crypto::Sha256 moved_from;
  crypto::Sha256 spent = std::move(moved_from);
  // The state must survive the move: nothing was fed in, so the result is the digest of the empty
  // message.
  EXPECT_EQ(spent.finish(), crypto::sha256(""));
  // finish() can be used once. Afterwards both finishing again and adding data must throw rather
  // than return a digest of some leftover state.
  EXPECT_THROW(spent.finish(), errors::Error);
  EXPECT_THROW(spent.update("x"), errors::Error);
}

TEST(CryptoHmac, Rfc4231KnownAnswers) {
  struct Case {
    Bytes key;
    std::string data;
    std::string tag;
  };
  // The keys cover lengths below and above the 64-byte block of SHA-256, since a key is padded in
  // the first case and replaced by its digest in the second.
  const std::vector<Case> cases = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(codec::hex_digest(crypto::hmac_sha256(c.key, codec::as_bytes(c.data))), c.tag);
  }
}

// With SHA-256, PBKDF2 computes its output in independent blocks of 32 bytes, so the first 32
// bytes of a longer published result can be compared directly. Zero rounds must be refused with an
// exception.
TEST(CryptoPbkdf2, KnownAnswers) {
  // RFC 7914 section 11 (first 32 bytes), and the common 4096-round vector.
  EXPECT_EQ(codec::hex_digest(crypto::pbkdf2_hmac_sha256(codec::as_bytes("passwd"),
                                                         codec::as_bytes("salt"), 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(codec::hex_digest(crypto::pbkdf2_hmac_sha256(codec::as_bytes("password"),
                                                         codec::as_bytes("salt"), 4096)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  EXPECT_THROW(crypto::pbkdf2_hmac_sha256(codec::as_bytes("p"), codec::as_bytes("s"), 0),
               errors::Error);
}

// ---- Randomness and comparison ----

TEST(CryptoRandom, FillsEveryRequestedByte) {
  EXPECT_TRUE(crypto::random_bytes(0).empty());
  const Bytes a = crypto::random_bytes(32);
  const Bytes b = crypto::random_bytes(32);
  ASSERT_EQ(a.size(), 32u);
  // Two independent draws of 32 bytes agree with a probability of 1 in 2^256, so equality means
  // that the generator is not random.
  EXPECT_NE(a, b);
  // Larger than one generator call: the tail is filled as well.
  const Bytes large = crypto::random_bytes((3u << 20) + 5);
  ASSERT_EQ(large.size(), (3u << 20) + 5);
  // Looks only at the last 64 bytes, since a loop that forgot the final partial piece would leave
  // the end of the buffer at zero.
  EXPECT_NE(Bytes(large.end() - 64, large.end()), Bytes(64, 0));
}

TEST(CryptoCompare, EqualConstantTime) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  // Unequal lengths are an ordinary false result, not an error. The rows differ at the first byte,
  // at the last byte or in length, so a comparison that ignores any of these is caught.
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{1, 2, 3}, {0, 2, 3}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{}, {0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::equal_constant_time(c.a, c.b), c.equal);
    // Swapping the arguments checks that a shorter left side is handled like a shorter right side.
    EXPECT_EQ(crypto::equal_constant_time(c.b, c.a), c.equal);
  }
}

// ---- Ed25519 ----

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Lets unique_ptr release the context on every way out of sign(), including the throwing one.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A fresh signing key made by OpenSSL, as a release publisher would make one.
class Signer {
 public:
  // Generates the key pair and keeps a raw copy of the public half. The size variable carries the
  // capacity in and the written length out, so it is checked as well as the return code. A failure
  // throws, because no later check would mean anything without a key.
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
    std::size_t size = public_key_.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &size) != 1 || size != 32) {
      throw std::runtime_error("Ed25519 public key export failed");
    }
  }

  // The reference stays valid only as long as the signer does.
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

  // Makes a detached 64-byte signature with a new context for each call, so one signer can sign
  // several messages without carrying state between them.
  std::array<std::uint8_t, 64> sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> signature{};
    std::size_t size = signature.size();
    const auto bytes = codec::as_bytes(message);
    // The digest argument is null because Ed25519 does its own hashing, and OpenSSL supports it
    // only through the one-shot EVP_DigestSign() call. The null check on the context must stay
    // first, since the later calls use it.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, bytes.data(), bytes.size()) != 1 ||
        size != 64) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
  }

 private:
  // Owns the OpenSSL key. It is declared before the public bytes, so they are zeroed after key
  // generation and then filled by the constructor body.
  Pkey key_;
  std::array<std::uint8_t, 32> public_key_{};
};

TEST(CryptoEd25519, VerifiesOnlyTheSignedMessageUnderTheSigningKey) {
  const Signer signer;
  const Signer other;
  const std::string message = R"({"sequence":1,"version":"1.0"})";
  const auto signature = signer.sign(message);

  EXPECT_TRUE(crypto::is_valid_ed25519_public_key(signer.public_key()));
  EXPECT_TRUE(crypto::verify_ed25519(signer.public_key(), codec::as_bytes(message), signature));

  std::string tampered = message;
  // The third character from the end is the 0 of "1.0", so the text becomes version 1.1 with the
  // same length.
  tampered[tampered.size() - 3] = '1';
  EXPECT_FALSE(crypto::verify_ed25519(signer.public_key(), codec::as_bytes(tampered), signature));
  EXPECT_FALSE(
      crypto::verify_ed25519(signer.public_key(), codec::as_bytes(message + " "), signature));
  EXPECT_FALSE(crypto::verify_ed25519(other.public_key(), codec::as_bytes(message), signature));
  // A signature consists of two halves of 32 bytes. These indexes are the first and last byte of
  // each half, so a change at either edge of either half must be noticed.
  for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
    auto bad = signature;
    bad[i] ^= 0x01;
    EXPECT_FALSE(crypto::verify_ed25519(signer.public_key(), codec::as_bytes(message), bad)) << i;
  }

  // An empty message is still a message: it has a signature of its own, which must verify.
  const auto empty_signature = signer.sign("");
  EXPECT_TRUE(crypto::verify_ed25519(signer.public_key(), {}, empty_signature));
}

TEST(CryptoEd25519, Rfc8032FirstVector) {
  // The message of this vector is empty, so the signature must verify with no data and fail once a
  // single byte is added.
  const auto key =
      unhex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto signature = unhex_array<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
      "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::verify_ed25519(key, {}, signature));
  EXPECT_FALSE(crypto::verify_ed25519(key, codec::as_bytes("x"), signature));
}

TEST(CryptoEd25519, GeneratedKeysAreValidPoints) {
  // Guards against a key check that is too strict: the rules in the next test must not refuse keys
  // that OpenSSL generates.
  for (int i = 0; i < 20; ++i) {
    const Signer signer;
    EXPECT_TRUE(crypto::is_valid_ed25519_public_key(signer.public_key()))
        << codec::hex(signer.public_key());
  }
}

TEST(CryptoEd25519, RefusesKeysThatAreNoPointOrOfSmallOrder) {
  // Keys are written in little-endian order, so y = 2 starts with 02. The top bit of the last byte
  // holds the sign of x, which is why several entries form pairs that differ only there, such as
  // the endings 05 and 85.
  const std::vector<std::string> invalid = {
      // y = 2 and y = 7: no x satisfies the curve equation.
      "0200000000000000000000000000000000000000000000000000000000000000",
      "0700000000000000000000000000000000000000000000000000000000000000",
      // y = p and y = p + 1: non-canonical encodings of 0 and 1.
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // y = 1 with the sign bit of x set, though x = 0.
      "0100000000000000000000000000000000000000000000000000000000000080",
      // The eight points of small order: the neutral element, order 2, order 4, order 8.
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  // OpenSSL on its own accepts this all-zero signature of "x" under the all-zero key.
  const std::array<std::uint8_t, 64> zero_signature{};
  for (const auto& text : invalid) {
    SCOPED_TRACE(text);
    const auto key = unhex_array<32>(text);
    EXPECT_FALSE(crypto::is_valid_ed25519_public_key(key));
    // The verifier is called without a separate key check by the caller, so it must refuse such a
    // key by itself.
    EXPECT_FALSE(crypto::verify_ed25519(key, codec::as_bytes("x"), zero_signature));
  }
  // y = 3 is on the curve with either sign of x.
  EXPECT_TRUE(crypto::is_valid_ed25519_public_key(
      unhex_array<32>("0300000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_TRUE(crypto::is_valid_ed25519_public_key(
      unhex_array<32>("0300000000000000000000000000000000000000000000000000000000000080")));
}

// ---- AES-256-GCM ----

struct GcmVector {
  // Label shown when a case fails. The other fields are lower-case hexadecimal text, and an empty
  // string stands for no bytes.
  std::string name;
  std::string key;
  std::string nonce;
  std::string associated_data;
  std::string plaintext;
  std::string ciphertext;
  std::string tag;
};

// The AES-256 cases of the GCM test vectors (McGrew and Viega, test cases 13 to 16).
const std::vector<GcmVector>& gcm_vectors() {
  // These strings must be declared ahead of the table, because its rows are built from them. Being
  // static, the table is built once and the returned reference stays valid for later calls.
  static const std::string k0(64, '0');
  static const std::string k1 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  static const std::string p1 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  static const std::string c1 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  // Case 16 uses the first 120 digits, or 60 bytes, of the longer texts. That is three full
  // 16-byte blocks and a partial one of 12 bytes, so it also covers input that does not end on a
  // block boundary.
  static const std::vector<GcmVector> vectors = {
      {"case 13", k0, std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"case 14", k0, std::string(24, '0'), "", std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"case 15", k1, "cafebabefacedbaddecaf888", "", p1, c1, "b094dac5d93471bdec1a502270e3cc6c"},
      {"case 16", k1, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       p1.substr(0, 120), c1.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  return vectors;
}

TEST(CryptoAesGcm, KnownAnswers) {
  for (const GcmVector& v : gcm_vectors()) {
    SCOPED_TRACE(v.name);
    const auto key = unhex_array<32>(v.key);
    const auto nonce = unhex_array<12>(v.nonce);
    const Bytes aad = unhex(v.associated_data);
    const Bytes plaintext = unhex(v.plaintext);

    // The output has to be sized by the caller and is exactly as long as the input, because the
    // tag is returned separately.
    Bytes ciphertext(plaintext.size());
    const crypto::AesGcmTag tag = crypto::aes256_gcm_seal(key, nonce, aad, plaintext, ciphertext);
    EXPECT_EQ(codec::hex(ciphertext), v.ciphertext);
    EXPECT_EQ(codec::hex(tag), v.tag);

    Bytes opened(ciphertext.size());
    // ASSERT stops here on a failed authentication, since the output would not hold the plaintext.
    ASSERT_TRUE(crypto::aes256_gcm_open(key, nonce, aad, ciphertext, tag, opened));
    EXPECT_EQ(opened, plaintext);

    // In place, both ways.
    Bytes buffer = plaintext;
    // The same buffer is both input and output, so sealing must not overwrite bytes it has yet to
    // read. The tag must equal the one computed with separate buffers.
    EXPECT_EQ(crypto::aes256_gcm_seal(key, nonce, aad, buffer, buffer), tag);
    EXPECT_EQ(buffer, ciphertext);
    ASSERT_TRUE(crypto::aes256_gcm_open(key, nonce, aad, buffer, tag, buffer));
    EXPECT_EQ(buffer, plaintext);
  }
}

TEST(CryptoAesGcm, AnyChangeFailsAuthenticationAndWipesTheOutput) {
  // Index 3 is case 16, the one row with associated data. The fixed positions below rely on its
  // sizes: byte 59 is the last of its 60 ciphertext bytes, and byte 5 lies within its 20 bytes of
  // associated data.
  const GcmVector& v = gcm_vectors()[3];
  const auto key = unhex_array<32>(v.key);
  const auto nonce = unhex_array<12>(v.nonce);
  const Bytes aad = unhex(v.associated_data);
  const Bytes ciphertext = unhex(v.ciphertext);
  const auto tag = unhex_array<16>(v.tag);

  // Takes its argument by value, so the original stays intact and each case differs from the valid
  // input in one respect only.
  auto flip = [](auto bytes, std::size_t index) {
    bytes[index] ^= 0x01;
    return bytes;
  };
  struct Case {
    std::string name;
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 12> nonce;
    Bytes aad;
    Bytes ciphertext;
    std::array<std::uint8_t, 16> tag;
  };
  const std::vector<Case> cases = {
      {"key", flip(key, 31), nonce, aad, ciphertext, tag},
      {"nonce", key, flip(nonce, 0), aad, ciphertext, tag},
      {"associated data", key, nonce, flip(aad, 5), ciphertext, tag},
      {"no associated data", key, nonce, {}, ciphertext, tag},
      {"ciphertext", key, nonce, aad, flip(ciphertext, 59), tag},
      {"tag", key, nonce, aad, ciphertext, flip(tag, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts out as 0xAA, so the zeros expected afterwards must have been written by
    // the failed call and cannot be left over from initialisation.
    Bytes out(c.ciphertext.size(), 0xAA);
    // Failed authentication is reported through the return value. Exceptions are kept for misuse,
    // as the next test shows.
    EXPECT_FALSE(crypto::aes256_gcm_open(c.key, c.nonce, c.aad, c.ciphertext, c.tag, out));
    EXPECT_EQ(out, Bytes(c.ciphertext.size(), 0));
  }
}

TEST(CryptoAesGcm, MismatchedBufferSizesAreRefused) {
  const std::array<std::uint8_t, 32> key{};
  const std::array<std::uint8_t, 12> nonce{};
  const crypto::AesGcmTag tag{};
  // Four bytes cannot go into three. Both directions must refuse the sizes with an exception,
  // which keeps a caller's mistake apart from a message that fails to authenticate.
  Bytes in(4), out(3);
  EXPECT_THROW(crypto::aes256_gcm_seal(key, nonce, {}, in, out), errors::Error);
  EXPECT_THROW((void)crypto::aes256_gcm_open(key, nonce, {}, in, tag, out), errors::Error);
}

}  // namespace
