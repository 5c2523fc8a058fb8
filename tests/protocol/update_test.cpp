/*
 * Checks the path from a signed update envelope to a manifest that may be used, and the link
 * between a stored manifest and the installed executable. The helpers write manifest text, sign it
 * and reduce verify to one string, so a case can name the exact refusal. The order of checks is
 * pinned as well: text sizes come first, then base64, the key, the signature and the rules on the
 * manifest's values. The last tests leave signatures aside and compare a recorded digest with a
 * file's bytes.
 */
#include "protocol/update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/errors.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace {

const std::string kUpdateDigest(64, 'a');

// A manifest that passes all the rules, held as raw JSON text with its quotes included. Keeping
// numbers as text lets a case write values at or beyond the limits without converting them first.
struct Fields {
  std::string sequence = "1";
  std::string version = "\"1.2.3\"";
  std::string target = "\"" + std::string(build::kTarget) + "\"";
  std::string url = "\"https://example.org/compute-tarvel/releases/velnor-compute\"";
  std::string sha256 = "\"" + kUpdateDigest + "\"";
  std::string size = "1024";
  std::string extra;  // appended verbatim inside the object
};

// Writes the members in record order without spaces. Nothing is escaped, so each field must
// already be valid JSON if the manifest is to decode.
std::string manifest_json(const Fields& f) {
  return "{\"sequence\":" + f.sequence + ",\"version\":" + f.version + ",\"target\":" + f.target +
         ",\"url\":" + f.url + ",\"sha256\":" + f.sha256 + ",\"size\":" + f.size + f.extra + "}";
}

// Signs exactly these payload bytes; changing the payload afterwards breaks the signature.
update::Envelope envelope_of(const support::SigningKey& key, const std::string& payload) {
  return update::Envelope::from_json(support::signed_envelope(key, payload));
}

// The whole error chain of verify(), or "ok".
std::string outcome(const update::Envelope& envelope, const std::string& key) {
  // The chain joins an outer message and its cause with a colon, so expectations name both where
  // there are two.
  try {
    update::verify(envelope, key);
    return "ok";
  } catch (const std::exception& error) {
    return errors::full_chain(error);
  }
}

// Gives each test its own signing key. The public key is computed from key_ by a member
// initializer, so key_ must stay declared before it.
class UpdateVerify : public ::testing::Test {
 protected:
  support::SigningKey key_;
  std::string public_key_ = key_.public_key_base64();

  // Signs with the fixture's own key, so a refusal comes from the manifest and not from the
  // signature.
  std::string verify_fields(const Fields& fields) {
    return outcome(envelope_of(key_, manifest_json(fields)), public_key_);
  }
};

TEST_F(UpdateVerify, ReturnsTheSignedManifest) {
  const update::Manifest manifest =
      update::verify(envelope_of(key_, manifest_json(Fields{})), public_key_);
  EXPECT_EQ(manifest.sequence, 1u);
  EXPECT_EQ(manifest.version, "1.2.3");
  EXPECT_EQ(manifest.target, build::kTarget);
  EXPECT_EQ(manifest.url, "https://example.org/compute-tarvel/releases/velnor-compute");
  EXPECT_EQ(manifest.sha256, kUpdateDigest);
  EXPECT_EQ(manifest.size, 1024u);
}

TEST_F(UpdateVerify, ReleaseRules) {
  struct Case {
    const char* name;
    Fields fields;
    std::string expected;
  };
  // Starts from valid fields and applies one change, so a refusal is due to what the case changed.
  auto with = [](auto change) {
    Fields fields;
    change(fields);
    return fields;
  };
  // Sequences run from 1 to 2^63 - 1. The value 2^63 still fits an unsigned 64-bit number, so it
  // decodes and is refused by the rule, not by the codec. Versions hold 1 to 100 bytes, digests
  // exactly 64 lower-case hex digits, and sizes 1 to 268435456 bytes, which is 256 MiB.
  const std::vector<Case> cases = {
      {"sequence 1", with([](Fields& f) { f.sequence = "1"; }), "ok"},
      {"largest sequence", with([](Fields& f) { f.sequence = "9223372036854775807"; }), "ok"},
      {"sequence 0", with([](Fields& f) { f.sequence = "0"; }), "invalid release version"},
      {"sequence 2^63", with([](Fields& f) { f.sequence = "9223372036854775808"; }),
       "invalid release version"},
      {"version of 100 bytes",
       with([](Fields& f) { f.version = "\"" + std::string(100, 'v') + "\""; }), "ok"},
      {"version of 101 bytes",
       with([](Fields& f) { f.version = "\"" + std::string(101, 'v') + "\""; }),
       "invalid release version"},
      {"empty version", with([](Fields& f) { f.version = "\"\""; }), "invalid release version"},
      {"upper-case digest", with([](Fields& f) { f.sha256 = "\"" + std::string(64, 'A') + "\""; }),
       "invalid release digest"},
      {"63-digit digest", with([](Fields& f) { f.sha256 = "\"" + std::string(63, 'a') + "\""; }),
       "invalid release digest"},
      {"65-digit digest", with([](Fields& f) { f.sha256 = "\"" + std::string(65, 'a') + "\""; }),
       "invalid release digest"},
      {"largest size", with([](Fields& f) { f.size = "268435456"; }), "ok"},
      {"size above the limit", with([](Fields& f) { f.size = "268435457"; }),
       "invalid release size"},
      {"size 0", with([](Fields& f) { f.size = "0"; }), "invalid release size"},
      // The version rule is checked before the digest, the digest before the size.
      {"version before digest", with([](Fields& f) {
         f.version = "\"\"";
         f.sha256 = "\"x\"";
       }),
       "invalid release version"},
      {"digest before size", with([](Fields& f) {
         f.sha256 = "\"x\"";
         f.size = "0";
       }),
       "invalid release digest"},
      // The target and the url are the consumers' business.
      {"any target", with([](Fields& f) { f.target = "\"other-target\""; }), "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_fields(c.fields), c.expected) << c.name;
  }
}

TEST_F(UpdateVerify, ManifestRecordIsStrict) {
  Fields noted;
  noted.extra = ",\"note\":\"x\"";
  const std::string payload = manifest_json(noted);
  // The column is computed because the length of the target before it depends on the build. A key
  // found at offset 10 with its 6 characters ends at column 16, counted from 1.
  EXPECT_EQ(verify_fields(noted),
            "unknown field `note`, expected one of `sequence`, `version`, `target`, `url`, "
            "`sha256`, `size` at line 1 column " +
                // The codec reports a key where it ends.
                std::to_string(payload.find("\"note\"") + std::string("\"note\"").size()));
  const std::string no_url = "{\"sequence\":1,\"version\":\"1\",\"target\":\"t\",\"sha256\":\"" +
                             kUpdateDigest + "\",\"size\":1}";
  // rfind with position 0 tests only the start of the text, which leaves the reported position
  // open.
  EXPECT_EQ(outcome(envelope_of(key_, no_url), public_key_).rfind("missing field `url`", 0), 0u);
}

TEST_F(UpdateVerify, SignatureMustHoldForThisKeyAndThesePayloadBytes) {
  const std::string payload = manifest_json(Fields{});
  const support::SigningKey other;
  // The envelope is sound in itself, but another key signed it.
  EXPECT_EQ(outcome(envelope_of(other, payload), public_key_),
            "update signature invalid: Ed25519 signature verification failed");

  // One byte of the payload changed after signing.
  update::Envelope tampered = envelope_of(key_, payload);
  std::string changed = payload;
  // Turns the size 1024 into 2024. The JSON stays well formed and the size within its limit, so
  // the signature is the one thing that can fail.
  changed[changed.find("1024")] = '2';
  tampered.payload_base64 = support::base64(changed);
  EXPECT_EQ(outcome(tampered, public_key_),
            "update signature invalid: Ed25519 signature verification failed");
}

TEST_F(UpdateVerify, KeyChecks) {
  const update::Envelope envelope = envelope_of(key_, manifest_json(Fields{}));
  // An Ed25519 public key has 32 bytes; these are one short and one over.
  EXPECT_EQ(outcome(envelope, support::base64(std::string(31, 'k'))), "invalid update key");
  EXPECT_EQ(outcome(envelope, support::base64(std::string(33, 'k'))), "invalid update key");
  // 32 bytes that encode no curve point: y = 2^255 - 1 lies above the field prime.
  std::string not_a_point(32, '\xff');
  // The encoding is little-endian, and the top bit of the last byte holds the sign of x. Clearing
  // that bit leaves all 255 bits of y set.
  not_a_point[31] = '\x7f';
  EXPECT_EQ(outcome(envelope, support::base64(not_a_point)), "invalid Ed25519 public key");
  // The text has 11 characters, no multiple of four, so its length is refused before its
  // characters matter.
  EXPECT_EQ(outcome(envelope, "not base64!"), "invalid base64 length");
}

TEST_F(UpdateVerify, TextSizesAreBoundedBeforeDecoding) {
  // A manifest padded with white space to 24576 bytes has a payload text of exactly 32768
  // characters, which is accepted.
  std::string payload = manifest_json(Fields{});
  // Base64 turns 3 bytes into 4 characters, so 24576 / 3 * 4 = 32768 with no padding. JSON allows
  // white space after the object, but it has to be added before signing because the signature
  // covers it.
  payload.append(24576 - payload.size(), ' ');
  const update::Envelope largest = envelope_of(key_, payload);
  // Stops here if the limit changes, since the cases below would then no longer sit at its edge.
  ASSERT_EQ(largest.payload_base64.size(), update::kMaxPayloadBase64);
  EXPECT_EQ(outcome(largest, public_key_), "ok");

  update::Envelope too_long = largest;
  // 32769 characters are also no valid base64 length. The size message shows that the limit is
  // checked first.
  too_long.payload_base64 += "A";
  EXPECT_EQ(outcome(too_long, public_key_), "manifest too large");

  update::Envelope long_signature = largest;
  // A true signature of 64 bytes takes 88 characters, well under the limit that 129 exceeds.
  long_signature.signature_base64 = std::string(129, 'A');
  EXPECT_EQ(outcome(long_signature, public_key_), "manifest too large");
}

TEST_F(UpdateVerify, Base64AndSignatureLength) {
  const update::Envelope good = envelope_of(key_, manifest_json(Fields{}));
  update::Envelope bad_payload = good;
  // An asterisk is not in the base64 alphabet, and the length stays as it was.
  bad_payload.payload_base64.back() = '*';
  EXPECT_EQ(outcome(bad_payload, public_key_).find("invalid base64"), 0u);

  update::Envelope bad_padding = good;
  // 64 bytes encode to 88 characters that already end in two padding signs; two more make four,
  // which no valid text has.
  bad_padding.signature_base64 = support::base64(std::string(64, 's')) + "==";
  EXPECT_EQ(outcome(bad_padding, public_key_).find("invalid base64"), 0u);

  update::Envelope short_signature = good;
  // 63 bytes encode to 84 characters without padding. The base64 is correct, so the check on the
  // decoded length has to catch it.
  short_signature.signature_base64 = support::base64(std::string(63, 's'));
  EXPECT_EQ(outcome(short_signature, public_key_), "invalid Ed25519 signature length");

  // The payload is decoded before the key: a bad payload wins over a bad key.
  EXPECT_EQ(outcome(bad_payload, "bad").find("invalid base64"), 0u);
  // With both key and signature of the wrong length, the key is reported first.
  EXPECT_EQ(outcome(short_signature, support::base64(std::string(31, 'k'))), "invalid update key");
}

TEST(UpdateEnvelope, DecodesStrictly) {
  // The envelope keeps both members as base64 text; decoding them is left to verify.
  const update::Envelope envelope =
      update::Envelope::from_json(R"({"payload_base64":"YQ==","signature_base64":"Yg=="})");
  EXPECT_EQ(envelope.payload_base64, "YQ==");
  EXPECT_EQ(envelope.signature_base64, "Yg==");
  const update::Envelope array_form = update::Envelope::from_json(R"(["YQ==","Yg=="])");
  EXPECT_EQ(array_form.signature_base64, "Yg==");

  // Returns the message so that cases can compare all of it or only its start.
  auto failure = [](std::string_view text) {
    try {
      update::Envelope::from_json(text);
      return std::string("ok");
    } catch (const errors::Error& error) {
      return error.message();
    }
  };
  EXPECT_EQ(failure(R"({"payload_base64":"YQ=="})"),
            "missing field `signature_base64` at line 1 column 25");
  EXPECT_EQ(failure(R"({"payload_base64":"a","payload_base64":"b","signature_base64":""})")
                .rfind("duplicate field `payload_base64`", 0),
            0u);
  // Text after the closing brace is refused, so an envelope has to be the whole input.
  EXPECT_EQ(failure(R"({"payload_base64":"a","signature_base64":"b"} x)").rfind("trailing", 0), 0u);
}

TEST(UpdateManifest, WritesCompactlyInFieldOrderAndReadsBack) {
  update::Manifest manifest;
  manifest.sequence = 9;
  // The quotes inside the version show that the writer escapes strings.
  manifest.version = "2.0 \"final\"";
  manifest.target = std::string(build::kTarget);
  manifest.url = "https://example.org/a";
  manifest.sha256 = kUpdateDigest;
  manifest.size = 5;
  const std::string text = manifest.to_json();
  EXPECT_EQ(text, "{\"sequence\":9,\"version\":\"2.0 \\\"final\\\"\",\"target\":\"" +
                      std::string(build::kTarget) +
                      "\",\"url\":\"https://example.org/a\",\"sha256\":\"" + kUpdateDigest +
                      "\",\"size\":5}");
  const std::optional<update::Manifest> back = update::Manifest::read(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), text);
  // Empty text and an incomplete record both read as no manifest instead of throwing.
  EXPECT_FALSE(update::Manifest::read(""));
  EXPECT_FALSE(update::Manifest::read("{\"sequence\":1}"));
}

TEST(UpdateInstalled, RecordIsTrustedOnlyForTheInstalledBytes) {
  support::TempDir dir;
  const auto binary = dir.file("velnor-compute");
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // digest is taken.
  std::ofstream(binary, std::ios::binary) << "abc";
  // SHA-256 of "abc".
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(update::installed_digest(binary), digest);

  // The last member is the size, 3 bytes for "abc"; the digest is what the cases below vary.
  update::Manifest recorded{3, "0.7.13", std::string(build::kTarget), "https://x/y", digest, 3};
  EXPECT_TRUE(update::installed_manifest(recorded, binary).has_value());
  // One changed digit is enough to make the record count as that of another executable.
  recorded.sha256[0] = 'c';
  EXPECT_FALSE(update::installed_manifest(recorded, binary).has_value());
  EXPECT_FALSE(update::installed_manifest(std::nullopt, binary).has_value());
  // An executable that cannot be read has no trusted record, and no error escapes.
  recorded.sha256 = digest;
  EXPECT_FALSE(update::installed_manifest(recorded, dir.file("missing")).has_value());
  // The digest function itself does throw for a missing file; installed_manifest turns that into
  // an empty result.
  EXPECT_THROW(update::installed_digest(dir.file("missing")), errors::OsError);
}

TEST(UpdateInstalled, ActivationAlwaysAsksForARestart) {
  // Capturing has to start before the calls, as the messages go to stderr.
  testing::internal::CaptureStderr();
  // Both calls ask for a restart. An error from the final state sync changes only the message
  // printed, and its own text, "disk full", does not appear there.
  EXPECT_TRUE(update::activation_requires_restart(nullptr, nullptr));
  EXPECT_TRUE(update::activation_requires_restart(
      nullptr, std::make_exception_ptr(errors::fixed_message("disk full"))));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "verified update activated; supervisor restart requested\n"
            "verified update replaced executable; final state sync failed, restarting for recovery\n");
}

}  // namespace
