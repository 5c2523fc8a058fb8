/*
 * Moves JSON data between four forms: text, BSON documents, `boost::json` values and the Node tree
 * that record decoding reads. `parse`, `tree_from_bson` and `tree_from_value` build trees;
 * `compact` and `value_from_tree` turn a tree back into text or a value, while `serialize` writes
 * a value without building a tree. The `detail` functions read numbers and enums out of nodes and
 * throw DecodeError when one does not fit. Such an error starts at the innermost node and gains
 * its path as the rethrow helpers pass it outwards; `rethrow_with_position` then folds its
 * position into the message.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstring>

#include "core/bson_library.hpp"
#include "core/text.hpp"

namespace json {
namespace {

// A `foreign` value has no JSON text; taking one as arbitrary JSON is a wrong type.
[[noreturn]] void refuse_foreign(const Node& node) {
  // For a BSON object id the message reads "invalid type: BSON object id, expected any valid JSON
  // value", since `found_text` returns the name kept in the node's text.
  detail::invalid_type(node, "any valid JSON value");
}

// Reads a BSON document into a tree. libbson checks the framing of every element while iterating;
// this walk adds the UTF-8 check of keys and strings and the nesting bound of the JSON reader.
class BsonReader {
 public:
  BsonReader() : bson_(bson_library::functions()) {}

  // The root is an object whatever its keys look like, because a BSON document does not say
  // whether it stands for an array. The iterator only views `bytes`, which must stay alive during
  // the call; the tree copies its keys and strings and does not need them afterwards.
  Node document(std::span<const std::uint8_t> bytes) {
    // libbson asserts on a null pointer; the smallest document has five bytes anyway.
    if (bytes.size() < 5) malformed();
    bson_iter_t iter;
    if (!bson_.bson_iter_init_from_data(&iter, bytes.data(), bytes.size())) malformed();
    Node root;
    root.kind = Kind::object;
    members(iter, root, 0);
    return root;
  }

 private:
  [[noreturn]] static void malformed() { throw DecodeError("malformed BSON document"); }

  // The last argument of the libbson check allows embedded NUL characters, so a string holding one
  // is accepted and keeps its full length.
  std::string utf8(const char* text, std::size_t length) const {
    if (!bson_.bson_utf8_validate(text, length, true))
      throw DecodeError("invalid unicode code point");
    return std::string(text, length);
  }

  // Reads the elements of a document (object) or array into `node`, then checks that iteration
  // ended at the document's end rather than at damaged bytes.
  void members(bson_iter_t& iter, Node& node, int depth) {
    // The root's elements are read at depth 0 and each nested document or array adds one, so at
    // most `kMaxDepth` containers, the root included, lie inside one another. The bound also
    // limits the recursion between `members` and `value`, and so the stack.
    if (depth >= kMaxDepth) throw DecodeError("recursion limit exceeded");
    while (bson_.bson_iter_next(&iter)) {
      // BSON stores array elements under keys too; these are dropped and the elements keep the
      // order in which they are stored.
      if (node.kind == Kind::array) {
        node.elements.push_back(value(iter, depth));
      } else {
        const char* key = bson_.bson_iter_key(&iter);
        node.members.push_back(Member{utf8(key, bson_.bson_iter_key_len(&iter)),
                                      {},
                                      std::make_unique<Node>(value(iter, depth))});
      }
    }
    // `bson_iter_next` returns false both at the end and on damage; only the error offset tells
    // them apart. Without this check a damaged document would pass as a shorter one.
    if (iter.err_off != 0) malformed();
  }

  // Reads the element the iterator stands on. `depth` is that of the container holding the
  // element, so scalars ignore it and only a nested container is read one level deeper. A null
  // leaves the node as it was constructed.
  Node value(bson_iter_t& iter, int depth) {
    Node node;
    switch (bson_.bson_iter_type(&iter)) {
      case BSON_TYPE_NULL:
        break;
      case BSON_TYPE_BOOL:
        node.kind = Kind::boolean;
        node.boolean = bson_.bson_iter_bool(&iter);
        break;
      case BSON_TYPE_INT32:
      case BSON_TYPE_INT64: {
        const std::int64_t v = bson_.bson_iter_as_int64(&iter);
        node.kind = Kind::integer;
        node.negative = v < 0;
        // Sign and magnitude are kept apart. Negating in unsigned arithmetic also works for the
        // smallest 64-bit value, whose negation overflows a signed one: -5 gives magnitude 5, and
        // -2^63 gives 2^63.
        node.magnitude = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
        break;
      }
      case BSON_TYPE_DOUBLE:
        node.kind = Kind::floating;
        node.floating = bson_.bson_iter_double(&iter);
        break;
      case BSON_TYPE_UTF8: {
        std::uint32_t length = 0;
        const char* text = bson_.bson_iter_utf8(&iter, &length);
        node.kind = Kind::string;
        node.text = utf8(text, length);
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        // The kind must be set before `members` runs, which looks at it to choose between elements
        // and keyed members.
        node.kind = bson_.bson_iter_type(&iter) == BSON_TYPE_ARRAY ? Kind::array : Kind::object;
        bson_iter_t child;
        if (!bson_.bson_iter_recurse(&iter, &child)) malformed();
        members(child, node, depth + 1);
        break;
      }
      default:
        // A type without a JSON counterpart does not fail the read. The node keeps a readable name
        // for error messages, and an error arises only once something asks for its text, its value
        // or another kind.
        node.kind = Kind::foreign;
        node.text = foreign_name(bson_.bson_iter_type(&iter));
        break;
    }
    return node;
  }

  static std::string foreign_name(bson_type_t type) {
    switch (type) {
      case BSON_TYPE_BINARY:
        return "BSON binary";
      case BSON_TYPE_UNDEFINED:
        return "BSON undefined";
      case BSON_TYPE_OID:
        return "BSON object id";
      case BSON_TYPE_DATE_TIME:
        return "BSON date-time";
      case BSON_TYPE_REGEX:
        return "BSON regular expression";
      case BSON_TYPE_DBPOINTER:
        return "BSON database pointer";
      case BSON_TYPE_CODE:
        return "BSON code";
      case BSON_TYPE_SYMBOL:
        return "BSON symbol";
      case BSON_TYPE_CODEWSCOPE:
        return "BSON code with scope";
      case BSON_TYPE_TIMESTAMP:
        return "BSON timestamp";
      case BSON_TYPE_DECIMAL128:
        return "BSON decimal128";
      case BSON_TYPE_MINKEY:
        return "BSON min key";
      case BSON_TYPE_MAXKEY:
        return "BSON max key";
      default:
        return "BSON value";
    }
  }

  // The libbson function table, through which this class makes its libbson calls.
  const bson_library::Libbson& bson_;
};

// Appends the text of `node` to `out`, calling itself for nested values. A foreign node deep in
// the tree throws after the text before it has been appended, so `out` may then hold an unfinished
// value.
void compact_into(std::string& out, const Node& node) {
  // A captured node holds its JSON text ready-made; it is copied as it stands and its kind is not
  // looked at.
  if (node.captured) {
    out += node.text;
    return;
  }
  switch (node.kind) {
    case Kind::foreign:
      refuse_foreign(node);
    case Kind::null:
      out += "null";
      break;
    case Kind::boolean:
      out += node.boolean ? "true" : "false";
      break;
    case Kind::integer:
    case Kind::floating:
      // A number that still has its text is written with the same spelling, so `1.50` stays
      // `1.50`. Numbers from BSON or a `boost::json` value have no text and are formatted here.
      if (!node.text.empty()) {
        out += node.text;
      } else if (node.kind == Kind::integer) {
        if (node.negative) out += '-';
        out += std::to_string(node.magnitude);
      } else {
        write_double(out, node.floating);
      }
      break;
    case Kind::string:
      write_string(out, node.text);
      break;
    case Kind::array: {
      out += '[';
      for (std::size_t i = 0; i < node.elements.size(); ++i) {
        if (i) out += ',';
        compact_into(out, node.elements[i]);
      }
      out += ']';
      break;
    }
    case Kind::object: {
      out += '{';
      // Repeated keys are all written, in order, unlike in `value_from_tree`, where the last one
      // wins.
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i) out += ',';
        write_string(out, node.members[i].key);
        out += ':';
        compact_into(out, *node.members[i].value);
      }
      out += '}';
      break;
    }
  }
}

// A float spelled out in plain decimal, never with an exponent and always with a fraction, as
// messages show found values ("floating point `1.0`").
std::string plain_float(double value) {
  // fmt gives the shortest digits that read back the same, possibly with an exponent.
  std::string s = fmt::format("{}", value);
  // The sign is set aside first, so that the digit handling below sees only digits, a point and an
  // exponent; it is put back even for zero, which makes negative zero `-0.0`.
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  int exp10 = 0;
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    exp10 = std::stoi(s.substr(e + 1));
    s.resize(e);
  }
  auto dot = s.find('.');
  std::string integer_part = dot == std::string::npos ? s : s.substr(0, dot);
  std::string digits = integer_part + (dot == std::string::npos ? "" : s.substr(dot + 1));
  // With the point removed, the value is `digits` with the decimal point after `point` places. For
  // `1.5e-07`, digits are `15` and point is 1 - 7 = -6.
  int point = static_cast<int>(integer_part.size()) + exp10;  // digits before the decimal point
  std::size_t lead = digits.find_first_not_of('0');
  std::string out = negative ? "-" : "";
  if (lead == std::string::npos) return out + "0.0";
  // Dropping leading zeros moves the point left by as many places: `0.05` has digits `005` and
  // point 1, which become `5` and -1. Trailing zeros can go without touching the point.
  point -= static_cast<int>(lead);
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Three cases by where the point falls. Before the digits, zeros fill the gap: `5` with point -1
  // gives `0.05`. At or after their end, zeros pad the integer: `1` with point 3 gives `100.0`.
  // Inside them, the digits are split: `125` with point 2 gives `12.5`.
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits + std::string(point - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

void escape_debug(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

DecodeError custom_error(std::string message) { return DecodeError(std::move(message)); }
DecodeError value_missing_error() { return DecodeError("value is missing"); }

Node parse(std::string_view text, const ParseOptions& options) {
  Node root;
  parse_into(root, text, options);
  return root;
}

// Fills a node the caller owns, reading the root at depth 0; `finish` runs only after the whole
// root value has been read.
void parse_into(Node& root, std::string_view text, const ParseOptions& options) {
  json_reader::Reader reader(text, options);
  reader.tree(root, 0);
  reader.finish();
}

Node tree_from_bson(std::span<const std::uint8_t> document) {
  return BsonReader().document(document);
}

namespace {

// Builds the tree of `value` in `node`, which is empty. Lists are sized before they are filled, so
// no text is ever copied out of an element by a list that grows.
void fill_from_value(Node& node, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      break;
    case boost::json::kind::bool_:
      node.kind = Kind::boolean;
      node.boolean = value.get_bool();
      break;
    case boost::json::kind::int64: {
      node.kind = Kind::integer;
      std::int64_t v = value.get_int64();
      node.negative = v < 0;
      // Negated as unsigned for the same reason as in `BsonReader::value`: the smallest 64-bit
      // integer has no positive signed counterpart.
      node.magnitude = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
      break;
    }
    case boost::json::kind::uint64:
      node.kind = Kind::integer;
      node.magnitude = value.get_uint64();
      break;
    case boost::json::kind::double_:
      node.kind = Kind::floating;
      node.floating = value.get_double();
      break;
    case boost::json::kind::string:
      node.kind = Kind::string;
      node.text = value.get_string();
      break;
    case boost::json::kind::array: {
      node.kind = Kind::array;
      const boost::json::array& array = value.get_array();
      node.elements.resize(array.size());
      for (std::size_t i = 0; i < array.size(); ++i) fill_from_value(node.elements[i], array[i]);
      break;
    }
    case boost::json::kind::object:
      node.kind = Kind::object;
      node.members.reserve(value.get_object().size());
      for (const auto& member : value.get_object()) {
        Member& added = node.members.emplace_back();
        added.key = member.key();
        added.value = std::make_unique<Node>();
        fill_from_value(*added.value, member.value());
      }
      break;
  }
}

}  // namespace

Node tree_from_value(const boost::json::value& value) {
  Node node;
  fill_from_value(node, value);
  return node;
}

// `root` must be a fresh node, as nothing in it is cleared: old members would stay ahead of the
// new ones, a null would leave the old kind, and a number would keep old text that `compact`
// prefers to the new value.
void tree_from_value_into(Node& root, const boost::json::value& value) {
  fill_from_value(root, value);
}

namespace {

// The length of a string written by write_string.
std::size_t written_string_size(std::string_view text) {
  std::size_t size = 2;
  for (unsigned char c : text) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        size += 2;
        break;
      default:
        size += c < 0x20 ? 6 : 1;
    }
  }
  return size;
}

// The length of the compact text of a tree whose numbers keep their text, or 0 when a number
// must be formatted (the text then grows as it is written).
std::size_t compact_size(const Node& node) {
  // Zero can mean "unknown" because no JSON text is empty, and one such part makes the whole size
  // unknown. `[1,true]` gives 2 brackets + 1 comma + 1 + 4 = 8; `{"a":1}` gives 2 braces + 3 for
  // the key + 1 colon + 1 = 7. A foreign node needs no size, since writing it throws.
  if (node.captured) return node.text.size();
  switch (node.kind) {
    case Kind::foreign:
      return 0;
    case Kind::null:
      return 4;
    case Kind::boolean:
      return node.boolean ? 4 : 5;
    case Kind::integer:
    case Kind::floating:
      return node.text.empty() ? 0 : node.text.size();
    case Kind::string:
      return written_string_size(node.text);
    case Kind::array: {
      std::size_t size = 2 + (node.elements.empty() ? 0 : node.elements.size() - 1);
      for (const Node& element : node.elements) {
        const std::size_t part = compact_size(element);
        if (part == 0) return 0;
        size += part;
      }
      return size;
    }
    case Kind::object: {
      std::size_t size = 2 + (node.members.empty() ? 0 : node.members.size() - 1);
      for (const Member& member : node.members) {
        const std::size_t part = compact_size(*member.value);
        if (part == 0) return 0;
        size += written_string_size(member.key) + 1 + part;
      }
      return size;
    }
  }
  return 0;
}

}  // namespace

std::string compact(const Node& node) {
  std::string out;
  // Sized first, so that a large value is allocated once, at its size.
  out.reserve(compact_size(node));
  compact_into(out, node);
  return out;
}

boost::json::value value_from_tree(const Node& node) {
  return value_from_tree(node, boost::json::storage_ptr());
}

// Nested arrays, objects and strings are built on the same `storage`, so moving a finished part
// into its parent hands over its memory instead of copying it. A captured node has only text, so
// it is parsed first.
boost::json::value value_from_tree(const Node& node, const boost::json::storage_ptr& storage) {
  if (node.captured) return value_from_tree(parse(node.text), storage);
  switch (node.kind) {
    case Kind::foreign:
      refuse_foreign(node);
    case Kind::null:
      break;
    case Kind::boolean:
      return boost::json::value(node.boolean, storage);
    case Kind::integer:
      // Non-negative integers become the uint64 kind, even when the tree was built from an int64
      // value; callers that check the kind must expect that. Negative ones are turned back into
      // two's complement, so magnitude 5 gives -5 and 2^63 gives the smallest int64.
      if (!node.negative) return boost::json::value(node.magnitude, storage);
      return boost::json::value(static_cast<std::int64_t>(~node.magnitude + 1), storage);
    case Kind::floating:
      return boost::json::value(node.floating, storage);
    case Kind::string:
      return boost::json::value(boost::json::string(node.text, storage));
    case Kind::array: {
      boost::json::array array(storage);
      array.reserve(node.elements.size());
      for (const Node& element : node.elements) {
        array.push_back(value_from_tree(element, storage));
      }
      return boost::json::value(std::move(array));
    }
    case Kind::object: {
      boost::json::object object(storage);
      // A repeated key keeps its last value.
      for (const Member& member : node.members) {
        object[member.key] = value_from_tree(*member.value, storage);
      }
      return boost::json::value(std::move(object));
    }
  }
  return boost::json::value(nullptr, storage);
}

// Appends a quoted JSON string. Bytes from 0x7f upwards are copied unchanged and their UTF-8 is
// not checked here.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  // Runs of bytes that need no escape are copied whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // `plain` marks the start of the run not yet copied. For `a"b` the quote at index 1 flushes
    // `a` and moves `plain` to 2; `b` follows with the append after the loop.
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// Writes the shortest digits that read back as the same double. A whole number such as 1 gets
// `.0`, so that the text still reads as a floating-point number and not as an integer.
void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  std::string text = fmt::format("{}", value);
  auto e = text.find('e');
  if (e == std::string::npos) {
    out += text;
    if (text.find('.') == std::string::npos) out += ".0";
    return;
  }
  // "1e+20" -> "1e20", "1.5e-07" -> "1.5e-7"
  out.append(text, 0, e + 1);
  // Drops a plus sign and the exponent's leading zeros but keeps its last digit. In `1.5e-07` the
  // index goes from the minus at 4 past the zero at 5 to the 7, giving `1.5e-7`.
  std::size_t i = e + 1;
  if (text[i] == '+') ++i;
  if (text[i] == '-') {
    out += '-';
    ++i;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text, i);
}

// Follows the same layout as `compact_into`, but a `boost::json` value has no original number
// text, so doubles are always formatted by `write_double`.
void write_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(value.get_uint64());
      break;
    case boost::json::kind::double_:
      write_double(out, value.get_double());
      break;
    case boost::json::kind::string:
      write_string(out, value.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, member.key());
        out += ':';
        write_value(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

std::string serialize(const boost::json::value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Writes one member of an object whose braces the caller writes; `first` leaves out the comma.
// Port 8080 after another member gives `,"port":8080`.
void write_port_field(std::string& out, bool first, std::uint16_t port) {
  if (!first) out += ',';
  out += "\"port\":";
  out += std::to_string(port);
}

// Replaces a `port` member that is already there. The number is stored as uint64, the kind
// `value_from_tree` also gives to non-negative integers.
void insert_port_field(boost::json::object& object, std::uint16_t port) {
  object["port"] = static_cast<std::uint64_t>(port);
}

namespace detail {

// Names what a message says was found, such as "integer `-5`" or "floating point `1.0`"; arrays
// and objects are named without their contents. `unquoted` searches messages for exactly this
// text, so both must keep the same wording.
std::string found_text(const Node& node) {
  switch (node.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", node.boolean);
    case Kind::integer:
      return fmt::format("integer `{}{}`", node.negative ? "-" : "", node.magnitude);
    case Kind::floating:
      return "floating point `" + plain_float(node.floating) + "`";
    case Kind::string: {
      std::string out = "string ";
      escape_debug(out, node.text);
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    case Kind::foreign:
      return node.text;
  }
  return "value";
}

// Takes the found value out of a message and leaves its kind: `invalid type: string "abc",
// expected u16` becomes `invalid type: string, expected u16`. `node` must be the one the error was
// raised for, as its text is rebuilt and looked up. Only the first occurrence is replaced, and a
// message without it stays as it is.
DecodeError unquoted(const DecodeError& error, const Node& node) {
  std::string_view kind;
  switch (node.kind) {
    case Kind::boolean:
      kind = "boolean";
      break;
    case Kind::integer:
      kind = "integer";
      break;
    case Kind::floating:
      kind = "floating point";
      break;
    case Kind::string:
      kind = "string";
      break;
    default:
      // The other kinds are named without their value already.
      return error;
  }
  std::string message = error.message();
  const std::string found = found_text(node);
  if (const std::size_t at = message.find(found); at != std::string::npos) {
    message.replace(at, found.size(), kind);
  }
  return DecodeError(std::move(message), error.position(), error.path());
}

// Gives "`a`", "`a` or `b`", or "one of `a`, `b`, `c`", depending on the number of names.
std::string name_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string count_text(std::string_view name, std::size_t fields) {
  return fmt::format("{} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

void fail(std::string message, const Position& at) { throw DecodeError(std::move(message), at); }

// For a node of the wrong kind; `invalid_value` is for one of an acceptable kind whose content
// does not fit, such as 300 where the limit is 255. Both report the node's own position.
void invalid_type(const Node& node, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", found_text(node), expected), node.at);
}

void invalid_value(const Node& node, std::string_view expected) {
  fail(fmt::format("invalid value: {}, expected {}", found_text(node), expected), node.at);
}

// The list holds names separated by single spaces, or is `*` for all fields. Whole words are
// compared, so `port` is not found in `ports host`; an empty list matches nothing.
bool is_defaulted(std::string_view defaulted_list, std::string_view field) {
  if (defaulted_list == "*") return true;
  while (!defaulted_list.empty()) {
    auto space = defaulted_list.find(' ');
    auto word = defaulted_list.substr(0, space);
    if (word == field) return true;
    if (space == std::string_view::npos) break;
    defaulted_list.remove_prefix(space + 1);
  }
  return false;
}

// `width` is the type name shown as expected. The kind is checked before the range, since the
// magnitude means something only for an integer; no float is converted, not even `1.0`.
std::uint64_t read_unsigned(const Node& node, std::uint64_t max, std::string_view width) {
  if (node.kind != Kind::integer) invalid_type(node, width);
  if (node.negative || node.magnitude > max) invalid_value(node, width);
  return node.magnitude;
}

std::int64_t read_signed(const Node& node, std::int64_t min, std::int64_t max,
                         std::string_view width) {
  if (node.kind != Kind::integer) invalid_type(node, width);
  // The limit for negative numbers is the magnitude of `min`, worked out without negating `min`
  // itself, which would overflow for the smallest int64. For -128 it is -(-127) + 1 = 128, so -128
  // passes and -129 does not.
  if (node.negative) {
    // magnitude <= 2^63 by construction
    if (node.magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1) invalid_value(node, width);
    return static_cast<std::int64_t>(~node.magnitude + 1);
  }
  if (node.magnitude > static_cast<std::uint64_t>(max)) invalid_value(node, width);
  return static_cast<std::int64_t>(node.magnitude);
}

// Integers are accepted as doubles; beyond 2^53 the nearest double may differ from the integer.
double read_double(const Node& node) {
  if (node.kind == Kind::floating) return node.floating;
  if (node.kind == Kind::integer) {
    double magnitude = static_cast<double>(node.magnitude);
    return node.negative ? -magnitude : magnitude;
  }
  invalid_type(node, "f64");
}

// Puts `key` in front of the path collected so far, so paths grow from the inside out as the error
// passes each level. An error in `name` of element 2 of `items` goes from `name` to `[2].name` to
// `items[2].name`; no dot is put before a bracket.
void rethrow_in_member(const DecodeError& error, std::string_view key) {
  std::string path(key);
  if (!error.path().empty()) {
    if (error.path().front() != '[') path += '.';
    path += error.path();
  }
  throw DecodeError(error.message(), error.position(), std::move(path));
}

void rethrow_in_element(const DecodeError& error, std::size_t index) {
  std::string path = fmt::format("[{}]", index);
  if (!error.path().empty()) {
    if (error.path().front() != '[') path += '.';
    path += error.path();
  }
  throw DecodeError(error.message(), error.position(), std::move(path));
}

// Returns the index of the matching text, so `texts` must be in the order the caller maps indexes
// to values. With `object_form`, `{"name": null}` is read like `"name"`.
std::size_t read_enum(const Node& node, std::span<const std::string_view> texts,
                      std::string_view expected, bool object_form) {
  const std::string* name = &node.text;
  const Position* at = &node.at;
  const Node* unit = nullptr;
  if (object_form && node.kind == Kind::object) {
    if (node.members.size() != 1) invalid_value(node, "map with a single key");
    name = &node.members.front().key;
    // An unknown name in the object form is reported where the key stands, not where the object
    // starts.
    at = &node.members.front().key_at;
    unit = node.members.front().value.get();
  } else if (node.kind != Kind::string) {
    invalid_type(node, expected);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (*name != texts[i]) continue;
    // The payload is checked only once the name matches, so an unknown variant is reported as such
    // whatever value it carries.
    if (unit != nullptr && unit->kind != Kind::null) invalid_type(*unit, "unit");
    return i;
  }
  fail("unknown variant `" + *name + "`, expected " + name_list(texts), *at);
}

void rethrow_with_position(const DecodeError& error, bool with_path) {
  std::string message;
  if (with_path && !error.path().empty()) message = error.path() + ": ";
  message += error.message();
  const Position& at = error.position();
  if (at.known()) message += fmt::format(" at line {} column {}", at.line, at.column);
  // The type is tested and built anew because throwing through the base reference would slice a
  // SyntaxError to a DecodeError, and handlers for syntax errors would miss it.
  if (dynamic_cast<const SyntaxError*>(&error) != nullptr) {
    throw SyntaxError(std::move(message), {}, error.path());
  }
  throw DecodeError(std::move(message), {}, error.path());
}

// Clears the position without mentioning it in the message, while the path and the SyntaxError
// type are kept.
void rethrow_without_position(const DecodeError& error) {
  if (dynamic_cast<const SyntaxError*>(&error) != nullptr) {
    throw SyntaxError(error.message(), {}, error.path());
  }
  throw DecodeError(error.message(), {}, error.path());
}

}  // namespace detail
}  // namespace json
