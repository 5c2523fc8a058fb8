// The record codec shared by every boundary of the program.
//
// A record is a plain struct whose fields are declared once, in wire order, with
// BOOST_DESCRIBE_STRUCT. Records decode from JSON text (errors end with " at line L column C";
// the text is read straight into the record, by core/json_reader.hpp), from an already parsed
// boost::json::value (no position), from the bytes of a BSON document (no position), or from any
// other source converted into a json::Node tree (TOML tables); they encode
// to compact JSON text or to a JSON value whose keys keep declaration order. A decoding error also
// records the path of the member that failed ("events[0].level"); from_text_with_path shows it.
//
// Field kinds: a plain member is required; std::optional<T> is optional (absent and null are
// both "no value", unless the record's options list it as present: then only null is); members
// named in the record's options are defaulted and keep the value of the struct's default member
// initializer when absent. Options are declared next to the record:
//
//   struct DesktopConfig { bool enabled = false; ... };
//   BOOST_DESCRIBE_STRUCT(DesktopConfig, (), (enabled, ...))
//   constexpr json::Options json_options(const DesktopConfig*) { return {.defaulted = "*"}; }
//
// Records are strict (an undeclared key fails) unless their options say lenient. Enumerations are
// declared with VELNOR_WIRE_ENUM and travel as one of their texts; an enumeration declared with
// VELNOR_WIRE_ENUM_OBJECT_FORM also reads from an object whose one key is the text, with a null
// value ({"warning":null}). A leaf type with a text form of its own (a socket address) declares,
// next to the type, json_decode(const json::Node&, T&), which throws DecodeError at the node's
// position, and json_encode(std::string&, const T&).
//
// Integer widths are named by type in messages: std::uint8_t "u8", std::uint16_t "u16",
// std::uint32_t "u32", std::uint64_t "u64", json::usize "usize", std::int64_t "i64", int "i32".
//
// Everything here is stateless; all functions may be called from any thread.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace json {

// A size: distinct from std::uint64_t only so that messages can name it "usize".
using usize = unsigned long long;

// Where a decoding failure was found. Line and column are 1-based lines and the column text of the
// source; `length` is how many characters the offending item spans (for TOML reports).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t length = 1;
  bool known() const { return line != 0; }
};

// A record decoding failure. The message follows the fixed templates; the position, when known, is
// rendered by the front end that owns the source text. The path names the member that failed,
// from the outermost record inward: keys joined by ".", list elements as "[i]"
// ("events[0].level"); it is empty when the failure concerns the outermost value itself.
class DecodeError : public errors::Error {
 public:
  explicit DecodeError(std::string message, Position at = {}, std::string path = {})
      : errors::Error(std::move(message)), at_(at), path_(std::move(path)) {}
  const Position& position() const { return at_; }
  const std::string& path() const { return path_; }

 private:
  Position at_;
  std::string path_;
};

// A decoding failure of text that is not JSON at all (a syntax error), as opposed to JSON whose
// shape does not fit the type. A reader of text reports a syntax error anywhere in it before a
// shape error.
class SyntaxError : public DecodeError {
 public:
  using DecodeError::DecodeError;
};

// A decoding error whose message is the given text.
DecodeError custom_error(std::string message);
// "value is missing": a key read from a value tree had no value.
DecodeError value_missing_error();

// Per-record options, found by argument-dependent lookup of json_options(const T*).
struct Options {
  // Skip undeclared keys with their values instead of rejecting them.
  bool lenient = false;
  // Space-separated names of the defaulted fields, or "*" when every field is defaulted.
  std::string_view defaulted = "";
  // Space-separated names of optional fields whose key must be present all the same: null is
  // their "no value", and leaving the key out is a missing field.
  std::string_view present = "";
  // Replaces the record name used in messages (normally the struct's unqualified name).
  std::string_view name = "";
  // Space-separated names of the fields that hold credentials: a message about a value found in
  // one names the value's kind only ("invalid type: integer, expected a string"), never the value.
  std::string_view secret = "";
  // When not 0, how many elements each list field of the record keeps when read from text: the
  // rest are read and checked like the first ones, then let go. For a record whose reader refuses
  // a longer list anyway, so that such a list costs no more than the bound plus one.
  std::size_t kept_elements = 0;
};

// A JSON value kept as compact text, numbers exactly as the producer wrote them. Its text is its
// identity: it is what gets stored, hashed and sent on.
struct RawValue {
  std::string text;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

// A JSON value kept as the text serialize() writes of the boost::json value it reads as: compact,
// each number and string in one spelling, a repeated key's last value in the key's first place.
// Read from text it is written straight from the text, where a value costs a node per member or
// element: beside its text it holds some bytes for each member or key of the objects still open,
// and a value in which an object repeats a key is walked a second time from its start, from plans
// that hold 4 bytes for each key of such an object (core/value_text.hpp says what and how much).
// A text may be bounded (ParseOptions::max_value_text).
struct ValueText {
  std::string text;
  friend bool operator==(const ValueText&, const ValueText&) = default;
};

// ---------------------------------------------------------------------------------------------
// The source tree every decoder reads.

// `foreign` is a value of a source type that JSON has no form for (a BSON date-time or object id);
// its text names the type, and no decoder accepts it.
enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object, foreign };

struct Node;

struct Member {
  std::string key;
  Position key_at;  // where an unknown or repeated key is reported
  std::unique_ptr<Node> value;
};

struct Node {
  Kind kind = Kind::null;
  bool boolean = false;
  bool negative = false;        // integer: the sign; magnitude holds the absolute value
  std::uint64_t magnitude = 0;  // integer
  double floating = 0;          // floating
  bool captured = false;        // text holds the value as compact JSON (see ParseOptions::capture)
  // string: the value; integer/floating: the number as written; captured: the compact JSON, which
  // the one RawValue field that decodes the node takes over instead of copying (hence mutable)
  mutable std::string text;
  std::vector<Member> members;  // object, in source order (repeated keys kept)
  std::vector<Node> elements;   // array
  Position at;                  // reported for a wrong type or value here
  Position end;                 // reported for a missing field or a short array (after the close)
};

// The deepest nesting of arrays and objects any source may have; deeper is refused ("recursion
// limit exceeded") rather than risking the stack.
inline constexpr int kMaxDepth = 128;

// How parse reads a document beyond the strict rules every document follows.
struct ParseOptions {
  // Levels (at most 8) that wrap a value whose producer never counted them: the nesting limit
  // applies to the wrapped value as it would to the value alone.
  int envelope_levels = 0;
  // Members of the outermost object kept only as their compact text (a captured node, no subtree):
  // a large value is then held once, not as a tree and again as text. The text is what compact
  // would make of the tree, and malformed text fails exactly as it would in the tree.
  std::span<const std::string_view> capture = {};
  // Called with every text the parser lets go of before the document is done: a text a list left
  // behind when it grew, a string decoded on its way into a captured member's text. A reader of
  // secrets passes a function that overwrites it; with parse_into, everything else read so far
  // stays in the caller's tree, also when the parse fails part way.
  void (*discard)(std::string& text) = nullptr;
  // The longest text a ValueText read from text (decode_text, not parse) is written to. A value
  // whose text would be longer is still read to its end and checked, but its ValueText holds
  // max_value_text + 1 bytes instead of its text: its length tells that it is over. No more than
  // that is written, and a list or an object proven over the limit is only checked from there
  // on, holding nothing for its members. 4 GiB - 1 and more mean no limit.
  std::size_t max_value_text = std::numeric_limits<std::size_t>::max();
};

// Parses strict JSON text (RFC 8259) into a tree that keeps repeated keys and positions.
// Malformed text fails with a DecodeError carrying the position.
Node parse(std::string_view text, const ParseOptions& options = {});
// Parses like parse, into `root` (empty), which holds what was read so far when it fails.
void parse_into(Node& root, std::string_view text, const ParseOptions& options = {});
// Converts a parsed JSON value; the tree has no positions.
Node tree_from_value(const boost::json::value& value);
// Converts like tree_from_value, into `root` (empty).
void tree_from_value_into(Node& root, const boost::json::value& value);
// Converts one BSON document given as its bytes; the tree has no positions. 32- and 64-bit
// integers, strings, null, documents, arrays, booleans and doubles map to their JSON kinds; every
// other BSON type becomes a `foreign` node that any decoder refuses as a wrong type. Malformed
// bytes, invalid UTF-8 and nesting deeper than JSON text allows fail with a DecodeError; when
// libbson cannot be loaded, shared_library::LoadError names it.
Node tree_from_bson(std::span<const std::uint8_t> document);
// Compact text of a tree; numbers are written exactly as they were read. A `foreign` node fails
// with a DecodeError.
std::string compact(const Node& node);
// A JSON value built from a tree (numbers become int64, uint64 or double), its memory from
// `storage`, or from the default resource without it. A `foreign` node fails with a DecodeError.
// Two overloads rather than a default argument: boost::json is only declared here, so that units
// that never hold a JSON value do not parse it.
boost::json::value value_from_tree(const Node& node);
boost::json::value value_from_tree(const Node& node, const boost::json::storage_ptr& storage);

// ---------------------------------------------------------------------------------------------
// Writing.

// Appends `text` as a JSON string literal.
void write_string(std::string& out, std::string_view text);
// Appends a double the way every answer writes floats (shortest text that reads back the same,
// always with a fraction or exponent).
void write_double(std::string& out, double value);
// Appends a JSON value compactly, keys in insertion order, floats as write_double.
void write_value(std::string& out, const boost::json::value& value);
std::string serialize(const boost::json::value& value);

// Writes the member "port" of an object being written as text: a comma unless it is the first
// member, the key, and the port as a plain number.
void write_port_field(std::string& out, bool first, std::uint16_t port);
// Inserts the member "port" as an unsigned number into an object being built.
void insert_port_field(boost::json::object& object, std::uint16_t port);

// ---------------------------------------------------------------------------------------------
// Wire enumerations.

// Declares the wire texts of an enum whose enumerators are 0..N-1 in declaration order:
//   enum class HistoryRange { hour, day, week };
//   VELNOR_WIRE_ENUM(HistoryRange, "1h", "24h", "7d")
// Use at the namespace of the enum.
#define VELNOR_WIRE_ENUM(Enum, ...)                                           \
  inline constexpr std::string_view json_enum_texts_##Enum[] = {__VA_ARGS__}; \
  constexpr std::span<const std::string_view> json_enum_texts(const Enum*) {  \
    return json_enum_texts_##Enum;                                            \
  }

// Lets an enumeration declared with VELNOR_WIRE_ENUM also be read from an object whose only key is
// one of its texts and whose value is null ({"warning":null}). Writers never produce that form.
// Enumerations without it refuse any object. Use after VELNOR_WIRE_ENUM, at the same namespace.
#define VELNOR_WIRE_ENUM_OBJECT_FORM(Enum) \
  constexpr bool json_enum_object_form(const Enum*) { return true; }

namespace detail {

template <class T>
concept WireEnum = std::is_enum_v<T> && requires(const T* p) {
  { json_enum_texts(p) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <class T>
concept Record = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;

// A leaf value that holds no secret: a number, a flag, an enumeration, a path (a name). The reader
// of secrets (wiping::scrub) and the texts a decoder lets go of (json_reader::detail::let_go) pass
// these by; each must know every other type it meets.
template <class T>
concept HoldsNoSecret =
    std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::filesystem::path>;

template <class T>
constexpr bool enum_object_form() {
  if constexpr (requires(const T* p) { json_enum_object_form(p); }) {
    return json_enum_object_form(static_cast<const T*>(nullptr));
  } else {
    return false;
  }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

// The unqualified name of T, taken from the compiler's function signature.
template <class T>
constexpr std::string_view type_name() {
  std::string_view sig = __PRETTY_FUNCTION__;  // "... [with T = ns::Name; ...]"
  auto start = sig.find("T = ") + 4;
  auto stop = sig.find_first_of(";]", start);
  auto full = sig.substr(start, stop - start);
  auto colon = full.rfind("::");
  return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

template <class T>
constexpr Options options_of() {
  if constexpr (requires(const T* p) { json_options(p); }) {
    return json_options(static_cast<const T*>(nullptr));
  } else {
    return Options{};
  }
}

template <class T>
std::string_view record_name() {
  constexpr Options options = options_of<T>();
  if constexpr (!options.name.empty()) return options.name;
  return type_name<T>();
}

// Message builders shared by the templates (json.cpp).
std::string found_text(const Node& node);
std::string name_list(std::span<const std::string_view> names);
std::string count_text(std::string_view name, std::size_t fields);
[[noreturn]] void fail(std::string message, const Position& at);
[[noreturn]] void invalid_type(const Node& node, std::string_view expected);
[[noreturn]] void invalid_value(const Node& node, std::string_view expected);
// `error`, a failure of the value `node`, with the found value in its message replaced by the
// value's kind: for a field that holds a credential.
DecodeError unquoted(const DecodeError& error, const Node& node);
bool is_defaulted(std::string_view defaulted_list, std::string_view field);

// Rethrow a failure from inside member `key` or element `index`, with that step added in front of
// its path.
[[noreturn]] void rethrow_in_member(const DecodeError& error, std::string_view key);
[[noreturn]] void rethrow_in_element(const DecodeError& error, std::size_t index);

// The index of the enumeration text that `node` names: a string, or with `object_form` an object
// whose one key is the text and whose value is null. `expected` names the enumeration for a
// wrong type.
std::size_t read_enum(const Node& node, std::span<const std::string_view> texts,
                      std::string_view expected, bool object_form);

// Integer decoding with width checks; `width` is the name used in messages.
std::uint64_t read_unsigned(const Node& node, std::uint64_t max, std::string_view width);
std::int64_t read_signed(const Node& node, std::int64_t min, std::int64_t max,
                         std::string_view width);
double read_double(const Node& node);

template <class T>
constexpr std::string_view integer_width() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, usize>)
    return "usize";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, int>)
    return "i32";
  else
    static_assert(sizeof(T) == 0, "unsupported integer width");
}

template <class T>
constexpr std::string_view expected_text();

template <class T>
void decode(const Node& node, T& out);

template <class E>
std::string_view enum_name() {
  return type_name<E>();
}

template <class T>
constexpr std::string_view expected_text() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<T, std::filesystem::path>)
    return "path string";
  else if constexpr (is_vector<T>::value)
    return "a sequence";
  else if constexpr (is_map<T>::value)
    return "a map";
  else if constexpr (std::is_same_v<T, double>)
    return "f64";
  else if constexpr (std::is_integral_v<T>)
    return integer_width<T>();
  else
    return "a value";
}

template <class T>
void decode_record(const Node& node, T& out) {
  using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
  constexpr std::size_t count = boost::mp11::mp_size<Fields>::value;
  constexpr Options options = options_of<T>();
  static const std::string name = "struct " + std::string(record_name<T>());
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    boost::mp11::mp_for_each<Fields>([&](auto field) { list.push_back(field.name); });
    return list;
  }();

  // Fields decode in place: `out` is fresh (made by from_node, or a fresh field, element or
  // optional value of an enclosing record), so a failure leaves a partial record that the caller
  // discards, and that a reader of secrets overwrites first (wiping::from_text).
  T& record = out;
  if (node.kind == Kind::object) {
    bool seen[count > 0 ? count : 1] = {};
    for (const Member& member : node.members) {
      std::size_t index = 0;
      bool matched = false;
      boost::mp11::mp_for_each<Fields>([&](auto field) {
        if (!matched && member.key == field.name) {
          matched = true;
          if (seen[index]) fail("duplicate field `" + member.key + "`", member.key_at);
          seen[index] = true;
          try {
            decode(*member.value, record.*field.pointer);
          } catch (const DecodeError& error) {
            if (is_defaulted(options.secret, field.name)) {
              rethrow_in_member(unquoted(error, *member.value), member.key);
            }
            rethrow_in_member(error, member.key);
          }
        }
        if (!matched) ++index;
      });
      if (!matched && !options.lenient) {
        fail("unknown field `" + member.key + "`, expected " + name_list(names), member.key_at);
      }
    }
    std::size_t index = 0;
    boost::mp11::mp_for_each<Fields>([&](auto field) {
      using F = std::remove_cvref_t<decltype(record.*field.pointer)>;
      const bool required = !is_optional<F>::value ||
                            (!options.present.empty() && is_defaulted(options.present, field.name));
      if (!seen[index] && required && !is_defaulted(options.defaulted, field.name)) {
        fail(std::string("missing field `") + field.name + "`", node.end);
      }
      ++index;
    });
  } else if (node.kind == Kind::array) {
    // In the array form only defaulted fields may be left out; an optional one may not.
    std::size_t index = 0;
    boost::mp11::mp_for_each<Fields>([&](auto field) {
      if (index < node.elements.size()) {
        try {
          decode(node.elements[index], record.*field.pointer);
        } catch (const DecodeError& error) {
          if (is_defaulted(options.secret, field.name)) {
            rethrow_in_element(unquoted(error, node.elements[index]), index);
          }
          rethrow_in_element(error, index);
        }
      } else if (!is_defaulted(options.defaulted, field.name)) {
        fail("invalid length " + std::to_string(index) + ", expected " + count_text(name, count),
             node.end);
      }
      ++index;
    });
    if (node.elements.size() > count) {
      fail("invalid length " + std::to_string(node.elements.size()) + ", expected " +
               count_text(name, count),
           node.end);
    }
  } else {
    invalid_type(node, name);
  }
}

template <class T>
void decode(const Node& node, T& out) {
  if constexpr (is_optional<T>::value) {
    if (node.kind == Kind::null) {
      out.reset();
    } else {
      decode(node, out.emplace());
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.kind != Kind::boolean) invalid_type(node, "a boolean");
    out = node.boolean;
  } else if constexpr (std::is_same_v<T, double>) {
    out = read_double(node);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out = static_cast<T>(read_unsigned(node, std::numeric_limits<T>::max(), integer_width<T>()));
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(read_signed(node, std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max(), integer_width<T>()));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.kind != Kind::string) invalid_type(node, "a string");
    out = node.text;
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (node.kind != Kind::string) invalid_type(node, "path string");
    out = node.text;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = value_from_tree(node);
  } else if constexpr (std::is_same_v<T, RawValue>) {
    if (node.captured)
      out.text = std::move(node.text);
    else
      out.text = compact(node);
  } else if constexpr (std::is_same_v<T, ValueText>) {
    out.text = json::serialize(value_from_tree(node));
  } else if constexpr (is_vector<T>::value) {
    if (node.kind != Kind::array) invalid_type(node, "a sequence");
    out.clear();
    out.reserve(node.elements.size());
    for (const Node& element : node.elements) {
      try {
        decode(element, out.emplace_back());
      } catch (const DecodeError& error) {
        rethrow_in_element(error, out.size() - 1);
      }
    }
  } else if constexpr (is_map<T>::value) {
    if (node.kind != Kind::object) invalid_type(node, "a map");
    out.clear();
    for (const Member& member : node.members) {
      // A repeated key keeps its last value, decoded afresh.
      typename T::mapped_type& value = out[member.key];
      value = typename T::mapped_type{};
      try {
        decode(*member.value, value);
      } catch (const DecodeError& error) {
        rethrow_in_member(error, member.key);
      }
    }
  } else if constexpr (WireEnum<T>) {
    static const std::string expected = "enum " + std::string(enum_name<T>());
    out = static_cast<T>(read_enum(node, json_enum_texts(static_cast<const T*>(nullptr)), expected,
                                   enum_object_form<T>()));
  } else if constexpr (requires { json_decode(node, out); }) {
    json_decode(node, out);
  } else if constexpr (Record<T>) {
    decode_record(node, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

template <class T>
void encode(std::string& out, const T& value);

template <class T>
void encode(std::string& out, const T& value) {
  if constexpr (is_optional<T>::value) {
    if (value)
      encode(out, *value);
    else
      out += "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    write_double(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    write_string(out, value.native());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    write_value(out, value);
  } else if constexpr (std::is_same_v<T, RawValue> || std::is_same_v<T, ValueText>) {
    out += value.text.empty() ? "null" : value.text;
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      encode(out, element);
    }
    out += ']';
  } else if constexpr (is_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      encode(out, element);
    }
    out += '}';
  } else if constexpr (WireEnum<T>) {
    constexpr auto texts = json_enum_texts(static_cast<const T*>(nullptr));
    write_string(out, texts[static_cast<std::size_t>(value)]);
  } else if constexpr (requires { json_encode(out, value); }) {
    json_encode(out, value);
  } else if constexpr (Record<T>) {
    using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<Fields>([&](auto field) {
      if (!first) out += ',';
      first = false;
      write_string(out, field.name);
      out += ':';
      encode(out, value.*field.pointer);
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

// Rethrows a DecodeError from a JSON text source with its position appended to the message, and
// with `with_path` its path in front ("events[0].level: ").
[[noreturn]] void rethrow_with_position(const DecodeError& error, bool with_path = false);
// Rethrows a DecodeError from a source without positions, dropping any position it carries.
[[noreturn]] void rethrow_without_position(const DecodeError& error);

}  // namespace detail

// Decodes a record (or any supported type) from a tree.
template <class T>
T from_node(const Node& node) {
  T out{};
  detail::decode(node, out);
  return out;
}

// The position of `key` among the declared fields of record T (declaration order, from 0), or the
// decoder's error for an unknown key, naming every field.
template <detail::Record T>
std::size_t field_index(std::string_view key) {
  using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    boost::mp11::mp_for_each<Fields>([&](auto field) { list.push_back(field.name); });
    return list;
  }();
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (names[index] == key) return index;
  }
  throw DecodeError("unknown field `" + std::string(key) + "`, expected " +
                    detail::name_list(names));
}

}  // namespace json

namespace json_reader {
// The text reader's decoder (core/json_reader.hpp, included at the end of this header).
template <class T>
void decode(std::string_view text, T& out, const json::ParseOptions& options);
}  // namespace json_reader

namespace json {

// Decodes JSON text into `out` (fresh: default-constructed), in one reading straight into the
// record; failures end with " at line L column C". Trailing text is rejected. Text that is not JSON
// fails with a SyntaxError, wherever it is; otherwise the first shape error fails.
template <class T>
void decode_text(std::string_view text, T& out, const ParseOptions& options = {}) {
  try {
    json_reader::decode(text, out, options);
  } catch (const DecodeError& error) {
    detail::rethrow_with_position(error);
  }
}

// Decodes from JSON text as decode_text does.
template <class T>
T from_text(std::string_view text) {
  T out{};
  decode_text(text, out);
  return out;
}

// Decodes from JSON text like from_text, the message led by the path of the member that failed
// ("events[0].level: unknown variant `warn`, ... at line 1 column 80"); a failure of the
// outermost value itself has no lead.
template <class T>
T from_text_with_path(std::string_view text) {
  T out{};
  try {
    json_reader::decode(text, out, {});
  } catch (const DecodeError& error) {
    detail::rethrow_with_position(error, true);
  }
  return out;
}

// Decodes from a parsed JSON value; failures carry no position.
template <class T>
T from_value(const boost::json::value& value) {
  try {
    return from_node<T>(tree_from_value(value));
  } catch (const DecodeError& error) {
    detail::rethrow_without_position(error);
  }
}

// Decodes from one BSON document given as its bytes, by the same rules as JSON; failures carry no
// position.
template <class T>
T from_bson(std::span<const std::uint8_t> document) {
  try {
    return from_node<T>(tree_from_bson(document));
  } catch (const DecodeError& error) {
    detail::rethrow_without_position(error);
  }
}

// Appends the compact JSON text of `value` to `out`: every declared key in declaration order,
// absent optionals as null.
template <class T>
void append_text(std::string& out, const T& value) {
  detail::encode(out, value);
}

// The same as a new string.
template <class T>
std::string to_text(const T& value) {
  std::string out;
  append_text(out, value);
  return out;
}

namespace detail {
// boost::json::value, named through T: the type then needs to be complete only where to_value is
// used, not wherever this header is read.
template <class T>
struct ValueOf {
  using type = boost::json::value;
};
}  // namespace detail

// The same as a JSON value (objects keep the declaration order).
template <class T>
typename detail::ValueOf<T>::type to_value(const T& value) {
  return value_from_tree(parse(to_text(value)));
}

// The wire text of an enumeration value.
template <detail::WireEnum E>
std::string_view enum_text(E value) {
  return json_enum_texts(static_cast<const E*>(nullptr))[static_cast<std::size_t>(value)];
}

}  // namespace json

// The text reader that from_text and decode_text use; it needs everything declared above.
#include "core/json_reader.hpp"  // IWYU pragma: export
