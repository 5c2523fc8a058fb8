/*
 * These tests pin the JSON form of the worker observation records and the MongoDB index commands.
 * Each record goes from text through from_value or from_text into a struct and back through
 * write_json or to_json, and the result is compared byte for byte, so member order and spacing
 * count. Malformed input is judged by the exact decode message, which message_of pulls out of the
 * thrown error. The index commands are compared as JSON text, with a separate check on one
 * number's stored type.
 */
#include "telemetry/worker_observations_protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "core/mongo_connection.hpp"

namespace {

using worker_observations_protocol::QueryRequest;
using worker_observations_protocol::ReceivedEvent;
using worker_observations_protocol::StoreRequest;

// The members stand in the order the writer emits them, with no spaces, because the round-trip
// tests compare the written text with this one exactly. The null reason is spelled out for the
// same reason.
constexpr const char* kEvent =
    R"({"id":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","occurred_at":1700000000,)"
    R"("code":"job_completed","level":"info","kind":"sha256","outcome":"succeeded",)"
    R"("reason":null,"duration_ms":12,"version":"1.2.3"})";

std::string received_text() {
  return std::string(R"({"node_id":"node-1","received_at":1700000005,"event":)") + kEvent + "}";
}

// Only json::DecodeError is turned into text. Any other exception passes through and fails the
// calling test, and a call that throws nothing yields "no error", which matches none of the
// expected messages.
std::string message_of(auto&& call) {
  try {
    call();
  } catch (const json::DecodeError& error) {
    return error.what();
  }
  return "no error";
}

TEST(WorkerObservationsProtocol, ReceivedEventWritesTheTextItRead) {
  const ReceivedEvent event = ReceivedEvent::from_value(boost::json::parse(received_text()));
  EXPECT_EQ(event.node_id, "node-1");
  EXPECT_EQ(event.received_at, 1700000005);
  EXPECT_EQ(event.event.duration_ms, 12u);
  std::string out;
  event.write_json(out);
  EXPECT_EQ(out, received_text());

  // The array form, values in field order.
  const std::string array = std::string(R"(["node-1",1700000005,)") + kEvent + "]";
  // Both forms must decode to equal structs, so the array is compared with the event already read
  // from the object form.
  EXPECT_EQ(ReceivedEvent::from_value(boost::json::parse(array)), event);
}

TEST(WorkerObservationsProtocol, RecordsAreReadStrictly) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string event_member = std::string(R"("event":)") + kEvent;
  // Each row holds one defect, so its message can come from one rule. In the last row the 6 passed
  // to replace is the length of the word info with its two quotes, which swaps the level for an
  // unknown one and leaves the rest of the event valid.
  const Case cases[] = {
      {R"({"node_id":"n","received_at":1})", "missing field `event`"},
      {R"({"node_id":"n","node_id":"m","received_at":1,)" + event_member + "}",
       "duplicate field `node_id`"},
      {R"({"node_id":"n","received_at":1,"extra":1,)" + event_member + "}",
       "unknown field `extra`, expected one of `node_id`, `received_at`, `event`"},
      {R"(["n",1])", "invalid length 2, expected struct ReceivedEvent with 3 elements"},
      {R"({"node_id":"n","received_at":1,"event":)" +
           std::string(kEvent).replace(std::string(kEvent).find("\"info\""), 6, "\"notice\"") + "}",
       "unknown variant `notice`, expected one of `info`, `warning`, `error`"},
  };
  // Text keeps repeated keys (a parsed value would already have merged them); its messages end
  // with the position.
  for (const Case& c : cases) {
    const std::string message = message_of([&] { json::from_text<ReceivedEvent>(c.text); });
    // The position suffix is cut off before comparing. If a message has no suffix, find gives npos
    // and substr keeps the whole text.
    EXPECT_EQ(message.substr(0, message.find(" at line ")), c.message) << c.text;
  }
  // A parsed value carries no text position, so this message is compared whole.
  EXPECT_EQ(message_of([] { StoreRequest::from_value(boost::json::parse(R"(["b"])")); }),
            "invalid length 1, expected struct StoreRequest with 2 elements");
}

TEST(WorkerObservationsProtocol, StoreRequestRoundTrips) {
  const std::string text =
      R"({"batch_id":"0b8e0c7e-2f1d-4c3b-9a8e-7d6c5b4a3f2e","events":[)" + received_text() + "]}";
  const StoreRequest request = StoreRequest::from_value(boost::json::parse(text));
  ASSERT_EQ(request.events.size(), 1u);
  std::string out;
  request.write_json(out);
  // Equality here also covers the nested events, whose text is received_text() unchanged.
  EXPECT_EQ(out, text);
}

TEST(WorkerObservationsProtocol, QueryRequestWritesCursorAsNullAndIndexesItsKeys) {
  QueryRequest request{.query_id = "0b8e0c7e-2f1d-4c3b-9a8e-7d6c5b4a3f2e",
                       .node_id = "node-1",
                       .range = wire::HistoryRange::day,
                       .view = wire::HistoryView::logs,
                       .cursor = std::nullopt,
                       .limit = 100,
                       .from = 10,
                       .until = 20};
  const std::string text = request.to_json();
  EXPECT_EQ(text, R"({"query_id":"0b8e0c7e-2f1d-4c3b-9a8e-7d6c5b4a3f2e","node_id":"node-1",)"
                  R"("range":"24h","view":"logs","cursor":null,"limit":100,"from":10,"until":20})");
  // Reading the written text back must restore the empty cursor as well as the two enums, which
  // travel as "24h" and "logs".
  EXPECT_EQ(QueryRequest::from_value(boost::json::parse(text)), request);

  // An absent cursor reads as a null one; any other key is required.
  const std::string without_cursor =
      R"({"query_id":"q","node_id":"n","range":"7d","view":"stats","limit":1,"from":0,"until":0})";
  // This text leaves out cursor and still decodes; the optional must come back empty.
  EXPECT_FALSE(QueryRequest::from_value(boost::json::parse(without_cursor)).cursor);
  EXPECT_EQ(
      message_of([] {
        QueryRequest::from_value(boost::json::parse(
            R"({"query_id":"q","node_id":"n","range":"2h","view":"stats","limit":1,"from":0,"until":0})"));
      }),
      "unknown variant `2h`, expected one of `1h`, `24h`, `7d`");

  // Indexes count from zero in the order the fields are written: query_id is 0, cursor is the
  // fifth and so 4, until is the eighth and so 7.
  EXPECT_EQ(QueryRequest::field_index("query_id"), 0u);
  EXPECT_EQ(QueryRequest::field_index("cursor"), 4u);
  EXPECT_EQ(QueryRequest::field_index("until"), 7u);
  // An unknown name throws instead of returning an index, so callers need no sentinel check.
  EXPECT_EQ(message_of([] { QueryRequest::field_index("page"); }),
            "unknown field `page`, expected one of `query_id`, `node_id`, `range`, `view`, "
            "`cursor`, `limit`, `from`, `until`");
  // Seven days of 86400 seconds make 604800.
  EXPECT_EQ(wire::range_seconds(wire::HistoryRange::week), 604800);
}

TEST(MetricsIndexCommands, CarryTheSharedNamesAndThirtyTwoBitNumbers) {
  // Comparing JSON text makes the order of the keys part of the check. That matters for a compound
  // index, where node_id, received_at and _id in another order would be a different index.
  EXPECT_EQ(
      mongo_bson::to_json(metrics::worker_events_index_command()),
      mongo_bson::to_json(
          mongo_bson::Document()
              .append("createIndexes", "worker_events")
              .append("indexes", mongo_bson::Array{mongo_bson::Document()
                                                       .append("key", mongo_bson::Document()
                                                                          .append("node_id", 1)
                                                                          .append("received_at", -1)
                                                                          .append("_id", -1))
                                                       .append("name", "node_received_id"),
                                                   mongo_bson::Document()
                                                       .append("key", mongo_bson::Document().append(
                                                                          "expires_at", 1))
                                                       .append("name", "worker_event_expiry")
                                                       .append("expireAfterSeconds", 0)})
              .append("maxTimeMS", 2000)));
  const mongo_bson::Document metrics_command = metrics::node_metrics_index_command();
  // This is a reference into metrics_command, which must stay alive while indexes is used.
  const auto& indexes = *metrics_command.find("indexes")->get_if<mongo_bson::Array>();
  // The assertion stops the test before the two subscripts below could run past the end.
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(*indexes[0].get_if<mongo_bson::Document>()->find("name"),
            mongo_bson::Value("node_id_1_minute_-1"));
  EXPECT_EQ(*indexes[1].get_if<mongo_bson::Document>()->find("name"),
            mongo_bson::Value("velnor_metrics_expiry"));
  // The number's width is checked on the stored value itself, not on its JSON text.
  EXPECT_TRUE(metrics_command.find("maxTimeMS")->is<std::int32_t>());
}

}  // namespace
