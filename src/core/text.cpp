/*
 * Encodes, checks, trims, repairs and counts UTF-8 text, and splits paths at slashes. The
 * functions that walk existing text step through decode_utf8, whose result is both verdict and
 * stride: 0 means malformed, and each caller settles what happens then. Nothing is kept between
 * calls.
 */
#include "core/text.hpp"

#include <algorithm>

namespace text {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Needs `i` < text.size(), since the lead byte is read unchecked. On a result of 0, `code_point`
// keeps its old value.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this also keeps the loop below in
  // bounds.
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // `minimum` refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

bool valid_utf8(std::string_view text) {
  char32_t ignored;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decode_utf8(text, i, ignored);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  char32_t c;
  while (!text.empty()) {
    const std::size_t length = decode_utf8(text, 0, c);
    if (length == 0 || !is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Backs over continuation bytes to the last character's lead: for a final E3 80 80 (U+3000),
    // `start` moves back two bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (decode_utf8(text, start, c) == 0 || !is_white_space(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t length = decode_utf8(bytes, i, c);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets a valid sequence right after it survive: E2 41 gives U+FFFD,
      // then "A".
      i += 1;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

TextStats count_text(std::string_view text) {
  TextStats stats;
  stats.bytes = text.size();
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    // A byte that does not start a valid sequence counts as one character of its own.
    char32_t code_point = 0xFFFD;
    std::size_t length = text::decode_utf8(text, at, code_point);
    if (length == 0) {
      code_point = 0xFFFD;
      length = 1;
    }
    at += length;
    ++stats.characters;
    if (code_point == U'\n') ++stats.lines;
    const bool space = text::is_white_space(code_point);
    // A word is counted at its first character, so a run of spaces adds none.
    if (!space && !in_word) ++stats.words;
    in_word = !space;
  }
  // Counts a last line without a line feed: "a\nb" has 2 lines, "a\n" has 1, an empty text 0.
  if (!text.empty() && text.back() != '\n') ++stats.lines;
  return stats;
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> components;
  std::size_t at = 0;
  while (at <= path.size()) {
    // With no slash left, `end` is the size, so `at` passes it and the loop ends: "a//b/" gives
    // "a" and "b".
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view component = path.substr(at, end - at);
    if (!component.empty() && component != ".") components.emplace_back(component);
    at = end + 1;
  }
  return components;
}

}  // namespace text
