#include "worker/storage_jobs.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/worker_crypto.hpp"
#include "support/files.hpp"
#include "support/mongo_stand_in.hpp"
#include "support/storage_jobs_fixture.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/event_store.hpp"
#include "core/mongo_connection.hpp"
#include "worker/handlers.hpp"
#include "worker/prepared.hpp"

namespace {

using namespace std::chrono_literals;
using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;
using support::MongoStandIn;

// In seconds: payloads carry it as it is, while stored dates need it multiplied by 1000.
constexpr std::int64_t kJobsNow = support::StorageJobsFixture::kNow;
constexpr const char* kBatchId = "0b7c5e2a-9d41-4f3e-8a6b-1c2d3e4f5a6b";
constexpr const char* kEventId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// Spells the JSON out by hand because one test compares the decrypted event with this exact text,
// so key order and spacing matter here.
std::string received(const std::string& node, const std::string& id, const char* version) {
  return R"({"node_id":")" + node + R"(","received_at":)" + std::to_string(kJobsNow) +
         R"(,"event":{"id":")" + id + R"(","occurred_at":)" + std::to_string(kJobsNow) +
         R"(,"code":"job_completed","level":"info","kind":"sha256","outcome":"succeeded",)"
         R"("reason":null,"duration_ms":12,"version":")" +
         version + R"("}})";
}

// Joins the events with commas, none before the first; an empty vector gives an empty `events`
// array.
boost::json::value events_payload(const std::vector<std::string>& events) {
  std::string text = R"({"batch_id":")" + std::string(kBatchId) + R"(","events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) text += (i ? "," : "") + events[i];
  return boost::json::parse(text + "]}");
}

// Two samples that differ in node, minute and shape: the second leaves out `cpu_percent`, which
// lets a test see how an absent value is stored. `active` changes only the first sample, so two
// payloads can share their identities and differ in one value.
boost::json::value metrics_payload(int active) {
  const std::string sample = R"({"node_id":"node-1","minute":)" + std::to_string(kJobsNow) +
                             R"(,"active_jobs":)" + std::to_string(active) +
                             R"(,"completed_jobs":5,"failed_jobs":0,"cpu_percent":12.5})";
  const std::string other = R"({"node_id":"node-2","minute":)" + std::to_string(kJobsNow - 60) +
                            R"(,"active_jobs":1,"completed_jobs":0,"failed_jobs":0})";
  return boost::json::parse(R"({"samples":[)" + sample + "," + other + "]}");
}

class StorageJobsTest : public support::StorageJobsFixture {
 protected:
  // The whole answer of a failed job, so comparing with it also proves that no other key is
  // present.
  static boost::json::value failed(std::string_view message) {
    boost::json::object failure;
    failure["error"] = message;
    return failure;
  }

  // How many createIndexes commands for `collection` the server received.
  int index_commands(std::string_view collection) {
    return logged_commands("createIndexes", collection);
  }
};

// The second run differs from the first only in `active_jobs` (4 instead of 3). Both report two
// samples, yet two documents remain, so a repeat has to replace by node and minute and not append.
TEST_F(StorageJobsTest, SameMetricsBatchTwiceLeavesOneDocumentPerNodeAndMinute) {
  EXPECT_EQ(run("metrics.store.v1", metrics_payload(3)),
            boost::json::parse(R"({"stored_samples":2})"));
  EXPECT_EQ(run("metrics.store.v1", metrics_payload(4)),
            boost::json::parse(R"({"stored_samples":2})"));
  const Array documents = stored("node_metrics");
  ASSERT_EQ(documents.size(), 2u);
  const Document& first = *documents[0].get_if<Document>();
  EXPECT_EQ(*first.find("_id"), Value("node-1:" + std::to_string(kJobsNow)));
  // The values of the second run, with their exact types.
  EXPECT_EQ(*first.find("active_jobs"), Value(std::int64_t{4}));
  EXPECT_EQ(*first.find("cpu_percent"), Value(12.5));
  // The node-2 sample had no `cpu_percent`; the field is still written, as an explicit null.
  EXPECT_EQ(*documents[1].get_if<Document>()->find("cpu_percent"), Value(mongo_bson::Null{}));
  // Two runs over one connection, but the indexes are requested once.
  EXPECT_EQ(index_commands("node_metrics"), 1);
}

// Covers three separate refusals: an unknown key, an empty sample list and a time out of range.
// The unknown key is reported ahead of the size, since that payload has an empty list as well.
TEST_F(StorageJobsTest, MetricsPayloadAndValidationFailures) {
  EXPECT_EQ(run("metrics.store.v1", boost::json::parse(R"({"samples":[],"extra":1})")),
            failed("invalid metrics batch"));
  EXPECT_EQ(run("metrics.store.v1", boost::json::parse(R"({"samples":[]})")),
            failed("invalid metrics batch size"));
  // Validated against the injected clock: a minute two minutes ahead is refused.
  clock_.set_unix(kJobsNow - 120);
  EXPECT_EQ(run("metrics.store.v1", metrics_payload(1)), failed("invalid metric identity or time"));
  EXPECT_TRUE(stored("node_metrics").empty());
}

TEST_F(StorageJobsTest, SameEventBatchTwiceLeavesOneDocumentPerEvent) {
  // The ids differ only in their last group, so these are two events of one node and not a repeat
  // inside the batch.
  const boost::json::value payload =
      events_payload({received("node-1", kEventId, "1.0.0"),
                      received("node-1", "6f1c2d3e-4b5a-4c6d-8e7f-000000000002", "1.0.0")});
  const boost::json::value answer =
      boost::json::parse(std::string(R"({"batch_id":")") + kBatchId + R"(","stored_events":2})");
  EXPECT_EQ(run("events.store.v1", payload), answer);
  EXPECT_EQ(run("events.store.v1", payload), answer);
  const Array documents = stored("worker_events");
  ASSERT_EQ(documents.size(), 2u);
  const Document& first = *documents[0].get_if<Document>();
  EXPECT_EQ(*first.find("_id"), Value(kEventId));
  EXPECT_EQ(*first.find("received_at"), Value(kJobsNow));
  // BSON dates count milliseconds: the receive time in seconds times 1000, plus 604800000, which
  // is 7 * 24 * 3600 * 1000, or seven days.
  EXPECT_EQ(*first.find("expires_at"), Value(mongo_bson::DateTime{kJobsNow * 1000 + 604800000}));
  EXPECT_EQ(index_commands("worker_events"), 1);
}

TEST_F(StorageJobsTest, EventIdReusedByAnotherNodeKeepsTheFirstCopy) {
  EXPECT_EQ(run("events.store.v1", events_payload({received("node-1", kEventId, "1.0.0")}))
                .as_object()
                .at("stored_events"),
            1);
  // The second node's statement does not match the first copy; the server refuses the insert
  // with a duplicate key and the batch still counts as stored.
  const boost::json::value second =
      run("events.store.v1",
          events_payload({received("node-2", kEventId, "2.0.0"),
                          received("node-2", "6f1c2d3e-4b5a-4c6d-8e7f-000000000009", "2.0.0")}));
  // Counts the events of the batch that are dealt with, not new documents: 2 here, though only the
  // id ending in 9 was added. One document from the first run plus that one gives the two found
  // below.
  EXPECT_EQ(second.as_object().at("stored_events"), 2) << second;
  const Array documents = stored("worker_events");
  ASSERT_EQ(documents.size(), 2u);
  const Document& kept = *documents[0].get_if<Document>();
  EXPECT_EQ(*kept.find("_id"), Value(kEventId));
  EXPECT_EQ(*kept.find("node_id"), Value("node-1"));
  const auto cipher = config_.mongodb->cipher<worker_crypto::Cipher>();
  // The binding is built from the node and event id, so opening with node-1 ties the ciphertext to
  // the first sender as well as checking its text.
  const std::string opened =
      cipher.open_text(metrics_events::stored_event_binding("node-1", kEventId),
                       *kept.find("encrypted_event")->get_if<std::string>());
  EXPECT_EQ(opened, received("node-1", kEventId, "1.0.0"));
}

TEST_F(StorageJobsTest, IndexesAreCreatedOncePerConnection) {
  // Hits a single createIndexes command: the first run below fails and the second already
  // succeeds.
  control(
      MongoStandIn::inject("createIndexes", "fail", Document().append("code", std::int32_t{8})));
  const boost::json::value payload = events_payload({received("node-1", kEventId, "1.0.0")});
  // A failed index creation fails the job and is tried again by the next one.
  EXPECT_EQ(run("events.store.v1", payload), failed("event storage unavailable"));
  EXPECT_TRUE(run("events.store.v1", payload).as_object().contains("stored_events"));
  EXPECT_TRUE(run("events.store.v1", payload).as_object().contains("stored_events"));
  // One failed attempt plus one successful retry; the third run adds none.
  EXPECT_EQ(index_commands("worker_events"), 2);
  // Each collection is tracked on its own, so storing events has not touched the metrics indexes.
  EXPECT_EQ(index_commands("node_metrics"), 0);
  EXPECT_TRUE(run("metrics.store.v1", metrics_payload(1)).as_object().contains("stored_samples"));
  EXPECT_TRUE(run("metrics.store.v1", metrics_payload(1)).as_object().contains("stored_samples"));
  EXPECT_EQ(index_commands("node_metrics"), 1);

  // Another record has its own connection slot, hence its own connection: the indexes are
  // ensured again there, and the server accepts the identical indexes.
  config_.mongodb = metrics::MongoConfig{config_.mongodb->uri_file};
  EXPECT_TRUE(run("events.store.v1", payload).as_object().contains("stored_events"));
  // The two commands from before plus one for the new connection.
  EXPECT_EQ(index_commands("worker_events"), 3);
}

TEST_F(StorageJobsTest, WriteConcernErrorFailsWithTheFixedMessages) {
  control(MongoStandIn::inject("update", "writeConcernError"));
  EXPECT_EQ(run("events.store.v1", events_payload({received("node-1", kEventId, "1.0.0")})),
            failed("event write receipt incomplete"));
  // Armed again because the event job used up the first injection. The same server fault gives a
  // different message in each job kind.
  control(MongoStandIn::inject("update", "writeConcernError"));
  EXPECT_EQ(run("metrics.store.v1", metrics_payload(1)), failed("MongoDB storage unavailable"));
}

TEST_F(StorageJobsTest, InvalidEventBatchIsRefusedBeforeAnyWrite) {
  EXPECT_EQ(run("events.store.v1", boost::json::parse(R"({"batch_id":"x","events":[]})")),
            failed("invalid structured event batch"));
  // The slash makes the node id invalid while the rest of the event is well formed.
  EXPECT_EQ(run("events.store.v1", events_payload({received("node/1", kEventId, "1.0.0")})),
            failed("invalid structured event batch"));
  const Document log = control(Document().append("log", true));
  // Both jobs write through `update` commands, so a log without one shows that validation came
  // before any write.
  for (const Value& command : *log.find("commands")->get_if<Array>()) {
    EXPECT_EQ(command.get_if<Document>()->find("update"), nullptr);
  }
}

TEST_F(StorageJobsTest, UnreachableStorageFailsWithTheFixedMessages) {
  // The file is readable but holds no usable connection string, so both jobs fail before a server
  // could answer.
  support::write_private_file(config_.mongodb->uri_file, "not a connection string");
  EXPECT_EQ(run("events.store.v1", events_payload({received("node-1", kEventId, "1.0.0")})),
            failed("event storage unavailable"));
  EXPECT_EQ(run("metrics.store.v1", metrics_payload(1)), failed("MongoDB storage unavailable"));
}

TEST_F(StorageJobsTest, SlowServerEndsTheJobAtItsDeadline) {
  // Deadlines shortened so that the test does not wait the real 8 and 12 seconds; the server
  // holds the write far longer than either.
  jobs_ = std::make_shared<handlers::StorageJobs>(clock_, handlers::StorageDeadlines{300ms, 300ms});
  control(MongoStandIn::inject("update", "delay", Document().append("ms", std::int32_t{600000})));
  // The event job has a message of its own for a deadline, while the metrics job below reports its
  // general storage failure.
  EXPECT_EQ(run("events.store.v1", events_payload({received("node-1", kEventId, "1.0.0")})),
            failed("event storage timed out"));
  control(MongoStandIn::inject("update", "delay", Document().append("ms", std::int32_t{600000})));
  EXPECT_EQ(run("metrics.store.v1", metrics_payload(1)), failed("MongoDB storage unavailable"));
  // Sent only after both answers are checked, so it cannot influence them; the injected delays of
  // 600000 ms would otherwise still be running.
  control(Document().append("release", true));
}

}  // namespace
