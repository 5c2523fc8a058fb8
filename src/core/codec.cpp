/*
 * Encodes, decodes and checks hexadecimal, base64 and UUID texts on a few shared helpers.
 * hex_value() judges digits for the hex and the UUID functions alike, and append_hex() writes
 * them. Both base64 alphabets run through base64_with() and decode_symbols(); the public functions
 * choose the alphabet and settle length and padding first. Malformed input makes the decoders
 * throw and the checks return false.
 */
#include "core/codec.hpp"

#include "core/crypto.hpp"
#include "core/errors.hpp"

namespace codec {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit, or -1.
int hex_value(char c, HexLetters letters) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letters == HexLetters::kEitherCase && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, std::uint8_t byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0f]);
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of one character of `alphabet` (either of the two above), or -1 (also for "=").
int base64_value(char c, const char* alphabet = kBase64Alphabet) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // The alphabets differ only in these last two characters, so the ranges above serve both.
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

// The base64 text of `bytes` in `alphabet`, the last group padded with "=" or left short.
std::string base64_with(std::span<const std::uint8_t> bytes, const char* alphabet, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit indices: "Man" is 0x4d616e, which splits into 19, 22, 5 and
    // 46, written "TWFu".
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[group >> 12 & 0x3f]);
    out.push_back(alphabet[group >> 6 & 0x3f]);
    out.push_back(alphabet[group & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" gives "TQ" and "Ma" gives "TWE", before any padding.
    const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[group >> 12 & 0x3f]);
    if (rest == 2) {
      out.push_back(alphabet[group >> 6 & 0x3f]);
    } else if (padded) {
      out.push_back('=');
    }
    if (padded) out.push_back('=');
  }
  return out;
}

// Decodes base64 symbols of `alphabet` without padding; every character must be of the alphabet
// and the bits beyond the last whole byte zero.
std::vector<std::uint8_t> decode_symbols(std::string_view symbols, const char* alphabet) {
  // Checking all characters first lets the second loop cast base64_value() without meeting -1, and
  // reports a foreign character ahead of bad trailing bits.
  for (char c : symbols) {
    if (base64_value(c, alphabet) >= 0) continue;
    // "=" anywhere but in the final one or two places is misplaced padding, not a foreign
    // character.
    throw errors::Error(c == '=' ? "invalid base64 padding" : "invalid base64 character");
  }
  std::vector<std::uint8_t> out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  // `bits` keeps the `held` low bits not yet written out. For "TWE" the second symbol completes
  // 0x4d and leaves 4 bits, and the third completes 0x61 and leaves 2.
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : symbols) {
    bits = bits << 6 | static_cast<std::uint32_t>(base64_value(c, alphabet));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      // Drops the bits just written, so that the final check sees only the leftover ones: "TWF"
      // ends with 01 left and is refused.
      bits &= (1u << held) - 1;
    }
  }
  // A canonical encoder leaves the 2 or 4 bits beyond the last whole byte zero.
  if (bits != 0) throw errors::Error("invalid base64 trailing bits");
  return out;
}

[[noreturn]] void invalid_uuid() { throw errors::Error("invalid UUID"); }

// Positions of the hyphens in the 36-character form.
constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};

// Reads 32 hexadecimal digits of either case into `uuid`, skipping the hyphens of the 36-character
// form when `hyphenated`. Returns false on any misplaced or non-hexadecimal character.
bool read_uuid_digits(std::string_view text, bool hyphenated, Uuid& uuid) noexcept {
  // The caller must pass 32 characters, or 36 when hyphenated. Both leave 32 digits for the 16
  // bytes; a longer text would write past the array.
  std::size_t byte = 0;
  // -1 means that the next digit opens a new byte.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = hyphenated && (i == kHyphens[0] || i == kHyphens[1] ||
                                             i == kHyphens[2] || i == kHyphens[3]);
    if (hyphen_place) {
      if (text[i] != '-') return false;
      continue;
    }
    const int value = hex_value(text[i], HexLetters::kEitherCase);
    if (value < 0) return false;
    if (high < 0) {
      high = value;
    } else {
      uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | value);
      high = -1;
    }
  }
  return byte == uuid.bytes.size();
}

}  // namespace

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  // The span points into the caller's text and must not outlive it.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) append_hex(out, byte);
  return out;
}

std::string hex_digest(std::span<const std::uint8_t, 32> digest) { return hex(digest); }

std::vector<std::uint8_t> hex_decode(std::string_view text, std::size_t size, HexLetters letters) {
  // Halving the length avoids computing 2 * size, which could overflow. The remainder test catches
  // odd lengths, since 5 / 2 is also 2.
  if (text.size() / 2 != size || text.size() % 2 != 0) throw errors::Error("invalid hex");
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    const int high = hex_value(text[2 * i], letters);
    const int low = hex_value(text[2 * i + 1], letters);
    if (high < 0 || low < 0) throw errors::Error("invalid hex");
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_digest(crypto::sha256(bytes)); }

bool is_hex(std::string_view text, std::size_t digits, HexLetters letters) noexcept {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (hex_value(c, letters) < 0) return false;
  }
  return true;
}

bool is_hex_digest(std::string_view text) noexcept {
  return is_hex(text, 64, HexLetters::kLowerOnly);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_with(bytes, kBase64Alphabet, true);
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw errors::Error("invalid base64 length");
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters here, so the one before the last exists. At most
  // two "=" are cut off; a third stays in and fails in decode_symbols() as misplaced padding.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  return decode_symbols(text.substr(0, text.size() - padding), kBase64Alphabet);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_with(bytes, kBase64UrlAlphabet, false);
}

std::vector<std::uint8_t> base64url_decode(std::string_view text) {
  // A single character left over holds only 6 bits: no byte ends there.
  if (text.size() % 4 == 1) throw errors::Error("invalid base64 length");
  return decode_symbols(text, kBase64UrlAlphabet);
}

Uuid parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  Uuid uuid;
  bool ok = false;
  // The length alone selects the form: 38 is the hyphenated form plus two braces, 45 the same form
  // after the 9-character prefix.
  switch (text.size()) {
    case 32:
      ok = read_uuid_digits(text, false, uuid);
      break;
    case 36:
      ok = read_uuid_digits(text, true, uuid);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' &&
           read_uuid_digits(text.substr(1, 36), true, uuid);
      break;
    case 45:
      ok = text.starts_with(kUrnPrefix) &&
           read_uuid_digits(text.substr(kUrnPrefix.size()), true, uuid);
      break;
    default:
      break;
  }
  if (!ok) invalid_uuid();
  return uuid;
}

bool is_canonical_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place =
        i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3];
    // A hyphen in any other place fails too, because hex_value() returns -1 for it.
    if (hyphen_place ? text[i] != '-' : hex_value(text[i], HexLetters::kLowerOnly) < 0)
      return false;
  }
  return true;
}

std::string to_string(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // These bytes open the second to fifth groups, which puts the hyphens at the positions in
    // kHyphens: the first follows 4 bytes, or 8 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, uuid.bytes[i]);
  }
  return out;
}

std::string new_uuid_v4() {
  Uuid uuid;
  crypto::random_fill(uuid.bytes);
  // Only the top 4 bits here and the top 2 of byte 8 are overwritten, leaving 122 random bits. In
  // the text, the third group starts with 4 and the fourth with 8, 9, a or b.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return to_string(uuid);
}

}  // namespace codec
