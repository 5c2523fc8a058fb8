// Request lines, dates, identifiers, clipping and result bounds of the personal bridge.
#include "personal-bridge/native_request.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <string>
#include <vector>

#include "personal-bridge/line_json.hpp"

namespace {

using personal_bridge::BridgeFailure;
using personal_bridge::NativeEntity;
using personal_bridge::NativeRequest;
using personal_bridge::parse;
using personal_bridge::parseDate;

// A query line for the given entity with the given extra members (each starting with a comma).
std::string eventsQuery(const std::string& members) {
  // The members go in just before the closing brace, so an empty string gives a complete query for
  // one day.
  return R"({"id":"q1","command":"query","entity":"events","sourceIds":["c1"],)"
         R"("start":"2024-03-01T00:00:00Z","end":"2024-03-02T00:00:00Z")" +
         members + "}";
}

// `query` is put in as raw JSON, so the caller supplies the quotes. This lets tests pass escapes,
// or a number in place of a string.
std::string contactsQuery(const std::string& query) {
  return R"({"id":"q1","command":"query","entity":"contacts","sourceIds":["a1"],"query":)" + query +
         "}";
}

// True when parse rejects the line, either with the one general refusal or with a JSON decoding
// error. A BridgeFailure with another code or message fails the test, though it still counts as
// refused.
bool refused(const std::string& line) {
  try {
    parse(line);
  } catch (const BridgeFailure& failure) {
    EXPECT_EQ(failure.code(), "invalid_request");
    EXPECT_EQ(failure.message(), "Choose a supported personal-source request.");
    return true;
  } catch (const json::DecodeError&) {
    return true;
  }
  return false;
}

TEST(NativeRequest, AcceptsEachCommandWithItsKeys) {
  const NativeRequest status = parse(R"({"id":"a","command":"status"})");
  EXPECT_EQ(status.id, "a");
  EXPECT_EQ(status.command, "status");
  // Members a command does not take keep their defaults: no entity, no sources, a limit of 100.
  EXPECT_FALSE(status.entity);
  EXPECT_TRUE(status.sourceIds.empty());
  EXPECT_EQ(status.limit, 100);

  const NativeRequest permission =
      parse(R"({"id":"Az09_-","command":"request-permission","entity":"reminders"})");
  EXPECT_EQ(permission.entity, NativeEntity::reminders);

  const NativeRequest query = parse(eventsQuery(R"(,"limit":7)"));
  EXPECT_EQ(query.entity, NativeEntity::events);
  EXPECT_EQ(query.sourceIds, std::vector<std::string>{"c1"});
  EXPECT_EQ(query.limit, 7);
  EXPECT_EQ(query.start, parseDate("2024-03-01T00:00:00Z"));
  EXPECT_EQ(query.end, parseDate("2024-03-02T00:00:00Z"));
  EXPECT_FALSE(query.query);

  EXPECT_EQ(parse(eventsQuery("")).limit, 100);
}

TEST(NativeRequest, RefusesLinesThatBreakARule) {
  // The request itself is 29 bytes, so 16355 spaces bring the line to exactly 16384. Trailing
  // spaces are valid JSON, which leaves the length as the only reason to refuse the longer line.
  const std::string pad(16384 - std::string(R"({"id":"a","command":"status"})").size(), ' ');
  EXPECT_FALSE(refused(R"({"id":"a","command":"status"})" + pad));  // 16384 bytes
  EXPECT_TRUE(refused(R"({"id":"a","command":"status"})" + pad + " "));

  // Apart from the lines that are no JSON object, each is close to a valid request and breaks one
  // rule: a missing, repeated or unwanted key, an unusable id, or a name that is unknown or in the
  // wrong case.
  const std::vector<std::string> lines = {
      "",
      "[]",
      "not json",
      R"({"command":"status"})",
      R"({"id":"a","command":"status","entity":"events"})",
      R"({"id":")" + std::string(65, 'a') + R"(","command":"status"})",
      R"({"id":"a.b","command":"status"})",
      R"({"id":7,"command":"status"})",
      R"({"id":"a","command":"Status"})",
      R"({"id":"a","command":"status","command":"status"})",
      R"({"id":"a","command":"list-sources"})",
      R"({"id":"a","command":"list-sources","entity":"notes"})",
      R"({"id":"a","command":"list-sources","entity":"events","limit":5})",
  };
  for (const auto& line : lines) EXPECT_TRUE(refused(line)) << line;
  // 64 characters is the longest id; the list above has one of 65.
  EXPECT_FALSE(refused(R"({"id":")" + std::string(64, 'a') + R"(","command":"status"})"));
}

TEST(NativeRequest, LimitIsAnIntegralNumberFromOneToHundred) {
  // The value counts, not its spelling: `1e1` and `100.0` are whole numbers and pass, while `2.5`
  // does not.
  EXPECT_EQ(parse(eventsQuery(R"(,"limit":1e1)")).limit, 10);
  EXPECT_EQ(parse(eventsQuery(R"(,"limit":100.0)")).limit, 100);
  EXPECT_EQ(parse(eventsQuery(R"(,"limit":1)")).limit, 1);
  for (const char* limit : {"2.5", "0", "101", "-1", "true", "\"5\"", "null", "[5]"}) {
    EXPECT_TRUE(refused(eventsQuery(std::string(R"(,"limit":)") + limit))) << limit;
  }
}

TEST(NativeRequest, SourceIdsAreOneToSixteenDistinctIdentifiers) {
  const auto withSources = [](const std::string& sources) {
    return R"({"id":"q","command":"query","entity":"contacts","query":"ab","sourceIds":)" +
           sources + "}";
  };
  std::string sixteen = "[";
  // Builds s0 to s15 and leaves the bracket open, so that the refused case below can append a
  // seventeenth.
  for (int i = 0; i < 16; ++i) sixteen += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  EXPECT_EQ(parse(withSources(sixteen + "]")).sourceIds.size(), 16u);
  // One identifier may be 512 long; 513 is refused below.
  EXPECT_FALSE(refused(withSources("[\"" + std::string(512, 'x') + "\"]")));

  const std::vector<std::string> refusedSources = {
      "[]",
      sixteen + ",\"s16\"]",
      R"(["a","a"])",
      "[\"" + std::string(513, 'x') + "\"]",
      "[\"a\\u200Bb\"]",  // a format character
      "[\"a\\u0007\"]",
      "[\"\"]",
      "[1]",
      "\"a\"",
  };
  for (const auto& sources : refusedSources) {
    EXPECT_TRUE(refused(withSources(sources))) << sources;
  }
  // Without the sourceIds key the query is refused, just as with an empty list.
  EXPECT_TRUE(refused(R"({"id":"q","command":"query","entity":"contacts","query":"ab"})"));
}

TEST(NativeRequest, EventWindowIsAtMostThirtyOneDaysAndNotEmpty) {
  const auto window = [](const std::string& start, const std::string& end) {
    return R"({"id":"q","command":"query","entity":"reminders","sourceIds":["r"],"start":")" +
           start + R"(","end":")" + end + R"("})";
  };
  // March has 31 days, so this window is exactly the longest allowed; one more second is refused.
  EXPECT_FALSE(refused(window("2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z")));
  EXPECT_TRUE(refused(window("2024-03-01T00:00:00Z", "2024-04-01T00:00:01Z")));
  EXPECT_TRUE(refused(window("2024-03-01T00:00:00Z", "2024-03-01T00:00:00Z")));
  EXPECT_TRUE(refused(window("2024-03-02T00:00:00Z", "2024-03-01T00:00:00Z")));
  // Fractions count: this window is a tenth of a second long and so not empty.
  EXPECT_FALSE(refused(window("2024-03-01T00:00:00.5Z", "2024-03-01T00:00:00.6Z")));
  EXPECT_TRUE(refused(window("2024-03-01T00:00:00Z", "2024-03-01")));
  // An events query takes no search text, and it needs both ends of the window.
  EXPECT_TRUE(refused(eventsQuery(R"(,"query":"ab")")));
  EXPECT_TRUE(refused(R"({"id":"q","command":"query","entity":"events","sourceIds":["c"],)"
                      R"("start":"2024-03-01T00:00:00Z"})"));
}

TEST(NativeRequest, ContactsQueryIsTrimmedTwoToHundredSixtyCharacters) {
  // Length is counted after trimming: this leaves one character, below the minimum of two.
  EXPECT_TRUE(refused(contactsQuery(R"(" a ")")));
  // The newline is trimmed before control characters are looked for, so it does no harm at the
  // end, unlike the tab inside the text below.
  EXPECT_EQ(parse(contactsQuery(R"(" ab\n")")).query, "ab");
  EXPECT_EQ(parse(contactsQuery(R"("\u3000Ann Lee\u2029")")).query, "Ann Lee");
  EXPECT_TRUE(refused(contactsQuery(R"("a\tb")")));      // a control character inside
  EXPECT_TRUE(refused(contactsQuery(R"("ab\u200D")")));  // a format character
  EXPECT_TRUE(refused(contactsQuery("7")));
  // Characters are grapheme clusters: an "e" with a combining accent is one.
  EXPECT_TRUE(refused(contactsQuery(R"("e\u0301")")));
  EXPECT_FALSE(refused(contactsQuery(fmt::format(R"("{}")", std::string(160, 'x')))));
  EXPECT_TRUE(refused(contactsQuery(fmt::format(R"("{}")", std::string(161, 'x')))));
  std::string accented;
  // 160 clusters of two code points each: 320 code points, still within the limit of 160
  // characters.
  for (int i = 0; i < 160; ++i) accented += "e\\u0301";
  EXPECT_FALSE(refused(contactsQuery("\"" + accented + "\"")));
  EXPECT_TRUE(refused(R"({"id":"q","command":"query","entity":"contacts","sourceIds":["a"],)"
                      R"("query":"ab","start":"2024-03-01T00:00:00Z"})"));
}

TEST(NativeRequest, ParseDateReadsInternetDateTimesInUtcOnly) {
  using namespace std::chrono;
  const auto leap = parseDate("2024-02-29T10:00:00.123Z");
  ASSERT_TRUE(leap);
  EXPECT_EQ(*leap, personal_bridge::Instant(sys_days(2024y / February / 29)) + 10h + 123ms);
  // Digits beyond microseconds are cut off, not rounded, which would give 123457.
  EXPECT_EQ(parseDate("2024-02-29T10:00:00.123456789Z"),
            personal_bridge::Instant(sys_days(2024y / February / 29)) + 10h + 123456us);
  // Each text misses by one detail. Even a zero offset is refused in place of `Z`, as are a leap
  // second, an empty fraction and a tenth fraction digit.
  for (const char* text :
       {"2024-02-30T10:00:00Z", "2023-02-29T10:00:00Z", "2024-02-29T10:00:00+00:00",
        "2024-02-29T24:00:00Z", "2024-02-29T10:60:00Z", "2024-02-29T10:00:60Z",
        "2024-13-01T10:00:00Z", "2024-02-29 10:00:00Z", "2024-02-29T10:00:00.Z",
        "2024-02-29T10:00:00.1234567890Z", "2024-02-29T10:00:00z", "2024-2-29T10:00:00Z"}) {
    EXPECT_FALSE(parseDate(text)) << text;
  }
  // Writing a date drops the fraction without rounding: .999 s stays in the same second.
  EXPECT_EQ(personal_bridge::internetDate(*parseDate("2026-03-01T09:30:00.999Z")),
            "2026-03-01T09:30:00Z");
}

TEST(NativeRequest, ValidIdentifier) {
  EXPECT_TRUE(personal_bridge::validIdentifier("a"));
  EXPECT_TRUE(personal_bridge::validIdentifier(std::string(512, 'a')));
  EXPECT_FALSE(personal_bridge::validIdentifier(""));
  EXPECT_FALSE(personal_bridge::validIdentifier(std::string(513, 'a')));
  EXPECT_FALSE(personal_bridge::validIdentifier("a\x7f"));
  EXPECT_FALSE(
      personal_bridge::validIdentifier("\xEF\xBB\xBF"
                                       "a"));  // U+FEFF is Cf
  // An incomplete UTF-8 sequence makes an identifier invalid.
  EXPECT_FALSE(personal_bridge::validIdentifier("a\xC3"));
}

TEST(NativeRequest, Clipped) {
  using personal_bridge::clipped;
  // A missing text becomes an empty one.
  EXPECT_EQ(clipped(std::nullopt, 5), "");
  EXPECT_EQ(clipped(std::string("abcdef"), 3), "abc");
  EXPECT_EQ(clipped(std::string("abc"), 3), "abc");
  // Each accented letter is 3 bytes and one character. The 7 bytes fit the bound of 4·2 = 8, so
  // only the character count cuts here, after 6 bytes.
  EXPECT_EQ(clipped(std::string("e\xCC\x81"
                                "e\xCC\x81"
                                "e"),
                    2),
            "e\xCC\x81"
            "e\xCC\x81");
  // Four bytes per character are kept before counting: a cut sequence becomes U+FFFD.
  EXPECT_EQ(clipped(std::string("ab\xE2\x82\xAC"), 1), "a");
  // The first 4 bytes hold one whole euro sign and the lead byte of the next. The repaired
  // remainder is a second character and is left out.
  EXPECT_EQ(clipped(std::string("\xE2\x82\xAC\xE2\x82\xAC"), 1), "\xE2\x82\xAC");
  EXPECT_EQ(clipped(std::string("a\xE2\x82\xAC\xE2\x82\xAC"), 2), "a\xE2\x82\xAC");
  EXPECT_EQ(clipped(std::string("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(clipped(std::string("x\xE2\x82\xAC"), 1), "x");
  // A character of many code points is cut at 4·n bytes; the cut sequence is repaired into a
  // character of its own, which is then left out.
  EXPECT_EQ(clipped(std::string("a\xCC\x81\xCC\x81\xCC\x81"), 1), "a\xCC\x81");
  // The bound is now 8 bytes, so the 7-byte text is not cut, and all of it is a single character.
  EXPECT_EQ(clipped(std::string("a\xCC\x81\xCC\x81\xCC\x81"), 2), "a\xCC\x81\xCC\x81\xCC\x81");
}

TEST(NativeRequest, BoundedResultDropsItemsFromTheEnd) {
  using personal_bridge::boundedResult;
  const auto items = [](int count) {
    boost::json::array list;
    for (int i = 0; i < count; ++i) list.push_back(boost::json::object{{"n", i}});
    return list;
  };
  // {"items":[],"truncated":false} is 30 bytes; each {"n":i} with its comma 8 bytes.
  const boost::json::object three{{"items", items(3)}, {"truncated", false}};
  EXPECT_EQ(boundedResult(three, 1000), three);
  // Three items take 30 + 3·7 + 2 = 53 bytes, over this budget of 46. Without the last one the
  // object fits, and `truncated` turns true.
  const boost::json::object two = boundedResult(three, 30 + 8 + 8);
  EXPECT_EQ(two.at("items").as_array().size(), 2u);
  EXPECT_EQ(two.at("truncated"), true);
  // Even the empty object is larger than 10 bytes. Dropping stops when no items are left, so the
  // result can exceed the budget.
  const boost::json::object none = boundedResult(three, 10);
  EXPECT_EQ(none.at("items").as_array().size(), 0u);
  EXPECT_EQ(none.at("truncated"), true);

  const boost::json::object empty{{"items", boost::json::array()}, {"truncated", false}};
  // With nothing to drop, `truncated` stays false although the budget is exceeded.
  EXPECT_EQ(boundedResult(empty, 10), empty);
  // Neither this object nor the next has the shape that gets cut: here the items are numbers,
  // there the list is under `sources`, and both lack `truncated`. They come back unchanged at a
  // budget of one byte.
  const boost::json::object mixed{{"items", boost::json::array{1, 2}}};
  EXPECT_EQ(boundedResult(mixed, 1), mixed);
  const boost::json::object sources{{"sources", items(3)}};
  EXPECT_EQ(boundedResult(sources, 1), sources);
}

TEST(LineJson, SortsKeysAndEscapesSlashes) {
  const boost::json::value value = {
      {"z", 1}, {"a", {{"y", "a/b"}, {"b", true}}}, {"m", boost::json::array{nullptr, "é\n"}}};
  // Keys are sorted at each depth. The newline is written as an escape, which keeps the output on
  // one line, while é stays as it is.
  EXPECT_EQ(personal_bridge::lineJson(value),
            R"({"a":{"b":true,"y":"a\/b"},"m":[null,"é\n"],"z":1})");
  // Text that is not valid UTF-8 gives no line at all instead of a repaired one.
  EXPECT_FALSE(personal_bridge::lineJson(boost::json::value("bad \xC3")));
}

}  // namespace
