/*
 * The vault is exercised through real key files in a temporary directory: loading one, sealing and
 * opening secrets with it, and deriving fingerprints from it. Secrets travel as envelopes bound to
 * associated data, and the cases fix the envelope's size, its layout and the text of each refusal.
 * Refusals are turned into strings by small helpers, so that a case compares one value whether the
 * call threw or succeeded.
 */
#include "coordinator/vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using coordinator::postgres_control::Vault;
using Bytes = std::vector<std::uint8_t>;

// HMAC-SHA256 of "approval:node-a" under the fingerprint key of the key file 00 01 .. 1f.
constexpr std::string_view kPinnedFingerprint =
    "0662ef86be22ae7bdb6bf28f88b8498739d7cedef76e119470f5a862bd2e2602";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class VaultTest : public ::testing::Test {
 protected:
  // Writing the same name again replaces the content, so a case that wants two key files side by
  // side must name them apart.
  std::filesystem::path key_file(std::string_view content, std::string_view name = "vault.key") {
    std::filesystem::path path = directory.file(name);
    support::write_private_file(path, content);
    return path;
  }

  // The key is 32 consecutive byte values: first 0 gives 00 to 1f, first 1 gives 01 to 20, so the
  // two keys differ at each position.
  static std::string key_bytes(char first = 0) {
    std::string key(32, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(first + i);
    return key;
  }

  std::string load_failure(const std::filesystem::path& path) {
    try {
      Vault::load(path);
    } catch (const std::exception& error) {
      return errors::full_chain(error);
    }
    return "loaded";
  }

  template <class F>
  static std::string failure(F&& fn) {
    try {
      fn();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }

  support::TempDir directory;
};

TEST_F(VaultTest, KeyFileMustHoldExactly32RawBytes) {
  constexpr std::string_view kRefusal = "vault key must contain exactly 32 raw bytes";
  EXPECT_EQ(load_failure(key_file(std::string(31, 'k'))), kRefusal);
  EXPECT_EQ(load_failure(key_file(std::string(33, 'k'))), kRefusal);
  // Nothing is trimmed: a trailing newline makes 33 bytes and the file is refused.
  EXPECT_EQ(load_failure(key_file(std::string(32, 'a') + "\n")), kRefusal);
  EXPECT_EQ(load_failure(key_file("")), kRefusal);
  EXPECT_EQ(load_failure(key_file(key_bytes())), "loaded");

  // The content is a valid key, so only the group's read permission in 0640 can cause the refusal.
  std::filesystem::path shared = key_file(key_bytes(), "shared.key");
  ::chmod(shared.c_str(), 0640);
  EXPECT_NE(load_failure(shared).find("private file"), std::string::npos) << load_failure(shared);
}

TEST_F(VaultTest, SealsAndOpens) {
  Vault vault = Vault::load(key_file(key_bytes()));
  const Bytes aad = bytes("restart:node-a:1");

  Bytes empty = vault.seal(aad, {});
  // An empty secret still costs 29 bytes: 1 format byte, 12 nonce bytes and a 16 byte tag.
  EXPECT_EQ(empty.size(), 29u);
  EXPECT_EQ(empty[0], 1);
  EXPECT_TRUE(vault.open_secret(aad, empty).empty());

  const Bytes secret = bytes("correct horse battery staple");
  Bytes first = vault.seal(aad, secret);
  Bytes second = vault.seal(aad, secret);
  EXPECT_EQ(first.size(), secret.size() + 29);
  // Equal input must not give equal envelopes, since each seal draws its own nonce.
  EXPECT_NE(first, second);
  EXPECT_EQ(vault.open_secret(aad, first), secret);
  EXPECT_EQ(vault.open_secret(aad, second), secret);
}

TEST_F(VaultTest, RefusesEnvelopesThatAreNotAuthentic) {
  Vault vault = Vault::load(key_file(key_bytes()));
  Vault other = Vault::load(key_file(key_bytes(1), "other.key"));
  const Bytes aad = bytes("grant:1");
  const Bytes envelope = vault.seal(aad, bytes("secret"));

  constexpr std::string_view kForged = "vault authentication failed";
  EXPECT_EQ(failure([&] { vault.open_secret(bytes("grant:2"), envelope); }), kForged);
  EXPECT_EQ(failure([&] { other.open_secret(aad, envelope); }), kForged);
  // A flipped bit in the nonce, the ciphertext or the tag.
  for (std::size_t at : {std::size_t{1}, std::size_t{12}, std::size_t{13}, envelope.size() - 1}) {
    // Each round starts from the intact envelope, so exactly one bit is wrong.
    Bytes changed = envelope;
    changed[at] ^= 0x01;
    EXPECT_EQ(failure([&] { vault.open_secret(aad, changed); }), kForged) << at;
  }

  constexpr std::string_view kInvalid = "invalid vault envelope";
  // These three fail on format or size, with a different message from a failed tag: an unknown
  // format byte, 28 bytes (one below the 29 minimum) and 16385 (one above the maximum).
  Bytes format = envelope;
  format[0] = 2;
  EXPECT_EQ(failure([&] { vault.open_secret(aad, format); }), kInvalid);
  EXPECT_EQ(failure([&] { vault.open_secret(aad, Bytes(28, 1)); }), kInvalid);
  Bytes oversized(16385, 0);
  oversized[0] = 1;
  EXPECT_EQ(failure([&] { vault.open_secret(aad, oversized); }), kInvalid);
}

TEST_F(VaultTest, SealsOnlyWhatItCanOpenAgain) {
  Vault vault = Vault::load(key_file(key_bytes()));
  const Bytes largest(Vault::kMaxPlaintext, 0x5a);
  Bytes envelope = vault.seal({}, largest);
  // The largest plaintext plus the 29 bytes of overhead fills the envelope limit exactly, so one
  // byte more must be refused on sealing.
  EXPECT_EQ(envelope.size(), 16384u);
  EXPECT_EQ(vault.open_secret({}, envelope), largest);

  const Bytes too_large(Vault::kMaxPlaintext + 1, 0x5a);
  EXPECT_EQ(failure([&] { vault.seal({}, too_large); }), "vault plaintext too large");
}

TEST_F(VaultTest, FingerprintsDependOnlyOnTheKeyFile) {
  const Bytes data = bytes("approval:node-a");
  auto first = Vault::load(key_file(key_bytes())).fingerprint(data);
  auto again = Vault::load(key_file(key_bytes(), "copy.key")).fingerprint(data);
  auto other = Vault::load(key_file(key_bytes(1), "other.key")).fingerprint(data);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  // Stored fingerprints depend on the context label; it must never change.
  EXPECT_EQ(codec::hex(first), kPinnedFingerprint);
}

}  // namespace
