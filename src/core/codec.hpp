// Small, strict text codecs shared by every role: hexadecimal, base64 (RFC 4648, standard alphabet
// padded and URL-safe alphabet unpadded)
// and UUID texts.
//
// Decoders accept only the spellings documented for each and fail with an errors::Error carrying a
// short fixed message that never repeats the input; callers put their own context over it.
// Encoders write one canonical form. All functions are stateless and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace codec {

// The bytes of a text, without copying.
std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept;

// ---- Hexadecimal
// ----------------------------------------------------------------------------------

// Which letter digits a hexadecimal decoder or check accepts.
enum class HexLetters {
  kLowerOnly,   // a-f only: the form this program writes, required wherever a digest is compared
  kEitherCase,  // a-f and A-F
};

// Two lower-case hexadecimal digits per byte, most significant half first.
std::string hex(std::span<const std::uint8_t> bytes);

// The 64-character lower-case hexadecimal text of a 32-byte digest.
std::string hex_digest(std::span<const std::uint8_t, 32> digest);
// hex_digest of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Decodes exactly `size` bytes from exactly 2 * size hexadecimal digits. Throws errors::Error
// "invalid hex" for any other length or any character outside the accepted digits.
std::vector<std::uint8_t> hex_decode(std::string_view text, std::size_t size, HexLetters letters);

// True when `text` is exactly `digits` hexadecimal digits of the accepted kind.
bool is_hex(std::string_view text, std::size_t digits, HexLetters letters) noexcept;

// True when `text` has the form hex_digest() writes: exactly 64 lower-case hexadecimal digits.
bool is_hex_digest(std::string_view text) noexcept;

// ---- Base64
// ---------------------------------------------------------------------------------------

// The standard-alphabet base64 text of `bytes`, padded with "=" to a multiple of 4 characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes canonical standard-alphabet base64: a multiple of 4 characters from "A-Za-z0-9+/", with
// "=" only as the one or two final characters that complete the last group, and unused bits of the
// last character zero. The empty text decodes to no bytes. Every other text (white space, the URL
// alphabet, missing or extra padding) throws errors::Error with one of the fixed messages
// "invalid base64 length", "invalid base64 character", "invalid base64 padding" or
// "invalid base64 trailing bits".
std::vector<std::uint8_t> base64_decode(std::string_view text);

// The URL-safe base64 text of `bytes` (RFC 4648 section 5: "-" and "_" in place of "+" and "/"),
// without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Decodes canonical URL-safe base64 without padding: characters from "A-Za-z0-9-_" only, a length
// that is not 1 more than a multiple of 4, and unused bits of the last character zero. Throws
// errors::Error with the fixed messages of base64_decode ("=" anywhere is "invalid base64
// padding").
std::vector<std::uint8_t> base64url_decode(std::string_view text);

// ---- UUIDs
// ----------------------------------------------------------------------------------------

// A UUID as its 16 bytes in text order. Any version and variant, the nil UUID included.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Parses the textual forms: 32 hexadecimal digits; the hyphenated 8-4-4-4-12 form (36 characters);
// that form inside "{" and "}"; that form after the URN prefix "urn:uuid:" (prefix in lower case).
// Hexadecimal digits may be of either case, mixed. Anything else throws errors::Error
// "invalid UUID".
Uuid parse_uuid(std::string_view text);

// True exactly for the canonical text: 36 characters, lower-case hexadecimal digits in groups
// 8-4-4-4-12 separated by "-". Equivalent to to_string(parse_uuid(text)) == text.
bool is_canonical_uuid(std::string_view text) noexcept;

// The canonical text of `uuid` (lower-case, hyphenated, 36 characters).
std::string to_string(const Uuid& uuid);

// A fresh random UUID (version 4, RFC 4122 variant) from the operating system's entropy, as
// canonical text. Throws errors::Error when the random generator fails.
std::string new_uuid_v4();

}  // namespace codec
