// History queries and the sealing of plain stored events, run against the MongoDB stand-in: the
// history job as the worker runs it, and the migration as the storage role runs it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <set>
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
#include "telemetry/event_migration.hpp"
#include "telemetry/event_store.hpp"
#include "core/mongo_connection.hpp"
#include "worker/handlers.hpp"
#include "worker/prepared.hpp"
#include "worker/storage_jobs.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;
using support::MongoStandIn;
using worker_observations_protocol::ReceivedEvent;

// Event times and windows are offsets from the fixture's fixed time, so results do not depend on
// when the tests run.
constexpr std::int64_t kHistoryNow = support::StorageJobsFixture::kNow;
// Serves as the query id and also as the batch id in store.
constexpr const char* kQueryId = "0b7c5e2a-9d41-4f3e-8a6b-1c2d3e4f5a6b";

// Goes through JSON text and the decoder, so the event is one the protocol type accepts. The
// receipt time doubles as the time of occurrence. Code and node are pasted in unescaped, so they
// must be plain text without quotes or backslashes.
ReceivedEvent received(int n, std::int64_t at, std::string_view code = "job_completed",
                       std::int64_t duration = 12, std::string_view node = "node-1") {
  const std::string text = R"({"node_id":")" + std::string(node) + R"(","received_at":)" +
                           std::to_string(at) + R"(,"event":{"id":")" + support::test_event_id(n) +
                           R"(","occurred_at":)" + std::to_string(at) + R"(,"code":")" +
                           std::string(code) +
                           R"(","level":"info","kind":"sha256","outcome":null,"reason":null,)"
                           R"("duration_ms":)" +
                           std::to_string(duration) + R"(,"version":"1.0.0"}})";
  return json::from_text<ReceivedEvent>(text);
}

// `document` with the value of `key` replaced.
Document with(const Document& document, std::string_view key, Value value) {
  // Field order is kept. A key the document does not have is not added: the copy then equals the
  // original, and a test relying on the change would check nothing.
  Document out;
  for (const mongo_bson::Field& field : document.fields()) {
    out.append(field.key, field.key == key ? value : field.value);
  }
  return out;
}

// The default is the hour up to kHistoryNow. Tests use designated initialisers, which must follow
// the order of these members.
struct Query {
  std::string range = "1h";
  std::string view = "logs";
  std::optional<std::string> cursor = std::nullopt;
  std::int64_t limit = 10;
  std::int64_t from = kHistoryNow - 3600;
  std::int64_t until = kHistoryNow;
};

class EventHistoryTest : public support::StorageJobsFixture {
 protected:
  // A missing cursor is sent as an explicit null. The job's answer comes back as it is, so a
  // refused query yields an object with "error" in place of "events" or "samples".
  boost::json::value query(const Query& q) {
    boost::json::object payload;
    payload["query_id"] = kQueryId;
    payload["node_id"] = "node-1";
    payload["range"] = q.range;
    payload["view"] = q.view;
    if (q.cursor) {
      payload["cursor"] = *q.cursor;
    } else {
      payload["cursor"] = nullptr;
    }
    payload["limit"] = q.limit;
    payload["from"] = q.from;
    payload["until"] = q.until;
    return run("events.query.v1", payload);
  }

  // Stores the events through the event storage job.
  void store(const std::vector<ReceivedEvent>& events) {
    // The events write themselves into the text, so the job receives the same form that the
    // history checks later compare against.
    std::string text = R"({"batch_id":")" + std::string(kQueryId) + R"(","events":[)";
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (i) text += ",";
      events[i].write_json(text);
    }
    const boost::json::value answer = run("events.store.v1", boost::json::parse(text + "]}"));
    // A fatal assertion returns from this helper but not from the calling test, which goes on with
    // nothing stored. That kind of assertion is also why the helper returns void.
    ASSERT_TRUE(answer.as_object().contains("stored_events")) << answer;
  }

  // Writes straight to the collection and past the storage job, so tests can place rows the job
  // would not produce. Batches hold at most 500 documents: 897 go in as 500 and 397.
  void insert(std::string_view collection, const std::vector<Document>& documents) {
    for (std::size_t start = 0; start < documents.size(); start += 500) {
      Array chunk;
      for (std::size_t i = start; i < std::min(documents.size(), start + 500); ++i) {
        chunk.emplace_back(documents[i]);
      }
      const Document reply =
          command(Document().append("insert", collection).append("documents", std::move(chunk)));
      // MongoDB reports a refused document, such as a duplicate _id, in writeErrors while the
      // command itself still succeeds, so the reply has to be inspected.
      ASSERT_EQ(reply.find("writeErrors"), nullptr) << mongo_bson::to_json(reply);
    }
  }

  // Scans the whole collection and returns a copy, which stays valid after the fetched array is
  // gone. An unknown id fails the test and gives an empty document.
  Document stored_event(const std::string& id) {
    for (const Value& document : stored("worker_events")) {
      if (*document.get_if<Document>()->find("_id") == Value(id))
        return *document.get_if<Document>();
    }
    ADD_FAILURE() << "no stored event " << id;
    return {};
  }

  // How many commands named `name` on worker_events the server received since the last clear.
  int commands(std::string_view name) { return logged_commands(name, "worker_events"); }

  // Every event id of the logs view, page after page, and how many pages it took.
  std::pair<std::vector<std::string>, int> walk(Query q) {
    // Follows next_cursor until it is null. An empty page does not end the walk, because a page
    // may have no events and still carry a cursor. The cap of 50 stops a cursor that never ends;
    // the largest walk here, 897 events at 100 a page, needs 9.
    std::vector<std::string> ids;
    for (int pages = 1; pages <= 50; ++pages) {
      const boost::json::value page = query(q);
      // A refused or failed query has no "events" key, so it is reported here before at() would
      // throw on it.
      if (!page.as_object().contains("events")) {
        ADD_FAILURE() << page;
        break;
      }
      for (const boost::json::value& entry : page.at("events").as_array()) {
        ids.emplace_back(entry.at("event").at("id").as_string());
      }
      if (page.at("next_cursor").is_null()) return {ids, pages};
      q.cursor = std::string(page.at("next_cursor").as_string());
    }
    ADD_FAILURE() << "paging did not end";
    return {ids, 0};
  }

  // True means the run found nothing plain left; false means it used up its passes and must be run
  // again.
  bool migrate() { return runtime_.block_on(metrics_events::migrate_encryption(*config_.mongodb)); }
};

TEST_F(EventHistoryTest, EmptyWindowGivesAnEmptyLastPage) {
  // The window opens 3600 seconds before now, so an event 4000 seconds old is stored but not
  // returned.
  store({received(1, kHistoryNow - 4000)});  // before the window
  EXPECT_EQ(json::serialize(query({})),
            std::string(R"({"query_id":")") + kQueryId + R"(","events":[],"next_cursor":null})");
}

TEST_F(EventHistoryTest, PageOfExactlyTheLimitHasNoCursor) {
  store({received(1, kHistoryNow - 10), received(2, kHistoryNow - 20),
         received(3, kHistoryNow - 30)});
  // Three events match a limit of three. The null cursor shows that a full page is not by itself
  // taken as a sign of more to come.
  const boost::json::value page = query({.limit = 3});
  ASSERT_TRUE(page.as_object().contains("events")) << page;
  ASSERT_EQ(page.at("events").as_array().size(), 3u);
  EXPECT_TRUE(page.at("next_cursor").is_null());
  // Newest first, each event as it was received.
  std::string first;
  // Compared as text, so the event must come back with the same fields in the same order and
  // number format as it was written.
  received(1, kHistoryNow - 10).write_json(first);
  EXPECT_EQ(json::serialize(page.at("events").at(0)), first);
}

TEST_F(EventHistoryTest, EventsOfOneSecondAcrossPagesNeitherRepeatNorSkip) {
  std::vector<ReceivedEvent> events;
  // Seven events share one second, so the receipt time alone cannot say where a page stopped. The
  // cursor has to tell apart events within that second too.
  for (int n = 1; n <= 7; ++n) events.push_back(received(n, kHistoryNow - 10));
  for (int n = 8; n <= 10; ++n) events.push_back(received(n, kHistoryNow - 10 * n));
  store(events);
  // The pages are 7 6 5, then 4 3 2, then 1 8 9, then 10. Two page breaks fall inside the shared
  // second, where a cursor made of the time alone would repeat or skip events.
  const auto [ids, pages] = walk({.limit = 3});
  std::vector<std::string> expected;
  // Within one second the higher id comes first, matching the newest-first order of the times.
  for (int n = 7; n >= 1; --n) expected.push_back(support::test_event_id(n));
  for (int n = 8; n <= 10; ++n) expected.push_back(support::test_event_id(n));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(pages, 4);
}

// By age the good rows are at 10, 12, 19 and 20 seconds, and the four bad ones sit between them at
// 15 to 18. With two rows a page, the bad ones fill the middle pages completely.
TEST_F(EventHistoryTest, RowsThatDoNotOpenOrBindAreLeftOutAndPagingGoesOn) {
  store({received(1, kHistoryNow - 10), received(2, kHistoryNow - 12),
         received(3, kHistoryNow - 19), received(4, kHistoryNow - 20)});
  // Still plain.
  std::vector<Document> bad = {support::legacy_event(5, kHistoryNow - 15)};
  // Sealed under another storage key.
  const worker_crypto::Cipher other = worker_crypto::Cipher::open(dir_.file("other-storage"));
  // Well formed and inside the window, but the key in config_ cannot open it.
  bad.push_back(metrics_events::encrypted_document(received(6, kHistoryNow - 16), other));
  // The envelope of the first event, moved into a document of its own.
  const Value moved = *stored_event(support::test_event_id(1)).find("encrypted_event");
  bad.push_back(
      with(metrics_events::encrypted_document(received(7, kHistoryNow - 17),
                                              config_.mongodb->cipher<worker_crypto::Cipher>()),
           "encrypted_event", moved));
  // Sealed with a receipt time outside the window, stored with one inside it.
  bad.push_back(
      with(metrics_events::encrypted_document(received(8, kHistoryNow - 4000),
                                              config_.mongodb->cipher<worker_crypto::Cipher>()),
           "received_at", Value(kHistoryNow - 18)));
  // These rows must bypass the storage job. The last one matches the window by its stored receipt
  // time, and the mismatch shows only once the sealed event is opened and compared.
  insert("worker_events", bad);

  // The limit counts rows read, not events returned: 1 2, then 5 6 dropped, then 7 8 dropped, then
  // 3 4. Treating an empty page as the end would lose events 3 and 4.
  const auto [ids, pages] = walk({.limit = 2});
  EXPECT_EQ(ids, (std::vector<std::string>{support::test_event_id(1), support::test_event_id(2),
                                           support::test_event_id(3), support::test_event_id(4)}));
  EXPECT_EQ(pages, 4);  // two of them empty, still carrying a cursor
  // With room for all eight rows, one page returns the same four events and no cursor.
  const auto [all, one] = walk({.limit = 100});
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(one, 1);
}

TEST_F(EventHistoryTest, RequestOutsideTheRulesIsRefusedBeforeMongoDb) {
  // The log is cleared first, so a count of zero finds covers just the two requests below.
  control(Document().append("clearLog", true));
  EXPECT_EQ(query({.limit = 0}).at("error"), "invalid fixed history request");
  // The stats view is not paged, so a request that combines it with a cursor is refused whatever
  // the cursor holds.
  EXPECT_EQ(query({.view = "stats", .cursor = "AAAA"}).at("error"),
            "invalid fixed history request");
  EXPECT_EQ(commands("find"), 0);
}

TEST_F(EventHistoryTest, StorageFailuresGiveTheFixedMessages) {
  // The injected server error must not show through: the answer has fixed text without the code.
  control(MongoStandIn::inject("find", "fail", Document().append("code", std::int32_t{8})));
  EXPECT_EQ(query({}).at("error"), "event history unavailable");
  jobs_ =
      std::make_shared<handlers::StorageJobs>(clock_, handlers::StorageDeadlines{20s, 20s, 300ms});
  control(MongoStandIn::inject("find", "delay", Document().append("ms", std::int32_t{600000})));
  EXPECT_EQ(query({}).at("error"), "event history timed out");
  control(Document().append("release", true));
}

// With nothing to add up, totals are null and not 0, so "no data" differs from "no jobs". The
// percentile method still reads "approximate", since the percentile was not refused.
TEST_F(EventHistoryTest, StatsOfAnEmptyWindowAreNulls) {
  EXPECT_EQ(json::serialize(query({.view = "stats"})),
            std::string(R"({"query_id":")") + kQueryId +
                R"(","samples":[],"totals":{"completed_jobs":null,"failed_jobs":null,)"
                R"("job_count":null,"mean_duration_ms":null,"p95_duration_ms":null,)"
                R"("duration_scope":"worker_attempts","percentile_method":"approximate"},)"
                R"("next_cursor":null})");
}

// Gives its tests a week of metrics and finished events, with rows mixed in that must not affect
// the result: another node's sample, an event code without a final duration, and durations out of
// range.
class EventStatsTest : public EventHistoryTest {
 protected:
  // 604800 seconds is 7 times 86400, the length of the "7d" range.
  static constexpr std::int64_t kFrom = kHistoryNow - 604800;

  // CPU and memory are passed as Value so that a sample can hold null for a reading that was not
  // taken.
  static Document sample(std::int64_t minute, std::int64_t active, std::int64_t completed,
                         std::int64_t failed, Value cpu, Value memory,
                         std::string_view node = "node-1") {
    Document document;
    document.append("_id", std::string(node) + ":" + std::to_string(minute))
        .append("node_id", node)
        .append("minute", minute)
        .append("active_jobs", active)
        .append("completed_jobs", completed)
        .append("failed_jobs", failed)
        .append("cpu_percent", std::move(cpu))
        .append("memory_percent", std::move(memory));
    return document;
  }

  void SetUp() override {
    // Buckets are 1740 seconds, 29 minutes, and start at multiples of that from the epoch.
    // Rounding kFrom down gives the start of the bucket it falls in.
    const std::int64_t bucket = kFrom - kFrom % 1740;
    ASSERT_LT(bucket, kFrom);  // the first bucket starts before the window
    // Ten whole buckets later, so its start lies inside the window and is reported unchanged.
    second_ = bucket + 1740 * 10;
    // The first two samples share a bucket: active jobs 2 and 5 show as 5, completed 1 and 2 add
    // to 3, and CPU stays 10 because the null is ignored, not averaged in as 0. Memory is null in
    // both and stays null. The node-2 sample lies in the second bucket, and its nines must not
    // appear.
    insert("node_metrics", {sample(kFrom, 2, 1, 0, Value(10.0), Value()),
                            sample(kFrom + 60, 5, 2, 1, Value(), Value()),
                            sample(second_ + 120, 1, 4, 2, Value(20.0), Value(30.0)),
                            sample(second_ + 180, 9, 9, 9, Value(90.0), Value(90.0), "node-2")});
    // Finished jobs count whether they completed or failed: 100, 300 and 200 average to 200, and
    // the 95th percentile is 300. The 5000 of job_started would change both.
    store({received(1, kHistoryNow - 100, "job_completed", 100),
           received(2, kHistoryNow - 100, "job_failed", 300),
           received(3, kHistoryNow - 90, "job_completed", 200),
           received(4, kHistoryNow - 90, "job_started", 5000)});
    // Copied from a stored event so the other fields stay valid. It needs an _id of its own, or
    // the insert would report a duplicate.
    Document too_long =
        with(stored_event(support::test_event_id(3)), "_id", Value(support::test_event_id(10)));
    // One millisecond more than a day, 86400000. Counting it would push the mean far above 200.
    too_long = with(too_long, "event",
                    Value(Document()
                              .append("code", "job_completed")
                              .append("duration_ms", std::int64_t{86400001})));
    Document negative = with(too_long, "_id", Value(support::test_event_id(11)));
    negative = with(
        negative, "event",
        Value(Document().append("code", "job_failed").append("duration_ms", std::int64_t{-5})));
    insert("worker_events", {too_long, negative});
  }

  // Holds all of the answer up to the percentile method, which the caller appends. The first
  // sample is dated kFrom, not its bucket's earlier start. Totals add up the samples, 3 + 4
  // completed and 1 + 2 failed, so the job count is 10 although just three finished events are
  // stored with valid durations.
  std::string expected(std::string_view durations) const {
    return std::string(R"({"query_id":")") + kQueryId + R"(","samples":[{"at":")" +
           timekeeping::iso(kFrom) +
           R"(","active_jobs":5.0,"completed_jobs":3.0,"failed_jobs":1.0,"cpu_percent":10.0,)"
           R"("memory_percent":null},{"at":")" +
           timekeeping::iso(second_) +
           R"(","active_jobs":1.0,"completed_jobs":4.0,"failed_jobs":2.0,"cpu_percent":20.0,)"
           R"("memory_percent":30.0}],"totals":{"completed_jobs":7.0,"failed_jobs":3.0,)"
           R"("job_count":10.0,)" +
           std::string(durations) + R"(,"duration_scope":"worker_attempts",)";
  }

  // Start of the second filled bucket, set in SetUp and read by expected.
  std::int64_t second_ = 0;
};

TEST_F(EventStatsTest, WeekInBucketsOf29MinutesClampedToTheWindow) {
  EXPECT_EQ(json::serialize(query({.range = "7d", .view = "stats", .from = kFrom})),
            expected(R"("mean_duration_ms":200.0,"p95_duration_ms":300.0)") +
                R"("percentile_method":"approximate"},"next_cursor":null})");
}

TEST_F(EventStatsTest, RefusedPercentileKeepsTheMean) {
  control(Document().append("refusePercentile", true));
  EXPECT_EQ(json::serialize(query({.range = "7d", .view = "stats", .from = kFrom})),
            expected(R"("mean_duration_ms":200.0,"p95_duration_ms":null)") +
                R"("percentile_method":"unavailable"},"next_cursor":null})");
}

TEST_F(EventHistoryTest, MigrationPassesAndTheCompletenessFlag) {
  struct Case {
    int documents;
    int finds;
    bool complete;
  };
  // The counts fit passes of 128 documents, at most 8 of them, and a run is complete once a pass
  // finds nothing. 129 takes 128, 1 and an empty pass, so 3 finds. 896 is 7 full passes and an
  // empty eighth. 897 needs the eighth for its last document, so no empty pass is seen and the run
  // returns false.
  for (const Case c :
       {Case{0, 1, true}, Case{129, 3, true}, Case{896, 8, true}, Case{897, 8, false}}) {
    SCOPED_TRACE(c.documents);
    // In a MongoDB delete, limit 0 removes all matches, so a case does not start with documents
    // sealed by the one before.
    command(Document()
                .append("delete", "worker_events")
                .append("deletes",
                        Array{Value(
                            Document().append("q", Document()).append("limit", std::int32_t{0}))}));
    std::vector<Document> documents;
    for (int n = 0; n < c.documents; ++n)
      documents.push_back(support::legacy_event(n, kHistoryNow - 60));
    insert("worker_events", documents);
    control(Document().append("clearLog", true));
    EXPECT_EQ(migrate(), c.complete);
    EXPECT_EQ(commands("find"), c.finds);
    // Checked for the unfinished case too: false says the end was not confirmed, not that plain
    // documents remain.
    int plain = 0;
    for (const Value& document : stored("worker_events")) {
      if (document.get_if<Document>()->find("encrypted_event") == nullptr) ++plain;
    }
    EXPECT_EQ(plain, 0);
  }
  // The eighth pass took the last of the 897 and the run still called itself unfinished; what
  // was sealed reads back through the logs view.
  EXPECT_EQ(walk({.limit = 100}).first.size(), 897u);
}

TEST_F(EventHistoryTest, UnsealableLegacyDocumentsAreDeletedAndTheRunCompletes) {
  // The _id names event 20 while the event inside is event 2, so the two contradict each other.
  Document wrong_id =
      with(support::legacy_event(2, kHistoryNow - 60), "_id", Value(support::test_event_id(20)));
  Document extra = support::legacy_event(3, kHistoryNow - 60);
  // A field the legacy form does not have is enough to make the document unsealable.
  extra.append("note", "unexpected");
  const std::int64_t month_ago = kHistoryNow - 30 * 86400;
  insert("worker_events", {support::legacy_event(1, kHistoryNow - 60), wrong_id, extra,
                           support::legacy_event(4, month_ago)});
  // Deleting the two bad documents is what lets the run finish: left in place, they would turn up
  // again in each later pass.
  EXPECT_TRUE(migrate());

  const Array left = stored("worker_events");
  std::set<std::string> ids;
  for (const Value& document : left) {
    const Document& stored_document = *document.get_if<Document>();
    ids.insert(*stored_document.find("_id")->get_if<std::string>());
    EXPECT_NE(stored_document.find("encrypted_event"), nullptr);
  }
  // Being old is no reason for deletion: event 4 is 30 days old and kept, while 2 and 3 are gone.
  EXPECT_EQ(ids, (std::set<std::string>{support::test_event_id(1), support::test_event_id(4)}));
  // An old event is sealed too, with an expiry counted from its receipt, already past.
  EXPECT_EQ(*stored_event(support::test_event_id(4)).find("expires_at"),
            Value(mongo_bson::DateTime{month_ago * 1000 + 604800000}));
  // Opened with the binding of node-1 and event 1, the same pair that reading uses, so a document
  // sealed by the migration is interchangeable with one from the storage job.
  const std::string opened = config_.mongodb->cipher<worker_crypto::Cipher>().open_text(
      metrics_events::stored_event_binding("node-1", support::test_event_id(1)),
      *stored_event(support::test_event_id(1)).find("encrypted_event")->get_if<std::string>());
  std::string plain;
  // The sealed text must equal the event's own JSON exactly, so the migration rewrites the legacy
  // layout into the form the history view returns.
  received(1, kHistoryNow - 60).write_json(plain);
  EXPECT_EQ(opened, plain);
}

}  // namespace
