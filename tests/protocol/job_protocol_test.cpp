/*
 * Pins how job, heartbeat, acknowledgement and claim messages move between JSON and their records.
 * Most cases decode text, where decode_failure turns a refusal into a string so that wording and
 * position can be compared exactly. The acknowledgement is decoded from an already parsed value
 * instead, and is the one record here that tolerates undeclared keys. Telemetry has a second step
 * after decoding, a range check on its values.
 */
#include "protocol/job_protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

// The decoding failure of `text` as T, or "ok".
template <class T>
std::string decode_failure(std::string_view text) {
  // Only decoding errors become text; any other exception escapes and fails the test.
  try {
    json::from_text<T>(text);
    return "ok";
  } catch (const json::DecodeError& error) {
    return error.message();
  }
}

TEST(JobRequestRecord, PayloadKeepsTheProducersTextAndTheFlagDefaultsToFalse) {
  const JobRequest request = json::from_text<JobRequest>(
      R"({"id":"x","kind":"sha256","payload":{ "b" : [1.0, 1E5, -0], "a": "\u0041" }})");
  // White space between tokens goes and the escape becomes a plain A, but member order and number
  // spelling stay. Reading 1.0, 1E5 or -0 as numbers and printing them again could change the
  // text.
  EXPECT_EQ(request.payload.text, R"({"b":[1.0,1E5,-0],"a":"A"})");
  EXPECT_FALSE(request.require_available);
  // A null payload counts as present; leaving it out is an error, as the cases below show.
  EXPECT_EQ(json::from_text<JobRequest>(R"(["x","sha256",null])").payload.text, "null");
  EXPECT_TRUE(json::from_text<JobRequest>(R"(["x","sha256",1,true])").require_available);

  struct Case {
    std::string text;
    std::string failure;
  };
  // Columns count from 1. A missing field is reported at the closing brace, here character 21, and
  // a repeated key at its closing quote: the second "id" ends at character 14.
  const std::vector<Case> cases = {
      {R"({"id":"x","kind":"k","payload":1,"require_available":null})",
       "invalid type: null, expected a boolean at line 1 column 57"},
      {R"({"id":"x","kind":"k"})", "missing field `payload` at line 1 column 21"},
      {R"({"id":"x","kind":"k","payload":1,"extra":1})",
       "unknown field `extra`, expected one of `id`, `kind`, `payload`, `require_available` at "
       "line 1 column 40"},
      {R"({"id":"x","id":"y","kind":"k","payload":1})", "duplicate field `id` at line 1 column 14"},
      {R"(["x","k"])",
       "invalid length 2, expected struct JobRequest with 4 elements at line 1 "
       "column 9"},
  };
  for (const Case& test : cases) EXPECT_EQ(decode_failure<JobRequest>(test.text), test.failure);
}

TEST(HeartbeatRecord, TelemetryIsOptionalAndStrict) {
  const Heartbeat beat = json::from_text<Heartbeat>(
      R"({"node_id":"n","label":"","capabilities":[],"version":"","slots":1,"active_jobs":[],)"
      R"("sync_cursor":18446744073709551615})");
  // This is 2^64 - 1, which a detour through double would round.
  EXPECT_EQ(beat.sync_cursor, 18446744073709551615u);
  EXPECT_EQ(beat.telemetry, std::nullopt);
  EXPECT_EQ(decode_failure<Telemetry>(R"({"cpu_percent":1,"disk":2})"),
            "unknown field `disk`, expected `cpu_percent` or `memory_percent` at line 1 column 23");
  EXPECT_EQ(json::from_text<Telemetry>(R"({"memory_percent":40})").memory_percent, 40.0);

  struct Case {
    std::optional<Telemetry> telemetry;
    bool valid;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Absent telemetry and absent figures are valid. A figure that is present must lie from 0 to
  // 100. NaN needs care, because it is neither below 0 nor above 100.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {Telemetry{}, true},
      {Telemetry{0.0, 100.0}, true},
      {Telemetry{100.5, std::nullopt}, false},
      {Telemetry{std::nullopt, -1.0}, false},
      {Telemetry{nan, 1.0}, false},
      {Telemetry{1.0, inf}, false},
  };
  for (const Case& test : cases) EXPECT_EQ(Telemetry::valid(test.telemetry), test.valid);
}

TEST(HeartbeatReplyRecord, KeysInOrder) {
  // Only the lease is set; the true flags in the text are the record's defaults.
  HeartbeatReply reply;
  reply.lease_seconds = 180;
  EXPECT_EQ(json::to_text(reply),
            R"({"ok":true,"lease_seconds":180,"worker_health_reporting":true,)"
            R"("worker_capacity_reporting":true,"node_control_reporting":true,)"
            R"("mongo_provisioning_reporting":true,"worker_event_reporting":true})");
}

TEST(AckRecord, SkipsUndeclaredKeysAndRefusesNegativeOrFractionalCursors) {
  const worker::Ack ack = json::from_value<worker::Ack>(
      boost::json::parse(R"({"acknowledged":true,"cursor":7,"x":1})"));
  EXPECT_TRUE(ack.acknowledged);
  EXPECT_EQ(ack.cursor, 7u);
  EXPECT_EQ(json::from_value<worker::Ack>(boost::json::parse("[true,3]")).cursor, 3u);
  // The tolerance covers extra keys only: a missing cursor and an array of the wrong length still
  // fail.
  for (std::string text :
       {R"({"acknowledged":true,"cursor":-1})", R"({"acknowledged":true,"cursor":7.5})",
        R"({"acknowledged":true})", "[true]", "[true,1,2]"}) {
    EXPECT_THROW(json::from_value<worker::Ack>(boost::json::parse(text)), json::DecodeError)
        << text;
  }
}

TEST(ClaimRequestRecord, IsStrict) {
  EXPECT_EQ(json::from_text<ClaimRequest>(R"({"node_id":"n"})").node_id, "n");
  // The key slots is part of a heartbeat but not of this record.
  EXPECT_EQ(decode_failure<ClaimRequest>(R"({"node_id":"n","slots":1})"),
            "unknown field `slots`, expected `node_id` at line 1 column 22");
}

}  // namespace
