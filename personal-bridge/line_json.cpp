/*
 * Writes a JSON value by walking it recursively and appending to one output string. Strings and
 * object keys share writeString, so both get the same validity test and slash escape. A false from
 * any depth is passed straight up and leaves the output half written; lineJson then drops it and
 * returns none, so callers see a whole text or nothing.
 */
#include "personal-bridge/line_json.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

namespace personal_bridge {
namespace {

bool writeString(std::string& out, std::string_view text) {
  if (!text::valid_utf8(text)) return false;
  std::string literal;
  json::write_string(literal, text);
  // A "/" can only stand for itself inside a string literal, so every one gets the escape.
  for (const char c : literal) {
    // "a/b" comes out as "a\/b", which JSON readers take as the same string.
    if (c == '/') out += '\\';
    out += c;
  }
  return true;
}

bool write(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return true;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return true;
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      return true;
    case boost::json::kind::uint64:
      // Kept apart from int64 so that values above 9223372036854775807 do not turn negative.
      out += std::to_string(value.get_uint64());
      return true;
    case boost::json::kind::double_:
      // JSON has no literal for infinity or NaN, so such a number makes the whole value
      // unwritable.
      if (!std::isfinite(value.get_double())) return false;
      json::write_double(out, value.get_double());
      return true;
    case boost::json::kind::string:
      return writeString(out, value.get_string());
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!write(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case boost::json::kind::object: {
      // Pointers are sorted instead of the object's members, which leaves `value` untouched and
      // copies no subtree.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : value.get_object()) members.push_back(&member);
      // Keys compare by their bytes, so "B" comes before "a". The fixed order gives equal objects
      // the same text whatever their insertion order.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        if (!writeString(out, member->key())) return false;
        out += ':';
        if (!write(out, member->value())) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> lineJson(const boost::json::value& value) {
  std::string out;
  if (!write(out, value)) return std::nullopt;
  return out;
}

}  // namespace personal_bridge
