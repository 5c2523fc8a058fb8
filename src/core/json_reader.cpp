#include "core/json_reader.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "core/text.hpp"
#include "core/value_text.hpp"

namespace json_reader {
namespace {

using json::Kind;
using json::Member;
using json::Node;

// Envelope levels a reader may add on top of json::kMaxDepth; few, so the stack stays safe.
constexpr int kMaxEnvelopeLevels = 8;

// No limit on a serialized text; limits of 4 GiB - 1 and more mean none (ParseOptions).
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kLongestLimit = std::numeric_limits<std::uint32_t>::max() - 1;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A decoded text of its own, handed to the discard function however the reading ends.
struct Decoded {
  explicit Decoded(void (*discard)(std::string&)) : discard(discard) {}
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  ~Decoded() {
    if (discard != nullptr) discard(text);
  }
  std::string text;
  void (*discard)(std::string&);
};

}  // namespace

Reader::Reader(std::string_view text, const json::ParseOptions& options)
    : text_(text),
      max_depth_(json::kMaxDepth + std::clamp(options.envelope_levels, 0, kMaxEnvelopeLevels)),
      capture_(options.capture),
      discard_(options.discard),
      value_limit_(options.max_value_text > kLongestLimit ? kNoLimit : options.max_value_text) {}

Reader::~Reader() {
  if (discard_ == nullptr) return;
  discard_(scratch_);
  discard_(piece_);
}

json::Position Reader::position(std::size_t consumed) const {
  // `consumed` bytes have been read; report the line and column of the last one. Positions are
  // mostly asked for in increasing order, so the line count advances from where it last stopped.
  consumed = std::min(consumed, text_.size());
  if (consumed < scanned_) {
    scanned_ = 0;
    line_ = 1;
    line_start_ = 0;
  }
  for (; scanned_ < consumed; ++scanned_) {
    if (text_[scanned_] == '\n') {
      ++line_;
      line_start_ = scanned_ + 1;
    }
  }
  return json::Position{line_, static_cast<std::uint32_t>(consumed - line_start_), 1};
}

void Reader::error(std::string_view message, std::size_t consumed) const {
  throw SyntaxError(std::string(message), position(consumed));
}

void Reader::unexpected_value() const { error("expected value", index_ + 1); }

void Reader::refuse(const json::DecodeError& error) {
  if (failure_) return;
  std::string path;
  for (const Step& step : path_) {
    if (step.key != nullptr) {
      if (!path.empty()) path += '.';
      path += *step.key;
    } else {
      path += '[' + std::to_string(step.index) + ']';
    }
  }
  if (!error.path().empty()) {
    if (!path.empty() && error.path().front() != '[') path += '.';
    path += error.path();
  }
  failure_.emplace(error.message(), error.position(), std::move(path));
}

void Reader::throw_failure() const { throw *failure_; }

void Reader::discard(std::string& text) const { discard_(text); }

void Reader::discard(Node& tree) const {
  discard_(tree.text);
  for (Member& member : tree.members) {
    discard_(member.key);
    if (member.value) discard(*member.value);
  }
  for (Node& element : tree.elements) discard(element);
}

void Reader::skip_space() {
  while (index_ < text_.size() && is_space(text_[index_])) ++index_;
}

char Reader::begin(int depth) {
  skip_space();
  if (index_ >= text_.size()) error("EOF while parsing a value", index_);
  if (depth >= max_depth_) error("recursion limit exceeded", index_ + 1);
  return text_[index_];
}

void Reader::null() { literal("null"); }

void Reader::literal(std::string_view word) {
  if (text_.substr(index_, word.size()) != word) unexpected_value();
  index_ += word.size();
}

// ---- Framing. Each message of a container's framing is given here, once.

char Reader::inside(bool object) {
  skip_space();
  if (index_ >= text_.size()) {
    error(object ? "EOF while parsing an object" : "EOF while parsing a list", index_);
  }
  return text_[index_];
}

void Reader::open_key() {
  if (inside(true) != '"') error("key must be a string", index_ + 1);
}

void Reader::colon() {
  if (inside(true) != ':') error("expected `:`", index_ + 1);
  ++index_;
}

bool Reader::open_object() {
  ++index_;  // '{'
  skip_space();
  if (index_ < text_.size() && text_[index_] == '}') {
    ++index_;
    return false;
  }
  return true;
}

void Reader::key(std::string& out) {
  out.clear();
  open_key();
  string(out);
  key_end_ = index_;
  colon();
}

bool Reader::next_member() {
  const char c = inside(true);
  if (c == ',' || c == '}') {
    ++index_;
    return c == ',';
  }
  error("expected `,` or `}`", index_ + 1);
}

bool Reader::open_array() {
  ++index_;  // '['
  skip_space();
  if (index_ < text_.size() && text_[index_] == ']') {
    ++index_;
    return false;
  }
  return true;
}

bool Reader::next_element() {
  const char c = inside(false);
  if (c == ',' || c == ']') {
    ++index_;
    return c == ',';
  }
  error("expected `,` or `]`", index_ + 1);
}

void Reader::skip_member(int depth) {
  open_key();
  skip_string();
  colon();
  skip(depth + 1);
}

void Reader::skip_members(int depth) {
  while (next_member()) skip_member(depth);
}

void Reader::skip_elements(int depth) {
  while (next_element()) skip(depth + 1);
}

void Reader::finish() {
  skip_space();
  if (index_ != text_.size()) error("trailing characters", index_ + 1);
}

// ---- Values.

void Reader::scalar(Node& token) {
  const char c = text_[index_];
  switch (c) {
    case '"':
      token.kind = Kind::string;
      string(token.text);
      break;
    case 't':
      literal("true");
      token.kind = Kind::boolean;
      token.boolean = true;
      break;
    case 'f':
      literal("false");
      token.kind = Kind::boolean;
      break;
    case 'n':
      literal("null");
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        number(token);
        break;
      }
      unexpected_value();
  }
  token.at = token.end = position(index_);
}

void Reader::skip(int depth) {
  const char c = begin(depth);
  switch (c) {
    case '{':
      if (open_object()) {
        skip_member(depth);
        skip_members(depth);
      }
      return;
    case '[':
      if (open_array()) {
        skip(depth + 1);
        skip_elements(depth);
      }
      return;
    case '"':
      skip_string();
      return;
    case 't':
      literal("true");
      return;
    case 'f':
      literal("false");
      return;
    case 'n':
      literal("null");
      return;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        skip_number();
        return;
      }
      unexpected_value();
  }
}

void Reader::tree(Node& node, int depth) {
  const char c = begin(depth);
  switch (c) {
    case '{':
      node.kind = Kind::object;
      node.at = position(index_);
      object(node, depth);
      node.end = position(index_);
      return;
    case '[':
      node.kind = Kind::array;
      node.at = position(index_);
      array(node, depth);
      node.end = position(index_);
      return;
    default:
      scalar(node);
  }
}

void Reader::object(Node& node, int depth) {
  if (!open_object()) return;
  do {
    Member& member = append(node.members);
    key(member.key);
    member.key_at = position(key_end_);
    const bool kept_as_text =
        depth == 0 && std::find(capture_.begin(), capture_.end(), member.key) != capture_.end();
    member.value = std::make_unique<Node>();
    if (kept_as_text) {
      captured(*member.value, depth + 1);
    } else {
      tree(*member.value, depth + 1);
    }
  } while (next_member());
}

void Reader::array(Node& node, int depth) {
  if (!open_array()) return;
  do {
    tree(append(node.elements), depth + 1);
  } while (next_element());
}

// A new element at the end of `list`. Without a discard function it is plain emplace_back. With
// one, the list grows by hand, so that the texts its elements leave behind in the old buffer
// (a short text is copied out of its object, not moved) are handed to it before that buffer goes.
template <class T>
T& Reader::append(std::vector<T>& list) {
  if (discard_ != nullptr && list.size() == list.capacity()) {
    std::vector<T> grown;
    grown.reserve(list.empty() ? 4 : 2 * list.capacity());
    for (T& item : list) grown.push_back(std::move(item));
    for (T& item : list) left_behind(item);
    list.swap(grown);
  }
  return list.emplace_back();
}

void Reader::captured(Node& node, int depth) {
  node.captured = true;
  node.kind = compact(node.text, depth);
  node.at = node.end = position(index_);
}

Kind Reader::compact(std::string& out, int depth) {
  // The compact text is never longer than its source, so one allocation of the value's own
  // extent holds it: never the rest of the document, which a member repeated many times would
  // ask for again and again.
  out.reserve(extent(index_, kNoLimit) - index_);
  return compact_value(depth, out);
}

// Where the value that starts at or after `i` (after white space) ends, found by matching
// brackets outside strings; it stops looking `most` bytes after `i`. It checks nothing: the
// reader that follows does. For text that is not well formed it is some position up to the end
// of the document.
std::size_t Reader::extent(std::size_t i, std::size_t most) const {
  const std::size_t start = i;
  while (i < text_.size() && is_space(text_[i])) ++i;
  std::size_t depth = 0;
  while (i < text_.size() && i - start < most) {
    const char c = text_[i];
    if (c == '"') {
      for (++i; i < text_.size() && text_[i] != '"' && i - start < most; ++i) {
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
    } else if (depth == 0 && (c == ',' || is_space(c))) {
      break;
    }
    ++i;
  }
  return std::min(i, text_.size());
}

// A value as compact() writes it: numbers as written, each string in one spelling.
Kind Reader::compact_value(int depth, std::string& out) {
  const char c = begin(depth);
  switch (c) {
    case '{':
      out += '{';
      if (open_object()) {
        for (;;) {
          open_key();
          compact_string(out);
          colon();
          out += ':';
          compact_value(depth + 1, out);
          if (!next_member()) break;
          out += ',';
        }
      }
      out += '}';
      return Kind::object;
    case '[':
      out += '[';
      if (open_array()) {
        for (;;) {
          compact_value(depth + 1, out);
          if (!next_element()) break;
          out += ',';
        }
      }
      out += ']';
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
        const std::size_t start = index_;
        bool negative = false;
        const bool integral = number_extent(negative);
        out.append(text_.substr(start, index_ - start));
        if (integral && integer_fits(start, negative)) return Kind::integer;
        check_float(start);
        return Kind::floating;
      }
      unexpected_value();
  }
}

// A string without escapes is its own compact form and is copied as it stands; any other is
// decoded and written again, as compact() writes it.
void Reader::compact_string(std::string& out) {
  const std::size_t start = index_;
  if (plain_string_end(start)) {
    out.append(text_.substr(start, index_ - start));
    return;
  }
  index_ = start;
  Decoded decoded(discard_);
  string(decoded.text);
  json::write_string(out, decoded.text);
}

// ---- Values written as serialize writes them (value_text.cpp walks them).

void Reader::serialized(std::string& out, int depth) {
  value_text::write(*this, out, depth, value_limit_);
}

// A number as json::value_from_tree makes it and write_value writes it: an integer of 64 bits as
// its source spells it ("-0" apart), any other number as the double it reads as.
std::string_view Reader::serialized_number() {
  const std::size_t start = index_;
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (number_extent(negative) && integer_fits(start, negative, &magnitude)) {
    if (negative && magnitude == 0) return "0";
    return text_.substr(start, index_ - start);
  }
  const double value = check_float(start);
  piece_.clear();
  json::write_double(piece_, value);
  return piece_;
}

// At a string's opening quote: when the string holds no escape, control character or invalid
// UTF-8, consumes it and returns true; otherwise leaves index_ somewhere inside it.
bool Reader::plain_string_end(std::size_t start) {
  std::size_t i = start + 1;
  while (i < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      index_ = i + 1;
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
    if (c < 0x80) {
      i = plain_run_end(i + 1);
      continue;
    }
    const std::size_t length = utf8_length(i);
    if (length == 0) return false;
    i += length;
  }
  return false;
}

void Reader::skip_string() {
  const std::size_t start = index_;
  if (plain_string_end(start)) return;
  // Escapes and errors are checked by the decoder itself, into a text that is then let go.
  index_ = start;
  scratch_.clear();
  string(scratch_);
  if (discard_ != nullptr) discard_(scratch_);
}

void Reader::value(boost::json::value& out, int depth) {
  const char c = begin(depth);
  if (c == '{') {
    boost::json::object object(out.storage());
    if (open_object()) {
      detail::Held<std::string> key(*this);
      do {
        this->key(key.value);
        // A repeated key keeps its last value.
        boost::json::value member(object.storage());
        value(member, depth + 1);
        object[key.value] = std::move(member);
      } while (next_member());
    }
    out = std::move(object);
    return;
  }
  if (c == '[') {
    boost::json::array array(out.storage());
    if (open_array()) {
      do {
        value(array.emplace_back(nullptr), depth + 1);
      } while (next_element());
    }
    out = std::move(array);
    return;
  }
  detail::Held<Node> token(*this);
  scalar(token.value);
  out = json::value_from_tree(token.value, out.storage());
}

unsigned Reader::hex4() {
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
std::size_t Reader::utf8_length(std::size_t i) const {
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
std::size_t Reader::plain_run_end(std::size_t i) const {
  while (i < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

void Reader::string(std::string& out) {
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
            if (low < 0xDC00 || low > 0xDFFF) error("lone leading surrogate in hex escape", index_);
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

bool Reader::number_extent(bool& negative) {
  auto digit = [&] {
    return index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9';
  };
  negative = false;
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
  return integral;
}

// The integer written from `start` to index_, when it fits 64 bits (larger ones are floats).
bool Reader::integer_fits(std::size_t start, bool negative, std::uint64_t* magnitude_out) const {
  std::uint64_t magnitude = 0;
  for (std::size_t i = start + (negative ? 1 : 0); i < index_; ++i) {
    const unsigned d = text_[i] - '0';
    if (magnitude > (UINT64_MAX - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  if (negative && magnitude > (std::uint64_t{1} << 63)) return false;
  if (magnitude_out != nullptr) *magnitude_out = magnitude;
  return true;
}

// The float written from `start` to index_; refuses one out of range.
double Reader::check_float(std::size_t start) {
  scratch_.assign(text_.substr(start, index_ - start));
  const double value = std::strtod(scratch_.c_str(), nullptr);
  if (!std::isfinite(value)) error("number out of range", index_);
  return value;
}

void Reader::skip_number() {
  const std::size_t start = index_;
  bool negative = false;
  if (number_extent(negative) && integer_fits(start, negative)) return;
  check_float(start);
}

void Reader::number(Node& node) {
  const std::size_t start = index_;
  bool negative = false;
  const bool integral = number_extent(negative);
  node.text = std::string(text_.substr(start, index_ - start));
  std::uint64_t magnitude = 0;
  if (integral && integer_fits(start, negative, &magnitude)) {
    node.kind = Kind::integer;
    node.negative = negative && magnitude != 0;
    node.magnitude = magnitude;
    return;
  }
  node.kind = Kind::floating;
  node.floating = check_float(start);
}

}  // namespace json_reader
