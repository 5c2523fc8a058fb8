// The worker-history route through the real router on the manual clock: the answer to each cached
// question, the bound of the cache, the local pages served while the storage node's result is not
// at hand, the refusals, and the key order of the answer.
#include "coordinator/worker_observations_route.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/worker_observations.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "history_fixture.hpp"
#include "job_fixture.hpp"
#include "support/json_keys.hpp"
#include "telemetry/operational_events.hpp"
#include "telemetry/worker_observations_protocol.hpp"

namespace {

namespace observations = coordinator::worker_observations;
using job_fixture::Fixture;
using job_fixture::kNow;

using history_fixture::event;
using history_fixture::kStore;
// One fixed body answers malformed cursors, unknown nodes and stored events that do not decode, so
// the caller cannot tell these cases apart.
constexpr std::string_view kInvalid = R"({"error":"invalid worker history request or result"})";

using support::keys;

// Whether the storage node has been heard decides the path of a question. Without
// storage_heartbeat the route answers from the coordinator's own rows; with it, a question is
// queued as a job and cached in worker_queries. The clock stands still unless a test moves it, so
// ages are set by writing older times into rows.
class WorkerObservationsRouteTest : public ::testing::Test {
 protected:
  Fixture fixture = history_fixture::storage_network();

  void storage_heartbeat(std::int64_t at) const {
    fixture.heartbeat_row(kStore, {"events.store.v1", "events.query.v1"}, 1, at);
  }

  coordinator::Response ask(const std::string& body) const {
    return fixture.request("POST", "/v1/worker-observations", fixture.producer(), body);
  }

  // A status other than 200 is recorded as a failure and gives null, so a caller in a loop asserts
  // on is_object() before reading members.
  boost::json::value ask_ok(const std::string& body) const {
    const coordinator::Response answer = ask(body);
    EXPECT_EQ(answer.status, 200) << body << " " << answer.body;
    if (answer.status != 200) return nullptr;
    return boost::json::parse(answer.body);
  }

  // Stores an event copy of node-a received at `at`.
  void local_event(int n, std::int64_t at, const std::string& node = "node-a") const {
    // Occurred and received both take `at`. The event's id follows from n alone, which is why
    // tests can look an event up later with event(n, 0).id.
    std::string payload;
    event(n, at).write_json(payload);
    fixture.execute(
        "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest)"
        "VALUES(?1,?2,?3,?3,?4,'')",
        event(n, at).id, node, at, payload);
  }

  // The query must yield a row, as the optional is dereferenced unchecked; COUNT(*) does so even
  // on an empty table.
  std::int64_t count(std::string_view sql) const { return *fixture.value<std::int64_t>(sql); }
};

TEST_F(WorkerObservationsRouteTest, EachCachedRowGetsItsAnswer) {
  // One cached row and what asking again makes of it. No status means no row at all, age is in
  // seconds before kNow, and replaced says whether a new question takes the row's place.
  struct Case {
    std::string name;
    std::optional<std::string> status;
    std::int64_t age;
    bool result;
    std::string state;
    std::string source;
    bool replaced;
  };
  // A ready row serves for 30 seconds inclusive, a pending one is waited on for 60 inclusive, and
  // a failed one holds off a new attempt for less than 5. A ready row with no result is replaced
  // even at age 0.
  const Case cases[] = {
      {"none", std::nullopt, 0, false, "pending", "coordinator", true},
      {"ready 30 s", "ready", 30, true, "ready", "mongodb", false},
      {"ready 31 s", "ready", 31, true, "pending", "coordinator", true},
      {"ready without result", "ready", 0, false, "pending", "coordinator", true},
      {"pending 60 s", "pending", 60, false, "pending", "coordinator", false},
      {"pending 61 s", "pending", 61, false, "pending", "coordinator", true},
      {"failed 4 s", "failed", 4, false, "unavailable", "coordinator", false},
      {"failed 5 s", "failed", 5, false, "pending", "coordinator", true},
  };
  const std::string body = R"({"node_id":"node-a","range":"24h","view":"logs"})";
  // This must equal the key text the route builds, with null for the absent cursor. Otherwise the
  // prepared row would not be found and each case would behave like the one without a row.
  const std::string key = R"(["node-a","24h","logs",null])";
  const std::string page = R"({"samples":[],"totals":null,"events":[],"next_cursor":"m-x"})";
  for (const Case& c : cases) {
    fixture.execute("DELETE FROM worker_queries");
    fixture.execute("DELETE FROM jobs");
    storage_heartbeat(kNow);
    if (c.status) {
      fixture.execute("INSERT INTO worker_queries VALUES(?1,'old','{}',?2,?3,?4)", key,
                      kNow - c.age, *c.status, c.result ? std::optional(page) : std::nullopt);
      // The old row gets its job too, so the case can check that replacing the question also
      // removes the job behind it.
      fixture.job({.id = "old", .kind = "events.query.v1"});
    }
    const boost::json::value answer = ask_ok(body);
    ASSERT_TRUE(answer.is_object()) << c.name;
    EXPECT_EQ(answer.at("state"), c.state.c_str()) << c.name;
    EXPECT_EQ(answer.at("source"), c.source.c_str()) << c.name;
    // One row is expected after the ask in every case: either the old one is still there or its
    // replacement carries a new id.
    const std::string id = *fixture.value<std::string>("SELECT id FROM worker_queries");
    EXPECT_EQ(id != "old", c.replaced) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id='old'"), c.replaced ? 0 : 1) << c.name;
    if (c.replaced) {
      const std::string job =
          *fixture.value<std::string>("SELECT kind||'|'||status FROM jobs WHERE id=?1", id);
      // The new question and its job share one id, which is how the job is found here.
      EXPECT_EQ(job, "events.query.v1|queued") << c.name;
      const boost::json::value asked = boost::json::parse(
          *fixture.value<std::string>("SELECT payload FROM worker_queries WHERE id=?1", id));
      // Comparing the serialised text checks the key order as well as the values. A 24h range ends
      // at the present and starts 86400 seconds earlier.
      EXPECT_EQ(json::serialize(asked),
                fmt::format(R"({{"query_id":"{}","node_id":"node-a","range":"24h","view":"logs",)"
                            R"("cursor":null,"limit":100,"from":{},"until":{}}})",
                            id, kNow - 86400, kNow))
          << c.name;
    }
    if (c.state == "ready") {
      EXPECT_EQ(answer.at("next_cursor"), "m-x");
      // A ready answer is dated by its cached row, so at age 30 it shows kNow - 30; the others are
      // dated by the moment of asking.
      EXPECT_EQ(answer.at("observed_at"), coordinator::iso(kNow - c.age).c_str());
    } else {
      EXPECT_EQ(answer.at("observed_at"), coordinator::iso(kNow).c_str());
    }
  }
}

TEST_F(WorkerObservationsRouteTest, AFullCacheQueuesNothingUntilAStaleRowMakesRoom) {
  storage_heartbeat(kNow);
  // Fills the cache to its 64 rows, all created at kNow, so none is old enough to give way.
  fixture.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<64) "
      "INSERT INTO worker_queries SELECT 'k'||i,'q'||i,'{}',?1,'pending',NULL FROM n",
      kNow);
  const std::string body = R"({"node_id":"node-a","range":"1h","view":"logs"})";
  boost::json::value answer = ask_ok(body);
  // The question is still answered, from local data, but neither a row nor a job is added for it.
  EXPECT_EQ(answer.at("state"), "unavailable");
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_queries"), 64);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  // The question's own stale row is deleted first, which makes room for its replacement.
  fixture.execute("UPDATE worker_queries SET cache_key=?1,created=?2 WHERE cache_key='k1'",
                  R"(["node-a","1h","logs",null])", kNow - 61);
  // At 61 seconds the pending row is one past its limit. Deleting it leaves 63 rows and the
  // replacement brings the count back to 64.
  answer = ask_ok(body);
  EXPECT_EQ(answer.at("state"), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_queries"), 64);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind='events.query.v1'"), 1);
}

// The same question is asked three times as the state grows: with no samples it is unavailable,
// with a sample from node-a's heartbeat it is ready, and once the storage node is heard it is
// pending.
TEST_F(WorkerObservationsRouteTest, LocalStatisticsAreReadyUnlessAQuestionIsPending) {
  const std::string beat =
      R"({"node_id":"node-a","label":"a","capabilities":["sha256"],"version":"1","slots":1,)"
      R"("active_jobs":[],"sync_cursor":0,"telemetry":{"cpu_percent":12.5,"memory_percent":40}})";
  const std::string body = R"({"node_id":"node-a","range":"7d","view":"stats"})";
  boost::json::value answer = ask_ok(body);
  EXPECT_EQ(answer.at("state"), "unavailable");
  EXPECT_EQ(answer.at("samples"), boost::json::array());
  ASSERT_EQ(fixture.request("POST", "/v1/nodes/heartbeat", fixture.node("node-a"), beat).status,
            200);
  answer = ask_ok(body);
  EXPECT_EQ(answer.at("state"), "ready");
  EXPECT_EQ(answer.at("source"), "coordinator");
  // Seven days were asked for, but the local samples cover only the last hour, and the answer says
  // so.
  EXPECT_EQ(answer.at("actual_range"), "1h");
  EXPECT_EQ(answer.at("samples").at(0).at("cpu_percent"), 12.5);
  EXPECT_EQ(answer.at("totals"), nullptr);
  storage_heartbeat(kNow);
  answer = ask_ok(body);
  EXPECT_EQ(answer.at("state"), "pending");
  // While the question is pending the page is still the local one, so its actual range stays an
  // hour.
  EXPECT_EQ(answer.at("actual_range"), "1h");
}

TEST_F(WorkerObservationsRouteTest, BadQuestionsGetTheFixedAnswer) {
  storage_heartbeat(kNow);
  const std::string long_cursor(257, 'a');
  // The long cursor is "m-" plus 255 letters, 257 characters in all. The number
  // 9223372036854775808 is one past the largest signed 64-bit value, and zero, a sign, a trailing
  // space or a missing number are refused as well.
  const std::string cursors[] = {"",     "a/b",   "m-" + long_cursor.substr(2), "x-1",  "c-", "c-0",
                                 "c--1", "c-abc", "c-9223372036854775808",      "c-1 ", "m"};
  for (const std::string& cursor : cursors) {
    const coordinator::Response answer =
        ask(R"({"node_id":"node-a","range":"1h","view":"logs","cursor":")" + cursor + R"("})");
    EXPECT_EQ(answer.status, 400) << cursor;
    EXPECT_EQ(answer.body, kInvalid) << cursor;
  }
  // An unknown node, and a cursor on the statistics view, which is not paged: each body is well
  // formed but the question is refused.
  const std::string refused[] = {
      R"({"node_id":"node-z","range":"1h","view":"logs"})",
      R"({"node_id":"node-a","range":"1h","view":"stats","cursor":"c-1"})",
  };
  for (const std::string& body : refused) {
    const coordinator::Response answer = ask(body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, kInvalid) << body;
  }
  // A range outside the known set gets 422 instead of the 400 above, and a node's token is not
  // accepted on this route at all.
  EXPECT_EQ(ask(R"({"node_id":"node-a","range":"2h","view":"logs"})").status, 422);
  EXPECT_EQ(fixture
                .request("POST", "/v1/worker-observations", fixture.node("node-a"),
                         R"({"node_id":"node-a","range":"1h","view":"logs"})")
                .status,
            401);
  // Refused questions leave nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_queries"), 0);
  // A sign is outside the cursor syntax of the route, but the local page reads it.
  observations::Request signed_cursor{"node-a", wire::HistoryRange::hour, wire::HistoryView::logs,
                                      "c-+7"};
  EXPECT_NO_THROW(fixture.db(
      [&](sqlite::Database& db) { observations::fallback(db, signed_cursor, fixture.now()); }));
  // The accepted side of the number rule: leading zeros are allowed, and the largest signed 64-bit
  // value still fits.
  for (const std::string cursor : {"c-007", "c-9223372036854775807"}) {
    EXPECT_EQ(ask(R"({"node_id":"node-a","range":"1h","view":"logs","cursor":")" + cursor + R"("})")
                  .status,
              200)
        << cursor;
  }
}

TEST_F(WorkerObservationsRouteTest, LocalEventsArePagedLatestFirst) {
  // Event n is received at kNow - 250 + n, so 250 is the newest and 1 the oldest. The two extra
  // events must stay out: one belongs to another node, the other is 3601 seconds old, a second
  // outside the range.
  for (int n = 1; n <= 250; ++n) local_event(n, kNow - 250 + n);
  local_event(900, kNow, "node-b");
  local_event(901, kNow - 3601);
  std::vector<std::size_t> sizes;
  std::optional<std::string> cursor;
  // Counts down across all pages, so an event skipped or repeated at a page boundary shows up as a
  // wrong id.
  int expected = 250;
  // Three pages suffice; the fourth round bounds the loop if a cursor never ends, and the sizes
  // below then fail to match.
  for (int round = 0; round < 4; ++round) {
    std::string body = R"({"node_id":"node-a","range":"1h","view":"logs")";
    if (cursor) body += R"(,"cursor":")" + *cursor + R"(")";
    const boost::json::value answer = ask_ok(body + "}");
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("state"), "unavailable");
    for (const boost::json::value& shown : answer.at("events").as_array()) {
      EXPECT_EQ(shown.at("id"), event(expected--, 0).id.c_str());
    }
    sizes.push_back(answer.at("events").as_array().size());
    if (answer.at("next_cursor").is_null()) break;
    cursor = std::string(answer.at("next_cursor").as_string());
    EXPECT_TRUE(cursor->starts_with("c-")) << *cursor;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
}

TEST_F(WorkerObservationsRouteTest, LocalPagesWithNoUpkeepDueAreAnsweredWithoutAWriteGroup) {
  // One event more than a page holds, so the repeated answers include a next cursor.
  for (int n = 1; n <= 101; ++n) local_event(n, kNow - 200 + n);
  const std::string logs = R"({"node_id":"node-a","range":"1h","view":"logs"})";
  const std::string stats = R"({"node_id":"node-a","range":"1h","view":"stats"})";
  // The first question settles the upkeep; from then on a local page only reads.
  const std::string first = ask(logs).body;
  const std::string first_stats = ask(stats).body;
  // Taken after both views have been asked once, so the upkeep's own write is not counted against
  // the reads that follow.
  const std::uint64_t groups = fixture.state.write_groups();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ask(logs).body, first);
    EXPECT_EQ(ask(stats).body, first_stats);
  }
  EXPECT_EQ(fixture.state.write_groups(), groups);
  {
    // With the database held elsewhere, the page does not wait for it: it is queued as a write
    // and answered, the same, once its group has run.
    std::promise<void> held;
    std::promise<void> release;
    // The holder signals from inside the database callback, so the page is requested only once the
    // database is really taken, and it stays taken until release is set.
    std::thread holder([&] {
      fixture.state.db([&](sqlite::Database&) {
        held.set_value();
        release.get_future().wait();
        return 0;
      });
    });
    held.get_future().wait();
    std::future<std::string> page = std::async(std::launch::async, [&] { return ask(logs).body; });
    // The wait uses the real clock, since another thread has to make progress. The limit turns a
    // page that never queues into a failed expectation rather than a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fixture.state.writes_waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(fixture.state.writes_waiting(), 1u) << "the page waited for the database";
    // The release must come before the join and before page.get(), as both wait on work that
    // cannot finish while the database is held.
    release.set_value();
    holder.join();
    EXPECT_EQ(page.get(), first);
    EXPECT_EQ(fixture.state.write_groups(), groups + 1);
  }
  const coordinator::Response refused =
      ask(R"({"node_id":"node-a","range":"1h","view":"logs","cursor":"c-zz"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, kInvalid);
  EXPECT_EQ(fixture.state.write_groups(), groups + 2) << "a refusal takes the write path";
  // With the storage node heard, the question is queued for it: a write.
  storage_heartbeat(kNow);
  EXPECT_EQ(ask_ok(logs).at("state"), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM worker_queries"), 1);
  EXPECT_GT(fixture.state.write_groups(), groups + 2);
}

TEST_F(WorkerObservationsRouteTest, ExactlyAPageHasNoCursorAndAStorageCursorHasNoLocalPage) {
  // All 100 events share one receipt time and fill the page exactly. With nothing left beyond it,
  // the cursor is null rather than one leading to an empty page.
  for (int n = 1; n <= 100; ++n) local_event(n, kNow);
  boost::json::value answer = ask_ok(R"({"node_id":"node-a","range":"1h","view":"logs"})");
  EXPECT_EQ(answer.at("events").as_array().size(), 100u);
  EXPECT_EQ(answer.at("next_cursor"), nullptr);
  // An "m-" cursor marks a position in the storage node's history, so the local page is empty
  // although 100 events are at hand.
  answer = ask_ok(R"({"node_id":"node-a","range":"1h","view":"logs","cursor":"m-abc"})");
  EXPECT_EQ(answer.at("events").as_array().size(), 0u);
}

TEST_F(WorkerObservationsRouteTest, AnUndecodableLocalEventFailsTheWholePage) {
  local_event(1, kNow);
  local_event(2, kNow);
  // Marked stored, so that delivery to the storage node leaves it in place.
  fixture.execute("UPDATE operational_events SET payload='[1]',stored=1 WHERE id=?1",
                  event(2, 0).id);
  // The other event is intact, yet the page is refused as a whole instead of leaving the bad one
  // out.
  const coordinator::Response answer = ask(R"({"node_id":"node-a","range":"1h","view":"logs"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, kInvalid);
}

// Every stored text, canonical or not, shows on the page exactly as decoding and rendering it does,
// and one that does not decode fails the page.
TEST_F(WorkerObservationsRouteTest, StoredEventsShowAsTheirDecodedRendering) {
  const std::string id = event(1, 0).id;
  const std::string at = std::to_string(kNow - 60);
  // The arguments go into the text raw, without quoting or escaping, so a case can spell a number
  // or an id in a way no writer would.
  const auto canonical = [&](const std::string& occurred, const std::string& duration,
                             const std::string& event_id) {
    return R"({"id":")" + event_id + R"(","occurred_at":)" + occurred +
           R"(,"code":"job_failed","level":"error","kind":"sha256","outcome":"failed",)"
           R"("reason":null,"duration_ms":)" +
           duration + R"(,"version":"0.7.13"})";
  };
  std::string written;
  event(1, kNow - 60).write_json(written);
  std::string bare;
  job_fixture::job_event(1, kNow).write_json(bare);
  // The list holds no expected results; the loop takes them from the decoder. It covers the 64-bit
  // limits and one past them, odd number spellings, escapes, control and non-UTF-8 bytes, trailing
  // text, the array form, reordered, repeated and unknown keys, and texts that are no event at
  // all.
  const std::vector<std::string> payloads = {
      written,
      bare,
      canonical(at, "null", id),
      canonical("-5", "18446744073709551615", id),
      canonical("9223372036854775807", "0", id),
      canonical("-9223372036854775808", "1", id),
      canonical(at, "18446744073709551616", id),
      canonical("-0", "1", id),
      canonical("007", "1", id),
      canonical(at + ".0", "1", id),
      canonical(at, "1e3", id),
      canonical(at, "1", "a/b c"),
      canonical(at, "1", ""),
      canonical(at, "1", R"(x\u0041\"y)"),
      canonical(at, "1", "caf\xc3\xa9"),
      canonical(at, "1", "bad\xff"),
      canonical(at, "1", "del\x7f"),
      canonical(at, "1", "ctl\x01"),
      canonical(at, "1", id) + " \n",
      canonical(at, "1", id) + "x",
      "[\"" + id + "\"," + at + R"(,"job_failed","error","sha256",null,null,5,"v"])",
      R"({"version":"v","id":")" + id + R"(","occurred_at":)" + at +
          R"(,"code":"worker_ready","level":{"warning":null},"kind":null,"outcome":null,)"
          R"("reason":null,"duration_ms":null})",
      R"({ "id":")" + id + R"(","occurred_at":)" + at +
          R"(,"code":"worker_ready","level":"info","kind":null,"outcome":null,"reason":null,)"
          R"("duration_ms":null,"version":"v"})",
      R"({"id":")" + id + R"(","occurred_at":)" + at +
          R"(,"code":"job_exploded","level":"info","kind":null,"outcome":null,"reason":null,)"
          R"("duration_ms":null,"version":"v"})",
      R"({"id":")" + id + R"(","occurred_at":)" + at +
          R"(,"code":"worker_ready","level":"info","kind":"null","outcome":null,"reason":null,)"
          R"("duration_ms":null,"version":"v"})",
      R"({"id":")" + id + R"(","id":")" + id + R"(","occurred_at":)" + at +
          R"(,"code":"worker_ready","level":"info","kind":null,"outcome":null,"reason":null,)"
          R"("duration_ms":null,"version":"v"})",
      R"({"id":")" + id + R"(","occurred_at":)" + at +
          R"(,"code":"worker_ready","level":"info","kind":null,"outcome":null,"reason":null,)"
          R"("duration_ms":null,"version":"v","extra":1})",
      "[1]",
      "",
  };
  for (const std::string& payload : payloads) {
    // Each payload is alone in the table, so a refusal can only come from that payload.
    fixture.execute("DELETE FROM operational_events");
    // The columns say id 'row' and occurred 0, unlike the payloads, so a page that took these from
    // the columns would not match.
    fixture.execute(
        "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest,stored)"
        "VALUES('row','node-a',0,?1,?2,'',1)",
        kNow - 30, payload);
    // Stays empty when decoding throws, which marks a payload that must fail the page. Only the
    // project's error type is caught; any other exception fails the test.
    std::optional<std::string> shown;
    try {
      const worker_observations_protocol::ReceivedEvent received{
          "node-a", kNow - 30, operational_events::Event::from_json(payload)};
      shown = json::serialize(observations::render_event(received));
    } catch (const errors::Error&) {
    }
    const coordinator::Response answer = ask(R"({"node_id":"node-a","range":"1h","view":"logs"})");
    if (!shown) {
      EXPECT_EQ(answer.status, 400) << payload;
      EXPECT_EQ(answer.body, kInvalid) << payload;
      continue;
    }
    EXPECT_EQ(answer.status, 200) << payload;
    const std::string page = R"({"samples":[],"totals":null,"events":[)" + *shown +
                             R"(],"next_cursor":null,"node_id":"node-a","range":"1h",)";
    // The answer is compared as bytes up to the range, so a difference in escaping or number form
    // shows even where the parsed values would be equal.
    EXPECT_EQ(answer.body.substr(0, page.size()), page) << payload;
  }
}

TEST_F(WorkerObservationsRouteTest, TheAnswerKeepsItsKeyOrder) {
  storage_heartbeat(kNow);
  const coordinator::Response answer = ask(R"({"node_id":"node-a","range":"1h","view":"logs"})");
  ASSERT_EQ(answer.status, 200);
  const boost::json::value page = boost::json::parse(answer.body);
  // Parsing keeps the order in which keys were written, so the list checks order as well as
  // presence.
  EXPECT_EQ(keys(page), (std::vector<std::string>{"samples", "totals", "events", "next_cursor",
                                                  "node_id", "range", "view", "state", "source",
                                                  "actual_range", "observed_at", "storage"}));
  // The storage summary is compared as text for the same reason. With no events stored, its counts
  // are zero and the last acknowledgement is null.
  EXPECT_EQ(json::serialize(page.at("storage")),
            fmt::format(R"({{"configured":true,"node_id":"{}","status":"pending",)"
                        R"("queued_events":0,"stored_events":0,"dropped_events":0,)"
                        R"("last_ack_at":null,"local_buffer_available":null}})",
                        kStore));
}

}  // namespace
