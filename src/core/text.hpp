// UTF-8 and Unicode white space: the few text rules that tokens, arguments, probe output, paths
// and the text handlers share. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Length of the UTF-8 sequence starting at text[i] and its code point in `code_point`, or 0 when
// the sequence is malformed (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code_point);

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
bool valid_utf8(std::string_view text);

// `bytes` as UTF-8 text, each byte that starts no valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without white space at either end.
std::string_view trim(std::string_view text);

// Counts of a text, by the rules of the `text_stats` operations.
struct TextStats {
  std::uint64_t bytes = 0;       // UTF-8 bytes
  std::uint64_t characters = 0;  // Unicode scalar values
  std::uint64_t words = 0;       // maximal runs of characters without the White_Space property
  std::uint64_t lines = 0;       // pieces after every line feed; a final line feed opens none
};

// Counts `text` (UTF-8; a byte that is not part of a valid sequence counts as one character).
TextStats count_text(std::string_view text);

// The components of a path text: empty components (repeated "/"), "." components and a trailing
// "/" are dropped; ".." stays a component of its own. Whether the path is absolute is its first
// character's business, not the components'.
std::vector<std::string> path_components(std::string_view path);

}  // namespace text
