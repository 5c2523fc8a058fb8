// UTF-8 and Unicode white space: the few text rules that tokens, arguments, probe output, paths
// and the text handlers share. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// Length of the UTF-8 sequence starting at text[i] and its code point in `code_point`, or 0 when
// the sequence is malformed (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code_point);

// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
bool valid_utf8(std::string_view text);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without white space at either end.
std::string_view trim(std::string_view text);

}  // namespace text
