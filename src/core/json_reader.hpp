// The JSON text reader: one strict reading of RFC 8259 text, with the codec's fixed messages and
// positions, that either decodes straight into a record (decode) or builds what a caller asks for
// (a json::Node tree for json::parse, a value kept as compact text, a boost::json value, or the
// text json::serialize writes of one, without building it).
//
// A record is read in one pass, driven by its type: a repeated or undeclared key is refused where
// the reader meets it, before its value is read, and a value of the wrong kind where it stands.
// The first such shape error is kept; the rest of the text is still read to its end and checked,
// so that a syntax error anywhere wins over a shape error met before it (as it did when the text
// was parsed whole first). Past that error nothing more is decoded: the rest of the list or map
// being read, and of every record around it, is skipped as an unknown member's value is, holding
// only the key being read, so that a refused text costs what reading it costs. The errors are
// those of decoding a json::parse tree with json::from_node, at the same positions: the first in
// reading order is the one reported.
//
// Positions follow one rule: a position names the column of the last character consumed, so a
// scalar is reported at its last character, a container that is the wrong kind just before its
// opening bracket, a missing field or short array at the closing bracket, and an undeclared or
// repeated key at its closing quote.
//
// Includes core only. A Reader serves one reading on one thread; the functions are stateless.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace value_text {
class Writer;
}

namespace json_reader {

// A syntax error: the text is not JSON (json::DecodeError is the text's shape not fitting the
// type). Recognised by type where the two are answered differently.
using json::SyntaxError;

class Reader {
 public:
  Reader(std::string_view text, const json::ParseOptions& options);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // ---- Framing. Every value is begun at a nesting depth (the outermost value at 0).

  // The first character of the value at `depth`, white space skipped, left unconsumed; refuses
  // the end of the text and nesting deeper than the limit.
  char begin(int depth);
  // At a value begun with 'n': consumes "null".
  void null();
  // At '{': consumes it; false when the object is empty (its '}' consumed too).
  bool open_object();
  // Consumes the next `"key":` of an object, the key decoded into `out` (emptied first).
  void key(std::string& out);
  // After a member's value: true at ',' (another member follows), false at '}'; consumes it.
  bool next_member();
  // At '[': consumes it; false when the list is empty (its ']' consumed too).
  bool open_array();
  // After an element: true at ',', false at ']'; consumes it.
  bool next_element();
  // After a member's value of the object begun at `depth`: the rest of it, checked, building
  // nothing (its '}' consumed).
  void skip_members(int depth);
  // After an element of the list begun at `depth`: the rest of it, checked, building nothing (its
  // ']' consumed).
  void skip_elements(int depth);
  // After the outermost value: refuses anything but white space.
  void finish();

  // ---- Values, each begun (begin() called) at the given depth.

  // A string, number or literal, into `token` (empty), positioned.
  void scalar(json::Node& token);
  // A string decoded into `out` (empty), sized once for its source text.
  void string(std::string& out);
  // Any value, checked, building nothing.
  void skip(int depth);
  // Any value into a tree (json::parse's), in `node` (empty).
  void tree(json::Node& node, int depth);
  // Any value as its compact text (json::compact of its tree), in `out` (empty); gives its kind.
  json::Kind compact(std::string& out, int depth);
  // Any value as the boost::json value json::value_from_tree makes of its tree, in `out`.
  void value(boost::json::value& out, int depth);
  // Any value as the text json::serialize writes of value(), in `out` (empty), without building
  // the value (value_text.hpp). A text that would pass ParseOptions::max_value_text is written no
  // further than that and one byte (see there).
  void serialized(std::string& out, int depth);

  // ---- Positions.

  // How many bytes have been consumed.
  std::size_t offset() const { return index_; }
  // The position of the last of the first `consumed` bytes.
  json::Position position(std::size_t consumed) const;
  // Where the last key read by key() was: its closing quote.
  json::Position key_position() const { return position(key_end_); }

  // ---- Shape errors. After the first, the decoder only checks the text.

  bool failed() const { return failure_.has_value(); }
  // Keeps `error` as the failure of the value being read (the path leading to it is added), when
  // it is the first.
  void refuse(const json::DecodeError& error);
  // Throws the kept failure.
  [[noreturn]] void throw_failure() const;
  // The member or element being read, for the path of a failure; leave() ends it.
  void enter(const std::string& key) { path_.push_back({&key, 0}); }
  void enter(std::size_t index) { path_.push_back({nullptr, index}); }
  void leave() { path_.pop_back(); }
  // A credential field's value is read at this depth (-1: none): a failure of that value names
  // its kind, never the value.
  int secret_depth = -1;

  // ---- Texts the decoder lets go of before the reading ends (see ParseOptions::discard).

  bool discarding() const { return discard_ != nullptr; }
  void discard(std::string& text) const;
  void discard(json::Node& tree) const;

 private:
  // The value-text writer walks the text with the reader's own steps.
  friend class value_text::Writer;

  [[noreturn]] void error(std::string_view message, std::size_t consumed) const;
  [[noreturn]] void unexpected_value() const;
  void skip_space();
  // The next character inside an object (`object`) or a list, white space skipped, unconsumed;
  // refuses the end of the text.
  char inside(bool object);
  // Before a key: refuses anything but its opening quote, unconsumed.
  void open_key();
  // After a key: consumes its ':'.
  void colon();
  // One member (key and value) of the object begun at `depth`, checked, building nothing.
  void skip_member(int depth);
  void literal(std::string_view word);
  void object(json::Node& node, int depth);
  void array(json::Node& node, int depth);
  template <class T>
  T& append(std::vector<T>& list);
  void left_behind(json::Node& node) { discard_(node.text); }
  void left_behind(json::Member& member) { discard_(member.key); }
  void captured(json::Node& node, int depth);
  std::size_t extent(std::size_t i, std::size_t most) const;
  json::Kind compact_value(int depth, std::string& out);
  void compact_string(std::string& out);
  // A number as serialize writes the value it reads as.
  std::string_view serialized_number();
  bool plain_string_end(std::size_t start);
  void skip_string();
  void skip_number();
  unsigned hex4();
  std::size_t utf8_length(std::size_t i) const;
  std::size_t plain_run_end(std::size_t i) const;
  void number(json::Node& node);
  // Checks the number that starts at index_ and consumes it; true when it is written as an
  // integer (no fraction or exponent).
  bool number_extent(bool& negative);
  bool integer_fits(std::size_t start, bool negative, std::uint64_t* magnitude = nullptr) const;
  double check_float(std::size_t start);

  struct Step {
    const std::string* key;  // null for a list element
    std::size_t index;
  };

  std::string_view text_;
  int max_depth_;
  std::span<const std::string_view> capture_;
  void (*discard_)(std::string&);
  std::size_t index_ = 0;
  std::size_t key_end_ = 0;
  std::vector<Step> path_;
  std::optional<json::DecodeError> failure_;
  std::string scratch_;      // a float's digits for strtod, or a skipped string decoded to check it
  std::string piece_;        // a number as serialize writes it
  std::size_t value_limit_;  // ParseOptions::max_value_text, or none (SIZE_MAX)
  mutable std::size_t scanned_ = 0;
  mutable std::uint32_t line_ = 1;
  mutable std::size_t line_start_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Decoding straight from text: the same rules as json::detail::decode over a tree.

template <class T>
void read(Reader& reader, T& out, int depth);

namespace detail {

using json::detail::is_map;
using json::detail::is_optional;
using json::detail::is_vector;
using json::detail::Record;
using json::detail::WireEnum;

// Hands every text `value` holds to the reader's discard function: what a reader of secrets lets
// go of (see ParseOptions::discard). Texts, trees, texts kept as JSON, and the optionals, lists,
// maps (their values: keys are names) and records that hold them; any other type must be one that
// holds no secret (json::detail::HoldsNoSecret), or it does not compile.
template <class T>
void let_go(const Reader& reader, T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, json::Node>) {
    reader.discard(value);
  } else if constexpr (std::is_same_v<T, json::RawValue> || std::is_same_v<T, json::ValueText>) {
    reader.discard(value.text);
  } else if constexpr (is_optional<T>::value) {
    if (value) let_go(reader, *value);
  } else if constexpr (is_vector<T>::value) {
    for (auto& element : value) let_go(reader, element);
  } else if constexpr (is_map<T>::value) {
    for (auto& member : value) let_go(reader, member.second);
  } else if constexpr (Record<T>) {
    using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Fields>([&](auto field) { let_go(reader, value.*field.pointer); });
  } else {
    static_assert(json::detail::HoldsNoSecret<T>, "a type whose texts let_go does not know");
  }
}

// A scratch value of a decoder (a key, a token, an element let go), handed to the reader's discard
// function however the reading ends.
template <class T>
class Held {
 public:
  explicit Held(const Reader& reader) : reader_(reader) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (reader_.discarding()) let_go(reader_, value);
  }
  T value{};

 private:
  const Reader& reader_;
};

// A new element at the end of `list`. A reader of secrets grows the list by hand, so that what its
// elements leave behind in the old buffer (a short text is copied, not moved) is let go of before
// that buffer goes; the list never holds room for more than twice what was read.
template <class E>
E& next_slot(const Reader& reader, std::vector<E>& list) {
  if (reader.discarding() && list.size() == list.capacity()) {
    std::vector<E> grown;
    grown.reserve(list.empty() ? 4 : 2 * list.capacity());
    for (E& element : list) grown.push_back(std::move(element));
    for (E& element : list) let_go(reader, element);
    list.swap(grown);
  }
  return list.emplace_back();
}

// Runs `decode` (a decoder over a tree node) and keeps its failure as the reader's.
template <class F>
void attempt(Reader& reader, int depth, const json::Node& node, F&& decode) {
  try {
    decode();
  } catch (const json::DecodeError& error) {
    if (depth == reader.secret_depth) {
      reader.refuse(json::detail::unquoted(error, node));
    } else {
      reader.refuse(error);
    }
  }
}

// A value that only a tree can decode: a type with a decoder of its own over a node, an
// enumeration written as an object.
template <class T>
void read_through_tree(Reader& reader, T& out, int depth) {
  Held<json::Node> tree(reader);
  reader.tree(tree.value, depth);
  attempt(reader, depth, tree.value, [&] { json::detail::decode(tree.value, out); });
}

// A scalar: a container where one is expected is refused (after it is checked) as its kind.
template <class T>
void read_scalar(Reader& reader, T& out, int depth, char first) {
  Held<json::Node> token(reader);
  if (first == '{' || first == '[') {
    token.value.kind = first == '{' ? json::Kind::object : json::Kind::array;
    token.value.at = reader.position(reader.offset());
    reader.skip(depth);
  } else {
    reader.scalar(token.value);
  }
  attempt(reader, depth, token.value, [&] { json::detail::decode(token.value, out); });
}

// A list, entered by the caller (reader.begin() gave '['). Once the reader has refused the text,
// the rest of the list is skipped as an unknown member's value is.
template <class T>
void read_list(Reader& reader, T& out, int depth, std::size_t kept) {
  using E = typename T::value_type;
  out.clear();
  if (!reader.open_array()) return;
  Held<E> dropped(reader);
  for (std::size_t index = 0;; ++index) {
    reader.enter(index);
    if (index < kept) {
      read(reader, next_slot(reader, out), depth + 1);
    } else {
      // Past what the list keeps: checked as a kept element is, then let go.
      if (reader.discarding()) let_go(reader, dropped.value);
      dropped.value = E{};
      read(reader, dropped.value, depth + 1);
    }
    reader.leave();
    if (reader.failed()) {
      reader.skip_elements(depth);
      return;
    }
    if (!reader.next_element()) return;
  }
}

// A map, entered by the caller (reader.begin() gave '{'), skipped as read_list is once refused.
template <class T>
void read_map(Reader& reader, T& out, int depth) {
  out.clear();
  if (!reader.open_object()) return;
  Held<std::string> key(reader);
  for (;;) {
    reader.key(key.value);
    // A repeated key keeps its last value, decoded afresh (a reader of secrets lets the old one
    // go first: the new one may take over its buffer, or outgrow it).
    const auto [member, added] = out.try_emplace(key.value);
    if (!added) {
      if (reader.discarding()) let_go(reader, member->second);
      member->second = typename T::mapped_type{};
    }
    reader.enter(key.value);
    read(reader, member->second, depth + 1);
    reader.leave();
    if (reader.failed()) {
      reader.skip_members(depth);
      return;
    }
    if (!reader.next_member()) return;
  }
}

// How many elements a list field of record T keeps (json::Options::kept_elements).
template <class T>
constexpr std::size_t kept_elements() {
  constexpr std::size_t kept = json::detail::options_of<T>().kept_elements;
  return kept == 0 ? static_cast<std::size_t>(-1) : kept;
}

template <class T, class F>
void read_field(Reader& reader, T& out, int depth, F field) {
  using Value = std::remove_cvref_t<decltype(out.*field.pointer)>;
  constexpr json::Options options = json::detail::options_of<T>();
  const int outer_secret = reader.secret_depth;
  if (json::detail::is_defaulted(options.secret, field.name)) reader.secret_depth = depth + 1;
  if constexpr (is_vector<Value>::value) {
    if (!reader.failed() && reader.begin(depth + 1) == '[') {
      read_list(reader, out.*field.pointer, depth + 1, kept_elements<T>());
    } else {
      read(reader, out.*field.pointer, depth + 1);
    }
  } else {
    read(reader, out.*field.pointer, depth + 1);
  }
  reader.secret_depth = outer_secret;
}

// Calls fn(field) for the field of record T at `index`.
template <class T, class F>
void with_field(std::size_t index, F&& fn) {
  using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
  std::size_t at = 0;
  boost::mp11::mp_for_each<Fields>([&](auto field) {
    if (at++ == index) fn(field);
  });
}

template <class T>
std::span<const std::string_view> field_names() {
  using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    boost::mp11::mp_for_each<Fields>([&](auto field) { list.push_back(field.name); });
    return list;
  }();
  return names;
}

template <class T>
void read_record_object(Reader& reader, T& out, int depth) {
  using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
  constexpr std::size_t count = boost::mp11::mp_size<Fields>::value;
  constexpr json::Options options = json::detail::options_of<T>();
  const std::span<const std::string_view> names = field_names<T>();
  bool seen[count > 0 ? count : 1] = {};
  if (reader.open_object()) {
    Held<std::string> held_key(reader);
    std::string& key = held_key.value;
    do {
      reader.key(key);
      if (reader.failed()) {
        reader.skip(depth + 1);
        continue;
      }
      const std::size_t index =
          static_cast<std::size_t>(std::find(names.begin(), names.end(), key) - names.begin());
      if (index == names.size() && options.lenient) {
        reader.skip(depth + 1);
        continue;
      }
      if (index == names.size() || seen[index]) {
        const std::string message =
            index == names.size()
                ? "unknown field `" + key + "`, expected " + json::detail::name_list(names)
                : "duplicate field `" + key + "`";
        reader.refuse(json::DecodeError(message, reader.key_position()));
        reader.skip(depth + 1);
        continue;
      }
      seen[index] = true;
      reader.enter(key);
      with_field<T>(index, [&](auto field) { read_field(reader, out, depth, field); });
      reader.leave();
    } while (reader.next_member());
  }
  if (reader.failed()) return;
  const json::Position end = reader.position(reader.offset());
  std::size_t index = 0;
  bool missing = false;
  boost::mp11::mp_for_each<Fields>([&](auto field) {
    using F = std::remove_cvref_t<decltype(out.*field.pointer)>;
    const bool required =
        !is_optional<F>::value ||
        (!options.present.empty() && json::detail::is_defaulted(options.present, field.name));
    if (!missing && !seen[index] && required &&
        !json::detail::is_defaulted(options.defaulted, field.name)) {
      missing = true;
      reader.refuse(json::DecodeError(std::string("missing field `") + field.name + "`", end));
    }
    ++index;
  });
}

// The array form: fields by position; only defaulted fields may be left out.
template <class T>
void read_record_array(Reader& reader, T& out, int depth) {
  using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
  constexpr std::size_t count = boost::mp11::mp_size<Fields>::value;
  constexpr json::Options options = json::detail::options_of<T>();
  std::size_t elements = 0;
  if (reader.open_array()) {
    do {
      if (elements < count && !reader.failed()) {
        reader.enter(elements);
        with_field<T>(elements, [&](auto field) { read_field(reader, out, depth, field); });
        reader.leave();
      } else {
        reader.skip(depth + 1);
      }
      ++elements;
    } while (reader.next_element());
  }
  if (reader.failed()) return;
  static const std::string name = "struct " + std::string(json::detail::record_name<T>());
  const json::Position end = reader.position(reader.offset());
  std::size_t index = 0;
  bool short_list = false;
  boost::mp11::mp_for_each<Fields>([&](auto field) {
    if (!short_list && index >= elements &&
        !json::detail::is_defaulted(options.defaulted, field.name)) {
      short_list = true;
      reader.refuse(json::DecodeError("invalid length " + std::to_string(index) + ", expected " +
                                          json::detail::count_text(name, count),
                                      end));
    }
    ++index;
  });
  if (!short_list && elements > count) {
    reader.refuse(json::DecodeError("invalid length " + std::to_string(elements) + ", expected " +
                                        json::detail::count_text(name, count),
                                    end));
  }
}

}  // namespace detail

// Reads the value at `depth` into `out` (fresh), as json::detail::decode reads its tree; a shape
// error is kept by the reader (see Reader::failed), and after one every value is only checked.
template <class T>
void read(Reader& reader, T& out, int depth) {
  using namespace detail;
  if (reader.failed()) {
    reader.skip(depth);
    return;
  }
  const char first = reader.begin(depth);
  if constexpr (is_optional<T>::value) {
    if (first == 'n') {
      reader.null();
      out.reset();
    } else {
      read(reader, out.emplace(), depth);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (first == '"') {
      reader.string(out);
    } else {
      read_scalar(reader, out, depth, first);
    }
  } else if constexpr (std::is_same_v<T, json::RawValue>) {
    reader.compact(out.text, depth);
  } else if constexpr (std::is_same_v<T, json::ValueText>) {
    reader.serialized(out.text, depth);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    reader.value(out, depth);
  } else if constexpr (is_vector<T>::value) {
    if (first == '[') {
      read_list(reader, out, depth, static_cast<std::size_t>(-1));
    } else {
      read_scalar(reader, out, depth, first);
    }
  } else if constexpr (is_map<T>::value) {
    if (first == '{') {
      read_map(reader, out, depth);
    } else {
      read_scalar(reader, out, depth, first);
    }
  } else if constexpr (WireEnum<T>) {
    if (first == '{' && json::detail::enum_object_form<T>()) {
      read_through_tree(reader, out, depth);
    } else {
      read_scalar(reader, out, depth, first);
    }
  } else if constexpr (requires(const json::Node& node) { json_decode(node, out); }) {
    read_through_tree(reader, out, depth);
  } else if constexpr (Record<T>) {
    if (first == '{') {
      read_record_object(reader, out, depth);
    } else if (first == '[') {
      read_record_array(reader, out, depth);
    } else {
      Held<json::Node> token(reader);
      reader.scalar(token.value);
      static const std::string name = "struct " + std::string(json::detail::record_name<T>());
      attempt(reader, depth, token.value, [&] { json::detail::invalid_type(token.value, name); });
    }
  } else {
    // Booleans, numbers, paths and enumerations: a token decoded as the tree decodes its node.
    read_scalar(reader, out, depth, first);
  }
}

// Decodes the whole of `text` into `out` (fresh). Throws json::SyntaxError for text that is not
// JSON (anywhere in it), else json::DecodeError for the first shape error, both with the position
// unrendered (json::detail::rethrow_with_position renders it). ParseOptions::discard,
// envelope_levels and max_value_text are honoured, and capture where the outermost value is read
// as a tree (a type with a decoder of its own over a node).
template <class T>
void decode(std::string_view text, T& out, const json::ParseOptions& options) {
  Reader reader(text, options);
  read(reader, out, 0);
  reader.finish();
  if (reader.failed()) reader.throw_failure();
}

}  // namespace json_reader
