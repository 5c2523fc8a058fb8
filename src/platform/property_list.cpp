/*
 * Turns property list text into a tree of Values with one cursor, at_, that moves only forward as
 * each helper steps past what it has read. document() checks the encoding and the plist wrapper
 * and hands the root element to parseValue, which calls itself for the contents of dict and array.
 * The caller reads the opening tag first, so parseValue starts just behind it and consumes the
 * matching end tag, if the element has one. The first mismatch throws, so no partial tree is
 * returned.
 */
#include "platform/property_list.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace property_list {
namespace {

[[noreturn]] void invalid() { throw errors::fixed_message("invalid property list"); }

bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-';
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Tag names are slices of the text passed in, which must outlive the parser. The cursor is not
// rewound, so one parser reads one document.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value document() {
    if (!text::valid_utf8(text_)) invalid();
    // The byte order mark is neither white space nor markup, so openTag would fail on it.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    skipMarkup();
    const Tag plist = openTag();
    if (plist.name != "plist" || plist.empty) invalid();
    skipMarkup();
    // The root counts as depth 1, so 256 nested levels pass and the 257th is refused.
    Value value = parseValue(openTag(), 1);
    skipMarkup();
    closeTag("plist");
    skipMarkup();
    if (at_ != text_.size()) invalid();
    return value;
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty = false;  // <name/>
  };

  // At the end of the text substr gives an empty view and the answer is false; a cursor beyond the
  // end would make substr throw.
  bool next(std::string_view what) const { return text_.substr(at_).starts_with(what); }

  void expect(std::string_view what) {
    if (!next(what)) invalid();
    at_ += what.size();
  }

  void skipPast(std::string_view end) {
    const auto found = text_.find(end, at_);
    if (found == std::string_view::npos) invalid();
    at_ = found + end.size();
  }

  void skipSpace() {
    while (at_ < text_.size() && isXmlSpace(text_[at_])) ++at_;
  }

  // White space, the XML declaration, processing instructions, comments and the document type.
  void skipMarkup() {
    for (;;) {
      skipSpace();
      if (next("<?")) {
        skipPast("?>");
      } else if (next("<!--")) {
        skipPast("-->");
      } else if (next("<!DOCTYPE")) {
        // An internal subset in brackets holds ">" of its own. In <!DOCTYPE plist [<!ENTITY a
        // "b">]> the first ">" is met at depth 1 and passed over; the last, at depth 0, ends the
        // declaration.
        int depth = 0;
        for (;; ++at_) {
          if (at_ >= text_.size()) invalid();
          if (text_[at_] == '[') ++depth;
          if (text_[at_] == ']') --depth;
          if (text_[at_] == '>' && depth <= 0) break;
        }
        ++at_;
      } else {
        return;
      }
    }
  }

  // An end tag is refused here, because "/" is no name character and the name comes out empty.
  // Callers that may meet one test for "</" first.
  Tag openTag() {
    expect("<");
    const std::size_t start = at_;
    while (at_ < text_.size() && isNameCharacter(text_[at_])) ++at_;
    Tag tag{text_.substr(start, at_ - start)};
    if (tag.name.empty()) invalid();
    // Attributes are skipped; a quoted value may hold ">".
    for (;;) {
      if (at_ >= text_.size()) invalid();
      const char c = text_[at_];
      if (c == '"' || c == '\'') {
        const auto close = text_.find(c, at_ + 1);
        if (close == std::string_view::npos) invalid();
        at_ = close + 1;
      } else if (c == '>') {
        ++at_;
        return tag;
      } else if (next("/>")) {
        at_ += 2;
        tag.empty = true;
        return tag;
      } else {
        ++at_;
      }
    }
  }

  // The ">" must follow the name directly or after white space, so </dictx> does not close a dict.
  void closeTag(std::string_view name) {
    expect("</");
    expect(name);
    skipSpace();
    expect(">");
  }

  // The character data of an element up to its end tag, which is consumed.
  std::string content(std::string_view name) {
    // Pieces are joined as they are met: CDATA is copied unchanged, comments vanish and references
    // are decoded, so a<!-- x -->&lt;b becomes a<b. A child element is an error.
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) invalid();
      if (next("</")) {
        closeTag(name);
        return out;
      }
      if (next("<![CDATA[")) {
        at_ += 9;
        const auto end = text_.find("]]>", at_);
        if (end == std::string_view::npos) invalid();
        out.append(text_.substr(at_, end - at_));
        at_ = end + 3;
      } else if (next("<!--")) {
        skipPast("-->");
      } else if (text_[at_] == '<') {
        invalid();
      } else if (text_[at_] == '&') {
        reference(out);
      } else {
        out += text_[at_++];
      }
    }
  }

  void reference(std::string& out) {
    const auto end = text_.find(';', at_);
    // The distance includes the ampersand, so at most 11 characters may stand before the
    // semicolon.
    if (end == std::string_view::npos || end - at_ > 12) invalid();
    const std::string_view name = text_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    if (name == "lt") return out.push_back('<');
    if (name == "gt") return out.push_back('>');
    if (name == "amp") return out.push_back('&');
    if (name == "quot") return out.push_back('"');
    if (name == "apos") return out.push_back('\'');
    if (name.size() < 2 || name[0] != '#') invalid();
    // &#x41; leaves the digits 41 in base 16 and &#65; leaves 65 in base 10; both append "A".
    const bool hex = name[1] == 'x';
    const std::string digits(name.substr(hex ? 2 : 1));
    if (digits.empty()) invalid();
    char* stop = nullptr;
    errno = 0;
    const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
    // strtoul accepts a sign, so signs are refused by hand. Zero and the surrogates D800 to DFFF
    // are not characters in XML.
    if (errno != 0 || *stop != '\0' || digits[0] == '-' || digits[0] == '+' || code == 0 ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      invalid();
    }
    text::append_utf8(out, static_cast<char32_t>(code));
  }

  // An empty tag has no end tag, so content() must not be called for it: it would read on into the
  // text that follows.
  std::string scalarText(const Tag& tag) {
    if (tag.empty) return {};
    return std::string(text::trim(content(tag.name)));
  }

  Value parseValue(const Tag& tag, std::size_t depth) {
    // Bounds the recursion, and with it the stack used.
    if (depth > kMaxDepth) invalid();
    Value value;
    if (tag.name == "dict") {
      value.kind = Value::Kind::dictionary;
      // <dict/> skips the loop; otherwise only the end tag or an exception leaves it.
      while (!tag.empty) {
        skipMarkup();
        if (next("</")) {
          closeTag("dict");
          break;
        }
        const Tag key = openTag();
        if (key.name != "key") invalid();
        std::string name = key.empty ? std::string() : content("key");
        skipMarkup();
        // A key with no value fails in openTag, which meets </dict>. Repeated keys are all stored,
        // and find() chooses between them.
        value.members.emplace_back(std::move(name), parseValue(openTag(), depth + 1));
      }
    } else if (tag.name == "array") {
      value.kind = Value::Kind::array;
      while (!tag.empty) {
        skipMarkup();
        if (next("</")) {
          closeTag("array");
          break;
        }
        value.elements.push_back(parseValue(openTag(), depth + 1));
      }
    } else if (tag.name == "string") {
      // The kind is already string by default. Unlike the scalars below, the text keeps its outer
      // white space.
      value.text = tag.empty ? std::string() : content("string");
    } else if (tag.name == "integer") {
      value.kind = Value::Kind::integer;
      const std::string digits = scalarText(tag);
      char* stop = nullptr;
      errno = 0;
      // strtoll leaves errno alone on success, hence the reset before it; a number beyond 64 bits
      // sets it and is refused.
      value.integer = std::strtoll(digits.c_str(), &stop, 10);
      if (digits.empty() || errno != 0 || *stop != '\0' || isXmlSpace(digits[0])) invalid();
    } else if (tag.name == "real") {
      value.kind = Value::Kind::real;
      const std::string digits = scalarText(tag);
      char* stop = nullptr;
      value.real = std::strtod(digits.c_str(), &stop);
      // Empty text needs its own test, since stop would then point at the terminator as it does
      // after a full parse.
      if (digits.empty() || *stop != '\0') invalid();
    } else if (tag.name == "true" || tag.name == "false") {
      value.kind = Value::Kind::boolean;
      value.boolean = tag.name == "true";
      // Also consumes the end tag, so <true></true> is read like <true/>.
      if (!scalarText(tag).empty()) invalid();
    } else if (tag.name == "date") {
      value.kind = Value::Kind::date;
      value.text = scalarText(tag);
    } else if (tag.name == "data") {
      value.kind = Value::Kind::data;
      std::string encoded;
      // Base64 is often wrapped and indented, so white space inside it is removed before decoding.
      for (const char c : scalarText(tag)) {
        if (!isXmlSpace(c)) encoded += c;
      }
      const auto bytes = errors::with_context("invalid property list",
                                              [&] { return codec::base64_decode(encoded); });
      value.text.assign(bytes.begin(), bytes.end());
    } else {
      invalid();
    }
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// Searches from the back, so with a=1 followed by a=2 it finds 2. The pointer leads into members
// and lasts only until that vector changes. The parser fills members for dictionaries alone, so
// other kinds give null.
const Value* Value::find(std::string_view key) const {
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (member->first == key) return &member->second;
  }
  return nullptr;
}

Value parse_xml(std::string_view text) { return Parser(text).document(); }

}  // namespace property_list
