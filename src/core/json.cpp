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

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 128;
// Envelope levels a reader may add on top of that; few, so the stack stays safe.
constexpr int kMaxEnvelopeLevels = 8;

// A strict JSON reader that keeps repeated keys and the positions the decoders report.
//
// The tree is built in place, below the root the caller owns, so that everything read so far stays
// reachable from it when a failure ends the parse part way: a reader of secrets can then overwrite
// it (see ParseOptions::discard).
//
// Positions follow one rule: a position names the column of the last character consumed, so a
// scalar is reported at its last character, a container that is the wrong kind just before its
// opening bracket, and a missing field or short array at the closing bracket.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text),
        max_depth_(kMaxDepth + std::clamp(options.envelope_levels, 0, kMaxEnvelopeLevels)),
        capture_(options.capture),
        discard_(options.discard) {}

  void document(Node& root) {
    value(root, 0);
    skip_space();
    if (index_ != text_.size()) error("trailing characters", index_ + 1);
  }

 private:
  Position position_at(std::size_t consumed) const {
    // `consumed` bytes have been read; report the line and column of the last one. Positions are
    // asked for in increasing order, so the line count advances from where it last stopped.
    if (consumed < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < consumed && scanned_ < text_.size(); ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return Position{line_, static_cast<std::uint32_t>(consumed - line_start_), 1};
  }

  [[noreturn]] void error(std::string_view message, std::size_t consumed) const {
    throw DecodeError(std::string(message), position_at(std::min(consumed, text_.size())));
  }

  void skip_space() {
    while (index_ < text_.size()) {
      char c = text_[index_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++index_;
    }
  }

  // Reads one value into `node`, which is empty.
  void value(Node& node, int depth) {
    skip_space();
    if (index_ >= text_.size()) error("EOF while parsing a value", index_);
    if (depth >= max_depth_) error("recursion limit exceeded", index_ + 1);
    char c = text_[index_];
    switch (c) {
      case '{':
        node.kind = Kind::object;
        node.at = position_at(index_);
        object(node, depth);
        node.end = position_at(index_);
        return;
      case '[':
        node.kind = Kind::array;
        node.at = position_at(index_);
        array(node, depth);
        node.end = position_at(index_);
        return;
      case '"':
        node.kind = Kind::string;
        string(node.text);
        break;
      case 't':
        literal("true");
        node.kind = Kind::boolean;
        node.boolean = true;
        break;
      case 'f':
        literal("false");
        node.kind = Kind::boolean;
        break;
      case 'n':
        literal("null");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number(node);
          break;
        }
        error("expected value", index_ + 1);
    }
    node.at = node.end = position_at(index_);
  }

  void literal(std::string_view word) {
    if (text_.substr(index_, word.size()) != word) error("expected value", index_ + 1);
    index_ += word.size();
  }

  void object(Node& node, int depth) {
    ++index_;  // '{'
    skip_space();
    if (index_ < text_.size() && text_[index_] == '}') {
      ++index_;
      return;
    }
    for (;;) {
      skip_space();
      if (index_ >= text_.size()) error("EOF while parsing an object", index_);
      if (text_[index_] != '"') error("key must be a string", index_ + 1);
      Member& member = append(node.members);
      string(member.key);
      member.key_at = position_at(index_);
      skip_space();
      if (index_ >= text_.size()) error("EOF while parsing an object", index_);
      if (text_[index_] != ':') error("expected `:`", index_ + 1);
      ++index_;
      const bool kept_as_text =
          depth == 0 && std::find(capture_.begin(), capture_.end(), member.key) != capture_.end();
      member.value = std::make_unique<Node>();
      if (kept_as_text) {
        captured(*member.value, depth + 1);
      } else {
        value(*member.value, depth + 1);
      }
      skip_space();
      if (index_ >= text_.size()) error("EOF while parsing an object", index_);
      if (text_[index_] == ',') {
        ++index_;
        continue;
      }
      if (text_[index_] == '}') {
        ++index_;
        return;
      }
      error("expected `,` or `}`", index_ + 1);
    }
  }

  void array(Node& node, int depth) {
    ++index_;  // '['
    skip_space();
    if (index_ < text_.size() && text_[index_] == ']') {
      ++index_;
      return;
    }
    for (;;) {
      value(append(node.elements), depth + 1);
      skip_space();
      if (index_ >= text_.size()) error("EOF while parsing a list", index_);
      if (text_[index_] == ',') {
        ++index_;
        continue;
      }
      if (text_[index_] == ']') {
        ++index_;
        return;
      }
      error("expected `,` or `]`", index_ + 1);
    }
  }

  // A new element at the end of `list`. Without a discard function it is plain emplace_back. With
  // one, the list grows by hand, so that the texts its elements leave behind in the old buffer
  // (a short text is copied out of its object, not moved) are handed to it before that buffer goes.
  template <class T>
  T& append(std::vector<T>& list) {
    if (discard_ != nullptr && list.size() == list.capacity()) {
      std::vector<T> grown;
      grown.reserve(list.empty() ? 4 : 2 * list.capacity());
      for (T& item : list) grown.push_back(std::move(item));
      for (T& item : list) left_behind(item);
      list.swap(grown);
    }
    return list.emplace_back();
  }
  // A moved-from element: its lists are empty, only the text object itself can hold bytes.
  void left_behind(Node& node) { discard_(node.text); }
  void left_behind(Member& member) { discard_(member.key); }

  // A value read straight into its compact text, in `node`, which is empty. It checks and refuses
  // exactly what value() does, at the same positions.
  void captured(Node& node, int depth) {
    node.captured = true;
    // The compact text is never longer than its source, so one allocation of the value's own
    // extent holds it: never the rest of the document, which a member repeated many times
    // would ask for again and again.
    node.text.reserve(extent(index_) - index_);
    node.kind = compact_value(depth, node.text);
    node.at = node.end = position_at(index_);
  }

  // Where the value that starts at or after `i` (after white space) ends, found by matching
  // brackets outside strings. It checks nothing: the reader that follows does. For text that is
  // not well formed it is some position up to the end of the document.
  std::size_t extent(std::size_t i) const {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < text_.size() && space(text_[i])) ++i;
    std::size_t depth = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') {
        for (++i; i < text_.size() && text_[i] != '"'; ++i) {
          if (text_[i] == '\\') ++i;
        }
        ++i;
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        if (--depth == 0) {
          ++i;
          break;
        }
      } else if (depth == 0 && (c == ',' || space(c))) {
        break;
      }
      ++i;
    }
    return std::min(i, text_.size());
  }

  Kind compact_value(int depth, std::string& out) {
    skip_space();
    if (index_ >= text_.size()) error("EOF while parsing a value", index_);
    if (depth >= max_depth_) error("recursion limit exceeded", index_ + 1);
    const char c = text_[index_];
    switch (c) {
      case '{':
        compact_container(depth, out, '}', "EOF while parsing an object", "expected `,` or `}`");
        return Kind::object;
      case '[':
        compact_container(depth, out, ']', "EOF while parsing a list", "expected `,` or `]`");
        return Kind::array;
      case '"':
        compact_string(out);
        return Kind::string;
      case 't':
        literal("true");
        out += "true";
        return Kind::boolean;
      case 'f':
        literal("false");
        out += "false";
        return Kind::boolean;
      case 'n':
        literal("null");
        out += "null";
        return Kind::null;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Node number_node;
          number(number_node);
          out += number_node.text;
          return number_node.kind;
        }
        error("expected value", index_ + 1);
    }
  }

  // An object or a list, read as object() and array() read them.
  void compact_container(int depth, std::string& out, char close, std::string_view eof_message,
                         std::string_view separator_message) {
    const bool object = close == '}';
    out += text_[index_++];
    skip_space();
    if (index_ < text_.size() && text_[index_] == close) {
      ++index_;
      out += close;
      return;
    }
    for (;;) {
      if (object) {
        skip_space();
        if (index_ >= text_.size()) error(eof_message, index_);
        if (text_[index_] != '"') error("key must be a string", index_ + 1);
        compact_string(out);
        skip_space();
        if (index_ >= text_.size()) error(eof_message, index_);
        if (text_[index_] != ':') error("expected `:`", index_ + 1);
        ++index_;
        out += ':';
      }
      compact_value(depth + 1, out);
      skip_space();
      if (index_ >= text_.size()) error(eof_message, index_);
      if (text_[index_] == ',') {
        ++index_;
        out += ',';
        continue;
      }
      if (text_[index_] == close) {
        ++index_;
        out += close;
        return;
      }
      error(separator_message, index_ + 1);
    }
  }

  // A string without escapes is its own compact form and is copied as it stands; any other is
  // decoded and written again, as compact() writes it.
  void compact_string(std::string& out) {
    std::size_t i = index_ + 1;
    while (i < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') {
        out.append(text_.substr(index_, i + 1 - index_));
        index_ = i + 1;
        return;
      }
      if (c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++i;
        continue;
      }
      const std::size_t length = utf8_length(i);
      if (length == 0) break;
      i += length;
    }
    // The decoded text is a copy of its own, handed to the discard function however this ends.
    struct Decoded {
      std::string text;
      void (*discard)(std::string&);
      ~Decoded() {
        if (discard != nullptr) discard(text);
      }
    } decoded{{}, discard_};
    string(decoded.text);
    write_string(out, decoded.text);
  }

  unsigned hex4() {
    if (index_ + 4 > text_.size()) error("EOF while parsing a string", text_.size());
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[index_++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= c - '0';
      else if (c >= 'a' && c <= 'f')
        value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        value |= c - 'A' + 10;
      else
        error("invalid escape", index_);
    }
    return value;
  }

  // Length of a valid UTF-8 sequence starting at `i`, or 0.
  std::size_t utf8_length(std::size_t i) const {
    auto byte = [&](std::size_t k) -> unsigned {
      return k < text_.size() ? static_cast<unsigned char>(text_[k]) : 0x100;
    };
    unsigned b0 = byte(i);
    auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      unsigned b1 = byte(i + 1);
      if (!cont(i + 1) || !cont(i + 2)) return 0;
      if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
      if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      unsigned b1 = byte(i + 1);
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
      if (b0 == 0xF0 && b1 < 0x90) return 0;
      if (b0 == 0xF4 && b1 >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // The end of the run of plain characters (ASCII, no control character, quote or backslash)
  // that starts at `i`.
  std::size_t plain_run_end(std::size_t i) const {
    while (i < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++i;
    }
    return i;
  }

  // Decodes the string that starts at the opening quote into `out`, which is empty.
  void string(std::string& out) {
    ++index_;  // opening quote
    const std::size_t run = plain_run_end(index_);
    if (run < text_.size() && text_[run] == '"') {
      out.assign(text_.substr(index_, run - index_));
      index_ = run + 1;
      return;
    }
    // Any other string is sized once, for its source text (which it never outgrows once decoded):
    // growing would leave copies of its beginning in freed memory, and the text may be a secret.
    std::size_t close = run;
    while (close < text_.size() && text_[close] != '"') close += text_[close] == '\\' ? 2 : 1;
    out.reserve(std::min(close, text_.size()) - index_);
    for (;;) {
      if (index_ >= text_.size()) error("EOF while parsing a string", index_);
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"') {
        ++index_;
        return;
      }
      if (c < 0x20)
        error("control character (\\u0000-\\u001F) found while parsing a string", index_ + 1);
      if (c == '\\') {
        ++index_;
        if (index_ >= text_.size()) error("EOF while parsing a string", index_);
        char e = text_[index_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            unsigned code = hex4();
            if (code >= 0xDC00 && code <= 0xDFFF)
              error("lone leading surrogate in hex escape", index_);
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (text_.substr(index_, 2) != "\\u") error("unexpected end of hex escape", index_);
              index_ += 2;
              unsigned low = hex4();
              if (low < 0xDC00 || low > 0xDFFF)
                error("lone leading surrogate in hex escape", index_);
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            text::append_utf8(out, code);
            break;
          }
          default:
            error("invalid escape", index_);
        }
        continue;
      }
      if (c < 0x80) {
        // A run of plain characters is taken at once.
        const std::size_t end = plain_run_end(index_ + 1);
        out.append(text_.substr(index_, end - index_));
        index_ = end;
        continue;
      }
      std::size_t length = utf8_length(index_);
      if (length == 0) error("invalid unicode code point", index_ + 1);
      out.append(text_.substr(index_, length));
      index_ += length;
    }
  }

  void number(Node& node) {
    std::size_t start = index_;
    auto digit = [&] {
      return index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9';
    };
    bool negative = false;
    if (text_[index_] == '-') {
      negative = true;
      ++index_;
    }
    if (!digit()) error("invalid number", index_ + 1);
    if (text_[index_] == '0') {
      ++index_;
      if (digit()) error("invalid number", index_ + 1);
    } else {
      while (digit()) ++index_;
    }
    bool integral = true;
    if (index_ < text_.size() && text_[index_] == '.') {
      integral = false;
      ++index_;
      if (!digit()) error("invalid number", index_ + 1);
      while (digit()) ++index_;
    }
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
      integral = false;
      ++index_;
      if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
      if (!digit()) error("invalid number", index_ + 1);
      while (digit()) ++index_;
    }
    node.text = std::string(text_.substr(start, index_ - start));
    if (integral) {
      // Integers that fit 64 bits stay integers; larger ones are read as floats.
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (std::size_t i = start + (negative ? 1 : 0); i < index_; ++i) {
        unsigned d = text_[i] - '0';
        if (magnitude > (UINT64_MAX - d) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (!overflow && (!negative || magnitude <= (std::uint64_t{1} << 63))) {
        node.kind = Kind::integer;
        node.negative = negative && magnitude != 0;
        node.magnitude = magnitude;
        return;
      }
    }
    node.kind = Kind::floating;
    node.floating = std::strtod(node.text.c_str(), nullptr);
    if (!std::isfinite(node.floating)) error("number out of range", index_);
  }

  std::string_view text_;
  int max_depth_;
  std::span<const std::string_view> capture_;
  void (*discard_)(std::string&);
  std::size_t index_ = 0;
  mutable std::size_t scanned_ = 0;
  mutable std::uint32_t line_ = 1;
  mutable std::size_t line_start_ = 0;
};

// A `foreign` value has no JSON text; taking one as arbitrary JSON is a wrong type.
[[noreturn]] void refuse_foreign(const Node& node) {
  detail::invalid_type(node, "any valid JSON value");
}

// Reads a BSON document into a tree. libbson checks the framing of every element while iterating;
// this walk adds the UTF-8 check of keys and strings and the nesting bound of the JSON reader.
class BsonReader {
 public:
  BsonReader() : bson_(bson_library::functions()) {}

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

  std::string utf8(const char* text, std::size_t length) const {
    if (!bson_.bson_utf8_validate(text, length, true))
      throw DecodeError("invalid unicode code point");
    return std::string(text, length);
  }

  // Reads the elements of a document (object) or array into `node`, then checks that iteration
  // ended at the document's end rather than at damaged bytes.
  void members(bson_iter_t& iter, Node& node, int depth) {
    if (depth >= kMaxDepth) throw DecodeError("recursion limit exceeded");
    while (bson_.bson_iter_next(&iter)) {
      if (node.kind == Kind::array) {
        node.elements.push_back(value(iter, depth));
      } else {
        const char* key = bson_.bson_iter_key(&iter);
        node.members.push_back(Member{utf8(key, bson_.bson_iter_key_len(&iter)),
                                      {},
                                      std::make_unique<Node>(value(iter, depth))});
      }
    }
    if (iter.err_off != 0) malformed();
  }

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
        node.kind = bson_.bson_iter_type(&iter) == BSON_TYPE_ARRAY ? Kind::array : Kind::object;
        bson_iter_t child;
        if (!bson_.bson_iter_recurse(&iter, &child)) malformed();
        members(child, node, depth + 1);
        break;
      }
      default:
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

  const bson_library::Libbson& bson_;
};

void compact_into(std::string& out, const Node& node) {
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
  int point = static_cast<int>(integer_part.size()) + exp10;  // digits before the decimal point
  std::size_t lead = digits.find_first_not_of('0');
  std::string out = negative ? "-" : "";
  if (lead == std::string::npos) return out + "0.0";
  point -= static_cast<int>(lead);
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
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
  Parser(text, options).document(root);
  return root;
}

void parse_into(Node& root, std::string_view text, const ParseOptions& options) {
  Parser(text, options).document(root);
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

void write_string(std::string& out, std::string_view text) {
  out += '"';
  // Runs of bytes that need no escape are copied whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
  std::size_t i = e + 1;
  if (text[i] == '+') ++i;
  if (text[i] == '-') {
    out += '-';
    ++i;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text, i);
}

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

void write_port_field(std::string& out, bool first, std::uint16_t port) {
  if (!first) out += ',';
  out += "\"port\":";
  out += std::to_string(port);
}

void insert_port_field(boost::json::object& object, std::uint16_t port) {
  object["port"] = static_cast<std::uint64_t>(port);
}

namespace detail {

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

void invalid_type(const Node& node, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", found_text(node), expected), node.at);
}

void invalid_value(const Node& node, std::string_view expected) {
  fail(fmt::format("invalid value: {}, expected {}", found_text(node), expected), node.at);
}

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

std::uint64_t read_unsigned(const Node& node, std::uint64_t max, std::string_view width) {
  if (node.kind != Kind::integer) invalid_type(node, width);
  if (node.negative || node.magnitude > max) invalid_value(node, width);
  return node.magnitude;
}

std::int64_t read_signed(const Node& node, std::int64_t min, std::int64_t max,
                         std::string_view width) {
  if (node.kind != Kind::integer) invalid_type(node, width);
  if (node.negative) {
    // magnitude <= 2^63 by construction
    if (node.magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1) invalid_value(node, width);
    return static_cast<std::int64_t>(~node.magnitude + 1);
  }
  if (node.magnitude > static_cast<std::uint64_t>(max)) invalid_value(node, width);
  return static_cast<std::int64_t>(node.magnitude);
}

double read_double(const Node& node) {
  if (node.kind == Kind::floating) return node.floating;
  if (node.kind == Kind::integer) {
    double magnitude = static_cast<double>(node.magnitude);
    return node.negative ? -magnitude : magnitude;
  }
  invalid_type(node, "f64");
}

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

std::size_t read_enum(const Node& node, std::span<const std::string_view> texts,
                      std::string_view expected, bool object_form) {
  const std::string* name = &node.text;
  const Position* at = &node.at;
  const Node* unit = nullptr;
  if (object_form && node.kind == Kind::object) {
    if (node.members.size() != 1) invalid_value(node, "map with a single key");
    name = &node.members.front().key;
    at = &node.members.front().key_at;
    unit = node.members.front().value.get();
  } else if (node.kind != Kind::string) {
    invalid_type(node, expected);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (*name != texts[i]) continue;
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
  throw DecodeError(std::move(message), {}, error.path());
}

void rethrow_without_position(const DecodeError& error) {
  throw DecodeError(error.message(), {}, error.path());
}

}  // namespace detail
}  // namespace json
