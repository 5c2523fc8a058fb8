// Worker history: the checks and rendering of the storage node's results, the upkeep of the cache
// of questions, and the storage node's availability, on the manual clock. The route and the local
// pages it serves are tested in worker_observations_route_test.cpp.
#include "coordinator/worker_observations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/api_error.hpp"
#include "core/clock.hpp"
#include "history_fixture.hpp"
#include "job_fixture.hpp"
#include "protocol/job_protocol.hpp"
#include "support/json_keys.hpp"
#include "telemetry/operational_events.hpp"
#include "telemetry/worker_observations_protocol.hpp"

namespace {

namespace observations = coordinator::worker_observations;
using job_fixture::Fixture;
using job_fixture::kNow;

using history_fixture::event;
using history_fixture::kStore;
// The stored row, its payload and the built results share this id. A result naming a different
// query is refused with 400, as the "other query" case shows.
constexpr std::string_view kQueryId = "11111111-2222-4333-8444-555555555555";
constexpr std::int64_t kFrom = kNow - 86400;
constexpr std::int64_t kUntil = kNow;

// Writes the event with the protocol's own writer and parses it back, so a case starts from the
// wire form and can then damage single fields. The id follows `n` and not `at`: two calls with the
// same `n` give a repeated id even at different times.
boost::json::value received(int n, std::int64_t at, const std::string& node = "node-a") {
  std::string text;
  worker_observations_protocol::ReceivedEvent{node, at, event(n, at)}.write_json(text);
  return boost::json::parse(text);
}

// The null memory_percent is deliberate: the percentages may be null in an accepted sample, while
// active_jobs may not.
boost::json::object sample(std::int64_t at) {
  return {{"at", coordinator::iso(at)}, {"active_jobs", 0},  {"completed_jobs", 1},
          {"failed_jobs", 0},           {"cpu_percent", 50}, {"memory_percent", nullptr}};
}

// A result that finish() accepts for the question made by pending(stats). The cases change one
// aspect of it, so a refusal can be traced to that change.
boost::json::object stats_result() {
  return {{"query_id", kQueryId},
          {"samples", boost::json::array{sample(kFrom)}},
          {"totals",
           {{"completed_jobs", 1},
            {"failed_jobs", 0},
            {"job_count", 1},
            {"mean_duration_ms", 12.5},
            {"p95_duration_ms", 20},
            {"duration_scope", "worker_attempts"},
            {"percentile_method", "approximate"}}}};
}

// The counterpart for pending(logs): one event from node-a, ten seconds before the end of the
// range, and no further page.
boost::json::object logs_result() {
  return {{"query_id", kQueryId},
          {"events", boost::json::array{received(1, kNow - 10)}},
          {"next_cursor", nullptr}};
}

// Samples lie one second apart, so they are in rising order and inside the range: the last of 1441
// is at kFrom + 1440, far before kUntil. That leaves the number of samples as the sole reason for
// a refusal.
boost::json::array many_samples(int count) {
  boost::json::array samples;
  for (int i = 0; i < count; ++i) samples.push_back(sample(kFrom + i));
  return samples;
}

// Counting `n` from 1 gives the events distinct ids, so the repeated-id rule stays out of the way.
// They share one time, which is accepted for events, unlike for samples.
boost::json::array many_events(int count) {
  boost::json::array events;
  for (int i = 0; i < count; ++i) events.push_back(received(i + 1, kNow - 10));
  return events;
}

using support::keys;

// The tests put a question in worker_queries with pending(), answer it through finish(), and read
// the outcome back from the table with stored() or a direct query.
class WorkerObservationsTest : public ::testing::Test {
 protected:
  // The storage node does not count as available in this starting state; that takes a call of
  // storage_heartbeat().
  Fixture fixture = history_fixture::storage_network();

  // A pending question of `view` over [kFrom, kUntil] with its job.
  void pending(wire::HistoryView view) const {
    worker_observations_protocol::QueryRequest asked;
    asked.query_id = std::string(kQueryId);
    asked.node_id = "node-a";
    asked.range = wire::HistoryRange::day;
    asked.view = view;
    asked.limit = 100;
    asked.from = kFrom;
    asked.until = kUntil;
    // Leaves a single row in the table, so a result stored by an earlier case cannot be mistaken
    // for this one's, and queries without a WHERE clause read this question.
    fixture.execute("DELETE FROM worker_queries");
    // The values go in by column position: cache key, query id, the question as JSON, time,
    // status, result. The question travels as JSON because finish() reads the node, view and range
    // back from it to check the result.
    fixture.execute("INSERT INTO worker_queries VALUES('key',?1,?2,?3,'pending',NULL)", kQueryId,
                    asked.to_json(), fixture.now());
  }

  // finish() with `outcome`: the status of its refusal, or 200.
  int finish(std::optional<boost::json::value> result,
             std::optional<std::string> error = std::nullopt) const {
    Completion report{kStore, std::string(kQueryId), "claim", std::move(result), std::move(error)};
    try {
      // An ApiError becomes its status for the caller to compare. Other exceptions are not caught
      // here and fail the test.
      fixture.db([&](sqlite::Database& db) { observations::finish(db, report); });
      return 200;
    } catch (const coordinator::ApiError& refused) {
      return refused.status();
    }
  }

  // Empty while the question is pending or failed, because the query looks at ready rows alone. A
  // refused result therefore shows up as no value.
  std::optional<std::string> stored() const {
    return fixture.value<std::string>("SELECT result FROM worker_queries WHERE status='ready'");
  }

  void storage_heartbeat(std::int64_t at, std::vector<std::string> capabilities = {
                                              "events.store.v1", "events.query.v1"}) const {
    fixture.heartbeat_row(kStore, capabilities, 1, at);
  }

  // The dereference needs a query that yields a row, which a plain COUNT(*) does even when nothing
  // matches.
  std::int64_t count(std::string_view sql) const { return *fixture.value<std::int64_t>(sql); }
};

// `change` edits a fresh copy of an accepted result. `accepted` stands for two outcomes: 200 with
// a stored page, or 400 with nothing stored.
struct ResultCase {
  std::string name;
  std::function<void(boost::json::object&)> change;
  bool accepted;
};

TEST_F(WorkerObservationsTest, StatsResultsKeepEveryRule) {
  // Limits are tested in pairs, the last accepted value beside the first refused one. Samples may
  // start up to 300 seconds before kFrom and end up to 5 seconds after kUntil; one second more is
  // refused either way.
  const ResultCase cases[] = {
      {"as built", [](boost::json::object&) {}, true},
      {"1440 samples", [](boost::json::object& r) { r["samples"] = many_samples(1440); }, true},
      {"1441 samples", [](boost::json::object& r) { r["samples"] = many_samples(1441); }, false},
      {"300 s early",
       [](boost::json::object& r) { r["samples"] = boost::json::array{sample(kFrom - 300)}; },
       true},
      {"301 s early",
       [](boost::json::object& r) { r["samples"] = boost::json::array{sample(kFrom - 301)}; },
       false},
      {"5 s late",
       [](boost::json::object& r) { r["samples"] = boost::json::array{sample(kUntil + 5)}; }, true},
      {"6 s late",
       [](boost::json::object& r) { r["samples"] = boost::json::array{sample(kUntil + 6)}; },
       false},
      {"same minute twice",
       [](boost::json::object& r) {
         // What is refused is an equal time, not a shared minute: the 1440 samples above are one
         // second apart and pass.
         r["samples"] = boost::json::array{sample(kFrom + 60), sample(kFrom + 60)};
       },
       false},
      {"out of order",
       [](boost::json::object& r) {
         // Both times are inside the range, so the falling order alone causes the refusal.
         r["samples"] = boost::json::array{sample(kFrom + 120), sample(kFrom + 60)};
       },
       false},
      {"at not a time",
       [](boost::json::object& r) { r["samples"].as_array()[0].as_object()["at"] = "yesterday"; },
       false},
      {"cpu 100",
       [](boost::json::object& r) { r["samples"].as_array()[0].as_object()["cpu_percent"] = 100; },
       true},
      {"cpu 100.5",
       [](boost::json::object& r) {
         // The limit of 100 is inclusive, as the case before shows, and fractions count: 100.5 is
         // over it.
         r["samples"].as_array()[0].as_object()["cpu_percent"] = 100.5;
       },
       false},
      {"active 1.5",
       [](boost::json::object& r) { r["samples"].as_array()[0].as_object()["active_jobs"] = 1.5; },
       false},
      {"active null",
       [](boost::json::object& r) {
         r["samples"].as_array()[0].as_object()["active_jobs"] = nullptr;
       },
       false},
      {"active 2.0 and -0.0",
       [](boost::json::object& r) {
         // A count may arrive as a floating-point number if its value is whole, so 2.0 passes
         // where 1.5 does not. Negative zero counts as zero and is not refused as a negative
         // number.
         r["samples"].as_array()[0].as_object()["active_jobs"] = 2.0;
         r["samples"].as_array()[0].as_object()["failed_jobs"] = -0.0;
       },
       true},
      {"active above 2^53-1",
       [](boost::json::object& r) {
         // This is 2^53, one more than 9007199254740991. It still fits a 64-bit integer, so the
         // refusal comes from the range rule and not from an overflow.
         r["samples"].as_array()[0].as_object()["active_jobs"] = 9007199254740992ULL;
       },
       false},
      {"job_count null",
       [](boost::json::object& r) { r["totals"].as_object()["job_count"] = nullptr; }, true},
      {"job_count missing",
       [](boost::json::object& r) { r["totals"].as_object().erase("job_count"); }, true},
      {"unavailable with p95",
       [](boost::json::object& r) { r["totals"].as_object()["percentile_method"] = "unavailable"; },
       false},
      {"unavailable without p95",
       [](boost::json::object& r) {
         // The method and the percentile are tied in one direction: "unavailable" demands a null
         // p95, whereas "approximate" goes with a number or with null, as the next case shows.
         r["totals"].as_object()["percentile_method"] = "unavailable";
         r["totals"].as_object()["p95_duration_ms"] = nullptr;
       },
       true},
      {"approximate without p95",
       [](boost::json::object& r) { r["totals"].as_object()["p95_duration_ms"] = nullptr; }, true},
      {"other scope",
       [](boost::json::object& r) { r["totals"].as_object()["duration_scope"] = "jobs"; }, false},
      {"mean above a day",
       [](boost::json::object& r) { r["totals"].as_object()["mean_duration_ms"] = 86400001; },
       false},
      {"no totals", [](boost::json::object& r) { r.erase("totals"); }, false},
      {"other query", [](boost::json::object& r) { r["query_id"] = "other"; }, false},
  };
  for (const ResultCase& c : cases) {
    // Needed for each case, since an accepted result ends the pending state and the next finish()
    // would get 409 instead of the status under test.
    pending(wire::HistoryView::stats);
    boost::json::object result = stats_result();
    c.change(result);
    EXPECT_EQ(finish(boost::json::value(result)), c.accepted ? 200 : 400) << c.name;
    // Checks the table as well as the status, so a refusal that still wrote a page would be
    // caught.
    EXPECT_EQ(stored().has_value(), c.accepted) << c.name;
  }
}

TEST_F(WorkerObservationsTest, AnAcceptedStatsResultIsStoredRendered) {
  pending(wire::HistoryView::stats);
  boost::json::object result = stats_result();
  boost::json::object shifted = sample(kFrom);
  // 23:13:20.75 at +01:00 is 22:13:20.75 UTC. The stored page shows 22:13:20+00:00, so the offset
  // is converted and the fraction dropped.
  shifted["at"] = "2023-11-13T23:13:20.75+01:00";
  shifted["ignored"] = true;
  result["samples"] = boost::json::array{shifted};
  // Sent as 3.0 to show that the page holds the integer 3, not the number as it arrived.
  result["totals"].as_object()["job_count"] = 3.0;
  ASSERT_EQ(finish(boost::json::value(result)), 200);
  const boost::json::value page = boost::json::parse(*stored());
  // The comparison covers order as well as names. A stats page also carries events and
  // next_cursor, here an empty array and null, so both views share one shape.
  EXPECT_EQ(keys(page), (std::vector<std::string>{"samples", "totals", "events", "next_cursor"}));
  const boost::json::value& shown = page.at("samples").at(0);
  // The extra "ignored" key is absent: the page is written from the known fields and is not a copy
  // of what was sent.
  EXPECT_EQ(keys(shown),
            (std::vector<std::string>{"at", "active_jobs", "completed_jobs", "failed_jobs",
                                      "cpu_percent", "memory_percent"}));
  EXPECT_EQ(shown.at("at"), "2023-11-13T22:13:20+00:00");
  EXPECT_EQ(shown.at("completed_jobs"), 1);
  EXPECT_EQ(shown.at("cpu_percent"), 50);
  EXPECT_EQ(shown.at("memory_percent"), nullptr);
  const boost::json::value& totals = page.at("totals");
  EXPECT_EQ(keys(totals), (std::vector<std::string>{"completed_jobs", "failed_jobs", "job_count",
                                                    "mean_duration_ms", "p95_duration_ms",
                                                    "duration_scope", "percentile_method"}));
  EXPECT_TRUE(totals.at("job_count").is_int64());
  EXPECT_EQ(totals.at("job_count"), 3);
  EXPECT_EQ(totals.at("mean_duration_ms"), 12.5);
  EXPECT_EQ(page.at("events"), boost::json::array());
  EXPECT_EQ(page.at("next_cursor"), nullptr);
  // The question is answered: a second completion is stale.
  EXPECT_EQ(finish(boost::json::value(result)), 409);
}

TEST_F(WorkerObservationsTest, LogsResultsKeepEveryRule) {
  // The longest accepted cursor. With the "m-" put in front of it on storing, it comes to 256
  // bytes.
  const std::string longest(254, 'a');
  const ResultCase cases[] = {
      {"as built", [](boost::json::object&) {}, true},
      {"100 events", [](boost::json::object& r) { r["events"] = many_events(100); }, true},
      {"101 events", [](boost::json::object& r) { r["events"] = many_events(101); }, false},
      {"repeated id",
       [](boost::json::object& r) {
         // The times differ and both are in range, so the shared id is what gets this refused.
         r["events"] = boost::json::array{received(1, kNow - 10), received(1, kNow - 5)};
       },
       false},
      {"another node",
       [](boost::json::object& r) {
         // The stored question asks for node-a, so a well-formed event from node-b does not belong
         // in its answer.
         r["events"] = boost::json::array{received(1, kNow - 10, "node-b")};
       },
       false},
      {"before from",
       [](boost::json::object& r) { r["events"] = boost::json::array{received(1, kFrom - 1)}; },
       false},
      {"after until",
       [](boost::json::object& r) { r["events"] = boost::json::array{received(1, kUntil + 1)}; },
       false},
      {"invalid event",
       [](boost::json::object& r) {
         // The envelope around the event stays valid; the empty version shows that the nested
         // event is checked too.
         r["events"].as_array()[0].as_object()["event"].as_object()["version"] = "";
       },
       false},
      {"not an event", [](boost::json::object& r) { r["events"] = boost::json::array{1}; }, false},
      {"cursor 254 bytes", [&](boost::json::object& r) { r["next_cursor"] = longest; }, true},
      {"cursor 255 bytes", [&](boost::json::object& r) { r["next_cursor"] = longest + "a"; },
       false},
      {"empty cursor", [](boost::json::object& r) { r["next_cursor"] = ""; }, false},
      {"cursor with a slash", [](boost::json::object& r) { r["next_cursor"] = "a/b"; }, false},
      {"cursor absent", [](boost::json::object& r) { r.erase("next_cursor"); }, true},
      {"no events", [](boost::json::object& r) { r.erase("events"); }, false},
  };
  // The event range has no slack, unlike that of the samples: one second before kFrom or after
  // kUntil is already refused.
  for (const ResultCase& c : cases) {
    pending(wire::HistoryView::logs);
    boost::json::object result = logs_result();
    c.change(result);
    EXPECT_EQ(finish(boost::json::value(result)), c.accepted ? 200 : 400) << c.name;
    EXPECT_EQ(stored().has_value(), c.accepted) << c.name;
  }
  pending(wire::HistoryView::logs);
  boost::json::object result = logs_result();
  result["next_cursor"] = longest;
  ASSERT_EQ(finish(boost::json::value(result)), 200);
  const boost::json::value page = boost::json::parse(*stored());
  // The cursor is stored with "m-" in front of it, so it differs from the one the storage node
  // sent.
  EXPECT_EQ(page.at("next_cursor"), ("m-" + longest).c_str());
  // The rendering flattens the envelope and the event into one object and leaves out the node id.
  // Both times are kNow - 10, hence 22:13:10. event(1, 0) can supply the expected id because the
  // id does not depend on the time.
  EXPECT_EQ(json::serialize(page.at("events")),
            fmt::format(R"([{{"id":"{}","at":"2023-11-14T22:13:10+00:00",)"
                        R"("received_at":"2023-11-14T22:13:10+00:00","code":"job_failed",)"
                        R"("level":"error","kind":"sha256","outcome":"failed","reason":null,)"
                        R"("duration_ms":42,"version":"0.7.13"}}])",
                        event(1, 0).id));
}

TEST_F(WorkerObservationsTest, ErrorsOversizedResultsAndBadPayloads) {
  pending(wire::HistoryView::logs);
  // A reported error is a valid answer: the call succeeds and the question becomes failed. That is
  // final too, so the second report gets 409.
  EXPECT_EQ(finish(std::nullopt, "mongodb down"), 200);
  EXPECT_EQ(*fixture.value<std::string>("SELECT status FROM worker_queries"), "failed");
  EXPECT_EQ(finish(std::nullopt, "again"), 409);

  // Starts over with a pending question, as the failed one would answer 409 before the size could
  // matter.
  pending(wire::HistoryView::logs);
  boost::json::object result = logs_result();
  // The padding alone is 262144 bytes, so the serialized result is larger than that whatever else
  // it holds.
  result["padding"] = std::string(262144, 'x');
  EXPECT_EQ(finish(boost::json::value(result)), 400);
  // A result that is present but JSON null is refused like a malformed one. Getting 400 and not
  // 409 also shows that the oversized result left the question pending.
  EXPECT_EQ(finish(boost::json::value(nullptr)), 400);

  // The stored question is read first, even for an error.
  fixture.execute("UPDATE worker_queries SET payload='{}'");
  // The same error report was accepted above; the payload '{}' makes the difference. The row stays
  // pending instead of turning failed.
  EXPECT_EQ(finish(std::nullopt, "mongodb down"), 400);
  EXPECT_EQ(*fixture.value<std::string>("SELECT status FROM worker_queries"), "pending");
}

TEST_F(WorkerObservationsTest, TheUpkeepFailsOrphanedQuestionsAndPurgesOldOnes) {
  // Row a waits on a job that failed, row b on one still queued, and row c was answered but is 121
  // seconds old. Each query id matches a job inserted below, which is how the upkeep can tell a
  // from b.
  fixture.execute(
      "INSERT INTO worker_queries VALUES('a','qa','{}',?1,'pending',NULL),"
      "('b','qb','{}',?2,'pending',NULL),('c','qc','{}',?3,'ready','{}')",
      kNow, kNow, kNow - 121);
  fixture.job({.id = "qa", .kind = "events.query.v1", .status = "failed"});
  fixture.job({.id = "qb", .kind = "events.query.v1", .status = "queued"});
  fixture.job({.id = "qc", .kind = "events.query.v1", .status = "completed"});
  fixture.db([&](sqlite::Database& db) { observations::maintain(db, fixture.clock); });
  // Joins key and status per row, in key order. Row a has become failed, b is untouched, and c is
  // missing because it was purged.
  EXPECT_EQ(*fixture.value<std::string>("SELECT group_concat(cache_key||status) FROM "
                                        "(SELECT * FROM worker_queries ORDER BY cache_key)"),
            "afailed,bpending");
  // Purging a question also removes its job, even a completed one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id='qc'"), 0);
}

TEST_F(WorkerObservationsTest, TheStorageNodeIsAvailableOnlyWhenFreshAndCapable) {
  // Asks for the query capability in particular, so a node that can merely store events does not
  // qualify.
  const auto available = [&] {
    return fixture.db([&](sqlite::Database& db) {
      return observations::available(fixture.state, db, "events.query.v1");
    });
  };
  EXPECT_FALSE(available());
  // A heartbeat 30 seconds old still counts as fresh and one of 31 seconds does not. The clock
  // stands still, so the age is set through the row's time.
  storage_heartbeat(kNow - 30);
  EXPECT_TRUE(available());
  storage_heartbeat(kNow - 31);
  EXPECT_FALSE(available());
  // The heartbeat is fresh here, so the missing events.query.v1 is the reason for the refusal.
  storage_heartbeat(kNow, {"events.store.v1"});
  EXPECT_FALSE(available());
  // A capability list that does not parse makes the node unavailable; the call returns false and
  // does not throw.
  fixture.execute("UPDATE nodes SET capabilities='not json' WHERE id=?1", kStore);
  EXPECT_FALSE(available());
}

}  // namespace
