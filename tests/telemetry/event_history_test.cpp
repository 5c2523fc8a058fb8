/*
 * Pins down the rules of history queries and the exact database commands built from them. The
 * query tests start from a valid Request, change one or two fields and compare the error text,
 * where an empty text means accepted. The cursor tests encode JSON positions by hand, so that
 * variants the encoder would not produce reach the validator too. The command tests compare whole
 * BSON documents or single members, and the reader is fed replies made in memory; no database or
 * clock takes part.
 */
#include "telemetry/event_history.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "support/errors.hpp"
#include "telemetry/event_migration.hpp"

namespace {

using metrics_events::validate_query;
using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;
using worker_observations_protocol::Cursor;

// The instant passed to the validator as the present, which keeps every edge case exact to the
// second.
constexpr std::int64_t kNow = 1700000000;
constexpr const char* kQueryId = "0b7c5e2a-9d41-4f3e-8a6b-1c2d3e4f5a6b";
constexpr const char* kEventId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// The defaults form a valid query for the hour that ends at kNow, so a case names only the fields
// it changes. Designated initializers have to follow the order of declaration here; moving a field
// can stop the case tables from compiling.
struct Request {
  std::string query_id = kQueryId;
  std::string node_id = "node-1";
  std::string range = "1h";
  std::string view = "logs";
  std::optional<std::string> cursor = std::nullopt;
  std::int64_t limit = 10;
  std::int64_t from = kNow - 3600;
  std::int64_t until = kNow;

  boost::json::value payload() const {
    boost::json::object out;
    out["query_id"] = query_id;
    out["node_id"] = node_id;
    out["range"] = range;
    out["view"] = view;
    if (cursor) {
      out["cursor"] = *cursor;
    } else {
      // An unset cursor is written as an explicit null; the size test counts on those four
      // characters.
      out["cursor"] = nullptr;
    }
    out["limit"] = limit;
    out["from"] = from;
    out["until"] = until;
    return out;
  }
};

// Encodes any text, valid as a position or not, without the padding that the cursor rules refuse.
std::string cursor_of(std::string_view json) {
  return codec::base64url_encode(codec::as_bytes(json));
}

std::string refusal(const Request& request, std::int64_t now = kNow) {
  return support::error_of([&] { validate_query(request.payload(), now); });
}

// Most edges come in pairs one step apart. The lower bound for `from` is seven days plus the 60
// seconds granted to `until`: 604800 + 60 = 604860 seconds before now is accepted, 604861 is not.
// Those two cases span only 10 seconds, so the length rule of the range cannot be what refuses the
// second.
TEST(HistoryQuery, WindowRulesAtTheirEdges) {
  struct Case {
    const char* name;
    Request request;
    std::string error;  // "" when valid
  };
  // Every rule in the table but the one on unknown ranges answers with this same text, so a
  // failing case is told apart by its trace name.
  const std::string window = "invalid fixed history window";
  const std::vector<Case> cases = {
      {"one point", {.from = kNow, .until = kNow}, ""},
      {"1h of 3600 s", {.from = kNow - 3600, .until = kNow}, ""},
      {"1h of 3601 s", {.from = kNow - 3601, .until = kNow}, window},
      {"24h of 86401 s", {.range = "24h", .from = kNow - 86401, .until = kNow}, window},
      {"7d of 604800 s", {.range = "7d", .from = kNow - 604800, .until = kNow}, ""},
      {"until now+60", {.from = kNow, .until = kNow + 60}, ""},
      {"until now+61", {.from = kNow, .until = kNow + 61}, window},
      {"from now-604860", {.from = kNow - 604860, .until = kNow - 604860 + 10}, ""},
      {"from now-604861", {.from = kNow - 604861, .until = kNow - 604861 + 10}, window},
      {"from after until", {.from = kNow, .until = kNow - 1}, window},
      {"limit 0", {.limit = 0}, window},
      {"limit 100", {.limit = 100}, ""},
      {"limit 101", {.limit = 101}, window},
      {"upper-case query id", {.query_id = "0B7C5E2A-9D41-4F3E-8A6B-1C2D3E4F5A6B"}, window},
      {"query id without hyphens", {.query_id = "0b7c5e2a9d414f3e8a6b1c2d3e4f5a6b"}, window},
      {"empty node id", {.node_id = ""}, window},
      {"node id with a slash", {.node_id = "node/1"}, window},
      {"node id of 81 characters", {.node_id = std::string(81, 'n')}, window},
      {"unknown range", {.range = "2h"}, "unknown variant `2h`, expected one of `1h`, `24h`, `7d`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.request), c.error);
  }
}

// With now at the largest int64, now + 60 would overflow, and at the smallest, now - 604860 would.
// Wrapped limits would refuse these 10-second windows; both are expected to pass.
TEST(HistoryQuery, WindowBoundsSaturateInsteadOfWrapping) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(refusal({.from = max - 10, .until = max}, max), "");
  EXPECT_EQ(refusal({.from = min, .until = min + 10}, min), "");
}

TEST(HistoryQuery, PayloadSizeAndRecordRules) {
  // Padding the node id's place: the payload grows while everything else stays valid, until the
  // node id itself is too long; so pad with a long cursor in the stats view instead, which the
  // size rule meets first.
  Request request{.view = "stats"};
  const std::size_t base = json::serialize(request.payload()).size() - 4;  // without "null"
  // The cursor takes the place of null and brings two quotes, so 4096 - base - 2 letters make the
  // payload exactly 4096 bytes. That size is still accepted and the cursor rule answers; one
  // letter more gives 4097 and the size rule answers.
  request.cursor = std::string(4096 - base - 2, 'A');
  ASSERT_EQ(json::serialize(request.payload()).size(), 4096u);
  EXPECT_EQ(refusal(request), "invalid history cursor");
  request.cursor->push_back('A');
  EXPECT_EQ(refusal(request), "history query too large");

  boost::json::value extra = Request{}.payload();
  extra.as_object()["extra"] = 1;
  // Only the start is compared, so the rest of the message may change freely.
  EXPECT_TRUE(
      support::error_of([&] { validate_query(extra, kNow); }).starts_with("unknown field `extra`"));
  boost::json::value missing = Request{}.payload();
  missing.as_object().erase("limit");
  EXPECT_EQ(support::error_of([&] { validate_query(missing, kNow); }), "missing field `limit`");
  // An absent cursor is a null one.
  boost::json::value absent = Request{}.payload();
  absent.as_object().erase("cursor");
  EXPECT_EQ(validate_query(absent, kNow).request,
            validate_query(Request{}.payload(), kNow).request);
  EXPECT_FALSE(validate_query(absent, kNow).cursor);
}

TEST(HistoryQuery, CursorRules) {
  const std::string inside =
      R"({"received_at":)" + std::to_string(kNow - 5) + R"(,"id":")" + kEventId + R"("})";
  const std::string good = cursor_of(inside);
  // The same position with white space after it, grown to leave 4 unused bits in its last
  // character: once with padding, once with one of those bits set.
  std::string spaced = inside;
  while (spaced.size() % 3 != 1) spaced += ' ';
  // One byte left over after groups of three encodes to two characters, so "==" is the padding of
  // the right length and the refusal concerns padding as such.
  const std::string padded = cursor_of(spaced) + "==";
  std::string loose = cursor_of(spaced);
  loose.back() = static_cast<char>(loose.back() + 1);  // A, Q, g or w: the next one sets bit 0
  struct Case {
    const char* name;
    Request request;
    std::string error;
  };
  // The window runs from kNow - 3600 to kNow, so kNow - 3601 and kNow + 1 miss it by one second
  // each. A '+' belongs to the standard base64 alphabet, while the URL alphabet has '-' in its
  // place. Key order, white space and the array form are free inside the JSON, but the id must be
  // in lower case.
  const std::vector<Case> cases = {
      {"canonical", {.cursor = good}, ""},
      {"stats view", {.view = "stats", .cursor = good}, "invalid history cursor"},
      {"trailing white space", {.cursor = cursor_of(spaced)}, ""},
      {"padded", {.cursor = padded}, "invalid base64 padding"},
      {"loose trailing bits", {.cursor = loose}, "invalid base64 trailing bits"},
      {"standard alphabet", {.cursor = good + "+"}, "invalid base64 character"},
      {"257 bytes", {.cursor = std::string(257, 'A')}, "invalid history cursor"},
      {"before from",
       {.cursor = cursor_of(R"({"received_at":)" + std::to_string(kNow - 3601) + R"(,"id":")" +
                            kEventId + R"("})")},
       "cursor outside history window"},
      {"after until",
       {.cursor = cursor_of(R"({"received_at":)" + std::to_string(kNow + 1) + R"(,"id":")" +
                            kEventId + R"("})")},
       "cursor outside history window"},
      {"id not canonical",
       {.cursor = cursor_of(R"({"received_at":)" + std::to_string(kNow) +
                            R"(,"id":"6F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F"})")},
       "cursor outside history window"},
      {"other key order and white space",
       {.cursor = cursor_of(R"( {"id":")" + std::string(kEventId) + R"(","received_at":)" +
                            std::to_string(kNow) + "} ")},
       ""},
      {"array form",
       {.cursor = cursor_of(R"([)" + std::to_string(kNow) + R"(,")" + kEventId + R"("])")},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.request), c.error);
  }
  const metrics_events::ValidatedQuery checked =
      validate_query(Request{.cursor = good}.payload(), kNow);
  // The validator hands back the decoded position, not just a verdict.
  EXPECT_EQ(checked.cursor, (Cursor{kNow - 5, kEventId}));

  // Refused inside: an unknown key, trailing text.
  EXPECT_TRUE(refusal({.cursor = cursor_of(R"({"received_at":1,"id":"x","more":1})")})
                  .starts_with("unknown field `more`"));
  // Any error will do here; the wording for trailing text is left open.
  EXPECT_NE(refusal({.cursor = cursor_of(inside + "x")}), "");
}

TEST(HistoryQuery, NonCanonicalCursorTextIsRefused) {
  // A decoder that let through loose bits would read two texts as one position; the re-encoding
  // check refuses what the decoder does not.
  EXPECT_EQ(support::error_of([] { Cursor::from_text("Zh"); }), "invalid base64 trailing bits");
  const Cursor position{kNow, kEventId};
  // The written form is fixed to compact JSON with received_at first, and reading it back gives an
  // equal position.
  EXPECT_EQ(position.to_text(),
            cursor_of(R"({"received_at":1700000000,"id":")" + std::string(kEventId) + R"("})"));
  EXPECT_EQ(Cursor::from_text(position.to_text()), position);
}

TEST(HistoryCommands, LogsFindCommandShape) {
  worker_observations_protocol::QueryRequest request;
  request.node_id = "node-1";
  request.limit = 3;
  request.from = 10;
  request.until = 20;
  // Without a cursor the filter holds just the node and the window, with both ends included. A
  // limit of 3 asks for 4 rows, one beyond the request, and singleBatch with an equal batchSize
  // brings them in one reply. The sort uses _id to order rows of the same second, which the paging
  // below depends on.
  const Document first = metrics_events::logs_command(request, std::nullopt);
  EXPECT_EQ(
      mongo_bson::to_json(first),
      mongo_bson::to_json(
          Document()
              .append("find", "worker_events")
              .append("filter", Document()
                                    .append("node_id", "node-1")
                                    .append("received_at", Document()
                                                               .append("$gte", std::int64_t{10})
                                                               .append("$lte", std::int64_t{20})))
              .append("sort", Document()
                                  .append("received_at", std::int32_t{-1})
                                  .append("_id", std::int32_t{-1}))
              .append("projection", Document()
                                        .append("_id", std::int32_t{1})
                                        .append("node_id", std::int32_t{1})
                                        .append("received_at", std::int32_t{1})
                                        .append("event", std::int32_t{1})
                                        .append("encrypted_event", std::int32_t{1}))
              .append("limit", std::int64_t{4})
              .append("batchSize", std::int64_t{4})
              .append("singleBatch", true)
              .append("maxTimeMS", std::int32_t{2000})));
  // The next page continues strictly after the cursor in descending order: rows before second 15,
  // or rows of second 15 with a smaller _id. Comparing the time alone would skip or repeat rows
  // that share the cursor's second.
  const Document next = metrics_events::logs_command(request, Cursor{15, kEventId});
  const Document& filter = *next.find("filter")->get_if<Document>();
  Array after;
  after.emplace_back(Document().append("received_at", Document().append("$lt", std::int64_t{15})));
  after.emplace_back(Document()
                         .append("received_at", std::int64_t{15})
                         .append("_id", Document().append("$lt", kEventId)));
  EXPECT_EQ(*filter.find("$or"), Value(after));
}

TEST(HistoryCommands, AggregateBatchSizeWidth) {
  const Document small = metrics_events::aggregate("node_metrics", {}, 360);
  EXPECT_EQ(*small.find("cursor")->get_if<Document>()->find("batchSize"), Value(std::int32_t{360}));
  EXPECT_EQ(*small.find("maxTimeMS"), Value(std::int32_t{2000}));
  EXPECT_EQ(*small.find("allowDiskUse"), Value(false));
  // 0x80000000 is 2147483648, one more than an int32 can hold, so the size switches to int64; the
  // 360 above stays an int32.
  const Document large = metrics_events::aggregate("node_metrics", {}, 0x80000000u);
  EXPECT_EQ(*large.find("cursor")->get_if<Document>()->find("batchSize"),
            Value(std::int64_t{0x80000000}));
}

TEST(HistoryCommands, BucketWidths) {
  EXPECT_EQ(metrics_events::bucket_seconds(0, 3600), 60);
  EXPECT_EQ(metrics_events::bucket_seconds(0, 86400), 300);
  EXPECT_EQ(metrics_events::bucket_seconds(0, 604800), 1740);
  EXPECT_EQ(metrics_events::bucket_seconds(5, 5), 60);
  EXPECT_EQ(metrics_events::bucket_seconds(0, 359 * 60), 60);
  EXPECT_EQ(metrics_events::bucket_seconds(0, 359 * 60 + 1), 120);
}

TEST(HistoryCommands, RowsReader) {
  // Wraps a batch the way the server nests its first reply; taking any Value lets the cases below
  // pass batches of the wrong type.
  auto reply = [](Value batch) {
    return Document().append("cursor", Document().append("firstBatch", std::move(batch)));
  };
  Array two;
  two.emplace_back(Document().append("a", std::int32_t{1}));
  two.emplace_back(Document().append("b", std::int32_t{2}));
  // Two rows under a bound of 2 pass, and the same two under a bound of 1 are refused as a whole
  // rather than cut short.
  EXPECT_EQ(metrics_events::rows(reply(two), 2).size(), 2u);
  EXPECT_EQ(support::error_of([&] { metrics_events::rows(reply(two), 1); }),
            "history result exceeds bound");
  // An array element that is not a document is refused even though the count is within the bound.
  Array odd;
  odd.emplace_back(std::int32_t{1});
  EXPECT_EQ(support::error_of([&] { metrics_events::rows(reply(odd), 2); }),
            "invalid history record");
  // A reply without a cursor, and a batch that is not an array, must fail with some error instead
  // of reading as an empty result.
  EXPECT_NE(support::error_of([] { metrics_events::rows(Document(), 2); }), "");
  EXPECT_NE(support::error_of([&] { metrics_events::rows(reply(Value("x")), 2); }), "");
}

// Selects events that have no encrypted_event member at all; one stored as null still counts as
// existing. Limit and batch size are both 128 and singleBatch is set, so one call returns at most
// 128 events and leaves no cursor open on the server.
TEST(HistoryCommands, LegacyFindCommandShape) {
  EXPECT_EQ(mongo_bson::to_json(metrics_events::legacy_find_command()),
            mongo_bson::to_json(
                Document()
                    .append("find", "worker_events")
                    .append("filter", Document().append("encrypted_event",
                                                        Document().append("$exists", false)))
                    .append("limit", std::int32_t{128})
                    .append("batchSize", std::int32_t{128})
                    .append("singleBatch", true)
                    .append("maxTimeMS", std::int32_t{2000})));
}

}  // namespace
