// Shapes of JSON text that cost a value-text writer the most when it handles them badly, shared by
// the reader's tests and the body-cost benchmark.
#pragma once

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

}  // namespace support
