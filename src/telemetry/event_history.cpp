/*
 * Answers history queries about one node from its events and minute metrics stored in MongoDB.
 * validate_query comes first and yields the checked request and, for logs, the parsed cursor; the
 * query functions do not repeat its window checks. They build bounded commands, run them through
 * Database::run and turn the reply documents into JSON. Logs are paged newest first by receipt
 * time and id, while stats combine time buckets, totals and job durations from separate
 * aggregations. A reply of the wrong shape throws, but an event that cannot be opened is just left
 * out.
 */
#include "telemetry/event_history.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <limits>
#include <utility>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "protocol/wire_enums.hpp"
#include "telemetry/event_store.hpp"
#include "telemetry/metric_store.hpp"

namespace metrics_events {
namespace {

namespace asio = boost::asio;
using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;
using worker_observations_protocol::Cursor;
using worker_observations_protocol::QueryRequest;
using worker_observations_protocol::ReceivedEvent;

// Both ends of the window are inclusive, and `now` is in the same unit, seconds. The additions
// saturate, so a clock value near the end of the integer range cannot wrap and turn a bound
// around.
bool valid_window(const QueryRequest& request, std::int64_t now) {
  if (!codec::is_canonical_uuid(request.query_id) || !config::valid_identifier(request.node_id) ||
      request.limit < 1 || request.limit > kMaxPageEvents || request.from > request.until ||
      request.until > timekeeping::saturating_add(now, kQueryAheadSeconds) ||
      request.from < timekeeping::saturating_add(now, -kQueryBackSeconds)) {
    return false;
  }
  // from <= until holds, so the difference only overflows for windows far longer than a range.
  std::int64_t span = 0;
  if (__builtin_sub_overflow(request.until, request.from, &span)) return false;
  // The named range is an upper limit: a shorter window passes, one that is a second longer is
  // refused.
  return span <= wire::range_seconds(request.range);
}

// A field of a reply that must be there with type T.
template <class T>
const T& required(const Document& document, std::string_view key) {
  // The returned reference points into `document`, which must outlive its use.
  const Value* value = document.find(key);
  if (value == nullptr) throw errors::fixed_message("history reply field missing");
  const T* typed = value->get_if<T>();
  if (typed == nullptr) throw errors::fixed_message("history reply field of wrong type");
  return *typed;
}

// A number of a reply row when it is finite.
std::optional<double> finite(const Document& row, std::string_view key) {
  const Value* value = row.find(key);
  if (value == nullptr) return std::nullopt;
  const std::optional<double> number = value->number();
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// JSON has no NaN or infinity. The check is repeated here because a sum of two finite numbers,
// such as job_count, can itself become infinite.
boost::json::value number_or_null(std::optional<double> number) {
  if (!number || !std::isfinite(*number)) return nullptr;
  return *number;
}

// The position a stored row names in the sort order, when it can be a cursor: a canonical id and
// an integer receipt time, as they are stored.
std::optional<Cursor> stored_position(const Document& row) {
  const Value* id = row.find("_id");
  const Value* received_at = row.find("received_at");
  if (id == nullptr || received_at == nullptr) return std::nullopt;
  const std::string* text = id->get_if<std::string>();
  const std::optional<std::int64_t> time = received_at->integer();
  // validate_query refuses a cursor whose id is not canonical, so a position with such an id would
  // produce a next_cursor that the following request could not use.
  if (text == nullptr || !codec::is_canonical_uuid(*text) || !time) return std::nullopt;
  return Cursor{*time, *text};
}

// The event a stored row seals, when it opens under the row's own identity and belongs to the
// asked node and window; nothing for a plain row or one that does not open or bind.
std::optional<ReceivedEvent> opened_event(const Document& row, const QueryRequest& request,
                                          const worker_crypto::Cipher& cipher) {
  const Value* sealed = row.find("encrypted_event");
  const Value* node_id = row.find("node_id");
  const Value* id = row.find("_id");
  if (sealed == nullptr || node_id == nullptr || id == nullptr) return std::nullopt;
  const std::string* envelope = sealed->get_if<std::string>();
  const std::string* node = node_id->get_if<std::string>();
  const std::string* event_id = id->get_if<std::string>();
  if (envelope == nullptr || node == nullptr || event_id == nullptr) return std::nullopt;

  std::optional<ReceivedEvent> opened;
  try {
    // The binding is built from the row's own node_id and _id. A failure to open costs this one
    // event and not the whole page; exceptions other than errors::Error still pass through.
    opened = cipher.unseal_json<ReceivedEvent>(stored_event_binding(*node, *event_id), *envelope);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
  // The database filter looked at the plain fields beside the envelope. The sealed event carries
  // its own node and receipt time, so these are checked again before it is served.
  if (opened->node_id != request.node_id || !opened->event.valid(opened->received_at) ||
      opened->received_at < request.from || opened->received_at > request.until) {
    return std::nullopt;
  }
  return opened;
}

Document match(Document filter) { return Document().append("$match", std::move(filter)); }

Document between(std::int64_t from, std::int64_t until) {
  return Document().append("$gte", from).append("$lte", until);
}

// `minute` is compared with the unrounded ends: for a window from 90, a row with minute 60 is left
// out and one with minute 120 is kept.
Document metric_window(const QueryRequest& request) {
  return match(Document()
                   .append("node_id", request.node_id)
                   .append("minute", between(request.from, request.until)));
}

// Selects finished jobs by the plain event fields. The numeric bounds, zero to one day in
// milliseconds, also drop rows whose duration is missing or not a number, since MongoDB range
// comparisons match within the same kind of type.
Document duration_window(const QueryRequest& request) {
  Array codes;
  codes.emplace_back("job_completed");
  codes.emplace_back("job_failed");
  return match(
      Document()
          .append("node_id", request.node_id)
          .append("received_at", between(request.from, request.until))
          .append("event.code", Document().append("$in", std::move(codes)))
          .append(
              "event.duration_ms",
              Document().append("$gte", std::int32_t{0}).append("$lte", std::int32_t{86400000})));
}

// A null _id puts every matched row into one group. When nothing matches, the server returns no
// row at all, which query_stats has to allow for.
Document duration_group(bool percentile) {
  Document group;
  group.append("_id", mongo_bson::Null{})
      .append("mean", Document().append("$avg", "$event.duration_ms"));
  if (percentile) {
    Array p;
    p.emplace_back(0.95);
    group.append("p95", Document().append("$percentile", Document()
                                                             .append("input", "$event.duration_ms")
                                                             .append("p", std::move(p))
                                                             .append("method", "approximate")));
  }
  return Document().append("$group", std::move(group));
}

Array stages(std::initializer_list<Document> list) {
  Array out;
  // Elements of an initializer list are const, so each stage is copied, not moved.
  for (const Document& stage : list) out.emplace_back(stage);
  return out;
}

// A double taken to a signed 64-bit integer, the fraction dropped and the ends held.
std::int64_t saturating_integer(double value) {
  // As a double this literal rounds up to 2^63, the first value that no longer fits, hence >= and
  // not >. NaN would pass both comparisons and reach the cast, so callers must keep it out; sample
  // does so through finite.
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

boost::json::object sample(const Document& row, std::int64_t from) {
  const std::optional<double> start = finite(row, "_id");
  if (!start) throw errors::fixed_message("sample time missing");
  // The first bucket can start before the window. With from 1000 and buckets of 300, a row at
  // minute 1020 falls into the bucket starting at 900, which is reported as 1000.
  const std::string at = timekeeping::iso(std::max(saturating_integer(*start), from));
  if (at.empty()) throw errors::fixed_message("sample time invalid");
  boost::json::object out;
  out["at"] = at;
  // Missing job counts become 0, whereas missing CPU and memory readings stay null, so that an
  // absent measurement is not shown as an idle machine.
  for (std::string_view key : {"active_jobs", "completed_jobs", "failed_jobs"}) {
    out[key] = finite(row, key).value_or(0.0);
  }
  out["cpu_percent"] = number_or_null(finite(row, "cpu_percent"));
  out["memory_percent"] = number_or_null(finite(row, "memory_percent"));
  return out;
}

}  // namespace

ValidatedQuery validate_query(boost::json::value payload, std::int64_t now) {
  // Measures the payload written out again as JSON, not the bytes that arrived, and does so before
  // the request is parsed.
  if (json::serialize(payload).size() > kMaxQueryBytes)
    throw errors::fixed_message("history query too large");
  ValidatedQuery checked{QueryRequest::from_value(payload), std::nullopt};
  payload = nullptr;
  const QueryRequest& request = checked.request;
  if (!valid_window(request, now)) throw errors::fixed_message("invalid fixed history window");
  if (!request.cursor) return checked;

  // Only the logs view is paged, so a cursor on another view is an error and is not ignored. The
  // length is checked before the text is parsed.
  if (request.view != wire::HistoryView::logs || request.cursor->size() > kMaxCursorBytes) {
    throw errors::fixed_message("invalid history cursor");
  }
  Cursor cursor = Cursor::from_text(*request.cursor);
  if (!codec::is_canonical_uuid(cursor.id) || cursor.received_at < request.from ||
      cursor.received_at > request.until) {
    throw errors::fixed_message("cursor outside history window");
  }
  // The request keeps the cursor's text; query_logs takes the parsed form as a separate argument.
  checked.cursor = std::move(cursor);
  return checked;
}

asio::awaitable<Document> Database::run(Document command) const {
  co_return co_await connection->client().command(std::string(metrics::kMetricsDatabase),
                                                  std::move(command), deadline);
}

// The server takes the first field of a command as its name, so "find" must be appended before the
// others; aggregate follows the same rule.
Document logs_command(const QueryRequest& request, const std::optional<Cursor>& cursor) {
  Document filter;
  filter.append("node_id", request.node_id)
      .append("received_at", between(request.from, request.until));
  // Continues strictly after the cursor in the descending sort. After (100, "b") come the rows
  // received before 100 and those received at 100 with an id below "b", so events sharing a
  // receipt time are neither skipped nor repeated.
  if (cursor) {
    Array after;
    after.emplace_back(
        Document().append("received_at", Document().append("$lt", cursor->received_at)));
    after.emplace_back(Document()
                           .append("received_at", cursor->received_at)
                           .append("_id", Document().append("$lt", cursor->id)));
    filter.append("$or", std::move(after));
  }
  // One row more than the page shows whether another page exists; widening before the addition
  // keeps a large limit from wrapping. The batch size must equal the limit because singleBatch
  // ends the cursor after the first batch, and later rows would be lost.
  const auto page = static_cast<std::int64_t>(request.limit) + 1;
  Document command;
  command.append("find", kWorkerEventsCollection)
      .append("filter", std::move(filter))
      .append("sort",
              Document().append("received_at", std::int32_t{-1}).append("_id", std::int32_t{-1}))
      .append("projection", Document()
                                .append("_id", std::int32_t{1})
                                .append("node_id", std::int32_t{1})
                                .append("received_at", std::int32_t{1})
                                .append("event", std::int32_t{1})
                                .append("encrypted_event", std::int32_t{1}))
      .append("limit", page)
      .append("batchSize", page)
      .append("singleBatch", true)
      .append("maxTimeMS", kQueryTimeMs);
  return command;
}

// Works for find and aggregate replies alike, as both carry their rows in cursor.firstBatch. No
// further batch is fetched, so each command must ask for a batch that holds its whole result. The
// documents are copied and may outlive the reply.
std::vector<Document> rows(const Document& reply, std::size_t bound) {
  const Array& batch = required<Array>(required<Document>(reply, "cursor"), "firstBatch");
  if (batch.size() > bound) throw errors::fixed_message("history result exceeds bound");
  std::vector<Document> out;
  out.reserve(batch.size());
  for (const Value& element : batch) {
    const Document* document = element.get_if<Document>();
    if (document == nullptr) throw errors::fixed_message("invalid history record");
    out.push_back(*document);
  }
  return out;
}

asio::awaitable<boost::json::value> query_logs(Database database, QueryRequest request,
                                               worker_crypto::Cipher cipher,
                                               std::optional<Cursor> cursor) {
  const Document reply = co_await database.run(logs_command(request, cursor));
  const std::size_t page = request.limit;
  const std::vector<Document> found = rows(reply, page + 1);

  // Only the page's own rows are walked; the look-ahead row just tells that another page exists.
  boost::json::array events;
  std::optional<Cursor> last;
  for (std::size_t i = 0; i < std::min(found.size(), page); ++i) {
    // A row that cannot name its position is not served either: the next page could not start
    // after it, and would serve it again.
    std::optional<Cursor> position = stored_position(found[i]);
    if (!position) continue;
    // Moves on before the event is opened, so rows that do not open still advance the cursor. A
    // page may therefore hold fewer events than the limit, or none, and still name a next page.
    last = std::move(position);
    if (std::optional<ReceivedEvent> opened = opened_event(found[i], request, cipher)) {
      events.push_back(json::to_value(*opened));
    }
  }
  boost::json::value next = nullptr;
  // With a limit of 2 and rows A, B and C found, A and B are walked and the cursor names B, so the
  // next page starts at C.
  if (found.size() > page) {
    // Without any position the next page cannot be named. Returning null here would tell the
    // client that the history ends, so the query fails instead.
    if (!last) throw errors::fixed_message("history page without position");
    next = last->to_text();
  }

  boost::json::object result;
  result["query_id"] = request.query_id;
  result["events"] = std::move(events);
  result["next_cursor"] = std::move(next);
  co_return result;
}

Document aggregate(std::string_view collection, Array pipeline, std::uint32_t batch_size) {
  // Sent as a 32-bit integer where it fits and as a 64-bit one otherwise, so a large unsigned size
  // never turns negative.
  Value size = batch_size <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                   ? Value(static_cast<std::int32_t>(batch_size))
                   : Value(static_cast<std::int64_t>(batch_size));
  Document command;
  command.append("aggregate", collection)
      .append("pipeline", std::move(pipeline))
      .append("cursor", Document().append("batchSize", std::move(size)))
      .append("maxTimeMS", kQueryTimeMs)
      .append("allowDiskUse", false);
  return command;
}

// Rounds up twice: to seconds per point, then to whole minutes. A window of 86400 gives 241
// seconds per point, then 5 minutes, so 300. As 359 buckets span the window and an unaligned start
// adds one more, at most 360 buckets are touched. An empty window counts as one second and gives
// 60.
std::int64_t bucket_seconds(std::int64_t from, std::int64_t until) {
  std::int64_t span = 0;
  if (__builtin_sub_overflow(until, from, &span)) span = std::numeric_limits<std::int64_t>::max();
  span = std::max<std::int64_t>(span, 1);
  const std::int64_t per_point = span / 359 + (span % 359 != 0 ? 1 : 0);
  return 60 * (per_point / 60 + (per_point % 60 != 0 ? 1 : 0));
}

asio::awaitable<boost::json::value> query_stats(Database database, QueryRequest request) {
  const std::int64_t bucket = bucket_seconds(request.from, request.until);

  // The group key is the minute less its remainder by the bucket width, so buckets align to
  // multiples of the width and not to the start of the window: minute 1020 with width 300 gives
  // 900.
  Document group;
  Array modulo;
  modulo.emplace_back("$minute");
  modulo.emplace_back(bucket);
  Array start;
  start.emplace_back("$minute");
  start.emplace_back(Document().append("$mod", std::move(modulo)));
  group.append("_id", Document().append("$subtract", std::move(start)))
      .append("active_jobs", Document().append("$max", "$active_jobs"))
      .append("completed_jobs", Document().append("$sum", "$completed_jobs"))
      .append("failed_jobs", Document().append("$sum", "$failed_jobs"))
      .append("cpu_percent", Document().append("$avg", "$cpu_percent"))
      .append("memory_percent", Document().append("$avg", "$memory_percent"));
  // The $limit stage and the batch size use the same constant as the bound given to rows, so the
  // sorted samples arrive in one batch. If there were more buckets, the earliest would be kept.
  Document samples_command =
      aggregate(metrics::kNodeMetricsCollection,
                stages({metric_window(request), Document().append("$group", std::move(group)),
                        Document().append("$sort", Document().append("_id", std::int32_t{1})),
                        Document().append("$limit", kMaxSamples)}),
                kMaxSamples);
  const Document samples_reply = co_await database.run(std::move(samples_command));
  boost::json::array samples;
  for (const Document& row : rows(samples_reply, kMaxSamples)) {
    samples.push_back(sample(row, request.from));
  }

  // Totals come from the stored rows over the whole window and not from the samples, so they do
  // not depend on bucketing or on the sample limit.
  Document totals_group;
  totals_group.append("_id", mongo_bson::Null{})
      .append("completed", Document().append("$sum", "$completed_jobs"))
      .append("failed", Document().append("$sum", "$failed_jobs"));
  Document totals_command = aggregate(
      metrics::kNodeMetricsCollection,
      stages({metric_window(request), Document().append("$group", std::move(totals_group))}), 1);
  const Document totals_reply = co_await database.run(std::move(totals_command));
  // Stay empty when no metrics match, so the totals are then reported as null and not as zero.
  std::optional<double> completed;
  std::optional<double> failed;
  if (const std::vector<Document> found = rows(totals_reply, 1); !found.empty()) {
    completed = finite(found.front(), "completed");
    failed = finite(found.front(), "failed");
  }
  std::optional<double> job_count;
  if (completed && failed) job_count = *completed + *failed;

  std::string_view method = "approximate";
  std::optional<Document> durations_reply;
  Document with_percentile = aggregate(kWorkerEventsCollection,
                                       stages({duration_window(request), duration_group(true)}), 1);
  // The fallback stands after this block because a handler may not contain co_await; an empty
  // reply is what signals the failure.
  try {
    durations_reply = co_await database.run(std::move(with_percentile));
  } catch (const errors::Error&) {
    // A server without the percentile operator (or any other refusal of it) still gives the
    // mean below.
  }
  if (!durations_reply) {
    method = "unavailable";
    Document mean_only = aggregate(kWorkerEventsCollection,
                                   stages({duration_window(request), duration_group(false)}), 1);
    // This run is not guarded: if the first failure had another cause, such as a lost connection,
    // the error reaches the caller here.
    durations_reply = co_await database.run(std::move(mean_only));
  }
  const std::vector<Document> found = rows(*durations_reply, 1);
  // An empty document stands in when no finished job matched, so mean and p95 become null without
  // a separate branch.
  const Document row = found.empty() ? Document() : found.front();
  std::optional<double> p95;
  // $percentile answers with an array holding one entry for each requested p; a single p was asked
  // for, so the first entry is the value.
  if (const Value* value = row.find("p95")) {
    const Array* list = value->get_if<Array>();
    if (list != nullptr && !list->empty()) {
      const std::optional<double> first = list->front().number();
      if (first && std::isfinite(*first)) p95 = first;
    }
  }

  boost::json::object totals;
  totals["completed_jobs"] = number_or_null(completed);
  totals["failed_jobs"] = number_or_null(failed);
  totals["job_count"] = number_or_null(job_count);
  totals["mean_duration_ms"] = number_or_null(finite(row, "mean"));
  totals["p95_duration_ms"] = number_or_null(p95);
  totals["duration_scope"] = "worker_attempts";
  // Tells which aggregation was answered, not whether there is a value: it stays "approximate"
  // with a null p95 when no durations matched.
  totals["percentile_method"] = method;

  boost::json::object result;
  result["query_id"] = request.query_id;
  result["samples"] = std::move(samples);
  result["totals"] = std::move(totals);
  // Stats are returned whole; the field is there so that both views answer with the same paging
  // key.
  result["next_cursor"] = nullptr;
  co_return result;
}

}  // namespace metrics_events
