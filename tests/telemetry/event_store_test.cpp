/*
 * Checks how a batch of received events in JSON becomes a database update command with sealed
 * contents, and how the database's reply to it is judged. The text builders write the payload, and
 * the fixture parses it and passes it to store_command with a chosen time and its own cipher. The
 * tests then compare the resulting command or the error message. Envelopes differ from run to run,
 * so the expected command borrows them from the actual one and they are verified by opening them.
 * The reply table needs neither payload nor cipher and calls receipt directly.
 */
#include "telemetry/event_store.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace {

using mongo_bson::Array;
using mongo_bson::DateTime;
using mongo_bson::Document;
using mongo_bson::Null;
using mongo_bson::Value;
using support::error_of;
using worker_observations_protocol::ReceivedEvent;

// A fixed present, so that the limits of the receipt window can be hit to the second.
constexpr std::int64_t kStoreNow = 1700000000;
constexpr const char* kBatchId = "0b7c5e2a-9d41-4f3e-8a6b-1c2d3e4f5a6b";

// Pads n to twelve digits, so event_id(1) ends in 000000000001. The text stays a lower-case UUID
// of 36 characters, which fits the array with its terminator.
std::string event_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "6f1c2d3e-4b5a-4c6d-8e7f-%012d", n);
  return text;
}

// One received event as the coordinator writes it; the event happened at its receipt.
std::string received(const std::string& node, std::int64_t at, const std::string& id,
                     const char* duration = "12") {
  // The duration is pasted in as raw JSON: "12" becomes a number and "null" a JSON null. Node and
  // id are not escaped, so they must not contain quotes or backslashes.
  return R"({"node_id":")" + node + R"(","received_at":)" + std::to_string(at) +
         R"(,"event":{"id":")" + id + R"(","occurred_at":)" + std::to_string(at) +
         R"(,"code":"job_completed","level":"info","kind":"sha256","outcome":"succeeded",)"
         R"("reason":null,"duration_ms":)" +
         duration + R"(,"version":"1.2.3"}})";
}

// Joins finished event texts without any white space. SizeRuleCountsCompactBytes relies on that
// when it takes the length of this text for the compact size.
std::string payload_of(const std::vector<std::string>& events,
                       const std::string& batch = kBatchId) {
  std::string text = R"({"batch_id":")" + batch + R"(","events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) text += (i ? "," : "") + events[i];
  return text + "]}";
}

class EventStoreTest : public ::testing::Test {
 protected:
  metrics_events::StoreCommand build(const std::string& payload, std::int64_t now = kStoreNow) {
    return metrics_events::store_command(boost::json::parse(payload), now, cipher_);
  }
  // Answers the message of the failure. BatchRules expects an empty string where the payload is
  // accepted.
  std::string error(const std::string& payload, std::int64_t now = kStoreNow) {
    return error_of([&] { build(payload, now); });
  }

  support::TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and the key path is
  // taken from dir_.
  worker_crypto::Cipher cipher_ = worker_crypto::Cipher::open(dir_.file("storage"));
};

// Builds the expected command by hand and compares the whole document. One event has a duration
// and the other a null, to check that both forms reach the readable part.
TEST_F(EventStoreTest, CommandHasExactKeysOrderAndTypesAndSealsTheReceivedText) {
  const std::string first = received("node-1", kStoreNow - 5, event_id(1));
  const std::string second = received("node-2", kStoreNow, event_id(2), "null");
  const metrics_events::StoreCommand built = build(payload_of({first, second}));
  EXPECT_EQ(built.batch_id, kBatchId);
  EXPECT_EQ(built.event_count, 2u);

  // The envelopes are random: take them from the command, then check that they open to the
  // received events' texts under their own documents' bindings.
  const Array& updates = *built.command.find("updates")->get_if<Array>();
  ASSERT_EQ(updates.size(), 2u);
  // Fetches the sealed text of update i, which the expected document then repeats.
  const auto envelope = [&](std::size_t i) {
    const Document& u = *updates[i].get_if<Document>()->find("u")->get_if<Document>();
    return *u.find("encrypted_event")->get_if<std::string>();
  };
  // The event field shows just the code and the duration in the clear; the full event is inside
  // the envelope. expires_at is the receipt in milliseconds plus seven days: 1700000000 gives
  // 1700604800000.
  const auto document = [&](std::size_t i, const std::string& node, std::int64_t at,
                            Value duration) {
    return Document()
        .append("_id", event_id(static_cast<int>(i + 1)))
        .append("node_id", node)
        .append("received_at", at)
        .append("event", Document().append("code", "job_completed").append("duration_ms", duration))
        .append("encrypted_event", envelope(i))
        .append("expires_at", DateTime{at * 1000 + 604800000});
  };
  // The filter names both id and node. A resend from the same node therefore replaces its own
  // document, while an id held by another node is not matched; the upsert then tries to insert and
  // meets a duplicate key, a case ReceiptTable covers.
  const auto statement = [](const std::string& id, const std::string& node, Document u) {
    return Document()
        .append("q", Document().append("_id", id).append("node_id", node))
        .append("u", std::move(u))
        .append("upsert", true)
        .append("multi", false);
  };
  // Unordered, so one failing statement does not keep the server from trying the others. The
  // integer widths are spelled out because they are part of what is compared.
  const Document expected =
      Document()
          .append("update", "worker_events")
          .append("updates",
                  Array{statement(event_id(1), "node-1",
                                  document(0, "node-1", kStoreNow - 5, std::int64_t{12})),
                        statement(event_id(2), "node-2", document(1, "node-2", kStoreNow, Null{}))})
          .append("ordered", false)
          .append("maxTimeMS", std::int32_t{2000})
          .append("writeConcern", Document()
                                      .append("w", "majority")
                                      .append("j", true)
                                      .append("wtimeout", std::int32_t{2000}));
  EXPECT_EQ(built.command, expected) << mongo_bson::to_json(built.command);
  // A round trip through the encoded bytes must keep the order of the keys and the types of the
  // values.
  EXPECT_EQ(mongo_bson::decode(mongo_bson::encode(built.command)), expected);

  EXPECT_TRUE(envelope(0).starts_with("vlenc1:"));
  // The binding is written out here as label, node and id joined by slashes, which pins its
  // format; the check of the second event uses stored_event_binding instead. The opened text must
  // equal the received one byte for byte.
  EXPECT_EQ(cipher_.open_text(std::string(build::kStoredEventLabel) + "/node-1/" + event_id(1),
                              envelope(0)),
            first);
  EXPECT_EQ(cipher_.unseal_json<ReceivedEvent>(
                metrics_events::stored_event_binding("node-2", event_id(2)), envelope(1)),
            ReceivedEvent::from_value(boost::json::parse(second)));
}

// The binding covers both the node and the event id. Each is changed alone below, so that neither
// can drop out of it unnoticed.
TEST_F(EventStoreTest, SealedEventMovedToAnotherDocumentDoesNotOpen) {
  const ReceivedEvent event =
      ReceivedEvent::from_value(boost::json::parse(received("node-1", kStoreNow, event_id(1))));
  const Document document = metrics_events::encrypted_document(event, cipher_);
  const std::string& envelope = *document.find("encrypted_event")->get_if<std::string>();
  EXPECT_NO_THROW(
      cipher_.open_text(metrics_events::stored_event_binding("node-1", event_id(1)), envelope));
  EXPECT_EQ(error_of([&] {
              cipher_.open_text(metrics_events::stored_event_binding("node-2", event_id(1)),
                                envelope);
            }),
            "content authentication failed");
  EXPECT_EQ(error_of([&] {
              cipher_.open_text(metrics_events::stored_event_binding("node-1", event_id(2)),
                                envelope);
            }),
            "content authentication failed");
  // Another storage key does not open it either.
  support::TempDir other;
  // The binding is the right one here and just the key differs.
  const auto stranger = worker_crypto::Cipher::open(other.file("storage"));
  EXPECT_EQ(error_of([&] {
              stranger.open_text(metrics_events::stored_event_binding("node-1", event_id(1)),
                                 envelope);
            }),
            "content authentication failed");
}

// The two messages tell which rule spoke. At exactly the limit the answer comes from the batch
// rules, one byte more and it comes from the size rule.
TEST_F(EventStoreTest, SizeRuleCountsCompactBytes) {
  // A batch id padded so that the compact payload has exactly the limit: the size rule lets it
  // through and the batch rules refuse it.
  const std::string empty = payload_of({}, "");
  // The payload with an empty batch id gives the fixed overhead; padding the id by the rest brings
  // the total to 131072.
  const std::string exact = payload_of({}, std::string(131072 - empty.size(), 'a'));
  ASSERT_EQ(exact.size(), 131072u);
  EXPECT_EQ(error(exact), "invalid event batch");
  const std::string over = payload_of({}, std::string(131073 - empty.size(), 'a'));
  EXPECT_EQ(error(over), "event batch too large");
  // White space outside strings does not count.
  EXPECT_EQ(error("  " + exact + "  "), "invalid event batch");
}

TEST_F(EventStoreTest, BatchRules) {
  // 128 events is the largest batch accepted; one more makes the first case of the table.
  std::vector<std::string> most;
  for (int i = 0; i < 128; ++i) most.push_back(received("node-1", kStoreNow, event_id(i)));
  EXPECT_EQ(build(payload_of(most)).event_count, 128u);
  std::vector<std::string> too_many = most;
  too_many.push_back(received("node-1", kStoreNow, event_id(128)));
  std::string upper = kBatchId;
  // toupper is undefined for negative arguments other than EOF, hence the cast through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string one = received("node-1", kStoreNow, event_id(1));
  // An empty error means that the payload is accepted.
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  // The receipt limits are tested on both sides: 604800 seconds back and 60 ahead are accepted,
  // 604801 and 61 are refused. Faults in the shape of the JSON give the parser's own message,
  // while broken batch or event rules give one of two fixed messages.
  const Case cases[] = {
      {"129 events", payload_of(too_many), "invalid event batch"},
      {"no events", payload_of({}), "invalid event batch"},
      {"upper-case batch id", payload_of({one}, upper), "invalid event batch"},
      {"braced batch id", payload_of({one}, "{" + std::string(kBatchId) + "}"),
       "invalid event batch"},
      {"missing events", R"({"batch_id":")" + std::string(kBatchId) + R"("})",
       "missing field `events`"},
      {"unknown level",
       payload_of({received("node-1", kStoreNow, event_id(1))
                       .replace(received("node-1", kStoreNow, event_id(1)).find("\"info\""), 6,
                                "\"notice\"")}),
       "unknown variant `notice`, expected one of `info`, `warning`, `error`"},
      {"oldest receipt", payload_of({received("node-1", kStoreNow - 604800, event_id(1))}), ""},
      {"latest receipt", payload_of({received("node-1", kStoreNow + 60, event_id(1))}), ""},
      {"receipt too old", payload_of({received("node-1", kStoreNow - 604801, event_id(1))}),
       "invalid event identity or time"},
      {"receipt too far ahead", payload_of({received("node-1", kStoreNow + 61, event_id(1))}),
       "invalid event identity or time"},
      {"repeated id on two nodes", payload_of({one, received("node-2", kStoreNow, event_id(1))}),
       "invalid event identity or time"},
      {"node id with a slash", payload_of({received("node/1", kStoreNow, event_id(1))}),
       "invalid event identity or time"},
      {"node id of 81 bytes", payload_of({received(std::string(81, 'n'), kStoreNow, event_id(1))}),
       "invalid event identity or time"},
      {"event not valid at its receipt",
       payload_of({received("node-1", kStoreNow, event_id(1), "86400001")}),
       "invalid event identity or time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(c.payload), c.error) << c.name;
  }
  // The window saturates at the ends of the 64-bit range instead of wrapping.
  EXPECT_EQ(error(payload_of({one}), std::numeric_limits<std::int64_t>::min()),
            "invalid event identity or time");
}

// Gives hand-made replies to receipt for a batch of three events. A reply counts as stored when n
// plus the duplicate key errors makes three and nothing else went wrong.
TEST_F(EventStoreTest, ReceiptTable) {
  // A duplicate key is the one write error that receipt tolerates.
  const Document duplicate =
      Document().append("index", std::int32_t{1}).append("code", std::int32_t{11000});
  const Document other =
      Document().append("index", std::int32_t{2}).append("code", std::int32_t{121});
  struct Case {
    const char* name;
    Document reply;
    bool valid;
  };
  // NaN and infinity equal no event count, so a reply carrying either must be refused like one
  // that is not whole.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With one duplicate, n of 2 is accepted since 2 + 1 = 3. Full n gives 4 and a short n of 1
  // gives 2, so both are refused. A write concern error refuses the reply even where the numbers
  // add up.
  const Case cases[] = {
      {"n int32", Document().append("n", std::int32_t{3}).append("ok", 1.0), true},
      {"n int64", Document().append("n", std::int64_t{3}), true},
      {"n double", Document().append("n", 3.0), true},
      {"n double not whole", Document().append("n", 2.5), false},
      {"n not a number", Document().append("n", nan), false},
      {"n infinite", Document().append("n", std::numeric_limits<double>::infinity()), false},
      {"n short", Document().append("n", std::int32_t{2}), false},
      {"n missing", Document().append("ok", 1.0), false},
      {"n text", Document().append("n", "3"), false},
      {"empty write errors", Document().append("n", std::int32_t{3}).append("writeErrors", Array{}),
       true},
      {"write errors not an array",
       Document().append("n", std::int32_t{3}).append("writeErrors", Document()), false},
      {"write concern error",
       Document()
           .append("n", std::int32_t{3})
           .append("writeConcernError", Document().append("code", std::int32_t{64})),
       false},
      // Another node already holds an event of that id: its copy stays, the batch is stored.
      {"one duplicate key",
       Document().append("n", std::int32_t{2}).append("writeErrors", Array{duplicate}), true},
      {"duplicate key with full n",
       Document().append("n", std::int32_t{3}).append("writeErrors", Array{duplicate}), false},
      {"duplicate key and a short n",
       Document().append("n", std::int32_t{1}).append("writeErrors", Array{duplicate}), false},
      {"duplicate key and another error",
       Document().append("n", std::int32_t{1}).append("writeErrors", Array{duplicate, other}),
       false},
      {"another error alone",
       Document().append("n", std::int32_t{2}).append("writeErrors", Array{other}), false},
      {"duplicate key and a write concern error",
       Document()
           .append("n", std::int32_t{2})
           .append("writeErrors", Array{duplicate})
           .append("writeConcernError", Document().append("code", std::int32_t{64})),
       false},
      {"write error without a code",
       Document()
           .append("n", std::int32_t{2})
           .append("writeErrors", Array{Document().append("index", 0)}),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metrics_events::receipt(c.reply, 3), c.valid) << c.name;
  }
}

}  // namespace
