// The codec's BSON front end, the one-key enumeration object and the member path of errors.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "protocol/wire_enums.hpp"
#include "support/bson_document.hpp"

namespace {

using support::BsonDocument;
using support::framed_document;

// Tests that BSON bytes decode into described records by the rules of JSON text, that an opted-in
// enumeration can also be spelt as a one-key object, and that a decoding error can name the member
// it came from. The small records declared first are shared by the tests: a helper supplies bytes
// or text, a json call decodes it, and the record or the DecodeError is compared with what is
// expected. Well-formed documents are mostly appended through libbson, while broken framing is
// written byte by byte. The tables compare whole messages, so wording, field order and columns are
// part of what is held.
enum class Shade { light, dark };
VELNOR_WIRE_ENUM(Shade, "light", "dark")
VELNOR_WIRE_ENUM_OBJECT_FORM(Shade)

enum class Plain { on, off };
// Declares no object form, which makes it the control: {"on":null} is refused here where the same
// shape is accepted for Shade.
VELNOR_WIRE_ENUM(Plain, "on", "off")

struct Inner {
  Shade shade = Shade::light;
  // Optional members may be absent or null when read, and an empty one is written as null, not
  // left out.
  std::optional<Plain> plain;
};
// The order here gives array elements their meaning: in ["dark","up"] the second is plain, so its
// failure is reported at [1].
BOOST_DESCRIBE_STRUCT(Inner, (), (shade, plain))

struct Sample {
  std::string name;
  std::int64_t at = 0;
  std::optional<std::uint64_t> count;
  std::vector<Inner> inners;
  std::optional<bool> flag;
  std::optional<double> ratio;
};
// This order is also the order of the written text and of the names listed by the unknown-field
// message, so moving a member changes expected strings below.
BOOST_DESCRIBE_STRUCT(Sample, (), (name, at, count, inners, flag, ratio))

struct Loose {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Loose, (), (name))
constexpr json::Options json_options(const Loose*) { return {.lenient = true}; }

// Takes whatever JSON can express, so a refusal here concerns a BSON type that has no JSON
// counterpart, not a mismatch with a declared member type.
struct Anything {
  boost::json::value value;
};
BOOST_DESCRIBE_STRUCT(Anything, (), (value))

template <class T>
std::string bson_error(std::span<const std::uint8_t> bytes) {
  try {
    // The record is dropped because only the refusal matters; an exception of another type passes
    // through and fails the test.
    json::from_bson<T>(bytes);
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  // Returned when nothing was thrown, so a case that should be refused fails its comparison with a
  // readable word.
  return "decoded";
}

// A Sample document with one inner record; `extra` adds to the top level before it is closed.
void fill_sample(BsonDocument& document, const std::function<void(BsonDocument&)>& extra = {}) {
  bson_t* doc = document.get();
  BSON_APPEND_UTF8(doc, "name", "n\xc3\xa9");
  BSON_APPEND_INT64(doc, "at", -5);
  // Stored as a 32-bit integer although the member is an unsigned 64-bit one: the value has to
  // fit, not the stored width.
  BSON_APPEND_INT32(doc, "count", 7);
  // Both are set up by the BEGIN calls. A parent must not be appended to while its child is open,
  // so the inner document is closed first, then the array.
  bson_t inners, inner;
  BSON_APPEND_ARRAY_BEGIN(doc, "inners", &inners);
  // A BSON array is a document whose keys are the decimal indexes, hence the key "0" for the first
  // element.
  BSON_APPEND_DOCUMENT_BEGIN(&inners, "0", &inner);
  BSON_APPEND_UTF8(&inner, "shade", "dark");
  BSON_APPEND_NULL(&inner, "plain");
  bson_append_document_end(&inners, &inner);
  bson_append_array_end(doc, &inners);
  BSON_APPEND_BOOL(doc, "flag", true);
  BSON_APPEND_DOUBLE(doc, "ratio", 0.5);
  // Runs after the array is closed, so what it appends lands at the top level, behind a complete
  // record. An empty function is skipped.
  if (extra) extra(document);
}

TEST(JsonBson, DocumentsDecodeByTheRecordRules) {
  BsonDocument doc;
  fill_sample(doc);
  const Sample sample = json::from_bson<Sample>(doc.bytes());
  // Writing the record again checks the six members in one comparison, including that the two-byte
  // character comes back as raw UTF-8 and the null stays a null.
  EXPECT_EQ(json::to_text(sample),
            "{\"name\":\"n\xc3\xa9\",\"at\":-5,\"count\":7,\"inners\":[{\"shade\":\"dark\","
            "\"plain\":null}],\"flag\":true,\"ratio\":0.5}");

  // A record written as a BSON array, elements in declaration order.
  BsonDocument with_array;
  bson_t fields;
  BSON_APPEND_ARRAY_BEGIN(with_array.get(), "value", &fields);
  BSON_APPEND_INT32(&fields, "0", 1);
  BSON_APPEND_UTF8(&fields, "1", "x");
  bson_append_array_end(with_array.get(), &fields);
  // The index keys "0" and "1" are gone from the result: the array type of the element decides
  // that a JSON array is built.
  EXPECT_EQ(json::serialize(json::from_bson<Anything>(with_array.bytes()).value), R"([1,"x"])");
}

TEST(JsonBson, TypesAndShapesOutsideTheRecordAreRefused) {
  struct Case {
    std::string name;
    std::function<void(BsonDocument&)> build;
    std::string error;
  };
  // Lives outside the lambdas because they capture it by reference and run later, in the loop; the
  // lenient record below uses it too.
  const bson_oid_t oid = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  const std::vector<Case> cases = {
      {"double for an integer",
       [](BsonDocument& d) {
         // A valid name comes first, so the refusal is about the next member. The absent inners is
         // not what gets reported: a bad value is refused before missing members are looked for.
         BSON_APPEND_UTF8(d.get(), "name", "n");
         BSON_APPEND_DOUBLE(d.get(), "at", 1.0);
       },
       "invalid type: floating point `1.0`, expected i64"},
      {"date-time for an integer",
       [](BsonDocument& d) {
         BSON_APPEND_UTF8(d.get(), "name", "n");
         BSON_APPEND_DATE_TIME(d.get(), "at", 1000);
       },
       "invalid type: BSON date-time, expected i64"},
      {"object id for a string", [&](BsonDocument& d) { BSON_APPEND_OID(d.get(), "name", &oid); },
       "invalid type: BSON object id, expected a string"},
      {"binary for a string",
       [](BsonDocument& d) {
         const std::uint8_t data[] = {1, 2};
         BSON_APPEND_BINARY(d.get(), "name", BSON_SUBTYPE_BINARY, data, 2);
       },
       "invalid type: BSON binary, expected a string"},
      {"negative count",
       [](BsonDocument& d) {
         BSON_APPEND_UTF8(d.get(), "name", "n");
         BSON_APPEND_INT64(d.get(), "at", 1);
         // The stored type is an acceptable integer but its value is below the unsigned range, so
         // the message says invalid value, not invalid type.
         BSON_APPEND_INT32(d.get(), "count", -1);
       },
       "invalid value: integer `-1`, expected u64"},
      {"extra key",
       [](BsonDocument& d) {
         // The record is otherwise complete and the added value is only null, so the undeclared
         // name alone causes the refusal.
         fill_sample(d, [](BsonDocument& doc) { BSON_APPEND_NULL(doc.get(), "node_id"); });
       },
       "unknown field `node_id`, expected one of `name`, `at`, `count`, `inners`, `flag`, "
       "`ratio`"},
      {"repeated key",
       [](BsonDocument& d) {
         // The second value would fit the member by itself; repeating the key is what is refused,
         // and the later value does not win.
         fill_sample(d, [](BsonDocument& doc) { BSON_APPEND_INT32(doc.get(), "at", 1); });
       },
       "duplicate field `at`"},
      {"missing field", [](BsonDocument& d) { BSON_APPEND_UTF8(d.get(), "name", "n"); },
       "missing field `at`"},
      {"foreign value as arbitrary JSON",
       [](BsonDocument& d) { BSON_APPEND_TIMESTAMP(d.get(), "value", 1, 2); },
       "invalid type: BSON timestamp, expected any valid JSON value"},
  };
  for (const auto& c : cases) {
    BsonDocument doc;
    c.build(doc);
    // The case name picks the record: one starting with "foreign" decodes as Anything, the others
    // as Sample. Renaming a case can therefore change what it tests.
    const std::string error = c.name.starts_with("foreign") ? bson_error<Anything>(doc.bytes())
                                                            : bson_error<Sample>(doc.bytes());
    EXPECT_EQ(error, c.error) << c.name;
  }

  // A lenient record skips an undeclared key whatever its type.
  BsonDocument loose;
  // Undeclared keys stand on both sides of the name. The reader must step over the 8 bytes of the
  // date-time exactly, or it would not find the name behind it.
  BSON_APPEND_DATE_TIME(loose.get(), "expires_at", 5);
  BSON_APPEND_UTF8(loose.get(), "name", "n");
  BSON_APPEND_OID(loose.get(), "_id", &oid);
  EXPECT_EQ(json::from_bson<Loose>(loose.bytes()).name, "n");
}

TEST(JsonBson, MalformedBytesAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // The frame is 8 bytes: 4 of length, 3 of a null element with the key "a", and the closing zero.
  std::vector<std::uint8_t> wrong_length = framed_document({0x0A, 'a', 0});
  // The length is little-endian, so raising its first byte turns 8 into 9, one more than the bytes
  // present.
  wrong_length[0] += 1;
  std::vector<std::uint8_t> unterminated = framed_document({0x0A, 'a', 0});
  // The length stays right; only the final zero is overwritten, so this case reaches the check of
  // the terminator.
  unterminated.back() = 1;
  const std::vector<Case> cases = {
      {"empty", {}, "malformed BSON document"},
      {"shorter than a frame", {5, 0, 0, 0}, "malformed BSON document"},
      {"length beyond the bytes", wrong_length, "malformed BSON document"},
      {"no closing zero", unterminated, "malformed BSON document"},
      {"unknown element type", framed_document({0x7E, 'a', 0}), "malformed BSON document"},
      {"key without its end", framed_document({0x0A, 'a', 'b'}), "malformed BSON document"},
      {"string longer than the document", framed_document({0x02, 'a', 0, 9, 0, 0, 0, 'x', 0}),
       "malformed BSON document"},
      {"string without its closing zero", framed_document({0x02, 'a', 0, 2, 0, 0, 0, 'x', 'y'}),
       "malformed BSON document"},
      {"inner document overrunning its parent", framed_document({0x03, 'a', 0, 40, 0, 0, 0, 0}),
       "malformed BSON document"},
      {"end marker before the end", framed_document({0x0A, 'a', 0, 0, 0x0A, 'b', 0}),
       "malformed BSON document"},
      {"string that is no UTF-8", framed_document({0x02, 'a', 0, 2, 0, 0, 0, 0xFF, 0}),
       "invalid unicode code point"},
      {"key that is no UTF-8", framed_document({0x0A, 0xC0, 0xAF, 0}),
       "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      // Stops at the tree, with no record involved, so these refusals come from framing and text
      // encoding and not from member rules.
      json::tree_from_bson(c.bytes);
      error = "decoded";
    } catch (const json::DecodeError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }

  // Well-formed framing with a null element reads as a one-member object.
  const json::Node node = json::tree_from_bson(framed_document({0x0A, 'a', 0}));
  // Fatal on purpose: the next line indexes the first member, which must exist.
  ASSERT_EQ(node.members.size(), 1u);
  EXPECT_EQ(node.members[0].value->kind, json::Kind::null);
}

TEST(JsonBson, NestingIsBoundedLikeJsonText) {
  // Built from the innermost document outwards: {"a":{"a":...{}}}.
  auto nested = [](int depth) {
    // Starts as the empty innermost document; each turn of the loop wraps it once, so a depth of 2
    // gives {"a":{"a":{}}}, three documents in all.
    bson_t* current = bson_new();
    for (int i = 0; i < depth; ++i) {
      bson_t* outer = bson_new();
      BSON_APPEND_DOCUMENT(outer, "a", current);
      // Appending copied the bytes into the outer document, so the inner one can be freed here,
      // and has to be, since the pointer is replaced next.
      bson_destroy(current);
      current = outer;
    }
    return std::make_unique<BsonDocument>(current);
  };
  // The temporary document lives until the end of the full expression, so its bytes stay valid
  // during the call. The two depths bracket the limit without fixing its exact value.
  EXPECT_NO_THROW(json::tree_from_bson(nested(100)->bytes()));
  EXPECT_THROW(json::tree_from_bson(nested(300)->bytes()), json::DecodeError);
}

TEST(JsonEnumObjectForm, OnlyEnumerationsThatOptInAcceptTheOneKeyObject) {
  struct Case {
    std::string text;
    std::string result;  // the decoded shade, or the error
  };
  // Gives the decoded text or the error message through one string, so accepted and refused
  // spellings share a table.
  auto decode = [](std::string_view text) -> std::string {
    try {
      return std::string(json::enum_text(json::from_text<Inner>(text).shade));
    } catch (const json::DecodeError& e) {
      return e.what();
    }
  };
  // Columns follow what was read last. In {"shade":{"Dark":null}} the key ends at column 16, where
  // the unknown variant is reported; a value of the wrong shape that opens with a brace or bracket
  // is reported one column before it, as column 9 for {"shade":{}}.
  const std::vector<Case> cases = {
      {R"({"shade":"dark"})", "dark"},
      {R"({"shade":{"dark":null}})", "dark"},
      {R"({"shade":{ "light" : null }})", "light"},
      {R"({"shade":{"Dark":null}})",
       "unknown variant `Dark`, expected `light` or `dark` at line 1 column 16"},
      {R"({"shade":{"dark":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"shade":{"dark":{}}})", "invalid type: map, expected unit at line 1 column 17"},
      {R"({"shade":{}})", "invalid value: map, expected map with a single key at line 1 column 9"},
      {R"({"shade":{"dark":null,"light":null}})",
       "invalid value: map, expected map with a single key at line 1 column 9"},
      {R"({"shade":["dark"]})", "invalid type: sequence, expected enum Shade at line 1 column 9"},
      // An enumeration without the opt-in keeps refusing any object.
      {R"({"shade":"dark","plain":{"on":null}})",
       "invalid type: map, expected enum Plain at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.result) << c.text;

  // The same rules apply to values and BSON; writers keep the plain text.
  EXPECT_EQ(json::from_value<Inner>(boost::json::value{{"shade", {{"dark", nullptr}}}}).shade,
            Shade::dark);
  BsonDocument doc;
  bson_t shade;
  BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "shade", &shade);
  BSON_APPEND_NULL(&shade, "dark");
  bson_append_document_end(doc.get(), &shade);
  EXPECT_EQ(json::from_bson<Inner>(doc.bytes()).shade, Shade::dark);
  // Only reading takes the object form; a value is written as the plain string however it was
  // received.
  EXPECT_EQ(json::to_text(Inner{Shade::dark, Plain::off}), R"({"shade":"dark","plain":"off"})");
}

TEST(JsonEnumObjectForm, RestartControlEnumerationsOptIn) {
  // The enumeration is the whole text here, so the object form does not depend on an enclosing
  // record.
  EXPECT_EQ(json::from_text<wire::RestartAction>(R"({"force_restart":null})"),
            wire::RestartAction::force_restart);
  // The enumerator ends in an underscore but its wire text does not.
  EXPECT_EQ(json::from_text<wire::Platform>(R"({"linux":null})"), wire::Platform::linux_);
  EXPECT_EQ(json::from_text<wire::SudoAccess>(R"({"unavailable":null})"),
            wire::SudoAccess::unavailable);
  EXPECT_EQ(json::from_text<wire::Persistence>(R"({"launch_daemon":null})"),
            wire::Persistence::launch_daemon);
  EXPECT_EQ(json::from_text<wire::FileVaultState>(R"({"not_applicable":null})"),
            wire::FileVaultState::not_applicable);
  EXPECT_EQ(json::from_text<wire::ControlBlocker>(R"({"unsupported_platform":null})"),
            wire::ControlBlocker::unsupported_platform);
  // Enumerations of the job and history records keep refusing it.
  EXPECT_THROW(json::from_text<wire::HistoryRange>(R"({"1h":null})"), json::DecodeError);
  EXPECT_THROW(json::from_text<wire::AdmissionPriority>(R"({"applied":null})"), json::DecodeError);
}

TEST(JsonErrorPath, TracedTextNamesTheMemberThatFailed) {
  struct Case {
    std::string text;
    std::string traced;
  };
  auto traced = [](std::string_view text) -> std::string {
    try {
      json::from_text_with_path<Sample>(text);
    } catch (const json::DecodeError& e) {
      return e.what();
    }
    return "decoded";
  };
  // The path goes before the plain message, separated by a colon. A bad value is charged to its
  // own member, as inners[1].shade, while an unknown or missing field or a wrong element count is
  // charged to the record holding it, as inners[0].
  const std::vector<Case> cases = {
      {R"({"name":1})", "name: invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"n","at":0,"inners":[{"shade":"dark"},{"shade":"dim"}]})",
       "inners[1].shade: unknown variant `dim`, expected `light` or `dark` at line 1 column 60"},
      {R"({"name":"n","at":0,"inners":[{"shade":"dark","x":1}]})",
       "inners[0]: unknown field `x`, expected `shade` or `plain` at line 1 column 48"},
      {R"({"name":"n","at":0,"inners":[["dark",null,1]]})",
       "inners[0]: invalid length 3, expected struct Inner with 2 elements at line 1 column 44"},
      {R"({"name":"n","at":0,"inners":[["dark","up"]]})",
       "inners[0][1]: unknown variant `up`, expected `on` or `off` at line 1 column 41"},
      {R"({"name":"n","at":0,"inners":[{}]})",
       "inners[0]: missing field `shade` at line 1 column 31"},
      // Failures of the outermost record carry no path.
      {R"({"name":"n"})", "missing field `at` at line 1 column 12"},
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
      {"[1]", "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
      // Text that is no JSON fails before any member.
      {R"({"name":)", "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(traced(c.text), c.traced) << c.text;

  // The plain front ends keep their messages and only record the path.
  try {
    json::from_text<Sample>(R"({"name":"n","at":0,"inners":[{"shade":"dim"}]})");
    // Reached only if the text decodes; it records the failure and returns from the test, so the
    // handler below does not run.
    FAIL();
  } catch (const json::DecodeError& e) {
    // The opening bracket of the list is column 29 and the refused string ends at column 43. The
    // path is absent from the message and is read separately.
    EXPECT_STREQ(e.what(), "unknown variant `dim`, expected `light` or `dark` at line 1 column 43");
    EXPECT_EQ(e.path(), "inners[0].shade");
  }
  try {
    // The nested pairs build an object because each holds two items, the first a string. The name
    // is valid, so decoding gets as far as the second member.
    json::from_value<Sample>(boost::json::value{{"name", "n"}, {"at", "x"}});
    FAIL();
  } catch (const json::DecodeError& e) {
    // A value already parsed has no source text, so the message carries no line or column, yet the
    // path is still recorded.
    EXPECT_STREQ(e.what(), "invalid type: string \"x\", expected i64");
    EXPECT_EQ(e.path(), "at");
  }
}

}  // namespace
