// The delivery of the stored operational events to the designated storage node, through the real
// routes on the manual clock: the node's heartbeats, claims and completions drive the upkeep that
// packs the events into storage jobs and the hook that takes their receipts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "coordinator/operational_control.hpp"
#include "core/build_constants.hpp"
#include "job_fixture.hpp"
#include "protocol/job_protocol.hpp"
#include "telemetry/operational_events.hpp"

namespace {

namespace operational_control = coordinator::operational_control;
using job_fixture::Fixture;
using job_fixture::job_event;
using job_fixture::kEventRefusal;
using job_fixture::kNow;
using operational_events::Event;

const std::string kStore(build::kDesignatedStorageNode);
class EventDeliveryTest : public ::testing::Test {
 protected:
  explicit EventDeliveryTest(bool configured = true)
      : fixture(
            {{"node-a", {"sha256"}},
             {kStore, configured ? std::vector<std::string>{"metrics.store.v1", "events.store.v1",
                                                            "events.query.v1"}
                                 : std::vector<std::string>{"sha256"}}},
            [configured](config::CoordinatorConfig& config) {
              if (configured) config.metrics_storage_node = kStore;
            }) {}

  Fixture fixture;

  // Uploads events numbered [first, last] from node-a in batches of at most 32.
  void upload(int first, int last) const {
    for (int n = first; n <= last; n += 32) {
      operational_events::Batch batch;
      batch.node_id = "node-a";
      for (int k = n; k <= std::min(last, n + 31); ++k) {
        batch.events.push_back(job_event(k, fixture.now()));
      }
      std::string body;
      batch.write_json(body);
      ASSERT_EQ(fixture.request("POST", "/v1/nodes/events", fixture.node("node-a"), body).status,
                200);
    }
  }

  coordinator::Response heartbeat() const {
    return fixture.request(
        "POST", "/v1/nodes/heartbeat", fixture.node(kStore),
        R"({"node_id":")" + kStore +
            R"(","label":"store","capabilities":["events.store.v1","events.query.v1"],)"
            R"("version":"1.0","slots":1,"active_jobs":[],"sync_cursor":0})");
  }

  // The storage node's claim: the job object, or null.
  boost::json::value claim() const {
    const coordinator::Response answer = fixture.request(
        "POST", "/v1/nodes/claim", fixture.node(kStore), R"({"node_id":")" + kStore + R"("})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body).at("job");
  }

  coordinator::Response complete(const boost::json::value& job, const std::string& outcome) const {
    return fixture.request("POST", "/v1/nodes/complete", fixture.node(kStore),
                           R"({"node_id":")" + kStore + R"(","job_id":")" +
                               std::string(job.at("job_id").as_string()) + R"(","claim_id":")" +
                               std::string(job.at("claim_id").as_string()) + R"(",)" + outcome +
                               "}");
  }

  static std::string receipt(const boost::json::value& job, std::size_t stored) {
    return fmt::format(R"("result":{{"batch_id":"{}","stored_events":{}}})",
                       std::string_view(job.at("job_id").as_string()), stored);
  }

  static std::vector<std::string> event_ids(const boost::json::value& job) {
    std::vector<std::string> ids;
    for (const boost::json::value& received : job.at("payload").at("events").as_array()) {
      EXPECT_EQ(received.at("node_id"), "node-a");
      ids.emplace_back(received.at("event").at("id").as_string());
    }
    return ids;
  }

  static std::vector<std::string> numbered(int first, int last) {
    std::vector<std::string> ids;
    for (int n = first; n <= last; ++n) ids.push_back(job_event(n, 0).id);
    return ids;
  }

  boost::json::object storage() const {
    return fixture.db(
        [&](sqlite::Database& db) { return operational_control::storage(fixture.state, db); });
  }

  std::int64_t count(std::string_view sql) const { return *fixture.value<std::int64_t>(sql); }
};

TEST_F(EventDeliveryTest, EventsLeaveInArrivalOrderAtMost128PerJobOneJobAtATime) {
  upload(1, 130);
  ASSERT_EQ(heartbeat().status, 200);
  const boost::json::value first = claim();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("kind"), "events.store.v1");
  EXPECT_EQ(first.at("payload").at("batch_id"), first.at("job_id"));
  EXPECT_EQ(event_ids(first), numbered(1, 128));
  EXPECT_EQ(first.at("payload").at("events").at(0).at("received_at"), kNow);
  // One job at a time: nothing else is queued while it runs.
  EXPECT_TRUE(claim().is_null());
  EXPECT_EQ(storage().at("status"), "pending");

  // A receipt off by one is refused and leaves every event unstored.
  for (std::size_t wrong : {127, 129}) {
    const coordinator::Response refused = complete(first, receipt(first, wrong));
    EXPECT_EQ(refused.status, 400) << wrong;
    EXPECT_EQ(refused.body, kEventRefusal);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE stored=1"), 0);
  const coordinator::Response confirmed = complete(first, receipt(first, 128));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE stored=1"), 128);
  // The next pass removes the delivery with its job: a repeated receipt finds no claim and counts
  // nothing twice.
  EXPECT_EQ(complete(first, receipt(first, 128)).status, 409);
  EXPECT_EQ(storage().at("stored_events"), 128);

  // The next job waits for 5 s after the first was queued.
  fixture.set_now(kNow + 4);
  EXPECT_TRUE(claim().is_null());
  fixture.set_now(kNow + 5);
  ASSERT_EQ(heartbeat().status, 200);
  const boost::json::value second = claim();
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second.at("job_id"), first.at("job_id"));
  EXPECT_EQ(event_ids(second), numbered(129, 130));
  ASSERT_EQ(complete(second, receipt(second, 2)).status, 200);

  const boost::json::object block = storage();
  EXPECT_EQ(json::serialize(block),
            fmt::format(R"({{"configured":true,"node_id":"{}","status":"healthy",)"
                        R"("queued_events":0,"stored_events":130,"dropped_events":0,)"
                        R"("last_ack_at":"2023-11-14T22:13:25+00:00"}})",
                        kStore));
  // The upkeep removes the finished deliveries with their jobs.
  fixture.set_now(kNow + 10);
  ASSERT_EQ(heartbeat().status, 200);
  EXPECT_TRUE(claim().is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_deliveries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind='events.store.v1'"), 0);
}

TEST_F(EventDeliveryTest, ACorruptStoredEventIsDroppedOnceAndTheRestDelivered) {
  upload(1, 3);
  fixture.execute("UPDATE operational_events SET payload='{\"id\":' WHERE id=?1",
                  job_event(2, 0).id);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(heartbeat().status, 200) << round;
  }
  const boost::json::value job = claim();
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(event_ids(job), (std::vector<std::string>{job_event(1, 0).id, job_event(3, 0).id}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"), 2);
  EXPECT_EQ(count("SELECT dropped FROM operational_state"), 1);
  ASSERT_EQ(complete(job, receipt(job, 2)).status, 200);
  fixture.set_now(kNow + 5);
  ASSERT_EQ(heartbeat().status, 200);
  EXPECT_EQ(storage().at("dropped_events"), 1);
  EXPECT_EQ(storage().at("status"), "healthy");
}

TEST_F(EventDeliveryTest, AFailedJobMarksTheErrorUntilALaterDeliveryIsConfirmed) {
  upload(1, 2);
  ASSERT_EQ(heartbeat().status, 200);
  const boost::json::value first = claim();
  ASSERT_TRUE(first.is_object());
  ASSERT_EQ(complete(first, R"("error":"mongodb down")").status, 200);
  EXPECT_EQ(storage().at("status"), "error");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE stored=0"), 2);
  // The failed delivery is abandoned and the same events go out under a new batch id.
  fixture.set_now(kNow + 5);
  ASSERT_EQ(heartbeat().status, 200);
  const boost::json::value second = claim();
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second.at("job_id"), first.at("job_id"));
  EXPECT_EQ(event_ids(second), numbered(1, 2));
  ASSERT_EQ(complete(second, receipt(second, 2)).status, 200);
  EXPECT_EQ(storage().at("status"), "healthy");
}

TEST_F(EventDeliveryTest, ADeliveryWhoseJobVanishedIsQueuedAgain) {
  upload(1, 1);
  ASSERT_EQ(heartbeat().status, 200);
  const std::string lost = *fixture.value<std::string>("SELECT id FROM operational_deliveries");
  fixture.execute("DELETE FROM jobs WHERE id=?1", lost);
  fixture.set_now(kNow + 5);
  ASSERT_EQ(heartbeat().status, 200);
  const boost::json::value job = claim();
  ASSERT_TRUE(job.is_object());
  EXPECT_NE(std::string(job.at("job_id").as_string()), lost);
  EXPECT_EQ(event_ids(job), numbered(1, 1));
}

TEST_F(EventDeliveryTest, FinishRefusesWhatIsNotAReceiptForTheBatch) {
  upload(1, 2);
  ASSERT_EQ(heartbeat().status, 200);
  const boost::json::value job = claim();
  ASSERT_TRUE(job.is_object());
  const std::string id(job.at("job_id").as_string());
  struct Case {
    std::string outcome;
    int status;
  };
  const Case cases[] = {
      {R"("result":[1])", 400},
      {R"("result":{"stored_events":2})", 400},
      {R"("result":{"batch_id":"other","stored_events":2})", 400},
      {R"("result":{"batch_id":")" + id + R"(","stored_events":-1})", 400},
      {R"("result":{"batch_id":")" + id + R"(","stored_events":2.0})", 400},
      {R"("result":{"batch_id":")" + id + R"(","stored_events":"2"})", 400},
  };
  for (const Case& c : cases) {
    const coordinator::Response answer = complete(job, c.outcome);
    EXPECT_EQ(answer.status, c.status) << c.outcome;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, kEventRefusal) << c.outcome;
    }
  }
  // A job with no delivery behind it is refused as stale.
  fixture.execute("DELETE FROM operational_deliveries");
  const coordinator::Response stale = complete(job, receipt(job, 2));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, kEventRefusal);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE stored=1"), 0);
}

TEST_F(EventDeliveryTest, ARepeatedReceiptLeavesTheStoredCountAlone) {
  upload(1, 2);
  fixture.execute("INSERT INTO operational_deliveries VALUES('d1',?1,2,?2)",
                  json::to_text(numbered(1, 2)), kNow);
  const Completion report{kStore, "d1", "claim",
                          boost::json::parse(R"({"batch_id":"d1","stored_events":2})"),
                          std::nullopt};
  for (int round = 0; round < 2; ++round) {
    fixture.db(
        [&](sqlite::Database& db) { operational_control::finish(fixture.state, db, report); });
    EXPECT_EQ(storage().at("stored_events"), 2) << round;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE stored=1"), 2);
}

TEST_F(EventDeliveryTest, TheLostEventsAddUpWithSaturation) {
  fixture.execute("UPDATE operational_state SET dropped=5");
  fixture.execute("INSERT INTO operational_workers VALUES('node-a',9007199254740990,0,0)");
  EXPECT_EQ(storage().at("dropped_events"), 9007199254740991);
  fixture.execute("DELETE FROM operational_workers");
  fixture.execute("INSERT INTO operational_workers VALUES('node-a',7,0,0)");
  EXPECT_EQ(storage().at("dropped_events"), 12);
}

class UnconfiguredDeliveryTest : public EventDeliveryTest {
 protected:
  UnconfiguredDeliveryTest() : EventDeliveryTest(false) {}
};

TEST_F(UnconfiguredDeliveryTest, NothingIsQueuedAndTheStatusSaysSo) {
  upload(1, 2);
  fixture.db([&](sqlite::Database& db) { operational_control::maintain(fixture.state, db); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(json::serialize(storage()),
            R"({"configured":false,"node_id":null,"status":"unconfigured","queued_events":2,)"
            R"("stored_events":0,"dropped_events":0,"last_ack_at":null})");
}

}  // namespace

// The delivery of the stored events when the clock goes back, in a namespace of its own so that
// the release tree's batches compile it beside the other coordinator tests.
namespace event_pacing {

namespace operational_control = coordinator::operational_control;
using job_fixture::job_event;
using job_fixture::kNow;

constexpr std::int64_t kBack = kNow - 86400;

class EventPacingTest : public EventDeliveryTest {
 protected:
  // An event of node-a numbered `n` as the intake stores it when it arrives at `at`.
  void arrived(int n, std::int64_t at) const {
    const operational_events::Event event = job_event(n, at);
    std::string payload;
    event.write_json(payload);
    fixture.execute(
        "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest)"
        "VALUES(?1,'node-a',?2,?2,?3,'')",
        event.id, at, payload);
  }

  void maintain() const {
    fixture.db([&](sqlite::Database& db) { operational_control::maintain(fixture.state, db); });
  }

  // The event ids of the open delivery, or "none".
  std::string delivery() const {
    return fixture.value<std::string>("SELECT ids FROM operational_deliveries").value_or("none");
  }

  // Ends the open delivery as a confirmed one.
  void confirm() const {
    const std::string id = *fixture.value<std::string>("SELECT id FROM operational_deliveries");
    fixture.execute("UPDATE jobs SET status='completed' WHERE id=?1", id);
    fixture.execute(
        "UPDATE operational_events SET stored=1 WHERE id IN (SELECT value FROM json_each(?1))",
        delivery());
  }
};

// A delivery after the clock went back a day holds only events received by then: the storage
// node refuses a whole delivery holding one received ahead of its clock. The events received
// before the step wait for their time, and go out then.
TEST_F(EventPacingTest, ADeliveryHoldsOnlyEventsReceivedByThen) {
  upload(1, 2);
  ASSERT_EQ(delivery(), "none");
  fixture.step_clock(kBack);
  arrived(3, kBack);
  maintain();
  EXPECT_EQ(delivery(), json::to_text(numbered(3, 3)));

  confirm();
  fixture.set_now(kNow);
  maintain();
  EXPECT_EQ(delivery(), json::to_text(numbered(1, 2)));
}

class EventDeliveryPacingTest : public EventPacingTest,
                                public ::testing::WithParamInterface<job_fixture::ClockSetBack> {};

// The delivery after the clock went back is queued 5 s after the last one, as at any other time.
TEST_P(EventDeliveryPacingTest, TheNextDeliveryWaitsForTheSpacingAlone) {
  upload(1, 1);
  maintain();
  ASSERT_EQ(delivery(), json::to_text(numbered(1, 1)));
  confirm();

  GetParam().set_back(fixture, kBack);
  arrived(2, kBack);
  fixture.set_now(kBack + 4);
  maintain();
  EXPECT_EQ(delivery(), "none");
  fixture.set_now(kBack + 5);
  maintain();
  EXPECT_EQ(delivery(), json::to_text(numbered(2, 2)));
}

// The clock set back a day while the coordinator runs, or while it was stopped.
INSTANTIATE_TEST_SUITE_P(ClockSetBack, EventDeliveryPacingTest,
                         ::testing::ValuesIn(job_fixture::clock_set_backs()),
                         job_fixture::clock_set_back_name);

}  // namespace event_pacing
