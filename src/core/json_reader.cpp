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

namespace json_reader {
namespace {

using json::Kind;
using json::Member;
using json::Node;

// Envelope levels a reader may add on top of json::kMaxDepth; few, so the stack stays safe.
constexpr int kMaxEnvelopeLevels = 8;

// No limit on a serialized text. A limit must leave its measured lengths room in 32 bits.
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
  discard_(moved_);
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

// ---- Values written as serialize writes them.
//
// serialized() writes a value's text straight from its source, as json::write_value writes the
// value a boost::json::value reading gives: numbers and strings in serialize's spelling, and in an
// object that repeats a key, that key's last value in its first place. Nothing is built. An object
// is written as it stands, each member's key hashed with where it starts; when the object closes
// and two hashes are alike, the members whose keys are the same text (their texts already final)
// are written again in its place: each key once, where it came first, followed by its last value.
// That happens in place when the members kept are in order, else from a copy of the object's own
// text. A repeated key costs its own object: its text, once more at most, and 16 bytes a member.
//
// A limit (ParseOptions::max_value_text) stops the writing where the text passes it. What was
// written may still be longer than the value's text, by members that a later one of the same key
// replaces, so the value is then measured: counted without writing, each open object keeping only
// the lengths of each key (by its hash) and of its last value, and a list or an object given up,
// skipped to its end, once the part of it that must stay passes the limit. A measure is never more
// than the text's length (keys whose hashes collide count once), so a value measured over the
// limit is over it: it keeps the limit plus one bytes of what was written. Within it, the value is
// written again, without a limit, and cut to that length should it still pass it.

namespace {

// Thrown out of a serialized writing that passes its limit.
struct OverLimit {};

// Where the member of a written object (compact and well formed) that starts at `i` ends: at the
// ',' or the '}' after it, or the end of the text.
std::size_t member_end(std::string_view text, std::size_t i) {
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return i;
}

// The key, quotes included, of the written member that starts at `at`.
std::string_view written_key(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return text.substr(at, i + 1 - at);
}

}  // namespace

void Reader::serialized(std::string& out, int depth) {
  const std::size_t start = index_;
  const std::size_t limit = value_limit_;
  // Numbers may grow ("1e15" is written "1000000000000000.0"), but rarely: the source's extent is
  // the first guess; a limited text never grows past the limit and one byte.
  const std::size_t most = limit == kNoLimit ? kNoLimit : limit + 1;
  out.reserve(std::min(extent(index_, most) - index_, most));
  write_limit_ = limit;
  try {
    serialize_value(depth, out);
    return;
  } catch (const OverLimit&) {
    std::vector<Written>().swap(written_);
  }
  index_ = start;
  measure_cap_ = limit + 1;
  const std::size_t measured = measure_value(depth);
  std::vector<Measured>().swap(measured_);
  if (measured > limit) return;
  index_ = start;
  if (discard_ != nullptr) discard_(out);
  out.clear();
  out.reserve(extent(index_, kNoLimit) - index_);
  write_limit_ = kNoLimit;
  serialize_value(depth, out);
  if (out.size() > limit) out.resize(limit + 1);
}

// Appends to a serialized text; past its limit, only up to the limit and one byte, then gives up.
void Reader::emit(std::string& out, std::string_view piece) {
  if (piece.size() > write_limit_ - out.size()) {
    out.append(piece.substr(0, write_limit_ - out.size() + 1));
    throw OverLimit{};
  }
  out.append(piece);
}

void Reader::emit(std::string& out, char c) {
  if (out.size() == write_limit_) {
    out += c;
    throw OverLimit{};
  }
  out += c;
}

void Reader::serialize_value(int depth, std::string& out) {
  const char c = begin(depth);
  switch (c) {
    case '{':
      serialize_object(depth, out);
      return;
    case '[':
      emit(out, '[');
      if (open_array()) {
        for (;;) {
          serialize_value(depth + 1, out);
          if (!next_element()) break;
          emit(out, ',');
        }
      }
      emit(out, ']');
      return;
    case '"':
      serialize_string(out);
      return;
    case 't':
      literal("true");
      emit(out, "true");
      return;
    case 'f':
      literal("false");
      emit(out, "false");
      return;
    case 'n':
      literal("null");
      emit(out, "null");
      return;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        emit(out, serialized_number());
        return;
      }
      unexpected_value();
  }
}

void Reader::serialize_object(int depth, std::string& out) {
  const std::size_t object_at = out.size();
  emit(out, '{');
  if (!open_object()) {
    emit(out, '}');
    return;
  }
  const std::size_t first = written_.size();
  for (;;) {
    open_key();
    const std::size_t key_at = out.size();
    serialize_string(out);
    written_.push_back(
        {std::hash<std::string_view>{}(std::string_view(out).substr(key_at)), key_at});
    colon();
    emit(out, ':');
    serialize_value(depth + 1, out);
    if (!next_member()) break;
    emit(out, ',');
  }
  keep_last_values(out, object_at, first);
}

void Reader::serialize_string(std::string& out) {
  const std::size_t start = index_;
  if (plain_string_end(start)) {
    emit(out, text_.substr(start, index_ - start));
    return;
  }
  index_ = start;
  Decoded decoded(discard_);
  string(decoded.text);
  // Written again, a string is never longer than its source: when the source fits, so does it.
  if (index_ - start <= write_limit_ - out.size()) {
    json::write_string(out, decoded.text);
    return;
  }
  Decoded written(discard_);
  json::write_string(written.text, decoded.text);
  emit(out, written.text);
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

// Closes the object written in `out` from `object_at` on, whose members are written_[first] on:
// each key that it repeats once, where it came first, followed by its last value.
void Reader::keep_last_values(std::string& out, std::size_t object_at, std::size_t first) {
  const auto begin = written_.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end = written_.end();
  std::sort(begin, end, [](const Written& a, const Written& b) {
    return a.hash < b.hash || (a.hash == b.hash && a.at < b.at);
  });
  const auto alike = [](const Written& a, const Written& b) { return a.hash == b.hash; };
  if (std::adjacent_find(begin, end, alike) == end) {
    written_.resize(first);
    emit(out, '}');
    return;
  }
  // Each key becomes one member: where the key came first (`at`), the text of its last member
  // (where that starts, kept in `hash`). The members it replaces are marked to go.
  constexpr std::size_t kGone = std::numeric_limits<std::size_t>::max();
  const auto key = [&out](const Written& member) { return written_key(out, member.at); };
  const auto by_key = [&key](const Written& a, const Written& b) {
    const int order = key(a).compare(key(b));
    return order < 0 || (order == 0 && a.at < b.at);
  };
  for (auto run = begin; run != end;) {
    const auto run_end =
        std::find_if_not(run, end, [&](const Written& m) { return alike(m, *run); });
    // Keys whose hashes collide are told apart by their text.
    if (std::any_of(run + 1, run_end, [&](const Written& m) { return key(m) != key(*run); })) {
      std::sort(run, run_end, by_key);
    }
    for (auto same = run; same != run_end;) {
      const auto same_end =
          std::find_if_not(same, run_end, [&](const Written& m) { return key(m) == key(*same); });
      same->hash = (same_end - 1)->at;
      for (auto replaced = same + 1; replaced != same_end; ++replaced) replaced->at = kGone;
      same = same_end;
    }
    run = run_end;
  }
  written_.erase(std::remove_if(begin, end, [](const Written& m) { return m.at == kGone; }), end);
  std::sort(begin, written_.end(), [](const Written& a, const Written& b) { return a.at < b.at; });
  const auto source = [](const Written& m) { return static_cast<std::size_t>(m.hash); };
  const bool in_order =
      std::is_sorted(begin, written_.end(),
                     [&](const Written& a, const Written& b) { return source(a) < source(b); });
  // Each member kept moves no later than it stands: in order, they move within the text itself.
  if (in_order) {
    std::size_t to = object_at + 1;
    for (auto member = begin; member != written_.end(); ++member) {
      const std::size_t from = source(*member);
      const std::size_t length = member_end(out, from) - from;
      if (member != begin) out[to++] = ',';
      std::memmove(out.data() + to, out.data() + from, length);
      to += length;
    }
    out.resize(to);
  } else {
    moved_.assign(out, object_at + 1);
    out.resize(object_at + 1);
    for (auto member = begin; member != written_.end(); ++member) {
      const std::size_t from = source(*member) - (object_at + 1);
      if (member != begin) out += ',';
      out.append(moved_, from, member_end(moved_, from) - from);
    }
    if (discard_ != nullptr) discard_(moved_);
  }
  out += '}';
  written_.resize(first);
}

std::size_t Reader::measure_value(int depth) {
  const char c = begin(depth);
  switch (c) {
    case '{':
      return measure_object(depth);
    case '[': {
      if (!open_array()) return 2;
      // Every element stays: the list is given up once they pass the limit.
      std::size_t length = 1;
      for (;;) {
        length += measure_value(depth + 1) + 1;
        if (length >= measure_cap_) {
          skip_elements(depth);
          return measure_cap_;
        }
        if (!next_element()) return length;
      }
    }
    case '"':
      return measure_string(nullptr);
    case 't':
      literal("true");
      return 4;
    case 'f':
      literal("false");
      return 5;
    case 'n':
      literal("null");
      return 4;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return serialized_number().size();
      unexpected_value();
  }
}

// The length of the string as written, and the hash of that text when `hash` is given.
std::size_t Reader::measure_string(std::uint64_t* hash) {
  const std::size_t start = index_;
  if (plain_string_end(start)) {
    const std::string_view written = text_.substr(start, index_ - start);
    if (hash != nullptr) *hash = std::hash<std::string_view>{}(written);
    return written.size();
  }
  index_ = start;
  Decoded decoded(discard_);
  string(decoded.text);
  Decoded written(discard_);
  json::write_string(written.text, decoded.text);
  if (hash != nullptr) *hash = std::hash<std::string_view>{}(written.text);
  return written.text.size();
}

std::size_t Reader::measure_object(int depth) {
  if (!open_object()) return 2;
  const std::size_t first = measured_.size();
  const auto cut = [this](std::size_t length) {
    return static_cast<std::uint32_t>(std::min(length, measure_cap_));
  };
  std::size_t merged = 0;  // members merged by the last merge: one per key hash
  for (;;) {
    open_key();
    std::uint64_t hash = 0;
    const std::size_t key = measure_string(&hash);
    colon();
    const std::size_t value = measure_value(depth + 1);
    measured_.push_back({hash, cut(key), cut(value)});
    if (measured_.size() - first >= merged + std::max<std::size_t>(merged / 2, 32)) {
      merged = merge_measured(first);
      // What stays at the least: the braces, each key with a value of one byte, the commas.
      std::size_t least = 1 + merged;
      for (auto i = measured_.begin() + static_cast<std::ptrdiff_t>(first); i != measured_.end();
           ++i) {
        least += i->key + 2;
      }
      if (least >= measure_cap_) {
        measured_.resize(first);
        skip_members(depth);
        return measure_cap_;
      }
    }
    if (!next_member()) break;
  }
  std::size_t length = 1 + merge_measured(first);
  for (auto i = measured_.begin() + static_cast<std::ptrdiff_t>(first); i != measured_.end(); ++i) {
    length += i->key + 1 + i->value;
  }
  measured_.resize(first);
  return std::min(length, measure_cap_);
}

// Merges the members measured from `first` on to one per key hash, the last one of each; gives
// how many are left.
std::size_t Reader::merge_measured(std::size_t first) {
  const auto begin = measured_.begin() + static_cast<std::ptrdiff_t>(first);
  // Stable: of the members of one hash, the last stays last.
  std::stable_sort(begin, measured_.end(),
                   [](const Measured& a, const Measured& b) { return a.hash < b.hash; });
  auto to = begin;
  for (auto i = begin; i != measured_.end(); ++i) {
    if (i + 1 != measured_.end() && (i + 1)->hash == i->hash) continue;
    *to++ = *i;
  }
  measured_.erase(to, measured_.end());
  return static_cast<std::size_t>(to - begin);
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
