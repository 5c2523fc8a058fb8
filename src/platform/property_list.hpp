// A reader for XML property lists, the form of an application bundle's Info.plist:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "...">
//   <plist version="1.0"><dict><key>CFBundleIdentifier</key><string>...</string></dict></plist>
//
// It reads the elements dict, array, key, string, integer, real, true, false, date and data,
// the five predefined entities, character references, CDATA sections and comments. A repeated
// dictionary key keeps its last value. Nesting deeper than kMaxDepth is refused.
//
// Stateless; any thread may call parse_xml.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace property_list {

inline constexpr std::size_t kMaxDepth = 256;

struct Value {
  enum class Kind { string, integer, real, boolean, date, data, array, dictionary };

  Kind kind = Kind::string;
  std::string text;  // string; date as written; data as its decoded bytes
  std::int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::vector<Value> elements;                         // array
  std::vector<std::pair<std::string, Value>> members;  // dictionary, in document order

  // The value of a dictionary's key (its last one), or null.
  const Value* find(std::string_view key) const;
};

// The value of an XML property list. Throws errors::Error "invalid property list" for text that
// is not one.
Value parse_xml(std::string_view text);

}  // namespace property_list
