/*
 * Checks the two ends of storing metric samples in MongoDB: the update command built from a batch,
 * and the judgement of the server's reply to it. write_command turns each sample into an upsert
 * whose `_id` joins node id and minute, so storing a sample again replaces its document and adds
 * no second one. valid_receipt then compares the reply with the number of samples sent. No server
 * is involved; the documents are written out here and compared with the type of each member.
 */
#include "telemetry/metric_store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/errors.hpp"

namespace {

using MetricBatch = metrics::Batch;
using metrics::MetricSample;
using mongo_bson::Array;
using mongo_bson::DateTime;
using mongo_bson::Document;
using mongo_bson::Null;
using mongo_bson::Value;

MetricSample sample(std::string node, std::int64_t minute, std::optional<double> cpu) {
  MetricSample made;
  made.node_id = std::move(node);
  made.minute = minute;
  made.active_jobs = 2;
  // Above 2147483647, so the count needs a 64-bit BSON integer; a conversion to int32 would show
  // in the comparison.
  made.completed_jobs = 4000000000u;
  made.failed_jobs = 1;
  made.cpu_percent = cpu;
  made.memory_percent = 50.0;
  return made;
}

// One entry of `updates`. `u` holds a whole document and no operators such as $set, so a document
// that matches is replaced, and `upsert` inserts it when there is none.
Document statement(const std::string& id, Document document) {
  return Document()
      .append("q", Document().append("_id", id))
      .append("u", std::move(document))
      .append("upsert", true)
      .append("multi", false);
}

TEST(MetricStore, WriteCommandHasExactKeysOrderAndTypes) {
  MetricBatch batch;
  // The second sample covers the edges: minute 0 and no CPU reading.
  batch.samples = {sample("node-a", 1699999980, 12.5), sample("node-b", 0, std::nullopt)};
  // The expiry is the minute plus seven days, in milliseconds: (1699999980 + 604800) * 1000 =
  // 1700604780000. `ordered` set to false lets the server go on with the other samples after one
  // has failed.
  const Document expected =
      Document()
          .append("update", "node_metrics")
          .append("updates", Array{statement("node-a:1699999980",
                                             Document()
                                                 .append("node_id", "node-a")
                                                 .append("minute", std::int64_t{1699999980})
                                                 .append("active_jobs", std::int64_t{2})
                                                 .append("completed_jobs", std::int64_t{4000000000})
                                                 .append("failed_jobs", std::int64_t{1})
                                                 .append("cpu_percent", 12.5)
                                                 .append("memory_percent", 50.0)
                                                 .append("_id", "node-a:1699999980")
                                                 .append("expires_at", DateTime{1700604780000})),
                                   // Minute 0 expires exactly seven days after the epoch; a missing
                                   // percentage is stored as null, not left out.
                                   statement(
                                       "node-b:0",
                                       Document()
                                           .append("node_id", "node-b")
                                           .append("minute", std::int64_t{0})
                                           .append("active_jobs", std::int64_t{2})
                                           .append("completed_jobs", std::int64_t{4000000000})
                                           .append("failed_jobs", std::int64_t{1})
                                           .append("cpu_percent", Null{})
                                           .append("memory_percent", 50.0)
                                           .append("_id", "node-b:0")
                                           .append("expires_at", DateTime{604800000}))})
          .append("ordered", false)
          .append("maxTimeMS", std::int32_t{5000})
          .append("writeConcern", Document()
                                      .append("w", "majority")
                                      .append("j", true)
                                      .append("wtimeout", std::int32_t{5000}));
  const Document command = metrics::write_command(batch);
  EXPECT_EQ(command, expected) << mongo_bson::to_json(command);
  // The BSON bytes round-trip with every type kept.
  EXPECT_EQ(mongo_bson::decode(mongo_bson::encode(command)), expected);
}

TEST(MetricStore, MinuteWhoseExpiryDoesNotFitIsAnError) {
  MetricBatch batch;
  // 9223372036854775 + 60 seconds leaves the int64 range as soon as it is multiplied by 1000, even
  // without the seven days. Signed overflow is undefined in C++, so the expected outcome is an
  // error and not a wrapped date.
  batch.samples = {sample("node-a", std::numeric_limits<std::int64_t>::max() / 1000 + 60, 1.0)};
  EXPECT_EQ(support::error_of([&] { metrics::write_command(batch); }),
            "metric sample cannot be stored");
}

TEST(MetricStore, ReceiptAcceptsOnlyIntegerCountsWithoutWriteErrors) {
  // Used in a reply whose `n` equals the number sent, which shows that a single write error is
  // enough to refuse it.
  const Document write_error =
      Document().append("index", std::int32_t{0}).append("code", std::int32_t{11000});
  struct Case {
    const char* name;
    Document reply;
    bool valid;
  };
  // `n` has to be an int32 or int64 equal to the 3 samples sent: 3.0 and "3" are refused for their
  // type, 2 and 4 for their value. `ok` is not required, since the int64 case is accepted without
  // it.
  const Case cases[] = {
      {"n int32", Document().append("n", std::int32_t{3}).append("ok", 1.0), true},
      {"n int64", Document().append("n", std::int64_t{3}), true},
      {"n double", Document().append("n", 3.0), false},
      {"n short", Document().append("n", std::int32_t{2}), false},
      {"n over", Document().append("n", std::int32_t{4}), false},
      {"n negative", Document().append("n", std::int32_t{-3}), false},
      {"n missing", Document().append("ok", 1.0), false},
      {"n text", Document().append("n", "3"), false},
      {"empty write errors", Document().append("n", std::int32_t{3}).append("writeErrors", Array{}),
       true},
      {"a write error",
       Document().append("n", std::int32_t{3}).append("writeErrors", Array{write_error}), false},
      {"write errors not an array",
       Document().append("n", std::int32_t{3}).append("writeErrors", Document()), false},
      {"write concern error",
       Document()
           .append("n", std::int32_t{3})
           .append("writeConcernError", Document().append("code", std::int32_t{64})),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metrics::valid_receipt(c.reply, 3), c.valid) << c.name;
  }
}

}  // namespace
