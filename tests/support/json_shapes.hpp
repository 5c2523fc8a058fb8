// Shapes of JSON text that cost a value-text writer the most when it handles them badly, shared by
// the reader's tests and the body-cost benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// {"A":0,"B":0,"A":0,"B":0,...}: the keys `a` and `b` (as they stand between their quotes) in
// turn, until the text is `size` bytes long or just past it.
inline std::string keys_in_turn(std::string_view a, std::string_view b, std::size_t size) {
  std::string members = "\"";
  members += a;
  members += "\":0,\"";
  members += b;
  members += "\":0,";
  std::string text = "{";
  text.reserve(size + members.size());
  while (text.size() < size) text += members;
  text.back() = '}';
  return text;
}

// An object of distinct short keys, the texts `head` holds first (keys of three characters or
// fewer, each once), then keys of three printable characters and more that count up, until the
// text is `size` bytes long or just past it. Its members are 8 bytes long, most of them.
inline std::string short_keys_object(const std::vector<std::string>& head, std::size_t size) {
  std::string alphabet;
  for (char c = 0x20; c < 0x7f; ++c) {
    if (c != '"' && c != '\\') alphabet += c;
  }
  std::string text = "{";
  text.reserve(size + 16);
  for (const std::string& key : head) text += "\"" + key + "\":0,";
  for (std::size_t i = 0; text.size() < size; ++i) {
    std::string key;
    for (std::size_t left = i; key.size() < 3 || left != 0; left /= alphabet.size()) {
      key += alphabet[left % alphabet.size()];
    }
    if (std::find(head.begin(), head.end(), key) != head.end()) continue;
    text += "\"" + key + "\":0,";
  }
  text.back() = '}';
  return text;
}

}  // namespace support
