/*
 * Sends event batches to the coordinator's POST /v1/nodes/events and then reads its database to
 * see what the intake kept, refused or threw away. A batch is serialized to JSON, sent under a
 * node's token, and judged by its answer and by the event rows, the reported buffer state and the
 * running totals. Time is the fixture's clock, which tests move forward to reach the retention
 * limit. The tests of a full store write rows or totals directly, since sending that many events
 * would be slow. The last test collects the SQL of the intake and asks SQLite how it would run it.
 */
#include "coordinator/operational_control.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "job_fixture.hpp"
#include "telemetry/operational_events.hpp"

namespace {

namespace operational_control = coordinator::operational_control;
using job_fixture::Fixture;
using job_fixture::job_event;
using job_fixture::kEventRefusal;
using job_fixture::kNow;
using operational_events::Batch;
using operational_events::Event;

class OperationalControlTest : public ::testing::Test {
 protected:
  // Two nodes, so that a test can use a second one as the wrong sender, as the wrong token or as
  // the owner of filler rows.
  Fixture fixture{{{"node-a", {"sha256"}}, {"node-b", {"sha256"}}}};

  // The number becomes the tail of the event id, so 1 gives 00000000-0000-4000-8000-000000000001.
  // Events carry the fixture's current time, so two batches with the same number differ in content
  // once the clock has moved between them.
  Batch batch(const std::vector<int>& ids, const std::string& node = "node-a") const {
    Batch made;
    made.node_id = node;
    for (int n : ids) made.events.push_back(job_event(n, fixture.now()));
    return made;
  }

  // The token's node is separate from the body, so a test can send malformed JSON or a batch that
  // names another node.
  coordinator::Response send_text(const std::string& node, std::string body) const {
    return fixture.request("POST", "/v1/nodes/events", fixture.node(node), std::move(body));
  }

  coordinator::Response send(const Batch& sent) const {
    std::string body;
    sent.write_json(body);
    return send_text(sent.node_id, std::move(body));
  }

  // The optional is dereferenced unchecked, so the query must return a row; aggregates such as
  // COUNT do so even on an empty table.
  std::int64_t count(std::string_view sql) const { return *fixture.value<std::int64_t>(sql); }

  // The running totals agree with the rows they count.
  void expect_counts_exact() const {
    const operational_control::Counts kept =
        fixture.db([](sqlite::Database& db) { return operational_control::counts(db); });
    EXPECT_EQ(kept.rows, count("SELECT COUNT(*) FROM operational_events"));
    // The cast to BLOB makes length() count bytes, where on text it would count characters. SUM
    // over no rows is NULL, which COALESCE turns into 0.
    EXPECT_EQ(kept.bytes, count("SELECT COALESCE(SUM(length(CAST(payload AS BLOB))),0) FROM "
                                "operational_events"));
  }

  // Fills the store to its row limit with events received now; the `stored` oldest are confirmed.
  void fill(std::int64_t stored) const {
    // The recursive query counts from 1 to the row limit, and i<=?3 is 1 for the first `stored`
    // rows and 0 after them. Each payload is the two bytes {}. The totals have to follow these
    // direct inserts as well, because tests compare them with the rows afterwards.
    fixture.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
        "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest,stored) "
        "SELECT 'filler-'||i,'node-b',?2,?2,'{}','',i<=?3 FROM n",
        operational_control::kMaxStoredRows, fixture.now(), stored);
  }
};

TEST_F(OperationalControlTest, AcknowledgesEveryEventAndStoresANewOneOnce) {
  const Batch sent = batch({1, 2});
  const std::string ack = R"({"acknowledged_ids":["00000000-0000-4000-8000-000000000001",)"
                          R"("00000000-0000-4000-8000-000000000002"]})";
  // The second round repeats the same bytes, as a node does when it lost the first answer. It must
  // get the same acknowledgement although no row is added.
  for (int round = 0; round < 2; ++round) {
    const coordinator::Response answer = send(sent);
    EXPECT_EQ(answer.status, 200) << round;
    EXPECT_EQ(answer.body, ack) << round;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"), 2);
  std::string payload;
  sent.events[0].write_json(payload);
  // The payload column holds the event exactly as write_json writes it. The last field, 0, says
  // that the event is not yet confirmed as stored.
  EXPECT_EQ(*fixture.value<std::string>(
                "SELECT node_id||'|'||occurred||'|'||received||'|'||payload||'|'||stored FROM "
                "operational_events WHERE id=?1",
                sent.events[0].id),
            fmt::format("node-a|{}|{}|{}|0", kNow, kNow, payload));
  expect_counts_exact();
}

TEST_F(OperationalControlTest, AConflictingIdRefusesTheWholeBatch) {
  ASSERT_EQ(send(batch({1})).status, 200);
  // The new event 2 stands before the conflicting event 1, so an intake that kept events until it
  // met the conflict would leave a second row behind.
  Batch other_content = batch({2, 1});
  other_content.events[1].code = operational_events::Code::job_failed;
  // Same id and same content as the held event, but from node-b: an id belongs to the node that
  // first sent it.
  const Batch other_node = batch({3, 1}, "node-b");
  for (const Batch& sent : {other_content, other_node}) {
    const coordinator::Response answer = send(sent);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, kEventRefusal);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"), 1);
  // Nothing of a refused batch remains, the buffer state included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_workers WHERE node_id='node-b'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_buffers WHERE node_id='node-b'"), 0);
  expect_counts_exact();
}

TEST_F(OperationalControlTest, BadBatchesGetTheFixedAnswers) {
  Batch ahead = batch({1});
  // 61 seconds ahead of the coordinator's clock is already too far.
  ahead.events[0].occurred_at = kNow + 61;
  Batch repeated = batch({1, 1});
  Batch without_buffer = batch({1});
  without_buffer.buffer_available = false;
  Batch unknown = batch({1}, "node-z");
  struct Case {
    const char* name;
    Batch sent;
    // The node whose token is sent, which may differ from the node named in the batch.
    std::string token_of;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"event ahead of the clock", ahead, "node-a", 400},
      {"repeated id", repeated, "node-a", 400},
      {"events without a buffer", without_buffer, "node-a", 400},
      {"another node's token", batch({1}), "node-b", 401},
      {"unknown node", unknown, "node-a", 401},
  };
  for (const Case& c : cases) {
    std::string body;
    c.sent.write_json(body);
    const coordinator::Response answer = send_text(c.token_of, body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    // The fixed refusal text is checked for the 400 answers; for the 401 answers the status is
    // enough here.
    if (c.status == 400) {
      EXPECT_EQ(answer.body, kEventRefusal) << c.name;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"), 0);
  // A refused batch does not count as a report from its node either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_workers"), 0);
}

TEST_F(OperationalControlTest, UndecodableBodiesNameTheMemberThatFailed) {
  std::string body;
  batch({1}).write_json(body);
  // The replacement is made on a copy, because the intact body is used again below. The 6 covers
  // info with its two quotes.
  const std::string bad_level = std::string(body).replace(body.find("\"info\""), 6, "\"warn\"");
  coordinator::Response answer = send_text("node-a", bad_level);
  EXPECT_EQ(answer.status, 422);
  EXPECT_TRUE(answer.body.starts_with(
      "Failed to deserialize the JSON body into the target type: events[0].level: unknown variant "
      "`warn`"))
      << answer.body;
  // Cuts the closing brace and adds one more member before closing again: an unknown member is
  // refused, not ignored.
  answer = send_text("node-a", body.substr(0, body.size() - 1) + R"(,"extra":1})");
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"), 0);
}

TEST_F(OperationalControlTest, RecordsTheBufferState) {
  // Without the key the buffer counts as available; the highest loss count ever reported stays.
  EXPECT_EQ(
      send_text("node-a", R"({"node_id":"node-a","events":[],"dropped_count":7,"queued_count":3})")
          .status,
      200);
  EXPECT_EQ(*fixture.value<std::string>(
                "SELECT dropped||'|'||queued||'|'||reported FROM operational_workers"),
            fmt::format("7|3|{}", kNow));
  EXPECT_EQ(count("SELECT available FROM operational_buffers WHERE node_id='node-a'"), 1);

  // The clock moves so that the second report can be told from the first by its time.
  fixture.set_now(kNow + 5);
  const coordinator::Response answer =
      send_text("node-a", R"({"node_id":"node-a","events":[],"dropped_count":2,"queued_count":0,)"
                          R"("buffer_available":false})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"acknowledged_ids":[]})");
  // The reported loss of 2 is below the 7 already held, so 7 stays, while the queue length is
  // simply replaced by the new 0.
  EXPECT_EQ(*fixture.value<std::string>(
                "SELECT dropped||'|'||queued||'|'||reported FROM operational_workers"),
            fmt::format("7|0|{}", kNow + 5));
  EXPECT_EQ(count("SELECT available FROM operational_buffers WHERE node_id='node-a'"), 0);
}

TEST_F(OperationalControlTest, LocalBufferLastsTheRetention) {
  // A batch without events still records the node's buffer state.
  ASSERT_EQ(send(batch({})).status, 200);
  const auto local = [&](std::string_view node, std::int64_t now) {
    return fixture.db(
        [&](sqlite::Database& db) { return operational_control::local_buffer(db, node, now); });
  };
  // 604800 seconds are seven days. At exactly that age the report still holds; one second later
  // the answer is empty, meaning unknown, which is not the same as false.
  EXPECT_EQ(local("node-a", kNow + 604800), true);
  EXPECT_EQ(local("node-a", kNow + 604801), std::nullopt);
  EXPECT_EQ(local("node-b", kNow), std::nullopt);
}

TEST_F(OperationalControlTest, AnUnstoredEventDiesWithTheRetentionAndIsCountedLost) {
  ASSERT_EQ(send(batch({1, 2})).status, 200);
  // Confirms event 2, so that the two events differ only in whether their loss counts.
  fixture.execute("UPDATE operational_events SET stored=1 WHERE id LIKE '%2'");
  // Events received exactly 604800 seconds ago are still kept.
  fixture.set_now(kNow + 604800);
  ASSERT_EQ(send(batch({3})).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"), 3);
  EXPECT_EQ(count("SELECT dropped FROM operational_state"), 0);

  // One second later both old events go during the next intake. Event 2 was confirmed, so only
  // event 1 adds to the lost count.
  fixture.set_now(kNow + 604801);
  ASSERT_EQ(send(batch({4})).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE id LIKE '%1' OR id LIKE '%2'"), 0);
  EXPECT_EQ(count("SELECT dropped FROM operational_state"), 1);
  expect_counts_exact();
  // An event sent again after its copy expired is new again.
  fixture.set_now(kNow + 604801 + 30);
  // Built at the new time, so it occurs later than the first event 1 did. Had the old row still
  // been there, the different content would be a conflict.
  Batch again = batch({1});
  ASSERT_EQ(send(again).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE id LIKE '%1'"), 1);
}

TEST_F(OperationalControlTest, TheLostCountSaturates) {
  // One below 9007199254740991, which is 2^53-1, the largest count a JSON reader using doubles can
  // hold exactly. The two expired events below would bring it to 9007199254740992, so the sum must
  // stop at the limit.
  fixture.execute("UPDATE operational_state SET dropped=9007199254740990");
  fixture.execute(
      "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest)VALUES"
      "('a','node-a',0,?1,'{}',''),('b','node-a',0,?1,'{}','')",
      kNow - 604801);
  ASSERT_EQ(send(batch({})).status, 200);
  EXPECT_EQ(count("SELECT dropped FROM operational_state"), 9007199254740991);
}

TEST_F(OperationalControlTest, AFullStoreEvictsTheOldestStoredEvents) {
  fill(operational_control::kMaxStoredRows);
  // The store is full and all its events are confirmed, so three new events push out exactly the
  // three oldest.
  ASSERT_EQ(send(batch({1, 2, 3})).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"), operational_control::kMaxStoredRows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE id IN "
                  "('filler-1','filler-2','filler-3')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE id='filler-4'"), 1);
  expect_counts_exact();
}

TEST_F(OperationalControlTest, AFullStoreOfUnstoredEventsRefusesAndKeepsEverything) {
  // Two stored events are fewer than the three that must go: the evictions are undone.
  fill(2);
  // Both confirmed fillers could go, but the third place would need an unconfirmed event, and
  // those are never evicted to make room.
  const coordinator::Response answer = send(batch({1, 2, 3}));
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.body, kEventRefusal);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"), operational_control::kMaxStoredRows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events WHERE id IN ('filler-1','filler-2')"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_workers"), 0);
  expect_counts_exact();
  // Events already held need no room.
  fixture.execute("DELETE FROM operational_events WHERE id='filler-9'");
  // The deleted filler left one free place, which this event takes. The repeat after it meets a
  // full store again.
  ASSERT_EQ(send(batch({1})).status, 200);
  EXPECT_EQ(send(batch({1})).status, 200);
}

TEST_F(OperationalControlTest, OneIntakeEvictsAtMost1024StoredEvents) {
  fill(operational_control::kMaxStoredRows);
  const Batch sent = batch({1});
  std::string payload;
  sent.events[0].write_json(payload);
  // Each filler holds 2 bytes: with the byte total this far over the limit the event needs exactly
  // 1024 evictions, with one byte more 1025.
  const std::int64_t over = 2048 - static_cast<std::int64_t>(payload.size());
  const auto set_bytes = [&](std::int64_t total) {
    // Changes the total without touching the rows, so the totals do not match the rows in this
    // test and are not compared with them.
    fixture.execute("UPDATE operational_counts SET bytes=?1", total);
  };
  // The refused case comes first: it must undo its evictions, so that the next one starts from a
  // full store.
  set_bytes(operational_control::kMaxStoredBytes + over + 1);
  EXPECT_EQ(send(sent).status, 429);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"), operational_control::kMaxStoredRows);

  set_bytes(operational_control::kMaxStoredBytes + over);
  EXPECT_EQ(send(sent).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operational_events"),
            operational_control::kMaxStoredRows - 1024 + 1);
  // The fillers are numbered from 1 in the order of insertion, so the 1024 evicted ones were the
  // oldest.
  EXPECT_EQ(count("SELECT MIN(seq) FROM operational_events"), 1025);
  // The total ends exactly on the limit, which is therefore still allowed.
  EXPECT_EQ(count("SELECT bytes FROM operational_counts"), operational_control::kMaxStoredBytes);
}

}  // namespace

namespace {

// No statement of the intake reads a whole table: the store holds up to 262144 events.
TEST(OperationalControlPlans, TheIntakeReadsNoWholeTable) {
  Fixture f{{{"node-a", {"sha256"}}}};
  std::set<std::string> seen;
  f.db([&](sqlite::Database& db) {
    // A set keeps each statement text once, however often the requests run it.
    db.observe_statements([&](std::string_view sql) { seen.emplace(sql); });
  });
  Batch sent;
  sent.node_id = "node-a";
  sent.events = {job_event(1, kNow), job_event(2, kNow)};
  std::string body;
  sent.write_json(body);
  ASSERT_EQ(f.request("POST", "/v1/nodes/events", f.node("node-a"), body).status, 200);
  // The same body again takes the path for events already held.
  ASSERT_EQ(f.request("POST", "/v1/nodes/events", f.node("node-a"), body).status, 200);
  // Claims a full store while only two rows exist, to lead the third request into the eviction
  // statements. Its answer does not matter and is not checked.
  f.execute("UPDATE operational_counts SET rows=?1", operational_control::kMaxStoredRows);
  sent.events = {job_event(3, kNow)};
  body.clear();
  sent.write_json(body);
  f.request("POST", "/v1/nodes/events", f.node("node-a"), body);
  // Stops collecting before the plans are prepared; otherwise those statements could enter the set
  // that is being walked.
  f.db([](sqlite::Database& db) { db.observe_statements({}); });

  std::size_t planned = 0;
  f.db([&](sqlite::Database& db) {
    for (const std::string& sql : seen) {
      if (sql.find("operational_events") == std::string::npos) continue;
      ++planned;
      // SQLite explains a statement without running it, so its parameters can stay unbound.
      sqlite::Statement plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
      while (plan.step()) {
        // The columns of a query plan row are id, parent, an unused one and detail.
        const std::string detail = plan.column<std::string>(3);
        // SQLite writes SCAN for a pass over all rows, with or without an index, and SEARCH when a
        // condition narrows it.
        EXPECT_FALSE(detail.starts_with("SCAN operational_events")) << detail << "\n  in: " << sql;
        // Every event not yet stored, walked by the delivery index, is a full pass as well.
        EXPECT_FALSE(detail.ends_with("operational_event_pending (stored=?)"))
            << detail << "\n  in: " << sql;
      }
    }
  });
  // Without a lower bound the test would pass even if nothing had been collected.
  EXPECT_GE(planned, 5u);
}

}  // namespace
