/*
 * Checks the text encodings of the codec namespace: hexadecimal, Base64 in its standard and URL
 * alphabets, and UUIDs. Encoders are compared with fixed vectors and then fed back through their
 * decoders. The refusal tables matter as much as the round trips, because a decoder here must
 * accept just one spelling of given bytes unless a looser form is asked for or listed. Where a
 * table carries an error text, that wording is part of the tested contract.
 */
#include "core/codec.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/errors.hpp"

namespace {

// Copies the viewed bytes into a vector, so that the result can be compared directly with what the
// decoders return.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  auto span = codec::as_bytes(text);
  return {span.begin(), span.end()};
}

using support::error_of;

// ---- Hexadecimal ----

TEST(CodecHex, DigestIsLowerCaseMostSignificantHalfFirst) {
  // Only the first and last bytes are set later, so their places in the text show the byte order.
  // 0xAB gives "ab", high half first, and 0x0F gives "0f", which shows that a leading zero is
  // kept.
  std::array<std::uint8_t, 32> digest{};
  EXPECT_EQ(codec::hex_digest(digest), std::string(64, '0'));
  digest[0] = 0xAB;
  digest[31] = 0x0F;
  const std::string text = codec::hex_digest(digest);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "0f");
  EXPECT_TRUE(codec::is_hex_digest(text));
}

TEST(CodecHex, EncodeDecodeRoundTrip) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = codec::hex(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  // The second argument is the number of bytes expected, not characters: the text has 512
  // characters for these 256 bytes.
  EXPECT_EQ(codec::hex_decode(text, 256, codec::HexLetters::kLowerOnly), all);
  EXPECT_EQ(codec::hex({}), "");
  EXPECT_TRUE(codec::hex_decode("", 0, codec::HexLetters::kLowerOnly).empty());
}

TEST(CodecHex, DecodeIsStrict) {
  using L = codec::HexLetters;
  // One row drives two functions: hex_decode() must throw exactly when is_hex() returns false. The
  // size field counts decoded bytes.
  struct Case {
    std::string text;
    std::size_t size;
    L letters;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"00ff", 2, L::kLowerOnly, true},    {"00FF", 2, L::kEitherCase, true},
      {"00Ff", 2, L::kEitherCase, true},   {"00FF", 2, L::kLowerOnly, false},
      {"00f", 2, L::kLowerOnly, false},     // odd length
      {"00ff00", 2, L::kLowerOnly, false},  // too long
      {"00", 2, L::kLowerOnly, false},      // too short
      {"0g00", 2, L::kEitherCase, false},  {" 0ff", 2, L::kEitherCase, false},
      {"0x0f", 2, L::kEitherCase, false},  {"-1ff", 2, L::kEitherCase, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = error_of([&] { codec::hex_decode(c.text, c.size, c.letters); });
    // A successful call is expected to leave error_of() with an empty string, so accepted and
    // refused rows share one comparison.
    EXPECT_EQ(error, c.ok ? "" : "invalid hex");
    // is_hex() counts characters where hex_decode() counts bytes, hence the factor of two: size 2
    // means four digits.
    EXPECT_EQ(codec::is_hex(c.text, 2 * c.size, c.letters), c.ok);
  }
  // A digest text is exactly 64 lower-case digits. The rows below break the letter case, then the
  // length by one in either direction.
  const std::string digest(64, 'a');
  EXPECT_TRUE(codec::is_hex_digest(digest));
  EXPECT_FALSE(codec::is_hex_digest(std::string(64, 'A')));
  EXPECT_FALSE(codec::is_hex_digest(std::string(63, 'a')));
  EXPECT_FALSE(codec::is_hex_digest(std::string(65, 'a')));
}

// ---- Base64 ----

TEST(CodecBase64, Rfc4648Vectors) {
  // Lengths 0 to 6 pass twice through the three possible group endings. One leftover byte gives
  // two padding signs, two leftover bytes give one, and a full group of three gives none.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(codec::base64_encode(codec::as_bytes(plain)), encoded);
    EXPECT_EQ(codec::base64_decode(encoded), bytes_of(plain));
  }
}

TEST(CodecBase64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on rotate through the
  // three padding cases.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::vector<std::uint8_t> part(all.begin(), all.begin() + n);
    EXPECT_EQ(codec::base64_decode(codec::base64_encode(part)), part);
  }
  // The two alphabet characters beyond letters and digits.
  EXPECT_EQ(codec::base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  // The bits of fb ff split into 111110, 111111 and 1111 filled up with two zeros, that is 62, 63
  // and 60, which the alphabet writes as "+", "/" and "8".
  EXPECT_EQ(codec::base64_decode("+/8="), (std::vector<std::uint8_t>{0xfb, 0xff}));
}

TEST(CodecBase64, DecodeRefusesEveryNonCanonicalText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The expected texts also fix the order of the checks. A length that is no multiple of four is
  // reported first, so "Zm9v" plus a newline is a length error, while the eight-character text
  // ending in a newline is a character error. Trailing bits are those the last character carries
  // beyond the final byte: "g" is 100000 and ends "f" properly, but "h" is 100001, so "Zh==" would
  // be a second spelling of the same byte. The row with an embedded NUL passes its length
  // explicitly, since the literal alone would stop after three characters.
  const std::vector<Case> cases = {
      {"Zg=", "invalid base64 length"},
      {"Zm9v=", "invalid base64 length"},
      {"Zg===", "invalid base64 length"},
      {"Zg", "invalid base64 length"},  // padding is required
      {"Zm9vY", "invalid base64 length"},
      {"Z===", "invalid base64 padding"},
      {"====", "invalid base64 padding"},
      {"Zg=a", "invalid base64 padding"},
      {"Zg==Zg==", "invalid base64 padding"},  // padding inside the text
      {"=Zm9", "invalid base64 padding"},
      {"Zh==", "invalid base64 trailing bits"},
      {"Zm9=", "invalid base64 trailing bits"},
      {"Zm8/Zm9=", "invalid base64 trailing bits"},
      {"Zm9v\n", "invalid base64 length"},
      {"Zm9vYmF\n", "invalid base64 character"},
      {"Zm9 ", "invalid base64 character"},
      {" Zm9", "invalid base64 character"},
      {"Zm\r\n", "invalid base64 character"},
      {"Zm9-", "invalid base64 character"},  // URL alphabet
      {"Zm9_", "invalid base64 character"},
      {"Zm9.", "invalid base64 character"},
      {std::string("Zm9\0", 4), "invalid base64 character"},
      {"Zm9\xc3", "invalid base64 character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of([&] { codec::base64_decode(c.text); }), c.error);
  }
}

// ---- UUIDs ----

constexpr std::string_view kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(CodecBase64Url, VectorsWithoutPaddingAndTheUrlAlphabet) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(codec::base64url_encode(codec::as_bytes(plain)), encoded);
    EXPECT_EQ(codec::base64url_decode(encoded), bytes_of(plain));
  }
  // These are the same bytes that give "+/8=" in the standard alphabet. Here 62 and 63 become "-"
  // and "_", and the padding is dropped.
  EXPECT_EQ(codec::base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(codec::base64url_decode("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // 29 leaves remainder 2 when divided by 3, so full groups and both kinds of short final group
  // occur.
  for (std::size_t n = 0; n <= all.size(); n += 29) {
    std::vector<std::uint8_t> part(all.begin(), all.begin() + n);
    EXPECT_EQ(codec::base64url_decode(codec::base64url_encode(part)), part);
  }
}

TEST(CodecBase64Url, DecodeRefusesPaddingForeignCharactersAndLooseBits) {
  // Without padding, a length of 4n + 1 is the impossible one, because a single character holds 6
  // bits and cannot fill a byte. "Zm9" has a valid length but fails on its last character: "9" is
  // 111101, and its two low bits must be zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg==", "invalid base64 padding"},      {"Zm8=", "invalid base64 padding"},
      {"Z", "invalid base64 length"},          {"Zm9vY", "invalid base64 length"},
      {"+/8", "invalid base64 character"},  // the standard alphabet
      {"Zm 9", "invalid base64 character"},    {"Zh", "invalid base64 trailing bits"},
      {"Zm9", "invalid base64 trailing bits"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    try {
      codec::base64url_decode(text);
      // Reached only if the decoder returns. An exception of another type is not caught here and
      // fails the test through the framework.
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.message(), error);
    }
  }
}

TEST(CodecUuid, AcceptsEveryTextualFormInEitherCase) {
  const codec::Uuid expected = codec::parse_uuid(kCanonical);
  // The bytes follow the order of the text. A parser that stored the first group in little-endian
  // order would put 0x10 here instead of 0x6b.
  EXPECT_EQ(expected.bytes[0], 0x6b);
  EXPECT_EQ(expected.bytes[15], 0xc8);
  const std::vector<std::string> forms = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6Ba7b810-9DaD-11d1-80B4-00c04Fd430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B8109DAD11D180B400C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
  };
  for (const auto& text : forms) {
    SCOPED_TRACE(text);
    EXPECT_EQ(codec::parse_uuid(text), expected);
    // Parsing is tolerant but the canonical check is not: of these forms only the lower-case,
    // hyphenated, unwrapped one passes.
    EXPECT_EQ(codec::is_canonical_uuid(text), text == kCanonical);
  }
  EXPECT_EQ(codec::to_string(expected), kCanonical);
  EXPECT_EQ(codec::to_string(codec::parse_uuid("00000000-0000-0000-0000-000000000000")),
            "00000000-0000-0000-0000-000000000000");
}

TEST(CodecUuid, RefusesMalformedTexts) {
  // Many rows keep an accepted length, so counting characters is not enough to refuse them. The
  // "0x" row has 32 characters like the plain form, and the last row has 36 bytes because its
  // final letter takes two. The "urn:uuid:" prefix must be in lower case, although the digits
  // after it may be in either case.
  const std::vector<std::string> bad = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",    // 35
      "6ba7b810-9dad-11d1-80b4-00c04fd430c88",  // 37
      "6ba7b8109dad11d180b400c04fd430c",        // 31
      "6ba7b8109dad11d180b400c04fd430c88",      // 33
      "6ba7b8109-dad-11d1-80b4-00c04fd430c8",   // hyphen misplaced
      "6ba7b810-9dad-11d1-80b400c04fd430c8-",
      "6ba7b810-9dad-11d1-80b4-00c0-4fd430c8",  // extra group
      "6ba7b810+9dad-11d1-80b4-00c04fd430c8",
      "-6ba7b8109dad11d180b400c04fd430c8---",  // 36 with hyphens elsewhere
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",  // non-hex
      "6ba7b810-9dad-11d1-80b4-00c04fd430c ",
      " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
      "[6ba7b810-9dad-11d1-80b4-00c04fd430c8]",
      "}6ba7b810-9dad-11d1-80b4-00c04fd430c8{",
      "{6ba7b8109dad11d180b400c04fd430c8}",  // braces only around the hyphenated form
      "{{6ba7b810-9dad-11d1-80b4-00c04fd430c8}}",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
      "urn:uid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn-uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "0x6ba7b8109dad11d180b400c04fd430",
      "6ba7b810-9dad-11d1-80b4-00c04fd430\xc3\xa8",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of([&] { codec::parse_uuid(text); }), "invalid UUID");
    EXPECT_FALSE(codec::is_canonical_uuid(text));
  }
}

TEST(CodecUuid, GeneratedIdsAreCanonicalVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = codec::new_uuid_v4();
    // Checked with ASSERT because parse_uuid() throws on text it cannot read.
    ASSERT_TRUE(codec::is_canonical_uuid(id)) << id;
    const codec::Uuid uuid = codec::parse_uuid(id);
    // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the variant,
    // which must be binary 10.
    EXPECT_EQ(uuid.bytes[6] >> 4, 4) << id;
    EXPECT_EQ(uuid.bytes[8] >> 6, 0b10) << id;
    // Index 14 is the first character of the third group, after 8 + 1 + 4 + 1 characters, so the
    // version is also visible in the text.
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
  }
  // The set drops duplicates, so any repeated id makes it smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
