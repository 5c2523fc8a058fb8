/*
 * Exercises the JSON codec in both directions: text is decoded into records, enumerations or a
 * node tree, and values are written back as compact text. Small local records and enumerations
 * cover rules that the protocol records do not isolate, such as integer widths and wildcard
 * defaults. Failures are compared as whole strings, so the wording, line and column of a
 * DecodeError are part of the contract checked here. Other tests hold the parser to limits on
 * nesting depth and on heap use, comparing members kept as text with the same members read as a
 * tree. The tests share no mutable state and can run in any order.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "protocol/job_protocol.hpp"
#include "support/heap_watch.hpp"

namespace {

enum class HistoryRange { hour, day, week };
// Texts pair with enumerators by position: week has index 2 and so reads and writes as "7d".
// Reordering one list without the other changes what goes over the wire.
VELNOR_WIRE_ENUM(HistoryRange, "1h", "24h", "7d")
enum class RestartAction { restart, force_restart };
VELNOR_WIRE_ENUM(RestartAction, "restart", "force_restart")

struct Query {
  // A Query can be decoded from the action alone or the range alone; this initializer is the value
  // before decoding starts.
  HistoryRange range = HistoryRange::hour;
  std::optional<RestartAction> action;
};
// The order of the members listed here is also the order in which to_text writes them.
BOOST_DESCRIBE_STRUCT(Query, (), (range, action))

struct Widths {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  // Kept apart from u64 because its errors name the type `usize`, where the field above reports
  // `u64`.
  json::usize size = 0;
  std::int64_t i64 = 0;
};
// The listed order gives each member its place in the array form, so `[7]` fills u8 and leaves the
// other members at zero. The json_options overload below is chosen by its pointer type alone, its
// argument is never read, and its "*" is what lets that short array pass.
BOOST_DESCRIBE_STRUCT(Widths, (), (u8, u16, u32, u64, size, i64))
constexpr json::Options json_options(const Widths*) { return {.defaulted = "*"}; }

struct Poll {
  std::uint32_t wait = 0;
};
// A single member makes the length error use the singular, "1 element", where Claim gives "5
// elements".
BOOST_DESCRIBE_STRUCT(Poll, (), (wait))

// An optional member whose key must be written, null or not.
struct Pending {
  std::string id;
  std::optional<std::string> note;
};
// Naming `note` under present turns its missing key into an error. Without that, an optional whose
// key is missing decodes as empty, as the result and error members of Completion do.
BOOST_DESCRIBE_STRUCT(Pending, (), (id, note))
constexpr json::Options json_options(const Pending*) { return {.present = "note"}; }

// Turns a decoding failure into its message so that it can sit in a table or an EXPECT_EQ. The
// decoded value is discarded. An exception of another type is not caught here and fails the
// calling test.
template <class T>
std::string decode_error(std::string_view text) {
  try {
    json::from_text<T>(text);
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  // Returned when nothing was thrown, so input that is accepted by mistake shows up as a mismatch
  // with the expected message.
  return "decoded";
}

// One row of the message table. The message is already computed when the row is built, and name is
// printed only if the comparison fails.
struct ErrorCase {
  std::string name;
  std::string message;
  std::string expected;
};

TEST(JsonCodec, MessageTemplatesWithPositions) {
  // Columns count from 1 and point at the last byte read. In `{"u8":1.5}` the number ends at
  // column 9, a bad key is reported at its closing quote, and a missing field at the closing
  // brace. A container of the wrong kind is reported before its bracket is consumed: in
  // `{"node_id":{}` the colon is column 11 and the brace column 12, and the message says 11. The
  // i64 row uses 2^63, one above the largest value the type holds.
  std::vector<ErrorCase> cases = {
      {"unknown key lists every field",
       decode_error<JobRequest>(R"({"id":"a","kind":"k","payload":1,"x":2})"),
       "unknown field `x`, expected one of `id`, `kind`, `payload`, `require_available` at line 1 "
       "column 36"},
      {"repeated key even with equal values",
       decode_error<Completion>(R"({"node_id":"n","job_id":"j","job_id":"j","claim_id":"c"})"),
       "duplicate field `job_id` at line 1 column 36"},
      {"missing field at the closing brace", decode_error<JobRequest>(R"({"id":"a","payload":1})"),
       "missing field `kind` at line 1 column 22"},
      {"short array", decode_error<Claim>(R"(["j","c","k",{}])"),
       "invalid length 4, expected struct Claim with 5 elements at line 1 column 16"},
      {"one-field count text", decode_error<Poll>("[]"),
       "invalid length 0, expected struct Poll with 1 element at line 1 column 2"},
      {"record given as text", decode_error<Heartbeat>(R"({"node_id":"n","telemetry":"busy"})"),
       "invalid type: string \"busy\", expected struct Telemetry at line 1 column 33"},
      {"container of the wrong kind is reported before its bracket",
       decode_error<Heartbeat>(R"({"node_id":{},"telemetry":[1,2]})"),
       "invalid type: map, expected a string at line 1 column 11"},
      {"null for a required field", decode_error<Heartbeat>(R"({"node_id":null})"),
       "invalid type: null, expected a string at line 1 column 15"},
      {"enumeration of three", decode_error<Query>(R"({"range":"12h"})"),
       "unknown variant `12h`, expected one of `1h`, `24h`, `7d` at line 1 column 14"},
      {"enumeration of two, case matters",
       decode_error<Query>(R"({"range":"1h","action":"Restart"})"),
       "unknown variant `Restart`, expected `restart` or `force_restart` at line 1 column 32"},
      {"float for an integer", decode_error<Widths>(R"({"u8":1.5})"),
       "invalid type: floating point `1.5`, expected u8 at line 1 column 9"},
      {"integral float keeps its fraction", decode_error<Widths>(R"({"u8":1e2})"),
       "invalid type: floating point `100.0`, expected u8 at line 1 column 9"},
      {"positions count lines", decode_error<Widths>("{\n  \"u16\": 65536\n}"),
       "invalid value: integer `65536`, expected u16 at line 2 column 14"},
      {"negative for unsigned", decode_error<Widths>(R"({"u32":-1})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {"u64 width", decode_error<Widths>(R"({"u64":-5})"),
       "invalid value: integer `-5`, expected u64 at line 1 column 9"},
      {"usize width", decode_error<Widths>(R"({"size":true})"),
       "invalid type: boolean `true`, expected usize at line 1 column 12"},
      {"i64 range", decode_error<Widths>(R"({"i64":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"string escapes in found values", decode_error<Widths>(R"({"u8":"a\"b\n"})"),
       "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 14"},
      {"sequence for a string", decode_error<Heartbeat>(R"({"node_id":[]})"),
       "invalid type: sequence, expected a string at line 1 column 11"},
      {"value that is no record", decode_error<Poll>("7"),
       "invalid type: integer `7`, expected struct Poll at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected) << c.name;
}

TEST(JsonCodec, ArrayFormDecodesLikeObjectForm) {
  auto from_object = json::from_text<Claim>(
      R"({"job_id":"j","claim_id":"c","kind":"sha256","payload":{"a":1},"lease_expires_at":9})");
  auto from_array = json::from_text<Claim>(R"(["j","c","sha256",{"a":1},9])");
  // Equality alone would also hold if both forms were decoded wrongly in the same way, so the next
  // check pins the exact text.
  EXPECT_EQ(json::to_text(from_object), json::to_text(from_array));
  EXPECT_EQ(
      json::to_text(from_array),
      R"({"job_id":"j","claim_id":"c","kind":"sha256","payload":{"a":1},"lease_expires_at":9})");
}

TEST(JsonCodec, LenientRecordSkipsUnknownKeysWithTheirValues) {
  // The skipped value holds a job_id of its own. It must neither replace the outer "j" nor count
  // as a duplicate, so the unknown value has to be passed over as a whole. JobRequest, by
  // contrast, rejects unknown keys.
  auto claim = json::from_text<Claim>(
      R"({"job_id":"j","extra":{"job_id":"x"},"claim_id":"c","kind":"k","payload":null,"lease_expires_at":1})");
  EXPECT_EQ(claim.job_id, "j");
}

TEST(JsonCodec, NullForOptionalEqualsAbsent) {
  auto with_null = json::from_text<Completion>(
      R"({"node_id":"n","job_id":"j","claim_id":"c","result":null,"error":null})");
  auto absent = json::from_text<Completion>(R"({"node_id":"n","job_id":"j","claim_id":"c"})");
  EXPECT_FALSE(with_null.result.has_value());
  EXPECT_EQ(json::to_text(with_null), json::to_text(absent));
  // Absent optionals are written as null, never left out.
  EXPECT_EQ(json::to_text(absent),
            R"({"node_id":"n","job_id":"j","claim_id":"c","result":null,"error":null})");
}

TEST(JsonCodec, PresentOptionalTakesNullButNotAMissingKey) {
  EXPECT_FALSE(json::from_text<Pending>(R"({"id":"a","note":null})").note.has_value());
  // Keys may come in any order in the object form; the array form two lines down has to follow the
  // declared order.
  EXPECT_EQ(json::from_text<Pending>(R"({"note":"n","id":"a"})").note, "n");
  EXPECT_EQ(decode_error<Pending>(R"({"id":"a"})"), "missing field `note` at line 1 column 10");
  EXPECT_EQ(json::from_text<Pending>(R"(["a",null])").id, "a");
}

TEST(JsonCodec, DefaultsAndArrayRules) {
  // The key require_available is left out and reads as false, while a missing `kind` in the same
  // record is an error.
  auto request = json::from_text<JobRequest>(R"({"id":"a","kind":"k","payload":{}})");
  EXPECT_FALSE(request.require_available);
  // An all-defaulted record accepts a short array.
  auto widths = json::from_text<Widths>("[7]");
  EXPECT_EQ(widths.u8, 7);
  EXPECT_EQ(widths.u16, 0);
  // An optional field cannot be left out of the array form.
  EXPECT_EQ(decode_error<Completion>(R"(["n","j","c"])"),
            "invalid length 3, expected struct Completion with 5 elements at line 1 column 13");
}

TEST(JsonCodec, EnumerationsMapToTheirIndex) {
  EXPECT_EQ(json::from_text<Query>(R"({"range":"1h"})").range, HistoryRange::hour);
  EXPECT_EQ(json::from_text<Query>(R"({"range":"24h"})").range, HistoryRange::day);
  EXPECT_EQ(json::from_text<Query>(R"({"range":"7d"})").range, HistoryRange::week);
  // Checks the reverse direction through both tables, with an optional enumeration that holds a
  // value.
  EXPECT_EQ(json::to_text(Query{HistoryRange::week, RestartAction::force_restart}),
            R"({"range":"7d","action":"force_restart"})");
}

TEST(JsonCodec, RawValueKeepsNumbersAndKeyOrderAsSent) {
  auto request = json::from_text<JobRequest>(
      "{\"id\":\"a\",\"kind\":\"k\",\"payload\": {\"z\": 1.0, \"a\": [1, 1.50, 1e2, -0], "
      "\"s\":\"\\u00e9\\/\"}}");
  EXPECT_EQ(request.payload.text, "{\"z\":1.0,\"a\":[1,1.50,1e2,-0],\"s\":\"\xc3\xa9/\"}");
  EXPECT_EQ(json::to_text(request),
            "{\"id\":\"a\",\"kind\":\"k\",\"payload\":{\"z\":1.0,\"a\":[1,1.50,1e2,-0],\"s\":"
            "\"\xc3\xa9/\"},"
            "\"require_available\":false}");
}

TEST(JsonCodec, RawValueOfLongStringsIsExactAndSizedOnce) {
  // Long runs of plain characters around escapes, control characters and multi-byte characters.
  const std::string run(100000, 'x');
  // The source of the payload has four spaces that the compact text drops, and one closing brace
  // of the outer object follows it. The rest of the text is therefore 5 bytes longer than the
  // expected result, which fits the margin of 8 in the capacity check. A buffer grown by doubling
  // would normally end well above that.
  const std::string text = "{\"id\":\"a\",\"kind\":\"k\",\"payload\":{\"s\":\"" + run +
                           "\\n\\u0001\\\"\xc3\xa9" + run + "\", \"n\": [true, null, 2]}}";
  auto request = json::from_text<JobRequest>(text);
  const std::string expected =
      "{\"s\":\"" + run + "\\n\\u0001\\\"\xc3\xa9" + run + "\",\"n\":[true,null,2]}";
  EXPECT_EQ(request.payload.text, expected);
  // Read straight into one allocation the size of the rest of the text.
  EXPECT_LE(request.payload.text.capacity(), expected.size() + 8);
}

// A string that is not one plain run is decoded into one buffer, sized for its source text up
// front: no earlier, smaller buffer holding its beginning is freed on the way.
TEST(JsonCodec, StringsWithEscapesAreReadIntoOneBuffer) {
  // Long enough to outgrow the inline buffer of common std::string implementations, so that
  // capacity reflects a heap reservation.
  const std::string run(40, 'p');
  struct Case {
    std::string source;  // between the quotes
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {run + R"(\\)" + run, run + "\\" + run},
      {R"(\")" + run + R"(\")", "\"" + run + "\""},
      {run + R"(\u00e9\ud83d\ude00)" + run, run + "\xc3\xa9\xf0\x9f\x98\x80" + run},
      {run + "\xc3\xa9" + run + "\xe2\x82\xac" + run,
       run + "\xc3\xa9" + run + "\xe2\x82\xac" + run},
      {R"(\n\t\r\b\f\/)" + run + run, "\n\t\r\b\f/" + run + run},
      {std::string(100, 'q') + R"(\u0041)", std::string(100, 'q') + "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const json::Node tree = json::parse(R"({"password":")" + c.source + R"("})");
    const std::string& text = tree.members.at(0).value->text;
    EXPECT_EQ(text, c.decoded);
    // Decoding never makes these strings longer, so the source length is always enough. In the
    // first case 40 + 2 + 40 = 82 source bytes give 81 decoded ones, and the capacity must still
    // be 82. Growing step by step, or shrinking at the end, would break this equality.
    EXPECT_EQ(text.capacity(), c.source.size());
  }
}

TEST(JsonCodec, RawMembersReadAsTextEqualTheCompactTree) {
  // Two routes must agree: the payload captured as text inside a record, and the same payload
  // parsed to a tree and written compactly. One sample repeats the key "b" inside the payload,
  // which has to be accepted on both routes, although a repeated key of a record is an error.
  for (std::string_view payload :
       {"null", "true", "-0", "1.50e+2", "\"\"", "\"plain Ã© ð\"",
        "\"esc \\u0041\\/\\\\\\u00e9\\ud83d\\ude00\\t\"", "[ ]", "{ }",
        " { \"b\" : [ 1 , { \"a\":null } ], \"b\":\"\\u007f\x7f\" } ", "[[[[[[\"deep\"]]]]]]"}) {
    const std::string text =
        "{\"id\":\"a\",\"kind\":\"k\",\"payload\":" + std::string(payload) + "}";
    EXPECT_EQ(json::from_text<JobRequest>(text).payload.text, json::compact(json::parse(payload)))
        << payload;
  }
  // Malformed text fails with the same message at the same place as in the tree.
  const std::string_view names[] = {"payload"};
  for (std::string_view payload :
       {"", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "01", "\"\\x\"", "\"\x01\"",
        "\"\xff\"", "\"\xc0\xaf\"", "\"\\ud800\"", "tru", "[1 2]", "1e999"}) {
    const std::string text = "{\"payload\":\n " + std::string(payload) + "}";
    std::string tree_error = "accepted";
    std::string text_error = "accepted";
    try {
      json::parse(text);
    } catch (const json::DecodeError& error) {
      tree_error = error.what();
    }
    try {
      json::parse(text, {.capture = names});
    } catch (const json::DecodeError& error) {
      text_error = error.what();
    }
    // Without this check, two routes that both accepted the text would compare equal and pass.
    EXPECT_NE(tree_error, "accepted") << payload;
    EXPECT_EQ(text_error, tree_error) << payload;
  }
}

// A member kept as text asks for no more memory than its own text: a document that repeats it
// costs about what the same document costs read as a tree, whatever the number of repeats, and one
// long member about its own size.
TEST(JsonCodec, CapturedMembersReserveOnlyTheirOwnText) {
  const std::string_view names[] = {"payload"};
  // Measures the heap bytes of one parse. The input is built by the caller before the watch
  // starts, so its own storage is not counted. A DecodeError is swallowed because the cost matters
  // here, not the outcome, and the bytes allocated up to the failure still count.
  auto allocated = [&](const std::string& text, bool capture) {
    support::HeapWatch watch;
    try {
      json::ParseOptions options;
      if (capture) options.capture = names;
      (void)json::parse(text, options);
    } catch (const json::DecodeError&) {
    }
    return watch.allocated_bytes();
  };
  // Each repeat adds 19 bytes, so 40000 of them make a text of about 760 KB. If every member
  // reserved the whole remaining text, the total would grow with the square of the repeats, to
  // roughly 15 GB. The bound of 64 bytes per input byte holds the growth to linear at every size.
  for (std::size_t repeats : {1, 100, 10000, 40000}) {
    SCOPED_TRACE(repeats);
    std::string text = "{";
    for (std::size_t i = 0; i < repeats; ++i) text += R"("payload":[0,"ab"],)";
    text += R"("kind":0})";
    const std::size_t as_text = allocated(text, true);
    EXPECT_LE(as_text, allocated(text, false) + text.size());
    EXPECT_LE(as_text, 64 * text.size());
  }
  const std::string one_long = R"({"payload":")" + std::string(1 << 20, 'x') + R"(","kind":0})";
  // The margin of 4096 covers nodes and keys but not a second copy of the 1 MiB string.
  EXPECT_LE(allocated(one_long, true), one_long.size() + 4096);
}

// The cases fit a limit of 128 plus envelope_levels held between 0 and 8: 2 gives 130, 100 gives
// 136 and -5 gives 128. Each case tests both the deepest accepted text and one level more.
TEST(JsonCodec, NestingLimitCountsFromTheWrappedValue) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    int envelope_levels;
    int deepest_accepted;
  };
  for (const Case& c : {Case{0, 128}, Case{2, 130}, Case{100, 136}, Case{-5, 128}}) {
    const json::ParseOptions options{.envelope_levels = c.envelope_levels};
    EXPECT_NO_THROW(json::parse(nested(c.deepest_accepted), options)) << c.envelope_levels;
    EXPECT_THROW(json::parse(nested(c.deepest_accepted + 1), options), json::DecodeError)
        << c.envelope_levels;
  }
  // A captured member is held to the same limit.
  const std::string_view names[] = {"p"};
  // The enclosing object is itself one level, so 127 arrays inside it reach 128 and pass, while
  // 128 arrays make 129 and are refused.
  EXPECT_NO_THROW(json::parse("{\"p\":" + nested(127) + "}", {.capture = names}));
  EXPECT_THROW(json::parse("{\"p\":" + nested(128) + "}", {.capture = names}), json::DecodeError);
}

TEST(JsonCodec, FromValueCarriesNoPosition) {
  auto value =
      boost::json::parse(R"({"node_id":"n","telemetry":{"cpu_percent":"x","memory_percent":1}})");
  try {
    json::from_value<Heartbeat>(value);
    // Reached only if the bad value was accepted; it ends the test with a failure.
    FAIL();
  } catch (const json::DecodeError& e) {
    // A parsed Boost.JSON value no longer knows where its parts stood in the text, so the message
    // ends without a line and column.
    EXPECT_STREQ(e.what(), "invalid type: string \"x\", expected f64");
  }
  auto good = boost::json::parse(R"({"cpu_percent":1,"memory_percent":2.5})");
  EXPECT_EQ(json::from_value<Telemetry>(good).memory_percent.value(), 2.5);
}

TEST(JsonCodec, MalformedTextIsRefused) {
  // The samples include a lone high surrogate, an overlong UTF-8 form of a slash, a raw control
  // character and a second value after a complete one. Any of these must throw rather than be
  // repaired or cut short.
  for (std::string_view text :
       {"", "{", "{\"a\":1,}", "[1,]", "01", "1.", "-", "\"\\x\"", "\"\\ud800\"", "\"\x01\"", "tru",
        "{} {}", "\"\xff\"", "\"\xc0\xaf\"", "{1:2}", "NaN"}) {
    EXPECT_THROW(json::parse(text), json::DecodeError) << text;
  }
  std::string deep(200, '[');
  EXPECT_THROW(json::parse(deep), json::DecodeError);
}

TEST(JsonCodec, WritersSpellFloatsAndPortsExactly) {
  std::string out;
  // The writer appends to the string it is given. A whole number keeps a fraction, 12.0, so that
  // it still reads as a float, and exponents have neither a plus sign nor padding zeros: 1e20 and
  // 1.5e-7.
  json::write_double(out, 12.0);
  out += ' ';
  json::write_double(out, 0.1);
  out += ' ';
  json::write_double(out, 1e20);
  out += ' ';
  json::write_double(out, 1.5e-7);
  EXPECT_EQ(out, "12.0 0.1 1e20 1.5e-7");

  std::string object = "{\"host\":\"db\"";
  // The object already has a member, and with false the writer puts the separating comma itself.
  // The caller still adds the closing brace.
  json::write_port_field(object, false, 5432);
  object += '}';
  EXPECT_EQ(object, R"({"host":"db","port":5432})");
  boost::json::object built;
  built["host"] = "db";
  // 65535 is the largest value of a 16-bit port, and it has to come out as a plain integer.
  json::insert_port_field(built, 65535);
  EXPECT_EQ(json::serialize(built), R"({"host":"db","port":65535})");
}

TEST(JsonCodec, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  json::write_string(out, "a\"\\/\x01\n\xc3\xa9");
  EXPECT_EQ(out, "\"a\\\"\\\\/\\u0001\\n\xc3\xa9\"");
}

}  // namespace

#include "protocol/capacity_report.hpp"
#include "protocol/wire_enums.hpp"

namespace {

TEST(JsonCodec, GpuListWritesEveryMemberInOrder) {
  std::vector<worker_capacity::Gpu> gpus(2);
  // Initialized by position, so this line depends on the order in which Gpu declares its members.
  gpus[0] = {"gpu-0", "cuda", 0, "Card", true, false, 17, 40};
  // The second entry leaves index and both percentages unset. They must be written as null rather
  // than dropped, so that every entry has the same keys.
  gpus[1].id = "apple-0";
  gpus[1].backend = "videotoolbox";
  gpus[1].model = "Integrated";
  EXPECT_EQ(
      json::serialize(worker_capacity::Gpu::to_value(gpus)),
      R"([{"id":"gpu-0","backend":"cuda","index":0,"model":"Card","available":true,"active":false,"utilization_percent":17,"memory_percent":40},)"
      R"({"id":"apple-0","backend":"videotoolbox","index":null,"model":"Integrated","available":false,"active":false,"utilization_percent":null,"memory_percent":null}])");
  EXPECT_EQ(json::serialize(worker_capacity::Gpu::to_value({})), "[]");
}

TEST(JsonCodec, WireEnumerationsKeepTheirTextsAndOrder) {
  struct Case {
    std::string_view text;
    int index;
    std::string error;
  };
  // Returns the index with an empty message, or -1 with the error text. A failure can therefore
  // not be mistaken for index 0, which is a real enumerator.
  auto decode = [](std::string_view text) -> std::pair<int, std::string> {
    try {
      return {static_cast<int>(json::from_text<wire::AdmissionPriority>(text)), ""};
    } catch (const json::DecodeError& e) {
      return {-1, e.what()};
    }
  };
  EXPECT_EQ(decode(R"("not_requested")").first, 0);
  EXPECT_EQ(decode(R"("unavailable")").first, 2);
  EXPECT_EQ(decode(R"("Applied")").second,
            "unknown variant `Applied`, expected one of `not_requested`, `applied`, `unavailable` "
            "at line 1 column 9");
  // The text comes from the table and not from the identifier, so the trailing underscore of
  // linux_ does not reach the wire.
  EXPECT_EQ(json::enum_text(wire::Platform::linux_), "linux");
  EXPECT_EQ(json::enum_text(wire::HistoryView::logs), "logs");
  EXPECT_EQ(json::to_text(wire::RestartAction::force_restart), R"("force_restart")");
}

}  // namespace
