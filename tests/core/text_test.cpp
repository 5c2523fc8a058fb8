#include "core/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8Validity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"h\xc3\xa9llo", true},
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // truncated
      {"\x80", false},              // stray continuation
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, LossyUtf8ReplacesEachByteThatStartsNoSequence) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"a\xc0\xaf/b", "a\xef\xbf\xbd\xef\xbf\xbd/b"},  // overlong: two bytes, two marks
      {"x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},      // truncated at the end
      {"\xff\xc3\xa9", "\xef\xbf\xbd\xc3\xa9"},        // resynchronises on the next lead
  };
  for (const auto& c : cases) EXPECT_EQ(text::lossy_utf8(c.bytes), c.text) << c.bytes;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim(" \t\xc2\xa0token\xe3\x80\x80\n"), "token");  // NBSP, U+3000
  EXPECT_EQ(text::trim("\xe2\x80\x8btoken"), "\xe2\x80\x8btoken");   // U+200B is not White_Space
  EXPECT_EQ(text::trim("   "), "");
}

}  // namespace
