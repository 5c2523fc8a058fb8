// Operational events on the wire: validation, the canonical text, the readers of every form, the
// upload batch and its acknowledgement.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "support/bson_document.hpp"
#include "telemetry/operational_events.hpp"

namespace {

using namespace std::chrono_literals;
using operational_events::Ack;
using operational_events::Batch;
using operational_events::Code;
using operational_events::Event;
using operational_events::EventKind;
using operational_events::EventOutcome;
using operational_events::EventReason;
using operational_events::Level;
using support::BsonDocument;

// The tests hand this time to valid(), so their results do not depend on the day they run.
constexpr std::int64_t kNow = 1700000000;
// The canonical form, 36 characters in lower case with hyphens, is the one spelling valid()
// accepts.
constexpr const char* kId = "6f1c2b9e-8d4a-4c1e-9b2f-3a5d7e9f1b2c";

// A completed-job event at kNow with every optional member but `reason`.
Event sample() {
  Event event;
  event.id = kId;
  event.occurred_at = kNow;
  event.code = Code::job_completed;
  event.level = Level::info;
  event.kind = EventKind::sha256;
  event.outcome = EventOutcome::succeeded;
  event.duration_ms = 1999;
  event.version = "0.7.13";
  return event;
}

// The text of sample(), 198 characters long; the cases with trailing text count their columns from
// that. The absent `reason` is written as null.
const std::string kSampleText =
    R"({"id":"6f1c2b9e-8d4a-4c1e-9b2f-3a5d7e9f1b2c","occurred_at":1700000000,)"
    R"("code":"job_completed","level":"info","kind":"sha256","outcome":"succeeded",)"
    R"("reason":null,"duration_ms":1999,"version":"0.7.13"})";

std::string text_of(const Event& event) {
  std::string out;
  event.write_json(out);
  return out;
}

// Answers the message of a DecodeError, or "decoded" when nothing was thrown, so a text that is
// wrongly accepted fails the comparison with its expected message. Any other exception passes
// through and fails the test.
template <class F>
std::string decode_error(F&& decode) {
  try {
    decode();
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  return "decoded";
}

// ---- Construction ----

TEST(OperationalEventRecord, EveryCodeHasItsLevel) {
  // Lists the codes in the order of the enumeration, because the loop compares each row's index
  // with the code's numeric value.
  const std::vector<std::pair<Code, Level>> table = {
      {Code::worker_started, Level::info},
      {Code::worker_ready, Level::info},
      {Code::coordinator_unavailable, Level::warning},
      {Code::coordinator_reconnected, Level::info},
      {Code::transport_refreshed, Level::warning},
      {Code::job_started, Level::info},
      {Code::job_completed, Level::info},
      {Code::job_failed, Level::error},
      {Code::update_activated, Level::info},
      {Code::update_failed, Level::warning},
      {Code::media_upload_retry, Level::warning},
      {Code::postgres_discovered, Level::info},
      {Code::postgres_granted, Level::info},
      {Code::postgres_ready, Level::info},
      {Code::postgres_failed, Level::error},
      {Code::control_requested, Level::info},
      {Code::control_executing, Level::info},
      {Code::control_failed, Level::error},
      {Code::mongo_ready, Level::info},
      {Code::mongo_failed, Level::error},
      {Code::event_buffer_pressure, Level::warning},
  };
  // A code added to the enumeration without a row here makes the sizes differ. The null pointer
  // only selects the function for Code by its type.
  ASSERT_EQ(table.size(), json_enum_texts(static_cast<const Code*>(nullptr)).size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto [code, level] = table[i];
    // Fixes the numeric values as 0, 1, 2 and so on without gaps; inserting or moving a code
    // breaks this.
    EXPECT_EQ(static_cast<std::size_t>(code), i);
    const Event event = Event::make(code);
    EXPECT_EQ(event.level, level) << json::enum_text(code);
    EXPECT_EQ(event.code, code);
  }
}

TEST(OperationalEventRecord, JobEventsMapKindOutcomeAndDuration) {
  struct Case {
    Code code;
    std::string job_kind;
    // Absent for an event with no running time. 0 ns is a real duration and gives 0, not an absent
    // member.
    std::optional<std::chrono::nanoseconds> elapsed;
    EventKind kind;
    std::optional<EventOutcome> outcome;
    // Whole milliseconds, capped at 24 h = 86400000 ms.
    std::optional<std::uint64_t> duration_ms;
  };
  // Durations are cut, not rounded: 1999900 us is 1999.9 ms and gives 1999. Anything over 24 h is
  // capped, and nanoseconds::max(), about 292 years, gives the cap as well. Job kinds match by
  // exact text, so "SHA256" and "sha256 " with its space become `other`, as does the unlisted
  // "backup-photos".
  const std::vector<Case> cases = {
      {Code::job_started, "sha256", std::nullopt, EventKind::sha256, std::nullopt, std::nullopt},
      {Code::job_completed, "text_stats", 1999900us, EventKind::text_stats, EventOutcome::succeeded,
       1999},
      {Code::job_completed, "media.image-preview.v1", 0ns, EventKind::image_preview,
       EventOutcome::succeeded, 0},
      {Code::job_failed, "media.video-transcode.v1", 25h, EventKind::video_transcode,
       EventOutcome::failed, 86400000},
      {Code::job_failed, "metrics.store.v1", 24h, EventKind::metrics_store, EventOutcome::failed,
       86400000},
      {Code::job_completed, "events.store.v1", 24h + 1ms, EventKind::event_store,
       EventOutcome::succeeded, 86400000},
      {Code::job_completed, "events.query.v1", std::chrono::nanoseconds::max(),
       EventKind::event_query, EventOutcome::succeeded, 86400000},
      {Code::job_completed, "SHA256", 1ms, EventKind::other, EventOutcome::succeeded, 1},
      {Code::job_completed, "sha256 ", 1ms, EventKind::other, EventOutcome::succeeded, 1},
      {Code::job_started, "backup-photos", std::nullopt, EventKind::other, std::nullopt,
       std::nullopt},
      // Codes other than completion and failure carry no outcome, even with a time.
      {Code::worker_ready, "media.video-poster.v1", 5ms, EventKind::video_poster, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    const Event event = Event::job(c.code, c.job_kind, c.elapsed);
    EXPECT_EQ(event.kind, c.kind) << c.job_kind;
    EXPECT_EQ(event.outcome, c.outcome) << c.job_kind;
    EXPECT_EQ(event.duration_ms, c.duration_ms) << c.job_kind;
    // job() leaves `reason` empty even for job_failed; a caller that knows the reason has to set
    // it afterwards.
    EXPECT_FALSE(event.reason.has_value());
    EXPECT_EQ(event.level, operational_events::level_of(c.code));
  }
}

// ---- Validation ----

TEST(OperationalEventRecord, FreshEventsAreValidWhenMade) {
  for (const Code code : {Code::worker_started, Code::job_failed, Code::event_buffer_pressure}) {
    const Event event = Event::make(code);
    // Each event is checked against its own time, so the clock cannot make a difference between
    // making and checking it.
    EXPECT_TRUE(event.valid(event.occurred_at)) << text_of(event);
  }
  // Without the cap in job(), 25 h would be 90000000 ms, above the 86400000 that valid() admits.
  const Event job = Event::job(Code::job_completed, "sha256", 25h);
  EXPECT_TRUE(job.valid(job.occurred_at));
}

TEST(OperationalEventRecord, ValidityRules) {
  struct Case {
    std::string name;
    std::function<void(Event&)> change;
    bool valid;
    // Only the three cases at the ends of the int64 range set a time of their own.
    std::int64_t now = kNow;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The window runs from now - 604800 to now + 60. At kMin + 10 the lower bound would fall below
  // the int64 range and is held at kMin, so an event at kMin is valid; the upper bound at kMax -
  // 10 behaves alike. With `now` at kMin an event at kMax is refused, which a subtraction of the
  // two times could get wrong by overflow.
  const std::vector<Case> cases = {
      {"sample", [](Event&) {}, true},
      // Time window, both ends included.
      {"7 days old", [](Event& e) { e.occurred_at = kNow - 604800; }, true},
      {"7 days and 1 s old", [](Event& e) { e.occurred_at = kNow - 604801; }, false},
      {"60 s ahead", [](Event& e) { e.occurred_at = kNow + 60; }, true},
      {"61 s ahead", [](Event& e) { e.occurred_at = kNow + 61; }, false},
      {"lower bound saturates", [](Event& e) { e.occurred_at = kMin; }, true, kMin + 10},
      {"upper bound saturates", [](Event& e) { e.occurred_at = kMax; }, true, kMax - 10},
      {"far past at the lowest now", [](Event& e) { e.occurred_at = kMax; }, false, kMin},
      // Duration.
      {"24 h", [](Event& e) { e.duration_ms = 86400000; }, true},
      {"24 h and 1 ms", [](Event& e) { e.duration_ms = 86400001; }, false},
      {"largest duration", [](Event& e) { e.duration_ms = UINT64_MAX; }, false},
      {"no duration", [](Event& e) { e.duration_ms.reset(); }, true},
      // Version.
      {"pre-release version", [](Event& e) { e.version = "0.7.13-beta.2"; }, true},
      {"32-character version", [](Event& e) { e.version = std::string(32, 'a'); }, true},
      {"empty version", [](Event& e) { e.version.clear(); }, false},
      {"33-character version", [](Event& e) { e.version = std::string(33, '1'); }, false},
      {"version with +", [](Event& e) { e.version = "0.7.13+build"; }, false},
      {"version with _", [](Event& e) { e.version = "0_7"; }, false},
      {"version with a space", [](Event& e) { e.version = "0.7 13"; }, false},
      {"version with a non-ASCII letter", [](Event& e) { e.version = "0.7.\xc3\xa9"; }, false},
      {"version with a quote", [](Event& e) { e.version = "0.7\""; }, false},
      // Identity.
      {"upper-case id", [](Event& e) { e.id = "6F1C2B9E-8D4A-4C1E-9B2F-3A5D7E9F1B2C"; }, false},
      {"braced id", [](Event& e) { e.id = std::string("{") + kId + "}"; }, false},
      {"URN id", [](Event& e) { e.id = std::string("urn:uuid:") + kId; }, false},
      {"32-digit id", [](Event& e) { e.id = "6f1c2b9e8d4a4c1e9b2f3a5d7e9f1b2c"; }, false},
      {"id that is no UUID", [](Event& e) { e.id = "not-a-uuid"; }, false},
      {"all-zero id", [](Event& e) { e.id = "00000000-0000-0000-0000-000000000000"; }, true},
      {"any version and variant", [](Event& e) { e.id = "6f1c2b9e-8d4a-0c1e-0b2f-3a5d7e9f1b2c"; },
       true},
      // Enumerations and optional members need no check.
      {"every optional member", [](Event& e) { e.reason = EventReason::unknown; }, true},
      {"no optional member",
       [](Event& e) {
         e.kind.reset();
         e.outcome.reset();
         e.duration_ms.reset();
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case, so only that case's change can make it invalid.
    Event event = sample();
    c.change(event);
    EXPECT_EQ(event.valid(c.now), c.valid) << c.name;
  }
}

// ---- Canonical text and value ----

TEST(OperationalEventText, CanonicalTextHoldsAllNineMembersInOrder) {
  EXPECT_EQ(text_of(sample()), kSampleText);

  // make() fills in an id and a time of its own, so both are replaced by fixed values before the
  // text is compared. The version stays that of the build.
  Event bare = Event::make(Code::worker_ready);
  bare.id = kId;
  bare.occurred_at = -1;
  EXPECT_EQ(text_of(bare),
            std::string(R"({"id":"6f1c2b9e-8d4a-4c1e-9b2f-3a5d7e9f1b2c","occurred_at":-1,)") +
                R"("code":"worker_ready","level":"info","kind":null,"outcome":null,"reason":null,)"
                R"("duration_ms":null,"version":")" +
                std::string(build::kVersion) + R"("})");

  // write_json appends; it never replaces what the buffer holds.
  std::string out = "[";
  sample().write_json(out);
  EXPECT_EQ(out, "[" + kSampleText);

  // Escapes: quote, backslash, the named controls and \u00xx for the rest; UTF-8 as it is.
  Event odd = sample();
  // valid() would refuse this version, but write_json does not check it and must still produce
  // well-formed JSON.
  odd.version = "\"\\\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9";
  const std::string text = text_of(odd);
  // Two literals, since a raw one cannot spell the bytes 7f, c3 and a9 as escapes: the raw part
  // holds what must be escaped, the plain part what passes through unchanged.
  EXPECT_NE(text.find(R"("version":"\"\\\b\t\n\f\r\u0001\u001f)"
                      "\x7f/\xc3\xa9\"}"),
            std::string::npos)
      << text;
}

TEST(OperationalEventText, CanonicalTextDecodesAndReencodesByteForByte) {
  // These events need not be valid. The text has to carry any value the members can hold, so the
  // lowest int64, the highest uint64 and a version full of escapes are used.
  std::vector<Event> events = {sample(), Event::make(Code::worker_started),
                               Event::job(Code::job_failed, "x", 3s)};
  events[1].reason = EventReason::tls_trust;
  events[1].occurred_at = std::numeric_limits<std::int64_t>::min();
  events[2].duration_ms = UINT64_MAX;
  events[2].version = "\"\\\n\x01\xc3\xa9";
  for (const Event& event : events) {
    const std::string text = text_of(event);
    const Event decoded = Event::from_json(text);
    EXPECT_EQ(decoded, event) << text;
    EXPECT_EQ(text_of(decoded), text);
    // from_json and read_json agree on a text that decodes; they differ in how an error is worded,
    // which ReadJsonLeadsWithTheFailingMember shows.
    EXPECT_EQ(Event::read_json(text), event);
    // The value form serialises to the same text and reads back to the same event.
    EXPECT_EQ(json::serialize(event.to_value()), text);
    EXPECT_EQ(Event::from_value(event.to_value()), event);
  }
}

TEST(OperationalEventText, ValueFormKeepsTypesAndOrder) {
  const boost::json::value value = sample().to_value();
  ASSERT_TRUE(value.is_object());
  std::vector<std::string> keys;
  // Boost.JSON objects keep the order of insertion, so walking the members shows the order in
  // which to_value() added them.
  for (const auto& member : value.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "occurred_at", "code", "level", "kind", "outcome",
                                            "reason", "duration_ms", "version"}));
  EXPECT_TRUE(value.at("occurred_at").is_number());
  // An absent member is a null in the value, not a missing key.
  EXPECT_TRUE(value.at("reason").is_null());
  EXPECT_EQ(value.at("level").as_string(), "info");
}

// ---- Reading ----

TEST(OperationalEventReading, AcceptedForms) {
  const Event expected = sample();
  // Each text is a different spelling of sample(), so one expected event serves them all.
  const std::vector<std::string> texts = {
      // Keys in reverse order, with white space around.
      " {\"version\":\"0.7.13\",\"duration_ms\":1999,\"reason\":null,\"outcome\":\"succeeded\","
      "\"kind\":\"sha256\",\"level\":\"info\",\"code\":\"job_completed\","
      "\"occurred_at\":1700000000,\"id\":\"6f1c2b9e-8d4a-4c1e-9b2f-3a5d7e9f1b2c\"}\n\t",
      // An absent optional member and a null one are the same.
      R"({"id":"6f1c2b9e-8d4a-4c1e-9b2f-3a5d7e9f1b2c","occurred_at":1700000000,)"
      R"("code":"job_completed","level":"info","kind":"sha256","outcome":"succeeded",)"
      R"("duration_ms":1999,"version":"0.7.13"})",
      // The one-key object for every enumeration.
      R"({"id":"6f1c2b9e-8d4a-4c1e-9b2f-3a5d7e9f1b2c","occurred_at":1700000000,)"
      R"("code":{"job_completed":null},"level":{"info":null},"kind":{"sha256":null},)"
      R"("outcome":{"succeeded":null},"reason":null,"duration_ms":1999,"version":"0.7.13"})",
      // The array form, optional members as null.
      R"(["6f1c2b9e-8d4a-4c1e-9b2f-3a5d7e9f1b2c",1700000000,"job_completed","info",)"
      R"("sha256","succeeded",null,1999,"0.7.13"])",
      // Escapes are decoded.
      R"({"id":"6f1c2b9e-8d4a-4c1e-9b2f-3a5d7e9f1b2c","occurred_at":1700000000,)"
      R"("code":"job_completed","level":"info","kind":"sha256","outcome":"succeeded",)"
      R"("duration_ms":1999,"version":"0.7.\u0031\u0033"})",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(Event::from_json(text), expected) << text;
    // Parsing with Boost.JSON first takes the text through the reader for values, which must
    // accept the same forms.
    EXPECT_EQ(Event::from_value(boost::json::parse(text)), expected) << text;
  }

  // Shape only: an id that is no UUID, an empty version and a zero duration decode.
  const Event loose = Event::from_json(
      R"({"id":"x","occurred_at":-5,"code":"event_buffer_pressure","level":"error",)"
      R"("duration_ms":0,"version":""})");
  EXPECT_EQ(loose.id, "x");
  EXPECT_EQ(loose.duration_ms, 0u);
  // The level is taken from the text and not derived from the code: make() would have given
  // event_buffer_pressure the level warning.
  EXPECT_EQ(loose.level, Level::error);
  // A decoded event still has to go through valid(), which refuses this one for its id, its time
  // and its empty version.
  EXPECT_FALSE(loose.valid(kNow));

  // One event may mix the forms: `level` is a one-key object here and `code` a plain string.
  const Event warning = Event::from_json(
      R"({"id":"x","occurred_at":1,"code":"update_failed","level":{"warning":null},"version":"v"})");
  EXPECT_EQ(warning.level, Level::warning);
}

TEST(OperationalEventReading, RefusedFormsNameWhatFailed) {
  struct Case {
    std::string name;
    std::string text;
    // Compared in full, so both the wording and the position are fixed.
    std::string error;
  };
  // The sample's members before `version` and after `id`, for building variants.
  const std::string middle =
      R"("occurred_at":1,"code":"job_completed","level":"info","kind":null,"outcome":null,)"
      R"("reason":null,"duration_ms":null)";
  // The names as the message for an unknown key lists them, in the order of the canonical text.
  const std::string nine =
      "`id`, `occurred_at`, `code`, `level`, `kind`, `outcome`, `reason`, `duration_ms`, "
      "`version`";
  // A wrong value is reported at its last character: in {"id":"x","occurred_at":"1"} the first
  // member and comma take 10 characters and the next key with its colon 14, so the three of "1"
  // end at column 27. Missing members are reported at the closing brace, an unknown or repeated
  // key at the end of that key. When several members are missing, the first in canonical order is
  // named, so `id` comes before `version`.
  const std::vector<Case> cases = {
      {"missing version", R"({"id":"x",)" + middle + "}",
       "missing field `version` at line 1 column 124"},
      {"id and version missing", "{" + middle + "}", "missing field `id` at line 1 column 115"},
      {"only optional members", R"({"kind":null})", "missing field `id` at line 1 column 13"},
      {"extra key", R"({"id":"x",)" + middle + R"(,"version":"v","node_id":"n"})",
       "unknown field `node_id`, expected one of " + nine + " at line 1 column 147"},
      {"code twice", R"({"id":"x","code":"job_failed",)" + middle + R"(,"version":"v"})",
       "duplicate field `code` at line 1 column 52"},
      {"capitalised level", R"({"id":"x","occurred_at":1,"code":"worker_ready","level":"Warning"})",
       "unknown variant `Warning`, expected one of `info`, `warning`, `error` at line 1 column "
       "65"},
      {"abbreviated level", R"({"id":"x","occurred_at":1,"code":"worker_ready","level":"warn"})",
       "unknown variant `warn`, expected one of `info`, `warning`, `error` at line 1 column 62"},
      {"one-key object with another name",
       R"({"id":"x","occurred_at":1,"code":"worker_ready","level":{"warn":null}})",
       "unknown variant `warn`, expected one of `info`, `warning`, `error` at line 1 column 63"},
      {"one-key object with a value",
       R"({"id":"x","occurred_at":1,"code":"worker_ready","level":{"info":0}})",
       "invalid type: integer `0`, expected unit at line 1 column 65"},
      {"number for code", R"({"id":"x","occurred_at":1,"code":5})",
       "invalid type: integer `5`, expected enum Code at line 1 column 34"},
      {"string for occurred_at", R"({"id":"x","occurred_at":"1"})",
       "invalid type: string \"1\", expected i64 at line 1 column 27"},
      {"fraction for occurred_at", R"({"id":"x","occurred_at":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 27"},
      {"exponent for occurred_at", R"({"id":"x","occurred_at":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 27"},
      {"occurred_at beyond i64", R"({"id":"x","occurred_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 43"},
      {"negative duration", R"({"id":"x","duration_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {"null for a required member", R"({"id":null})",
       "invalid type: null, expected a string at line 1 column 10"},
      {"kind not listed", R"({"id":"x","kind":"ffmpeg"})",
       "unknown variant `ffmpeg`, expected one of `sha256`, `text_stats`, `image_preview`, "
       "`video_transcode`, `video_poster`, `metrics_store`, `event_store`, `event_query`, "
       "`other` at line 1 column 25"},
      {"eight elements", R"(["x",1,"job_completed","info",null,null,null,null])",
       "invalid length 8, expected struct Event with 9 elements at line 1 column 50"},
      {"ten elements", R"(["x",1,"job_completed","info",null,null,null,null,"v",null])",
       "invalid length 10, expected struct Event with 9 elements at line 1 column 59"},
      {"optional left out of the array", R"(["x",1,"job_completed","info","v"])",
       "unknown variant `v`, expected one of `sha256`, `text_stats`, `image_preview`, "
       "`video_transcode`, `video_poster`, `metrics_store`, `event_store`, `event_query`, "
       "`other` at line 1 column 33"},
      {"second object after the first", kSampleText + kSampleText,
       "trailing characters at line 1 column 199"},
      {"text after the object", kSampleText + " x", "trailing characters at line 1 column 200"},
      {"string for the event", R"("event")",
       "invalid type: string \"event\", expected struct Event at line 1 column 7"},
  };
  for (const auto& c : cases) {
    // The array form goes by position and may leave nothing out: in the five-element case "v"
    // stands fifth and is read as `kind`. Arrays of eight or ten elements are refused at the
    // closing bracket.
    EXPECT_EQ(decode_error([&] { Event::from_json(c.text); }), c.error) << c.name;
  }
}

TEST(OperationalEventReading, ReadJsonLeadsWithTheFailingMember) {
  // from_json refuses the same text with the same message and column, as a case above shows;
  // read_json puts the name of the failing member in front.
  EXPECT_EQ(
      decode_error([] {
        Event::read_json(R"({"id":"x","occurred_at":1,"code":"worker_ready","level":"warn"})");
      }),
      "level: unknown variant `warn`, expected one of `info`, `warning`, `error` at line 1 "
      "column 62");
  // In the array form the lead is the index, counted from 0, so the second element is [1].
  EXPECT_EQ(decode_error([] { Event::read_json(R"(["x","1"])"); }),
            "[1]: invalid type: string \"1\", expected i64 at line 1 column 8");
  // A missing member is a failure of the event itself, so no member name leads the message.
  EXPECT_EQ(decode_error([] { Event::read_json(R"({"id":"x"})"); }),
            "missing field `occurred_at` at line 1 column 10");
  // Values carry neither position nor lead.
  EXPECT_EQ(decode_error([] { Event::from_value(boost::json::parse(R"({"id":"x","code":1})")); }),
            "invalid type: integer `1`, expected enum Code");
}

// ---- BSON ----

// A BSON event document with the sample's members; `time` appends occurred_at, `extra` adds more.
void fill_event(BsonDocument& doc, const std::function<void(BsonDocument&)>& time,
                const std::function<void(BsonDocument&)>& extra = {}) {
  bson_t* d = doc.get();
  BSON_APPEND_UTF8(d, "id", kId);
  // Called between `id` and `code` to keep the canonical order. Each case chooses the BSON type of
  // the time, or appends none at all.
  time(doc);
  BSON_APPEND_UTF8(d, "code", "job_completed");
  BSON_APPEND_UTF8(d, "level", "info");
  BSON_APPEND_UTF8(d, "kind", "sha256");
  BSON_APPEND_UTF8(d, "outcome", "succeeded");
  BSON_APPEND_NULL(d, "reason");
  // An int32 is accepted for the unsigned 64-bit duration as long as it is not negative.
  BSON_APPEND_INT32(d, "duration_ms", 1999);
  BSON_APPEND_UTF8(d, "version", "0.7.13");
  // Calling an empty std::function throws, so cases without extra keys must skip this. What is
  // appended comes last in the document.
  if (extra) extra(doc);
}

TEST(OperationalEventBson, DocumentsReadByTheEventRules) {
  struct Case {
    std::string name;
    std::function<void(BsonDocument&)> time;
    std::function<void(BsonDocument&)> extra;
    std::string error;  // empty: decodes to the sample
  };
  // Only integers are read as a time. 1700000000.0 is a whole number and still refused as a
  // double, and a date-time is not converted. The 32-bit case works because kNow is below
  // 2147483647. The messages name neither line nor column, unlike those for JSON text.
  const std::vector<Case> cases = {
      {"64-bit time",
       [](BsonDocument& d) { BSON_APPEND_INT64(d.get(), "occurred_at", kNow); },
       {},
       ""},
      {"32-bit time",
       [](BsonDocument& d) { BSON_APPEND_INT32(d.get(), "occurred_at", kNow); },
       {},
       ""},
      {"double time",
       [](BsonDocument& d) { BSON_APPEND_DOUBLE(d.get(), "occurred_at", kNow); },
       {},
       "invalid type: floating point `1700000000.0`, expected i64"},
      {"date-time",
       [](BsonDocument& d) { BSON_APPEND_DATE_TIME(d.get(), "occurred_at", kNow * 1000); },
       {},
       "invalid type: BSON date-time, expected i64"},
      {"extra key", [](BsonDocument& d) { BSON_APPEND_INT64(d.get(), "occurred_at", kNow); },
       [](BsonDocument& d) { BSON_APPEND_UTF8(d.get(), "node_id", "n"); },
       "unknown field `node_id`, expected one of `id`, `occurred_at`, `code`, `level`, `kind`, "
       "`outcome`, `reason`, `duration_ms`, `version`"},
      {"repeated key", [](BsonDocument& d) { BSON_APPEND_INT64(d.get(), "occurred_at", kNow); },
       [](BsonDocument& d) { BSON_APPEND_UTF8(d.get(), "code", "job_failed"); },
       "duplicate field `code`"},
      {"missing time", [](BsonDocument&) {}, {}, "missing field `occurred_at`"},
      {"boolean time",
       [](BsonDocument& d) { BSON_APPEND_BOOL(d.get(), "occurred_at", true); },
       {},
       "invalid type: boolean `true`, expected i64"},
  };
  for (const auto& c : cases) {
    // A fresh document for each case. Appending a key that is already there adds a second one,
    // which is how the repeated `code` gets in.
    BsonDocument doc;
    fill_event(doc, c.time, c.extra);
    if (c.error.empty()) {
      EXPECT_EQ(Event::from_bson(doc.bytes()), sample()) << c.name;
    } else {
      EXPECT_EQ(decode_error([&] { Event::from_bson(doc.bytes()); }), c.error) << c.name;
    }
  }

  // Absent optional members, a negative duration and the one-key object.
  BsonDocument bare;
  // `version` goes first, as the order of keys is free in BSON too.
  BSON_APPEND_UTF8(bare.get(), "version", "v");
  BSON_APPEND_UTF8(bare.get(), "id", "x");
  BSON_APPEND_INT32(bare.get(), "occurred_at", -3);
  BSON_APPEND_UTF8(bare.get(), "code", "mongo_failed");
  bson_t level;
  // libbson writes the sub-document straight into the parent's buffer. Until
  // bson_append_document_end closes it, only `level` may be appended to, not the parent.
  BSON_APPEND_DOCUMENT_BEGIN(bare.get(), "level", &level);
  BSON_APPEND_NULL(&level, "error");
  bson_append_document_end(bare.get(), &level);
  const Event event = Event::from_bson(bare.bytes());
  EXPECT_EQ(event.level, Level::error);
  EXPECT_EQ(event.occurred_at, -3);
  // Absent keys leave the optional members empty, the same result as the null that fill_event
  // writes for `reason`.
  EXPECT_FALSE(event.kind || event.outcome || event.reason || event.duration_ms);

  BsonDocument negative;
  BSON_APPEND_UTF8(negative.get(), "id", "x");
  BSON_APPEND_INT64(negative.get(), "occurred_at", kNow);
  BSON_APPEND_UTF8(negative.get(), "code", "job_failed");
  BSON_APPEND_UTF8(negative.get(), "level", "error");
  // BSON integers are signed, so a negative duration can arrive; it has to be refused and not
  // wrapped to a huge unsigned value.
  BSON_APPEND_INT64(negative.get(), "duration_ms", -1);
  BSON_APPEND_UTF8(negative.get(), "version", "v");
  EXPECT_EQ(decode_error([&] { Event::from_bson(negative.bytes()); }),
            "invalid value: integer `-1`, expected u64");
}

// ---- Batch ----

Event event_at(int i, std::int64_t occurred_at = kNow) {
  Event event = sample();
  // `i` becomes the last twelve hexadecimal digits, so different numbers give different canonical
  // ids: 31 ends in 00000000001f.
  event.id = fmt::format("00000000-0000-4000-8000-{:012x}", i);
  event.occurred_at = occurred_at;
  return event;
}

Batch batch_of(std::size_t count) {
  // The counters start at zero and the buffer counts as available, so the result is valid at kNow
  // for up to 32 events.
  Batch batch;
  batch.node_id = "node-1";
  for (std::size_t i = 0; i < count; ++i) batch.events.push_back(event_at(static_cast<int>(i)));
  return batch;
}

TEST(OperationalEventBatch, ValidityRules) {
  struct Case {
    std::string name;
    std::function<void(Batch&)> change;
    bool valid;
  };
  // Limits are tested on both sides: 32 and 33 events, 50000 and 50001 queued, 2^53 - 1 and 2^53
  // dropped. Up to 2^53 - 1 = 9007199254740991 a double keeps every integer apart, and many JSON
  // readers store numbers as doubles.
  const std::vector<Case> cases = {
      {"empty batch with zero counters", [](Batch&) {}, true},
      {"32 events", [](Batch& b) { b = batch_of(32); }, true},
      {"33 events", [](Batch& b) { b = batch_of(33); }, false},
      {"50000 queued", [](Batch& b) { b.queued_count = 50000; }, true},
      {"50001 queued", [](Batch& b) { b.queued_count = 50001; }, false},
      {"2^53-1 dropped", [](Batch& b) { b.dropped_count = 9007199254740991; }, true},
      {"2^53 dropped", [](Batch& b) { b.dropped_count = 9007199254740992; }, false},
      {"no buffer, nothing queued, losses counted",
       [](Batch& b) {
         // A node without a buffer can still report its losses, so a non-zero `dropped_count`
         // stays valid.
         b.buffer_available = false;
         b.dropped_count = 7;
       },
       true},
      {"no buffer but one queued",
       [](Batch& b) {
         // Without a buffer there is nothing events could be queued in, so the two members
         // contradict each other.
         b.buffer_available = false;
         b.queued_count = 1;
       },
       false},
      {"no buffer but one event",
       [](Batch& b) {
         b = batch_of(1);
         // Set after the assignment, which would otherwise put the flag back to true.
         b.buffer_available = false;
       },
       false},
      {"repeated id among valid events",
       [](Batch& b) {
         b = batch_of(3);
         // The first and the last of three events, so a check of neighbours alone would miss the
         // repeat.
         b.events[2].id = b.events[0].id;
       },
       false},
      {"one event 61 s ahead",
       [](Batch& b) {
         b = batch_of(3);
         // One bad event among good ones is enough to refuse the whole batch. 61 s is the first
         // step past the 60 s allowed.
         b.events[1].occurred_at = kNow + 61;
       },
       false},
      {"one event 7 days and 1 s old",
       [](Batch& b) {
         b = batch_of(3);
         b.events[2].occurred_at = kNow - 604801;
       },
       false},
      {"events at both edges of the window",
       [](Batch& b) {
         b = batch_of(2);
         // The batch applies the same window to its events as Event::valid(), with both ends
         // included.
         b.events[0].occurred_at = kNow - 604800;
         b.events[1].occurred_at = kNow + 60;
       },
       true},
      {"one invalid event version",
       [](Batch& b) {
         b = batch_of(2);
         // The second event is the broken one, so a check that stopped after the first would be
         // noticed.
         b.events[1].version.clear();
       },
       false},
      // Node ids.
      {"80-character node id", [](Batch& b) { b.node_id = std::string(80, 'n'); }, true},
      {"81-character node id", [](Batch& b) { b.node_id = std::string(81, 'n'); }, false},
      {"empty node id", [](Batch& b) { b.node_id.clear(); }, false},
      {"node id with /", [](Batch& b) { b.node_id = "a/b"; }, false},
      {"node id with a space", [](Batch& b) { b.node_id = "a b"; }, false},
      {"node id with a non-ASCII letter", [](Batch& b) { b.node_id = "n\xc3\xa9"; }, false},
      {"node id of every allowed kind", [](Batch& b) { b.node_id = "-._Zz09.a-"; }, true},
      {"node id of a dot", [](Batch& b) { b.node_id = "."; }, true},
  };
  for (const auto& c : cases) {
    // Starts each case from a valid batch with no events; the cases that need some assign a new
    // batch.
    Batch batch = batch_of(0);
    c.change(batch);
    EXPECT_EQ(batch.valid(kNow), c.valid) << c.name;
  }
}

TEST(OperationalEventBatch, LargestValidBatchStaysWithinTheTextBound) {
  // The widest event the other rules admit: longest texts and numbers in every member.
  Batch batch;
  batch.node_id = std::string(80, 'n');
  // The counters stand at their upper limits and are 16 and 5 digits wide.
  batch.dropped_count = 9007199254740991;
  batch.queued_count = 50000;
  for (int i = 0; i < 32; ++i) {
    // -9223372036854775707 takes 20 characters with its sign, as many as an int64 can.
    Event event = event_at(i, -9223372036854775807 + 100);
    event.code = Code::coordinator_reconnected;
    event.kind = EventKind::video_transcode;
    event.outcome = EventOutcome::unavailable;
    event.reason = EventReason::authentication;
    event.duration_ms = 86400000;
    event.version = std::string(32, 'v');
    batch.events.push_back(event);
  }
  // Checked at the events' own time. Seven days before it lie below the int64 range, so this
  // relies on valid() holding the lower bound at the minimum.
  EXPECT_TRUE(batch.valid(-9223372036854775807 + 100));
  std::string text;
  batch.write_json(text);
  EXPECT_LE(text.size(), operational_events::kMaxBatchBytes);
  // The lower bound keeps the test from passing with a batch that has become small by mistake: 32
  // events must take about 250 bytes each.
  EXPECT_GT(text.size(), 8000u);
}

TEST(OperationalEventBatch, JsonFormAndReading) {
  Batch batch = batch_of(2);
  // Two different counts, so that swapped members would show in the text.
  batch.dropped_count = 3;
  batch.queued_count = 4;
  std::string text;
  batch.write_json(text);
  std::string first, second;
  batch.events[0].write_json(first);
  batch.events[1].write_json(second);
  // Each event stands inside the batch exactly as its own write_json gives it, joined by commas
  // without spaces.
  EXPECT_EQ(text, R"({"node_id":"node-1","events":[)" + first + "," + second +
                      R"(],"dropped_count":3,"queued_count":4,"buffer_available":true})");
  EXPECT_EQ(Batch::read_json(text), batch);

  // `buffer_available` is the one member the object form may leave out, and it then reads as true.
  // The order of keys is free.
  const Batch without_flag =
      Batch::read_json(R"({"queued_count":0,"dropped_count":1,"events":[],"node_id":"n"})");
  EXPECT_TRUE(without_flag.buffer_available);
  EXPECT_EQ(without_flag.dropped_count, 1u);

  // By position the elements are node id, events, dropped, queued and flag, so 5 is
  // `dropped_count` and 6 is `queued_count`.
  const Batch from_array = Batch::read_json(R"(["n",[],5,6,false])");
  EXPECT_FALSE(from_array.buffer_available);
  EXPECT_EQ(from_array.queued_count, 6u);

  struct Case {
    std::string text;
    std::string error;
  };
  // The lead is the path to the failing value: events[0].level in the object form, [1][0] in the
  // array form. Failures of the batch itself, such as an unknown, repeated or missing key, have
  // none. 4294967296 is 2^32, one more than a u32 holds; the lower limit of 50000 is a matter for
  // valid(), not for reading.
  const std::vector<Case> cases = {
      {R"({"node_id":"n","events":[],"dropped_count":0,"queued_count":0,"extra":1})",
       "unknown field `extra`, expected one of `node_id`, `events`, `dropped_count`, "
       "`queued_count`, `buffer_available` at line 1 column 69"},
      {R"({"node_id":"n","node_id":"n"})", "duplicate field `node_id` at line 1 column 24"},
      {R"({"queued_count":0,"dropped_count":0})", "missing field `node_id` at line 1 column 36"},
      {R"({"node_id":"n","queued_count":0,"dropped_count":0})",
       "missing field `events` at line 1 column 50"},
      {R"({"node_id":"n","events":[],"queued_count":0})",
       "missing field `dropped_count` at line 1 column 44"},
      {R"({"node_id":"n","events":[],"dropped_count":0})",
       "missing field `queued_count` at line 1 column 45"},
      {R"({"node_id":"n","events":[],"dropped_count":-1,"queued_count":0})",
       "dropped_count: invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {R"({"node_id":"n","events":[],"dropped_count":0,"queued_count":4294967296})",
       "queued_count: invalid value: integer `4294967296`, expected u32 at line 1 column 70"},
      {R"({"node_id":"n","events":[],"dropped_count":0,"queued_count":0,"buffer_available":1})",
       "buffer_available: invalid type: integer `1`, expected a boolean at line 1 column 82"},
      {R"({"node_id":"n","events":[{"id":"x","occurred_at":1,"code":"worker_ready",)"
       R"("level":"warn","version":"v"}],"dropped_count":0,"queued_count":0})",
       "events[0].level: unknown variant `warn`, expected one of `info`, `warning`, `error` at "
       "line 1 column 87"},
      {R"(["n",[["x",1,"worker_ready","info",null,null,null,null]],0,0])",
       "[1][0]: invalid length 8, expected struct Event with 9 elements at line 1 column 55"},
      {R"(["n",[],0])",
       "invalid length 3, expected struct Batch with 5 elements at line 1 column 10"},
      {R"(["n",[],0,0,true,1])",
       "invalid length 6, expected struct Batch with 5 elements at line 1 column 19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error([&] { Batch::read_json(c.text); }), c.error) << c.text;
  }
}

// ---- Acknowledgement ----

TEST(OperationalEventAck, ObjectOrOneElementArray) {
  Ack ack;
  // "b" is no UUID: the acknowledgement carries plain strings, and reading does not check their
  // form.
  ack.acknowledged_ids = {kId, "b"};
  std::string text;
  ack.write_json(text);
  EXPECT_EQ(text, R"({"acknowledged_ids":["6f1c2b9e-8d4a-4c1e-9b2f-3a5d7e9f1b2c","b"]})");
  EXPECT_EQ(Ack::read_json(text).acknowledged_ids, ack.acknowledged_ids);
  // The outer array stands for the Ack and its one element is the list of ids, hence two pairs of
  // brackets.
  EXPECT_EQ(Ack::read_json(R"([["a","b"]])").acknowledged_ids,
            (std::vector<std::string>{"a", "b"}));
  // An empty list is accepted, and white space around the object is ignored.
  EXPECT_TRUE(Ack::read_json(R"( {"acknowledged_ids":[]} )").acknowledged_ids.empty());

  struct Case {
    std::string text;
    std::string error;
  };
  // RepliesThatDoNotMatchDeleteNothing in the upload test sends two of these forms, an extra
  // member and trailing text, and expects the events to stay buffered. In the last case the object
  // is 23 characters long and a space follows, so the x stands at column 25. With [[],[]] the
  // error comes at the closing bracket, column 7, after both elements.
  const std::vector<Case> cases = {
      {R"({"acknowledged_ids":[],"ok":true})",
       "unknown field `ok`, expected `acknowledged_ids` at line 1 column 27"},
      {R"({"acknowledged_ids":[],"acknowledged_ids":[]})",
       "duplicate field `acknowledged_ids` at line 1 column 41"},
      {R"({})", "missing field `acknowledged_ids` at line 1 column 2"},
      {R"([])", "invalid length 0, expected struct Ack with 1 element at line 1 column 2"},
      {R"([[],[]])", "invalid length 2, expected struct Ack with 1 element at line 1 column 7"},
      {R"({"acknowledged_ids":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"({"acknowledged_ids":[]} x)", "trailing characters at line 1 column 25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error([&] { Ack::read_json(c.text); }), c.error) << c.text;
  }
}

}  // namespace
