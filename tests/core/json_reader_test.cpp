// The text reader decodes records in one reading; these tests hold it to what decoding a parsed
// tree gives (the same answer, text, position and path for every refused text) and to a cost
// bounded by what it keeps.
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/value_text.hpp"
#include "core/wiping.hpp"
#include "protocol/job_protocol.hpp"
#include "support/heap_watch.hpp"
#include "support/json_shapes.hpp"
#include "support/shared_hash_keys.hpp"

namespace {

enum class Level { info, warning };
VELNOR_WIRE_ENUM(Level, "info", "warning")
VELNOR_WIRE_ENUM_OBJECT_FORM(Level)

struct Point {
  std::int64_t x = 0;
  std::uint8_t y = 0;
};
BOOST_DESCRIBE_STRUCT(Point, (), (x, y))

struct Shape {
  std::string name;
  std::vector<Point> points;
  std::optional<Level> level;
  std::map<std::string, double> weights;
  std::optional<std::string> password;
  bool closed = false;
};
BOOST_DESCRIBE_STRUCT(Shape, (), (name, points, level, weights, password, closed))
constexpr json::Options json_options(const Shape*) {
  return {.defaulted = "closed", .secret = "password"};
}

struct Note {
  std::string text;
  std::optional<std::string> tag;
};
BOOST_DESCRIBE_STRUCT(Note, (), (text, tag))
constexpr json::Options json_options(const Note*) { return {.lenient = true, .present = "tag"}; }

// How a text is answered: "400 ..." for text that is not JSON, "422 ..." for JSON that does not
// fit, or "ok <the record written again>".
struct Answer {
  std::string plain;
  std::string with_path;
  friend bool operator==(const Answer&, const Answer&) = default;
};

void PrintTo(const Answer& answer, std::ostream* out) {
  *out << answer.plain << " | " << answer.with_path;
}

std::string rendered(const json::DecodeError& error, bool with_path) {
  try {
    json::detail::rethrow_with_position(error, with_path);
  } catch (const json::DecodeError& rendered) {
    return rendered.what();
  }
  return {};
}

// The reference: the whole text parsed into a tree first, the tree then decoded.
template <class T>
Answer through_tree(std::string_view text) {
  json::Node tree;
  try {
    tree = json::parse(text);
  } catch (const json::DecodeError& error) {
    return {"400 " + rendered(error, false), "400 " + rendered(error, true)};
  }
  try {
    return {"ok " + json::to_text(json::from_node<T>(tree)), {}};
  } catch (const json::DecodeError& error) {
    return {"422 " + rendered(error, false), "422 " + rendered(error, true)};
  }
}

template <class T, class Decode>
std::string answer(Decode decode) {
  try {
    return "ok " + json::to_text(decode());
  } catch (const json::SyntaxError& error) {
    return std::string("400 ") + error.what();
  } catch (const json::DecodeError& error) {
    return std::string("422 ") + error.what();
  }
}

template <class T>
Answer through_reader(std::string_view text) {
  Answer out{answer<T>([&] { return json::from_text<T>(text); }),
             answer<T>([&] { return json::from_text_with_path<T>(text); })};
  if (out.plain.starts_with("ok")) out.with_path.clear();
  return out;
}

template <class T>
Answer through_wiping_reader(std::string_view text) {
  Answer out{answer<T>([&] {
               T record{};
               wiping::decode_into(text, record);
               return record;
             }),
             {}};
  return out;
}

// Every text, and every prefix of it (a body cut short anywhere), is answered as the tree answers.
template <class T>
void expect_same_answers(const std::vector<std::string>& texts, std::size_t& compared) {
  for (const std::string& whole : texts) {
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      const std::string_view text = std::string_view(whole).substr(0, cut);
      const Answer expected = through_tree<T>(text);
      Answer seen = through_reader<T>(text);
      if (expected.plain.starts_with("ok")) seen.with_path.clear();
      ASSERT_EQ(seen, expected) << text;
      ASSERT_EQ(through_wiping_reader<T>(text).plain, expected.plain) << text;
      ++compared;
    }
  }
}

TEST(JsonReader, EveryRefusalIsAnsweredAsTheParsedTreeAnswersIt) {
  std::size_t compared = 0;
  expect_same_answers<JobRequest>(
      {
          R"({"id":"a","kind":"sha256","payload":{"n":[1,2.5e3,-0,"x\u00e9"]}})",
          R"({"id":"a","kind":"sha256","kind":"0","kind":"0","payload":1})",
          R"({"id":"a","kind":"sha256","x":0,"x":0,"payload":1})",
          R"({"id":"a","kind":"sha256","x":[0,0,0,{"a":[1,[2,[3]]]}],"payload":1})",
          R"({"id":"a","kind":"sha256","x":[0,0,)",
          R"({"id":"a","x":1,"payload":[1,])",
          R"({"id":7,"kind":"k","payload":null})",
          R"({"id":"a","kind":["k"],"payload":null,"require_available":"yes"})",
          R"({"id":"a","kind":"k"})",
          R"({"id":"a","kind":"k","payload":1,"require_available":true} x)",
          R"( { "id" : "a" ,
              "k\u0069nd" : "k" , "payload" : { } , "unknown\n" : 1 } )",
          R"(["a","k",{"p":1}])",
          R"(["a","k",{"p":1},true,5])",
          R"(["a"])",
          R"("a string")",
          R"({"id":"a","kind":"k","payload":1e999})",
          R"({"id":"a","kind":"k","payload":"\ud800"})",
          R"({"id":"a","kind":"k","payload":1,"payload":2})",
          R"({"id":"a\n","kind":"k","\u0078\"y":[1,"\ud83d\ude00"],"payload":1})",
          R"({"id":"a","\u006bind":"k","kind":"k\/","payload":"\u00e9"})",
          R"({"id":"a","kind":"k","payload":"\ud83d"})",
          R"({"id":"a","kind":"k","x":"\q","payload":1})",
      },
      compared);
  expect_same_answers<Heartbeat>(
      {
          R"({"node_id":"n","label":"l","capabilities":["a","b"],"version":"1","slots":2,)"
          R"("active_jobs":[],"sync_cursor":0,"telemetry":{"cpu_percent":1.5,"memory_percent":null}})",
          R"({"node_id":"n","label":"l","capabilities":["a",5],"version":"1","slots":2})",
          R"({"node_id":"n","label":"l","capabilities":"a","version":"1","slots":-1})",
          R"({"node_id":"n","slots":4294967296,"telemetry":{"cpu_percent":"x"}})",
          R"({"node_id":"n","telemetry":{"cpu_percent":1,"gpu":2}})",
          R"({"node_id":"n","telemetry":[1,2,3]})",
          R"({"node_id":"n","telemetry":[1]})",
          R"({"node_id":"n","active_jobs":[[],{}]})",
      },
      compared);
  expect_same_answers<Completion>(
      {
          R"({"node_id":"n","job_id":"j","claim_id":"c","result":{"a":[1,-2,3.25,"x",{"b":null}],"a":true},"error":null})",
          R"({"node_id":"n","job_id":"j","claim_id":"c","error":"e","result":[1e400]})",
          R"({"node_id":"n","job_id":"j","claim_id":"c","error":{"e":1}})",
      },
      compared);
  expect_same_answers<Shape>(
      {
          R"({"name":"s","points":[{"x":-1,"y":2},[3,4]],"level":{"warning":null},)"
          R"("weights":{"a":1,"a":2.5},"password":"p\u00e9","closed":true})",
          R"({"name":"s","points":[{"x":1,"y":256}],"weights":{}})",
          R"({"name":"s","points":[[1]],"weights":{}})",
          R"({"name":"s","points":[[1,2,3]],"weights":{}})",
          R"({"name":"s","points":[],"level":{"warning":1},"weights":{}})",
          R"({"name":"s","points":[],"level":{"info":null,"warning":null},"weights":{}})",
          R"({"name":"s","points":[],"level":"debug","weights":{"a":"b"}})",
          R"({"name":"s","points":[],"weights":{},"password":12345})",
          R"({"name":"s","points":[],"weights":{},"password":{"p":1}})",
          R"({"name":"s","points":[],"weights":[],"password":"p"})",
          R"({"name":"s","points":{"x":1},"weights":{}})",
          R"(["s",[],null,{},null])",
          R"(["s",[],null,{}])",
      },
      compared);
  expect_same_answers<Note>(
      {
          R"({"text":"t","tag":null,"other":[1,{"deep":[true]}]})",
          R"({"text":"t","other":1})",
          R"({"text":"t","tag":"a","text":"u"})",
      },
      compared);
  expect_same_answers<std::vector<std::map<std::string, std::optional<std::int64_t>>>>(
      {R"([{"a":1,"b":null},{"a":-9223372036854775808},{"a":9223372036854775808}])",
       R"([{"a":1.5}])"},
      compared);
  // Nesting at and past the limit, inside a value kept as text and inside one that is skipped.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string deeper = std::string(128, '[') + std::string(128, ']');
  expect_same_answers<JobRequest>({R"({"id":"a","kind":"k","payload":)" + deep + "}"}, compared);
  for (const std::string& body :
       {R"({"id":"a","kind":"k","payload":)" + deeper + "}",
        R"({"id":"a","kind":"k","x":)" + deep + R"(,"payload":1})",
        R"({"id":"a","kind":"k","x":)" + deeper + R"(,"payload":1})",
        R"({"id":"a","kind":"k","x":1,"y":)" + deeper + R"(,"payload":1})"}) {
    EXPECT_EQ(through_reader<JobRequest>(body), through_tree<JobRequest>(body)) << body;
    ++compared;
  }
  EXPECT_GT(compared, 2000u);
}

// A value read as text is the text its value is written as, refusals included: numbers in every
// spelling, escapes, repeated keys at any depth (the last value in the first place), nesting to
// the limit and past it, and every text cut short.
TEST(JsonReader, AValueReadAsTextIsWhatTheValueIsWrittenAs) {
  // An object of `count` members "k0".."k<count-1>", whose members at `again` come back at its end
  // with new values.
  const auto many_members = [](std::size_t count, std::vector<std::size_t> again) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
      text += R"("k)" + std::to_string(i) + R"(":)" + std::to_string(i) + ",";
    }
    for (std::size_t i : again) text += R"("k)" + std::to_string(i) + R"(":[)" + "\"again\"],";
    text.back() = '}';
    return text;
  };
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string deeper = std::string(128, '[') + std::string(128, ']');
  const std::vector<std::string> values = {
      R"({"a":[1,-2,3.25,"x",{"b":null}],"c":true,"d":false})",
      R"([0,-0,-0.0,1.0,1e2,1E+2,-1e-7,0.1,1e15,1e16,1e400,-1e400,123456789012345678901234])",
      R"([9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616])",
      R"([-9223372036854775808,-9223372036854775809,2.5e-324,1.7976931348623157e308])",
      R"(["\u00e9\/\b\f\n\r\t\"\\\u0001\u001f\ud83d\ude00","é"])",
      R"({"a":1,"b":2,"a":3})",
      R"([{"k":{"x":1,"y":{"z":[1],"z":[2]},"x":[3]}},{"k":1}])",
      R"({"\u0061":1,"a":2})",
      R"({"ab":1,"a\u0062":{},"c":[]} )",
      R"({"a":0,"x":[1,{"y":1,"y":{"z":1,"z":[2]}}],"a":{"b":"}"}})",
      R"({"x":[1,2],"a":0,"a":1e2})",
      R"({"a":1,"b":2,"a":"3,\"}","b":[4,"]"],"c":5,"b":6})",
      R"([{"a":1},{"a":1,"a":{"a":2,"a":3}},{"b":{},"b":[]}])",
      R"({"é":1,"\u00e9":2,"\"":3,"\u0022":4,"\\":5,"\/":6,"/":7})",
      many_members(40, {1, 38}),
      many_members(70, {0, 69, 3, 35}),
      R"( [ 1 , { } , [ ] , "" ] )",
      R"([1,2,])",
      R"({"a":1,})",
      R"({"a" 1})",
      R"([01])",
      R"(["\q"])",
      R"(["\ud800"])",
      R"([1.])",
      R"([-])",
      R"(tru)",
      "[\"\x01\"]",
      deep,
      deeper,
      "[" + deep + "]",
      R"({"a":)" + deep + "}",
  };
  std::size_t compared = 0;
  for (const std::string& whole : values) {
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      const std::string_view text = std::string_view(whole).substr(0, cut);
      ASSERT_EQ(
          answer<json::ValueText>([&] { return json::from_text<json::ValueText>(text); }),
          answer<boost::json::value>([&] { return json::from_text<boost::json::value>(text); }))
          << text;
      ++compared;
    }
  }
  // As the coordinator reads a completion: answered as the worker's record is, and as the tree.
  std::vector<std::string> reports;
  for (const std::string& value : values) {
    reports.push_back(R"({"node_id":"n","job_id":"j","claim_id":"c","result":)" + value +
                      R"(,"error":null})");
  }
  reports.push_back(R"({"node_id":"n","job_id":"j","claim_id":"c","result":1,"result":2})");
  reports.push_back(R"(["n","j","c",{"a":1,"a":2},null])");
  reports.push_back(R"(["n","j","c"])");
  expect_same_answers<CompletionText>(reports, compared);
  for (const std::string& whole : reports) {
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      const std::string_view text = std::string_view(whole).substr(0, cut);
      ASSERT_EQ(through_reader<CompletionText>(text), through_reader<Completion>(text)) << text;
    }
  }
  EXPECT_GT(compared, 2000u);
}

// Two keys, quotes included, whose texts share std::hash (a fixed function: such pairs are made
// offline).
const std::string kCollidingKeys[] = {R"("AAAAAAAbbbbbbbbAAAAAAAAbbbbbbbb")",
                                      R"("AAAAAAAbbbbbbbbB8mJk51E*5>7%~N`")"};

// The text of a value read with a limit (ParseOptions::max_value_text), or its refusal.
std::string limited(std::string_view text, std::size_t limit) {
  json::ParseOptions options;
  options.max_value_text = limit;
  return answer<json::ValueText>([&] {
    json::ValueText value;
    json::decode_text(text, value, options);
    return value;
  });
}

// What writing the value `text` costs beside its text, over its size: the bytes of keys it reads
// and the notes it sorts.
struct CostPerByte {
  double key_reads;
  double notes_sorted;
};
CostPerByte cost_per_byte(std::string_view text, std::size_t limit) {
  json::ParseOptions options;
  options.max_value_text = limit;
  json_reader::Reader reader(text, options);
  std::string out;
  const value_text::Cost cost = value_text::write(reader, out, 0, limit);
  const auto size = static_cast<double>(text.size());
  return {static_cast<double>(cost.key_bytes_read) / size,
          static_cast<double>(cost.notes_sorted) / size};
}
double keys_read(std::string_view text, std::size_t limit) {
  return cost_per_byte(text, limit).key_reads;
}

// The most a byte of a key can be read, the key holding an escape (spelt L bytes, decoding to
// no more), as the writer counts it: the first walk's reading 3L (to the escape, sizing, decoding);
// its hash 2L (the decoded text written again); the check of a run, as the new key (decoded and
// compared, 4L) and as the one before the next (decoded, 2L); in a merge, as a fresh note found
// (2L) and compared with the standing one (4L); in the next, as the standing note found and
// decoded (4L); in that merge, its group found to hold other keys, found, decoded and told apart
// byte by byte (6L); the second walk's reading 3L. 3 + 2 + 6 + 6 + 4 + 6 + 3 = 30. (Placing a
// key among those told apart before reads it, and them, only where they match, 2L; a key placed
// so was told apart as a fresh note and never stood, so that path is shorter.) A plain key: 1 + 1
// + 2 + 4 + 2 + 4 + 1 = 15. Whatever the key, each member costs a few readings more than its key's
// bytes (the bytes where two keys first differ, or where a text ends), and a member is 4 bytes
// at least beside them.
constexpr double kMostKeyReadingPerByte = 30;

// The most notes sorted per byte: a member is 5 bytes at least (`"":0` and a comma or a brace),
// with one note at most. A merge sorts the notes its object holds and those added since; it comes
// once the added are twice as many as those held, or, once the writing has stopped, as few as a
// quarter: at most 5 notes sorted for each added. The object's close sorts what it holds once
// more, and its plan sorts each key once: 7 per 5 bytes.
constexpr double kMostNotesSortedPerByte = 1.4;

// Read with a limit, a value's text is the same as without one while it is within the limit, and
// one over it holds the limit and one byte, whatever passed it: an object that repeats a key
// is judged on what it keeps (the last value of each key), not on what was sent. A refused text is
// refused as without a limit, wherever it is cut.
TEST(JsonReader, AValueTextOverItsLimitHoldsTheLimitAndOneByte) {
  const std::string long_text = "\"" + std::string(300, 'x') + "\"";
  std::string distinct = "{";
  for (int i = 0; i < 300; ++i) distinct += R"("key)" + std::to_string(i) + R"(":0,)";
  std::string replaced = R"({"a":)" + long_text + ",";
  for (int i = 0; i < 300; ++i) replaced += R"("a":)" + std::to_string(i) + ",";
  const std::vector<std::string> values = {
      R"({"a":)" + long_text + R"(,"a":1})",
      R"({"a":1,"b":)" + long_text + R"(,"a":2})",
      R"({"b":)" + long_text + R"(,"a":{"c":)" + long_text + R"(,"c":[1,2]},"b":0})",
      R"([{"a":)" + long_text + R"(,"a":1},)" + long_text + "]",
      R"([1e15,1e15,1e15,"\u00e9\u0001\/",{"k":1,"k":)" + long_text + "}]",
      R"({"a":[)" + long_text + "," + long_text + R"(],"b":1,"a":[1,[2,)" + long_text + "]]}",
      distinct + R"("key0":1})",
      replaced + R"("b":[],"a":[]})",
      // A repeat stops the writing before the limit does, and what follows passes the limit.
      R"([{"a":1,"a":2},)" + long_text + "]",
      R"({"b":[{"a":1,"a":2},{"c":[)" + long_text + R"(]}],"d":0})",
      // Two keys whose written texts share a hash: nothing is replaced, the object closes as long
      // as it was written.
      "{" + kCollidingKeys[0] + ":0," + kCollidingKeys[1] + ":" + long_text + "}",
      "[{" + kCollidingKeys[0] + ":0," + kCollidingKeys[1] + R"(:"pp"},)" + long_text + "]",
      "{" + kCollidingKeys[1] + ":0," + kCollidingKeys[0] + ":" + long_text + "," +
          kCollidingKeys[1] + ":1}",
  };
  ASSERT_EQ(std::hash<std::string_view>{}(kCollidingKeys[0]),
            std::hash<std::string_view>{}(kCollidingKeys[1]));
  for (const std::string& value : values) {
    const std::string written = json::serialize(json::from_text<boost::json::value>(value));
    for (std::size_t limit = 0; limit <= written.size() + 1; ++limit) {
      const std::string seen = limited(value, limit);
      if (written.size() <= limit) {
        ASSERT_EQ(seen, "ok " + written) << limit << " " << value;
      } else {
        ASSERT_EQ(seen.size(), 3 + limit + 1) << limit << " " << value;
      }
    }
    for (std::size_t cut = 0; cut < value.size(); ++cut) {
      const std::string_view text = std::string_view(value).substr(0, cut);
      const std::string expected = limited(text, static_cast<std::size_t>(-1));
      for (std::size_t limit : {0u, 7u, 200u}) {
        if (expected.starts_with("ok ")) continue;
        ASSERT_EQ(limited(text, limit), expected) << limit << " " << text;
      }
    }
  }
}

// What reading `text` as a value's text with a limit asks of the heap: the bytes asked for, and
// the most held at once.
struct HeapCost {
  std::size_t allocated;
  std::size_t most_held;
};
HeapCost heap_reading(std::string_view text, std::size_t limit) {
  json::ParseOptions options;
  options.max_value_text = limit;
  support::HeapWatch watch;
  json::ValueText value;
  json::decode_text(text, value, options);
  return {watch.allocated_bytes(), watch.most_held_bytes()};
}
std::size_t allocated_reading(std::string_view text, std::size_t limit) {
  return heap_reading(text, limit).allocated;
}

// A repeated key costs about the text: a repeat in a small object at the end of a long list, or in
// a large object, a few times the value's text (never a value built for it), and a text over the
// limit a few times the limit, however long it is and wherever it repeats a key.
TEST(JsonReader, ARepeatedKeyCostsAboutTheText) {
  for (int count : {50000, 200000}) {
    SCOPED_TRACE(count);
    std::string list = "[";
    for (int i = 0; i < 2 * count; ++i) list += "0,";
    const std::string repeat_last = list + R"({"a":0,"a":1}])";
    std::string members;
    for (int i = 0; i < count; ++i) members += R"("k)" + std::to_string(i) + R"(":0,)";
    const std::string repeat_first = R"({"a":0,)" + members + R"("a":1})";
    for (const std::string* text : {&repeat_last, &repeat_first}) {
      EXPECT_LT(allocated_reading(*text, static_cast<std::size_t>(-1)), 8 * text->size())
          << text->substr(0, 20);
      EXPECT_LT(allocated_reading(*text, 10000), 32 * 10000) << text->substr(0, 20);
    }
  }
}

// An object of `count` members of the key `key`.
std::string one_key(std::size_t count, std::string_view key = R"("")") {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += key;
    text += ":0";
  }
  return text + "}";
}

// An object of `keys` (quoted), then those at `again` with new values.
std::string object_of(const std::vector<std::string>& keys, const std::vector<std::size_t>& again) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) text += keys[i] + ":" + std::to_string(i) + ",";
  for (std::size_t i : again) text += keys[i] + R"(:"again",)";
  text.back() = '}';
  return text;
}

std::vector<std::string> quoted(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) out.push_back("\"" + key + "\"");
  return out;
}

// Two short keys whose hashes fold alike, in turn, as a client finds them by trying short keys.
std::string folding_pair_in_turn(std::size_t size) {
  const auto& [a, b] = support::short_keys_folding_alike().front();
  return support::keys_in_turn(a, b, size);
}

// A flat object of distinct short keys, two of whose hashes fold alike.
std::string flat_short_keys(std::size_t size) {
  const auto& [a, b] = support::short_keys_folding_alike().front();
  return support::short_keys_object({a, b}, size);
}

// The same, its first key again as its last member: the object plans every key.
std::string flat_short_keys_first_again(std::size_t size) {
  const auto& [a, b] = support::short_keys_folding_alike().front();
  std::string text = support::short_keys_object({a, b}, size - 16);
  text.back() = ',';
  return text + "\"" + a + "\":1}";
}

// Distinct keys (quoted) whose hashes fold alike, each its own whole hash, as a client makes them
// by solving each key's last block: of 23 characters, all of one fold; and of 15 characters, in
// groups of three, each group its own fold. Made once, enough for values of 8 * 64 KiB.
const std::vector<std::string>& keys_of_one_fold() {
  static const std::vector<std::string> keys = quoted(support::keys_folding_alike(1, 19000, 23));
  return keys;
}
const std::vector<std::string>& keys_folding_in_threes() {
  static const std::vector<std::string> keys = quoted(support::keys_folding_alike(6600, 3, 15));
  return keys;
}

// An object of distinct keys of one fold, at most `size` bytes long (28 a member).
std::string one_fold_object(std::size_t size) {
  std::string text = "{";
  for (const std::string& key : keys_of_one_fold()) {
    if (text.size() + key.size() + 3 > size) break;
    text += key + ":0,";
  }
  text.back() = '}';
  return text;
}

// Groups of three keys folding alike, then the first of each group again, which takes the last
// value to its first place: at most `size` bytes long (80 a group).
std::string folding_threes_first_again(std::size_t size) {
  const std::vector<std::string>& keys = keys_folding_in_threes();
  const std::size_t groups = std::min(keys.size() / 3, size / 80);
  std::string text = "{";
  for (std::size_t i = 0; i < 3 * groups; ++i) text += keys[i] + ":0,";
  for (std::size_t i = 0; i < 3 * groups; i += 3) text += keys[i] + ":1,";
  text.back() = '}';
  return text;
}

// Repeats at every depth, in every order, in objects large enough to be merged while open, keys
// spelt with escapes and keys whose hashes collide: each value is written as the tree writes it,
// and with a limit, as that text, or the limit and one byte.
TEST(JsonReader, ARepeatedKeyAtAnyDepthIsWrittenAsTheTreeWritesIt) {
  const std::string long_text = "\"" + std::string(3000, 't') + "\"";
  std::vector<std::string> members;
  for (int i = 0; i < 700; ++i) members.push_back("\"k" + std::to_string(i) + "\"");
  std::vector<std::size_t> every_third;
  for (std::size_t i = 0; i < 6000; ++i) every_third.push_back((i * 3) % 700);
  std::vector<std::string> spelt = members;
  for (std::size_t i = 0; i < spelt.size(); i += 2) spelt[i] = "\"\\u006b" + spelt[i].substr(2);
  const std::vector<std::string> colliding = quoted(support::keys_sharing_one_hash(300));
  std::vector<std::size_t> some_colliding;
  for (std::size_t i = 0; i < 2000; ++i) some_colliding.push_back((i * 7) % 300);
  // Keys that fold alike, plain and with an escape, in an object merged while it is open, some of
  // whose members hold an object of such keys merged while open too.
  const auto& folding = support::short_keys_folding_alike();
  const auto escaped_first = [](const std::string& key) {
    char first[8];
    std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned char>(key[0]));
    return "\"" + std::string(first) + key.substr(1) + "\"";
  };
  const std::vector<std::string> outer = {
      "\"" + folding[0].first + "\"", "\"" + folding[0].second + "\"",
      escaped_first(folding[0].first), colliding[0], colliding[1]};
  const std::vector<std::string> inner = {
      "\"" + folding[1].first + "\"", "\"" + folding[1].second + "\"",
      escaped_first(folding[1].second), "\"" + folding[0].first + "\""};
  std::string nested_folding = "{";
  for (std::size_t i = 0; i < 2100; ++i) {
    nested_folding += outer[i % outer.size()] + ":";
    if (i % 500 == 499) {
      nested_folding += "{";
      for (std::size_t j = 0; j < 1100; ++j) {
        nested_folding += inner[j * 3 % inner.size()] + ":" + std::to_string(j) + ",";
      }
      nested_folding.back() = '}';
    } else {
      nested_folding += std::to_string(i);
    }
    nested_folding += ",";
  }
  nested_folding.back() = '}';
  // Many keys of one fold, some twice, some spelt with an escape the second time, in an object
  // merged while open: each merge places keys told apart among many held.
  const std::vector<std::string> one_fold(keys_of_one_fold().begin(),
                                          keys_of_one_fold().begin() + 2500);
  std::string one_fold_again = "{";
  for (std::size_t i = 0; i < one_fold.size(); ++i) {
    one_fold_again += one_fold[i] + ":" + std::to_string(i) + ",";
    if (i % 3 == 0) one_fold_again += one_fold[i * 7 % (i + 1)] + ":true,";
    if (i % 11 == 0) one_fold_again += escaped_first(one_fold[i / 2].substr(1, 23)) + ":null,";
  }
  one_fold_again.back() = '}';
  const std::vector<std::string> values = {
      nested_folding,
      one_fold_again,
      folding_threes_first_again(60000),
      support::repeating_nest(126, long_text, "x a x"),
      support::repeating_nest(126, long_text, "a x x"),
      support::repeating_nest(126, long_text, "x x a"),
      R"({"n":)" + support::repeating_nest(125, long_text, "x a x") + R"(,"n":0})",
      R"({"n":)" + support::repeating_nest(125, long_text, "a x x") +
          R"(,"m":[1,2],"n":{"n":1,"n":2}})",
      "[" +
          support::repeating_nest(40, "[" + support::repeating_nest(40, "1", "x a x") + "]",
                                  "x a x") +
          "]",
      one_key(5000),
      one_key(5000, R"("k")").substr(0, 6 * 5000) + R"(,"k":)" + long_text + "}",
      object_of(members, every_third),
      object_of(members, {699, 0, 350}),
      "[" + object_of(spelt, every_third) + "," + object_of(members, every_third) + "]",
      object_of(colliding, {}),
      object_of(colliding, some_colliding),
      R"({"a":1,"\u0061":2,"a":3,"b":4,"\u0062":5})",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 80));
    const std::string written = json::serialize(json::from_text<boost::json::value>(value));
    ASSERT_EQ(json::from_text<json::ValueText>(value).text, written);
    for (std::size_t limit : {std::size_t{0}, std::size_t{40}, written.size() / 2,
                              written.size() - 1, written.size(), written.size() + 1}) {
      const std::string seen = limited(value, limit);
      if (written.size() <= limit) {
        ASSERT_EQ(seen, "ok " + written) << limit;
      } else {
        ASSERT_EQ(seen.size(), 3 + limit + 1) << limit;
      }
    }
  }
}

// Random values, from a fixed seed, in which keys repeat (in every spelling, colliding ones and
// short ones whose hashes fold alike among them) at every depth, around texts long and short and
// objects large enough to be merged while open: each is written as the tree writes it, within any
// limit, and as the limit and one byte past it.
TEST(JsonReader, RandomValuesAreWrittenAsTheTreeWritesThemWithinAnyLimit) {
  std::mt19937 random(20261216);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const auto& folding = support::short_keys_folding_alike();
  char spelt[8];  // the first of them, its first character escaped
  std::snprintf(spelt, sizeof spelt, "\\u%04x", static_cast<unsigned char>(folding[0].first[0]));
  const std::vector<std::string> keys = {
      R"("a")",
      R"("b")",
      "\"" + folding[0].first + "\"",
      "\"" + folding[0].second + "\"",
      "\"" + folding[1].first + "\"",
      "\"" + folding[1].second + "\"",
      std::string("\"") + spelt + folding[0].first.substr(1) + "\"",
      R"("\u0061")",
      R"("")",
      kCollidingKeys[0],
      kCollidingKeys[1],
      "\"\\u0041" + kCollidingKeys[0].substr(2),
      R"("c\"d")",
      R"("\u00e9")",
      R"("é")"};
  // Now and then a long key: one plain, the same with an escape, one of escapes, and two that
  // share a hash and a long prefix.
  const std::vector<std::string> sharing =
      quoted(support::keys_sharing_one_hash(2, std::string(295, 'p')));
  const std::vector<std::string> long_keys = {
      "\"" + std::string(300, 'k') + "\"", "\"\\u006b" + std::string(299, 'k') + "\"",
      "\"" + support::escaped_key(150) + "\"", sharing[0], sharing[1]};
  const auto key = [&] {
    return pick(5) == 0 ? long_keys[pick(long_keys.size())] : keys[pick(keys.size())];
  };
  // Large objects take keys of one fold too, some of them also spelt with an escape: each merge
  // tells many apart and places them among many held.
  std::vector<std::string> one_fold(keys_of_one_fold().begin(), keys_of_one_fold().begin() + 300);
  for (std::size_t i = 0; i < 300; i += 5) {
    std::snprintf(spelt, sizeof spelt, "\\u%04x", static_cast<unsigned char>(one_fold[i][1]));
    one_fold.push_back("\"" + std::string(spelt) + one_fold[i].substr(2));
  }
  const std::vector<std::string> scalars = {"0",
                                            "-0",
                                            "1e2",
                                            "2.50",
                                            "true",
                                            "null",
                                            "\"\"",
                                            "\"x\\ny\"",
                                            "123456789012345678901234",
                                            "\"" + std::string(40, 'l') + "\""};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const std::size_t kind = depth > 5 ? 0 : pick(6);
    if (kind <= 1) return scalars[pick(scalars.size())];
    if (kind == 2) {
      std::string text = "[";
      for (std::size_t i = 0, n = pick(4); i < n; ++i) text += (i ? "," : "") + value(depth + 1);
      return text + "]";
    }
    // Now and then an object large enough to be merged while it is open.
    const std::size_t members = pick(20) == 0 ? 1500 + pick(1500) : pick(6);
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
      if (i != 0) text += ',';
      const std::size_t source = members > 100 ? pick(3) : 2;
      text += source == 0   ? "\"k" + std::to_string(pick(members)) + "\""
              : source == 1 ? one_fold[pick(one_fold.size())]
                            : key();
      text += ':' + (members > 100 ? scalars[pick(scalars.size())] : value(depth + 1));
    }
    return text + "}";
  };
  for (int round = 0; round < 400; ++round) {
    const std::string text = value(0);
    const std::string written = json::serialize(json::from_text<boost::json::value>(text));
    ASSERT_EQ(limited(text, static_cast<std::size_t>(-1)), "ok " + written) << text;
    const CostPerByte cost = cost_per_byte(text, static_cast<std::size_t>(-1));
    ASSERT_LE(cost.key_reads, kMostKeyReadingPerByte) << text;
    ASSERT_LE(cost.notes_sorted, kMostNotesSortedPerByte) << text;
    for (int i = 0; i < 8; ++i) {
      const std::size_t limit = i < 3 ? written.size() - 1 + i : pick(written.size() + 1);
      const std::string seen = limited(text, limit);
      if (written.size() <= limit) {
        ASSERT_EQ(seen, "ok " + written) << limit << " " << text;
      } else {
        ASSERT_EQ(seen.size(), 3 + limit + 1) << limit << " " << text;
      }
      if (i == 3) {
        ASSERT_LE(keys_read(text, limit), kMostKeyReadingPerByte) << limit << " " << text;
      }
    }
  }
}

// Each byte of a key is read a few times, whatever its spelling and length, however often it
// repeats and however large its object: each shape's reading of keys over its size is about the
// same at n and at 8n bytes, with a limit and without, where reading a key again at each of its
// escapes, at each merge of its object or at each comparison of a sort would grow with the size.
// So are the notes its merges sort, which merging too often, or holding too many notes, would
// grow.
TEST(JsonReader, AKeyIsReadAFewTimesWhateverItsSpellingLengthAndObject) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // `count` keys whose hashes collide (each `prefix` and 32 characters when a prefix is given), in
  // turn and again until the text is `size` bytes long, each member beside one of a short key.
  const auto sharing = [](std::size_t count, std::string_view prefix, std::size_t size) {
    const std::vector<std::string> keys = quoted(support::keys_sharing_one_hash(count, prefix));
    std::string text = "{";
    while (text.size() < size) {
      for (const std::string& key : keys) text += key + R"(:0,"s":0,)";
    }
    text.back() = '}';
    return text;
  };
  const std::pair<const char*, std::function<std::string(std::size_t)>> shapes[] = {
      {"an escaped key repeated",
       [](std::size_t n) { return support::repeated_long_key(support::escaped_key(n / 4), 0); }},
      {"a run of one escaped key",
       [](std::size_t n) { return one_key(n / 512, "\"" + support::escaped_key(250) + "\""); }},
      {"a long key among short members",
       [](std::size_t n) { return support::repeated_long_key(std::string(n / 8, 'k'), n); }},
      {"a long escaped key among short members",
       [](std::size_t n) { return support::repeated_long_key(support::escaped_key(n / 16), n); }},
      {"long keys sharing a hash and a prefix, in turn",
       [&](std::size_t n) { return sharing(3, std::string(n / 32 * 8 + 7, 'p'), n); }},
      {"keys sharing a hash, in turn among short members",
       [&](std::size_t n) { return sharing(n / 512, "", n); }},
      // Two keys that share a hash, each a third of the value with a leading escape, and one of
      // them repeated around a short member: merged among the short members after them, the
      // other is told apart from it at the close.
      {"a long key repeated, then one sharing its hash after many short members",
       [](std::size_t n) {
         const std::string prefix = "\\n" + std::string(n / 3 / 8 * 8 + 5, 'p');
         const std::vector<std::string> keys = quoted(support::keys_sharing_one_hash(2, prefix));
         std::string text = "{" + keys[0] + R"(:0,"x":0,)" + keys[0] + ":0";
         for (int i = 0; i < 1100; ++i) text += ",\"" + std::to_string(i % 26) + "\":0";
         return text + "," + keys[1] + ":0}";
       }},
      // Keys sharing a hash and a long prefix, each once, then one of them again after each
      // thousand short members: placed among the others at each merge, it reads them only where
      // they differ from it, not the prefix they all share.
      {"keys sharing a hash and a prefix, then one again at each merge",
       [](std::size_t n) {
         const std::vector<std::string> keys =
             quoted(support::keys_sharing_one_hash(n / 4096, std::string(1023, 'p')));
         std::string text = "{";
         for (const std::string& key : keys) text += key + ":0,";
         for (std::size_t round = 0; text.size() < n; ++round) {
           for (int i = 0; i < 1100; ++i) text += "\"" + std::string(1, 'a' + i % 26) + "\":0,";
           text += keys[round % keys.size()] + ":1,";
         }
         text.back() = '}';
         return text;
       }},
      {"two short keys whose hashes fold alike, in turn",
       [](std::size_t n) { return folding_pair_in_turn(n); }},
      {"a flat object of short keys, two of them folding alike",
       [](std::size_t n) { return flat_short_keys(n); }},
      {"distinct keys all of one fold", one_fold_object},
      {"groups of three keys folding alike, then the first of each again",
       folding_threes_first_again},
      // A key spelt six times as long as it is written, then that key as it is written, again and
      // again: the long spelling, standing for those compared before it, is read once, not once
      // for each comparison.
      {"a key spelt long, then written short again and again",
       [](std::size_t n) {
         std::string spelt;
         for (std::size_t i = 0; i < n / 64; ++i) spelt += "\\u006b";
         const std::string key = "\"" + std::string(n / 64, 'k') + "\"";
         std::string text = "{\"" + spelt + "\":0";
         while (text.size() < n) text += ",\"x\":0," + key + ":1";
         return text + "}";
       }},
  };
  constexpr std::size_t kSize = 64 * 1024;
  for (const auto& [name, shape] : shapes) {
    for (const std::size_t limit : {kNone, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(name) + (limit == kNone ? "" : ", limited"));
      const std::string small = shape(kSize);
      const std::string large = shape(8 * kSize);
      for (const std::string* text : {&small, &large}) {
        ASSERT_EQ(limited(*text, kNone),
                  "ok " + json::serialize(json::from_text<boost::json::value>(*text)));
      }
      const CostPerByte at_n = cost_per_byte(small, limit);
      const CostPerByte at_8n = cost_per_byte(large, limit);
      EXPECT_LE(at_8n.key_reads, kMostKeyReadingPerByte);
      EXPECT_LE(at_8n.key_reads, 1.25 * at_n.key_reads + 0.5) << at_n.key_reads;
      EXPECT_LE(at_8n.notes_sorted, kMostNotesSortedPerByte);
      EXPECT_LE(at_8n.notes_sorted, 1.25 * at_n.notes_sorted + 0.1) << at_n.notes_sorted;
    }
  }
}

// A shape of value whose cost to the heap is bounded: made `size` bytes long, about, and the most
// of that cost over its text's size without a limit.
struct HeapShape {
  const char* name;
  std::function<std::string(std::size_t)> make;
  double most;
};

// Each shape, at n and 8n bytes, with a limit and without: written as the tree writes it, and its
// `measure` of what reading it asks of the heap over its text's size the same bound at both sizes
// (`most` without a limit; with a limit of 1,000 bytes, a tenth of a byte).
void expect_heap_bound(std::span<const HeapShape> shapes, std::size_t HeapCost::*measure) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  constexpr std::size_t kSize = 64 * 1024;
  for (const HeapShape& shape : shapes) {
    for (const std::size_t limit : {kNone, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(shape.name) + (limit == kNone ? "" : ", limited"));
      double per_byte[2] = {};
      for (const std::size_t size : {kSize, 8 * kSize}) {
        const std::string text = shape.make(size);
        ASSERT_GT(text.size(), size * 9 / 10);
        ASSERT_EQ(limited(text, kNone),
                  "ok " + json::serialize(json::from_text<boost::json::value>(text)));
        per_byte[size == kSize ? 0 : 1] = static_cast<double>(heap_reading(text, limit).*measure) /
                                          static_cast<double>(text.size());
      }
      EXPECT_LE(per_byte[1], limit == kNone ? shape.most : 0.1);
      EXPECT_LE(per_byte[1], 1.25 * per_byte[0]) << per_byte[0];
    }
  }
}

// Keys whose hashes fold alike cost what their bytes cost, at n and 8n bytes, with a limit and
// without: two short keys in turn (a value of two members), alone or replaced by a later member of
// their object's key, and a flat object of distinct short keys, two of them folding alike, which
// repeats no key. What is allocated over the text's size is the same bound at both sizes.
TEST(JsonReader, KeysWhoseHashesFoldAlikeCostWhatTheirBytesCost) {
  // Without a limit the text written is sized for the text read (1); the flat object's notes are
  // 8 bytes a member of 8 bytes, grown by doubling (2).
  const HeapShape shapes[] = {
      {"a pair in turn", folding_pair_in_turn, 1.2},
      {"a pair in turn, replaced",
       [](std::size_t n) { return R"({"n":)" + folding_pair_in_turn(n) + R"(,"n":0})"; }, 1.2},
      {"a flat object of short keys", flat_short_keys, 3.2},
  };
  expect_heap_bound(shapes, &HeapCost::allocated);
}

// Keys told apart by their texts, and an object's plan, hold about what the notes they replace
// held, at n and 8n bytes, with a limit and without: distinct keys whose hashes fold alike, all
// of one fold or in groups of three, and keys sharing a whole hash, each told apart from the
// others of its hash; and an object of short keys that plans every key at its close. The most
// held at once over the text's size is the same bound at both sizes. Without a limit the text
// written is sized for the text read (1); each member is noted (8 bytes) in a list grown by
// doubling; a key told apart is held as 16 bytes in a list grown by half again, and a merge tells
// its group apart where its notes stand, into 20 bytes a new key; a plan is made over its
// object's notes and keeps 4 bytes a key. Over a limit, an object is given up once its keys prove
// it over. (Holding each key told apart as 24 bytes, and a merge's scratch at twice its size, held
// 2.8 to 4.6.)
TEST(JsonReader, KeysToldApartAndPlansHoldAboutWhatTheirNotesDid) {
  const HeapShape shapes[] = {
      {"keys of one fold (28 bytes a key)", one_fold_object, 2.3},
      {"groups of three folding alike, then the first of each again (27 bytes a key)",
       folding_threes_first_again, 2.9},
      {"keys sharing a whole hash (36 bytes a key)",
       [](std::size_t n) { return object_of(quoted(support::keys_sharing_one_hash(n / 36)), {}); },
       2.0},
      {"short keys, the first again last (8 bytes a key)", flat_short_keys_first_again, 2.8},
  };
  expect_heap_bound(shapes, &HeapCost::most_held);
}

// Writing a value costs a few times its text, however deep its repeats and whatever its keys:
// nests of objects that repeat a key around a long text, a text that a later repeat shrinks to
// almost nothing, an object of one key many times, keys that share one hash, members whose values
// plan objects that the next member replaces. Over a limit, what was sent beyond it costs nothing
// more.
TEST(JsonReader, AValueTextCostsAFewTimesItsTextAtAnyDepth) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::string long_text = "\"" + std::string(2000000, 't') + "\"";
  // Each member replaces the one before it, and what was planned inside it with it.
  std::string replaced = "{";
  for (int i = 0; i < 200000; ++i) replaced += R"("k":{"":0,"":0},)";
  replaced.back() = '}';
  struct Case {
    std::string text;
    std::size_t limit;
    double most;  // bytes allocated, over the text's size
  };
  const Case cases[] = {
      {support::repeating_nest(126, long_text, "x a x"), kNone, 1.2},
      {support::repeating_nest(126, long_text, "a x x"), kNone, 1.2},
      {R"({"n":)" + support::repeating_nest(125, long_text, "x a x") + R"(,"n":0})", 100000, 0.1},
      {one_key(400000), kNone, 1.2},
      {one_key(400000), 100000, 0.1},
      {object_of(quoted(support::keys_sharing_one_hash(2000)), {}), kNone, 3},
      {replaced, kNone, 1.2},
  };
  for (const Case& c : cases) {
    EXPECT_LT(static_cast<double>(allocated_reading(c.text, c.limit)), c.most * c.text.size())
        << c.text.substr(0, 60);
  }
}

// Answers that the tree gives for a refused body, kept here as they stand: a syntax error after a
// shape error wins, and a shape error is placed at the end of the key that caused it.
TEST(JsonReader, ASyntaxErrorAnywhereWinsOverAShapeErrorBeforeIt) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"id":"a","kind":"sha256","x":0,"x":0})",
       "422 unknown field `x`, expected one of `id`, `kind`, `payload`, `require_available` at "
       "line 1 column 29"},
      {R"({"id":"a","kind":"sha256","x":[0,)", "400 EOF while parsing a value at line 1 column 33"},
      {R"({"id":"a","kind":"sha256","kind":"0"})",
       "422 duplicate field `kind` at line 1 column 32"},
      {R"({"id":"a","kind":"sha256","kind":"0",})", "400 key must be a string at line 1 column 38"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(through_reader<JobRequest>(c.body).plain, c.expected) << c.body;
  }
}

// A refused body holds nothing past the point where it was refused, and a list that its reader
// refuses past a bound holds no more than the bound: the memory a body asks for is bounded by what
// is kept, not by how many members or elements the text repeats.
TEST(JsonReader, WhatARefusedTextKeepsIsBoundedWhateverItRepeats) {
  auto allocated = [](auto decode) {
    support::HeapWatch watch;
    try {
      decode();
    } catch (const json::DecodeError&) {
    }
    return watch.allocated_bytes();
  };
  auto repeated = [](std::string_view head, std::string_view item, std::size_t count,
                     std::string_view tail) {
    std::string text(head);
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) text += ',';
      text += item;
    }
    text += tail;
    return text;
  };
  for (std::size_t count : {10u, 100000u}) {
    SCOPED_TRACE(count);
    const std::string bodies[] = {
        repeated(R"({"id":"a","kind":"sha256",)", R"("kind":"0")", count, "}"),
        repeated(R"({"id":"a","kind":"sha256",)", R"("x":0)", count, "}"),
        repeated(R"({"id":"a","kind":"sha256","x":[)", "0", count, "]}"),
        repeated(R"({"id":"a","kind":"sha256","x":[)", R"({"a":[[[]]]})", count, "]}"),
    };
    for (const std::string& body : bodies) {
      EXPECT_LT(allocated([&] { return json::from_text<JobRequest>(body); }), 4096u) << body;
    }
    // A known list whose first element is refused, and a map whose first value is: the rest is
    // only checked, as an unknown member's value is, by either reader.
    std::string weights = R"({"name":"s","points":[],"weights":{"w":"x")";
    for (std::size_t i = 0; i < count; ++i) weights += R"(,"k)" + std::to_string(i) + R"(":1)";
    const std::string shapes[] = {
        repeated(R"({"name":"s","points":["p",)", R"({"x":1,"y":2})", count, "]}"),
        repeated(R"({"name":"s","points":[{"x":1,"y":256},)", "[1,2]", count, "]}"),
        weights + "}}",
    };
    for (const std::string& body : shapes) {
      EXPECT_LT(allocated([&] { return json::from_text<Shape>(body); }), 4096u)
          << body.substr(0, 60);
      EXPECT_LT(allocated([&] {
                  Shape shape;
                  wiping::decode_into(body, shape);
                }),
                4096u)
          << body.substr(0, 60);
    }
    const std::string listed = repeated(R"({"node_id":"n","capabilities":[)", R"("c")", count,
                                        R"(],"label":"","version":"","slots":1})");
    Heartbeat beat;
    EXPECT_LT(allocated([&] { json::decode_text(listed, beat); }),
              (Heartbeat::kMaxListed + 1) * 64 + 4096);
    EXPECT_EQ(beat.capabilities.size(), std::min<std::size_t>(count, Heartbeat::kMaxListed + 1));
  }
}

}  // namespace
