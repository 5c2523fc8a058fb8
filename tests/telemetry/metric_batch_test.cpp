/*
 * Pins the JSON form of a batch of per-minute metric samples and the rules the batch has to meet.
 * The tests start from sample(), which makes a valid sample, and vary it. Reading and validating
 * are separate steps: read_json answers for the shape of the text, while validate gets the current
 * time as an argument and throws at the first broken rule. support::error_of turns the outcome
 * into text, empty when nothing was thrown, so accepted and rejected cases share one table.
 */
#include "telemetry/metric_batch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "support/errors.hpp"

namespace {

using MetricBatch = metrics::Batch;
using metrics::MetricSample;

constexpr std::int64_t kBatchNow = 1700000000;
// The start of the minute that holds kBatchNow: 1700000000 = 28333333 * 60 + 20, so it lies 20 s
// earlier. A valid `minute` is a multiple of 60.
constexpr std::int64_t kMinute = 1699999980;
// Comparisons such as < and > with NaN are false, so a range check written as "below 0 or above
// 100" would let it through; a case below covers that.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// `memory_percent` stays unset, so the JSON test covers an absent reading along with a present
// one.
MetricSample sample(std::string node = "node-a", std::int64_t minute = kMinute) {
  MetricSample made;
  made.node_id = std::move(node);
  made.minute = minute;
  made.active_jobs = 2;
  made.completed_jobs = 3;
  made.failed_jobs = 1;
  made.cpu_percent = 12.5;
  return made;
}

TEST(MetricBatch, WritesEverySampleKeyInOrderAndReadsItBack) {
  MetricBatch batch;
  batch.samples = {sample()};
  std::string text;
  batch.write_json(text);
  // The absent reading is written as null, not left out, although read_json accepts both.
  EXPECT_EQ(text,
            R"({"samples":[{"node_id":"node-a","minute":1699999980,"active_jobs":2,)"
            R"("completed_jobs":3,"failed_jobs":1,"cpu_percent":12.5,"memory_percent":null}]})");
  EXPECT_EQ(MetricBatch::read_json(text), batch);
  // A sample may be the array of its values.
  EXPECT_EQ(MetricBatch::read_json(R"({"samples":[["node-a",1699999980,2,3,1,12.5,null]]})"),
            batch);
  // Absent readings may be left out of the object form.
  EXPECT_EQ(MetricBatch::read_json(R"({"samples":[{"node_id":"node-a","minute":1699999980,)"
                                   R"("active_jobs":2,"completed_jobs":3,"failed_jobs":1,)"
                                   R"("cpu_percent":12.5}]})"),
            batch);
  // Unknown members are refused at both levels, in the batch here and in a sample below.
  EXPECT_NE(support::error_of([] { MetricBatch::read_json(R"({"samples":[],"extra":1})"); }), "");
  EXPECT_NE(support::error_of([] {
              // The sample is complete apart from the two readings, which may be absent, so `host`
              // is the one reason for the error.
              MetricBatch::read_json(
                  R"({"samples":[{"node_id":"a","minute":0,"active_jobs":0,"completed_jobs":0,)"
                  R"("failed_jobs":0,"host":"x"}]})");
            }),
            "");
}

TEST(MetricBatch, ValidationStopsAtTheFirstBrokenRule) {
  // Puts a valid sample of node-b in front of the changed one of node-a. The rule is then broken
  // in the second sample, and renaming that one to node-b is enough to make a duplicate, as both
  // have the minute kMinute.
  const auto with = [](const std::function<void(MetricSample&)>& change) {
    MetricBatch batch;
    batch.samples = {sample("node-b")};
    MetricSample changed = sample();
    change(changed);
    batch.samples.push_back(changed);
    return batch;
  };

  struct Case {
    const char* name;
    MetricBatch batch;
    const char* error;
  };
  MetricBatch too_many;
  // Distinct names keep the duplicate rule out of it, so the size alone decides.
  for (int i = 0; i < 257; ++i) too_many.samples.push_back(sample(fmt::format("n{}", i)));
  MetricBatch most = too_many;
  most.samples.pop_back();
  // Validation runs at 1700000020, and its window reaches from 7200 s before to 60 s after that:
  // 1699992820 to 1700000080. So kMinute - 7140 = 1699992840 passes, kMinute - 7200 = 1699992780
  // is too old, and kBatchNow + 100 = 1700000100 is too far ahead.
  const Case cases[] = {
      {"valid", with([](MetricSample&) {}), ""},
      {"256 samples", most, ""},
      {"empty", MetricBatch{}, "invalid metrics batch size"},
      {"257 samples", too_many, "invalid metrics batch size"},
      {"node id with a slash", with([](MetricSample& s) { s.node_id = "a/b"; }),
       "invalid metric identity or time"},
      {"empty node id", with([](MetricSample& s) { s.node_id = ""; }),
       "invalid metric identity or time"},
      {"minute off the grid", with([](MetricSample& s) { s.minute += 1; }),
       "invalid metric identity or time"},
      {"minute a minute ahead", with([](MetricSample& s) { s.minute = kBatchNow + 60 - 20 + 60; }),
       "invalid metric identity or time"},
      // Checked at kBatchNow + 20: the earliest minute allowed starts 7180 s before kMinute.
      {"minute within two hours", with([](MetricSample& s) { s.minute = kMinute - 7140; }), ""},
      {"minute over two hours back", with([](MetricSample& s) { s.minute = kMinute - 7200; }),
       "invalid metric identity or time"},
      {"33 running", with([](MetricSample& s) { s.active_jobs = 33; }), "invalid metric counts"},
      {"too many failures", with([](MetricSample& s) { s.failed_jobs = 1000001; }),
       "invalid metric counts"},
      {"cpu over 100", with([](MetricSample& s) { s.cpu_percent = 100.5; }),
       "invalid metric percentages"},
      {"memory not a number", with([](MetricSample& s) { s.memory_percent = kNan; }),
       "invalid metric percentages"},
      {"negative counts first", with([](MetricSample& s) {
         // Two rules are broken in one sample; the error names the counts because they are checked
         // before the percentages.
         s.active_jobs = 40;
         s.cpu_percent = -1;
       }),
       "invalid metric counts"},
      {"same node and minute", with([](MetricSample& s) { s.node_id = "node-b"; }),
       "duplicate metric sample"},
  };
  for (const Case& c : cases) {
    // The name goes into the failure message, as the line number is the same for every case.
    EXPECT_EQ(support::error_of([&] { c.batch.validate(kBatchNow + 20); }), c.error) << c.name;
  }
}

TEST(MetricBatch, ValidationEdgesWithNowOnTheMinute) {
  // With the time on the minute, both ends of the window are multiples of 60 and can be hit
  // exactly: 1700000100 and 1699992840 are accepted, one minute further is not. Being constexpr,
  // the value can be used in the lambdas without a capture.
  constexpr std::int64_t now = 1700000040;  // a multiple of 60
  // A batch of a single sample, so that neither size nor duplicates can be the reason for an
  // error.
  const auto one = [](const std::function<void(MetricSample&)>& change) {
    MetricBatch batch;
    MetricSample made = sample("node-a", now);
    change(made);
    batch.samples = {made};
    return batch;
  };
  struct Case {
    const char* name;
    MetricBatch batch;
    const char* error;
  };
  MetricBatch pair_of_nodes;
  // Node and minute together identify a sample, so one minute may hold several nodes.
  pair_of_nodes.samples = {sample("node-a", now), sample("node-b", now)};
  MetricBatch repeated;
  // The repeat does not stand next to its first occurrence, so comparing neighbours would not find
  // it.
  repeated.samples = {sample("node-a", now), sample("node-b", now), sample("node-a", now)};
  // The repeat is reported even when a later sample breaks another rule: the third sample is
  // checked before the fourth.
  repeated.samples.push_back(sample("node-c", now + 1));
  const Case cases[] = {
      {"now + 60", one([](MetricSample& s) { s.minute = now + 60; }), ""},
      {"now - 7200", one([](MetricSample& s) { s.minute = now - 7200; }), ""},
      {"now + 120", one([](MetricSample& s) { s.minute = now + 120; }),
       "invalid metric identity or time"},
      {"now - 7260", one([](MetricSample& s) { s.minute = now - 7260; }),
       "invalid metric identity or time"},
      {"now - 30", one([](MetricSample& s) { s.minute = now - 30; }),
       "invalid metric identity or time"},
      {"node id of 80 bytes", one([](MetricSample& s) { s.node_id = std::string(80, 'n'); }), ""},
      {"node id of 81 bytes", one([](MetricSample& s) { s.node_id = std::string(81, 'n'); }),
       "invalid metric identity or time"},
      {"node id with a space", one([](MetricSample& s) { s.node_id = "node a"; }),
       "invalid metric identity or time"},
      {"32 running", one([](MetricSample& s) { s.active_jobs = 32; }), ""},
      {"33 running", one([](MetricSample& s) { s.active_jobs = 33; }), "invalid metric counts"},
      {"1000000 completed", one([](MetricSample& s) { s.completed_jobs = 1000000; }), ""},
      {"1000001 completed", one([](MetricSample& s) { s.completed_jobs = 1000001; }),
       "invalid metric counts"},
      {"1000000 failed", one([](MetricSample& s) { s.failed_jobs = 1000000; }), ""},
      {"cpu 100", one([](MetricSample& s) { s.cpu_percent = 100.0; }), ""},
      {"cpu 100.0001", one([](MetricSample& s) { s.cpu_percent = 100.0001; }),
       "invalid metric percentages"},
      {"cpu absent", one([](MetricSample& s) { s.cpu_percent.reset(); }), ""},
      {"memory 0", one([](MetricSample& s) { s.memory_percent = 0.0; }), ""},
      {"memory below 0", one([](MetricSample& s) { s.memory_percent = -0.0001; }),
       "invalid metric percentages"},
      {"memory infinite",
       one([](MetricSample& s) { s.memory_percent = std::numeric_limits<double>::infinity(); }),
       "invalid metric percentages"},
      {"two nodes in one minute", pair_of_nodes, ""},
      {"repeat at the third sample", repeated, "duplicate metric sample"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::error_of([&] { c.batch.validate(now); }), c.error) << c.name;
  }
}

}  // namespace
