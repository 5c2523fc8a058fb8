// Text compared the way a reader sees it in a document: every run of white space as one space, so
// that a line reads the same however the document wraps it. Header-only and stateless.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace support {

// `text` with every run of white space made one space, and none at its start or end.
inline std::string collapsed(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace support
