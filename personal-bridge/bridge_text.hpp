// Text measures of the personal-sources bridge, by the desktop platform's rules: a character is
// an extended grapheme cluster, a byte count is of UTF-8 bytes, a control character is a Unicode
// scalar of general category Cc or Cf, and folding ignores case and diacritics without a locale.
//
// Inputs are UTF-8; only repairedUtf8 accepts ill-formed bytes. Stateless; any thread may call
// these (each thread keeps its own segmentation state). Throws errors::Error only when the Unicode
// library cannot give its data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace personal_bridge {

// `bytes` with every ill-formed or cut UTF-8 sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

// The number of characters (extended grapheme clusters) of `text`.
std::size_t characterCount(std::string_view text);

// The first `count` characters of `text`; all of it when it has no more.
std::string firstCharacters(std::string_view text, std::size_t count);

// True when `text` holds a scalar of general category Cc or Cf.
bool hasControlCharacter(std::string_view text);

// `text` case-folded, decomposed, and without its non-spacing marks: "Élodie" and "elodie" fold
// alike.
std::string folded(std::string_view text);

}  // namespace personal_bridge
