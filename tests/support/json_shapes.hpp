// Shapes of JSON text that cost a value-text writer the most when it handles them badly, shared by
// the reader's tests and the body-cost benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// Objects that repeat a key, one inside the other: `levels` of them around `inner`, each holding
// the next as its member "a" beside "x", which it repeats, in the member order `form` gives
// ("x a x": each object's last "x" moves before its "a"; "a x x" and "x x a": the members kept
// stay in order, the nested one first or last).
inline std::string repeating_nest(int levels, std::string_view inner, std::string_view form) {
  std::string head;
  std::string tail;
  for (int level = 0; level < levels; ++level) {
    if (form == "x a x") {
      head += R"({"x":0,"a":)";
      tail += R"(,"x":1})";
    } else if (form == "a x x") {
      head += R"({"a":)";
      tail += R"(,"x":0,"x":1})";
    } else {
      head += R"({"x":0,"x":1,"a":)";
      tail += '}';
    }
  }
  return head + std::string(inner) + tail;
}

// {"K":0,"x":0,"K":1,"a":0,"b":0,...}: a key K (`key`, as it stands between its quotes) repeated
// around another, then short members whose keys go from "a" to "z" and again, so that every merge
// of the object's notes meets K, until the text is `size` bytes long (white space makes up the
// last few bytes; a `size` the first three members pass gives them alone).
inline std::string repeated_long_key(std::string_view key, std::size_t size) {
  std::string text = "{\"";
  text += key;
  text += "\":0,\"x\":0,\"";
  text += key;
  text += "\":1";
  text.reserve(std::max(size, text.size() + 1));
  for (char letter = 'a'; text.size() + 7 <= size;
       letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1)) {
    text += ",\"";
    text += letter;
    text += "\":0";
  }
  if (text.size() + 1 < size) text.append(size - text.size() - 1, ' ');
  return text + "}";
}

// A key of `count` escapes "\\n", as it stands between its quotes.
inline std::string escaped_key(std::size_t count) {
  std::string key;
  key.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) key += "\\n";
  return key;
}

}  // namespace support
