// The XML property-list reader.
#include "platform/property_list.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"

namespace {

using property_list::parse_xml;
using property_list::Value;

// One document holds each kind of value, along with a byte order mark, a document type and a
// comment that the reader has to pass over.
TEST(PropertyList, ReadsEveryKindOfValue) {
  const Value root = parse_xml(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\">\n"
      "<!-- made by hand -->\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>text</key><string> a &lt;b&gt; &amp; &#233;&#x1F600; <![CDATA[<raw>]]></string>\n"
      "  <key>empty</key><string/>\n"
      "  <key>number</key><integer> -42 </integer>\n"
      "  <key>real</key><real>2.5</real>\n"
      "  <key>yes</key><true/>\n"
      "  <key>no</key><false></false>\n"
      "  <key>when</key><date>2024-03-01T09:30:00Z</date>\n"
      "  <key>bytes</key><data>\n  aGVs\n  bG8=\n</data>\n"
      "  <key>list</key><array><string>x</string><array/><dict/></array>\n"
      "  <key>number</key><integer>7</integer>\n"
      "</dict>\n</plist>\n");
  ASSERT_EQ(root.kind, Value::Kind::dictionary);
  // Ten members for nine different keys: both entries for "number" are kept, and find returns the
  // later one.
  EXPECT_EQ(root.members.size(), 10u);
  // The leading space survives, the references become UTF-8 (233 gives C3 A9), and the CDATA text
  // is taken literally, angle brackets included.
  EXPECT_EQ(root.find("text")->text, " a <b> & \xC3\xA9\xF0\x9F\x98\x80 <raw>");
  EXPECT_EQ(root.find("empty")->text, "");
  EXPECT_EQ(root.find("number")->integer, 7);  // a repeated key keeps its last value
  // Position 2 is the first "number", which also shows that spaces around an integer are ignored.
  EXPECT_EQ(root.members[2].second.integer, -42);
  EXPECT_EQ(root.find("real")->real, 2.5);
  EXPECT_TRUE(root.find("yes")->boolean);
  EXPECT_EQ(root.find("no")->kind, Value::Kind::boolean);
  EXPECT_FALSE(root.find("no")->boolean);
  EXPECT_EQ(root.find("when")->kind, Value::Kind::date);
  // The base64 text is split over two lines; the white space is dropped before "aGVsbG8=" is
  // decoded.
  EXPECT_EQ(root.find("bytes")->text, "hello");
  const Value& list = *root.find("list");
  ASSERT_EQ(list.elements.size(), 3u);
  EXPECT_EQ(list.elements[1].kind, Value::Kind::array);
  EXPECT_EQ(list.elements[2].kind, Value::Kind::dictionary);
  EXPECT_EQ(root.find("missing"), nullptr);
}

// Anything malformed has to raise the project's error; no partial value may come back.
TEST(PropertyList, RefusesWhatIsNotAPropertyList) {
  std::string deep = "<plist>";
  // The "<=" opens one array more than kMaxDepth. All of them are closed again, so the depth is
  // the only thing wrong.
  for (std::size_t i = 0; i <= property_list::kMaxDepth; ++i) deep += "<array>";
  for (std::size_t i = 0; i <= property_list::kMaxDepth; ++i) deep += "</array>";
  deep += "</plist>";
  // Less obvious entries: D800 is a surrogate and not a character, twenty nines exceed 64 bits,
  // and C3 begins a two-byte sequence that never gets its second byte.
  for (const std::string& text : {
           std::string(""),
           std::string("<dict/>"),
           std::string("<plist/>"),
           std::string("<plist><dict>"),
           std::string("<plist><dict><string>x</string></dict></plist>"),
           std::string("<plist><dict><key>a</key></dict></plist>"),
           std::string("<plist><string>a</string><string>b</string></plist>"),
           std::string("<plist><string>a</plist>"),
           std::string("<plist><string>a<b/></string></plist>"),
           std::string("<plist><string>&bogus;</string></plist>"),
           std::string("<plist><string>&#0;</string></plist>"),
           std::string("<plist><string>&#xD800;</string></plist>"),
           std::string("<plist><integer>1.5</integer></plist>"),
           std::string("<plist><integer>99999999999999999999</integer></plist>"),
           std::string("<plist><real>x</real></plist>"),
           std::string("<plist><true>yes</true></plist>"),
           std::string("<plist><data>!!</data></plist>"),
           std::string("<plist><set/></plist>"),
           std::string("<plist><string>\xC3</string></plist>"),
           std::string("<plist><string>a</string></plist> trailing"),
           deep,
       }) {
    EXPECT_THROW(parse_xml(text), errors::Error) << text;
  }
}

}  // namespace
