// The history queries of the designated storage node: the check of a history request, one page
// of a worker's stored events (the logs view) and its per-minute metric statistics (the stats
// view), read from the metrics database.
//
// A request is pinned to a fixed, recent window (at most one range long, ending no later than a
// minute ahead and starting no earlier than seven days and a minute back), so a query never reads
// more than one range of one node's data. The logs view opens every sealed event of the page and
// proves that it belongs to the asked node and window; a stored row that is still plain, does not
// open or does not bind is left out of the page and never served, while paging goes on past it.
// The stats view lets the server fold the window into at most 360 buckets.
//
// Every function keeps no state and writes nothing; the queries share only the MongoDB connection
// and run their commands one at a time. Callers pass the current time in: nothing here reads a
// clock but the deadline of the commands, which the caller chose.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker_crypto.hpp"
#include "core/mongo_bson.hpp"
#include "core/mongo_client.hpp"
#include "core/mongo_connection.hpp"
#include "telemetry/worker_observations_protocol.hpp"

namespace metrics_events {

// Largest history request, as compact JSON.
inline constexpr std::size_t kMaxQueryBytes = 4096;
// Longest cursor text a request may carry.
inline constexpr std::size_t kMaxCursorBytes = 256;
// Largest page of the logs view.
inline constexpr std::uint32_t kMaxPageEvents = 100;
// How far a window may reach ahead of now, and back from now (seven days and a minute).
inline constexpr std::int64_t kQueryAheadSeconds = 60;
inline constexpr std::int64_t kQueryBackSeconds = 604860;
// The server's time limit of every history command, in milliseconds.
inline constexpr std::int32_t kQueryTimeMs = 2000;
// Most points of a statistics series.
inline constexpr std::int32_t kMaxSamples = 360;

// A checked history request and the position its cursor names, when it carries one.
struct ValidatedQuery {
  worker_observations_protocol::QueryRequest request;
  std::optional<worker_observations_protocol::Cursor> cursor;
};

// Checks a history job's payload at unix time `now`. Throws, in this order: "history query too
// large" (over 4096 bytes of compact JSON), the record decoding errors, "invalid fixed history
// window" (a query id that is not a canonical UUID, a bad node id, a limit outside 1 to 100,
// from > until, until beyond now + 60, from before now - 604860, a window longer than its range),
// and for a cursor: "invalid history cursor" (a view other than logs, a text over 256 bytes), the
// cursor text's errors (Cursor::from_text), "cursor outside history window" (an id that is not a
// canonical UUID, a time outside [from, until]).
ValidatedQuery validate_query(boost::json::value payload, std::int64_t now);

// The metrics database of a shared connection, and the deadline its commands share.
struct Database {
  std::shared_ptr<const metrics::MongoConnection> connection;
  mongo_client::Deadline deadline;

  // Runs `command` on the metrics database; throws the client's errors.
  boost::asio::awaitable<mongo_bson::Document> run(mongo_bson::Document command) const;
};

// The find command of one logs page: the node's events of the window, after the cursor's position
// when there is one, newest first (ties by descending id), limit + 1 of them in one batch.
mongo_bson::Document logs_command(
    const worker_observations_protocol::QueryRequest& request,
    const std::optional<worker_observations_protocol::Cursor>& cursor);

// The documents of a command reply's first batch, in reply order. Throws "history reply field
// missing" or "history reply field of wrong type" (no `cursor` document or `firstBatch` array),
// "history result exceeds bound" (more than `bound` elements, before any is read), "invalid
// history record" (an element that is not a document).
std::vector<mongo_bson::Document> rows(const mongo_bson::Document& reply, std::size_t bound);

// One page of the logs view: {query_id, events, next_cursor}. Of the first `limit` rows found,
// each one that opens with `cipher` under its own node id and id and binds (the asked node, an
// event valid at its receipt, a receipt inside the window) is served; the others are left out.
// When a further row exists, next_cursor names the last of those rows with a stored canonical id
// and integer receipt time, else it is null. Throws the client's errors, the errors of rows, and
// "history page without position" when a further row exists but no row of the page can name one.
boost::asio::awaitable<boost::json::value> query_logs(
    Database database, worker_observations_protocol::QueryRequest request,
    worker_crypto::Cipher cipher, std::optional<worker_observations_protocol::Cursor> cursor);

// The aggregate command of `pipeline` on `collection`: {aggregate, pipeline, cursor {batchSize},
// maxTimeMS, allowDiskUse: false}.
mongo_bson::Document aggregate(std::string_view collection, mongo_bson::Array pipeline,
                               std::uint32_t batch_size);

// The width in seconds of the statistics buckets of a window: the smallest whole number of
// minutes that is at least max(until - from, 1) / 359 seconds.
std::int64_t bucket_seconds(std::int64_t from, std::int64_t until);

// The stats view: {query_id, samples, totals, next_cursor: null}, every number a double. The
// duration percentile falls back to the mean alone (percentile_method "unavailable") when the
// server refuses it. Throws the client's errors, the errors of rows, "sample time missing" and
// "sample time invalid".
boost::asio::awaitable<boost::json::value> query_stats(
    Database database, worker_observations_protocol::QueryRequest request);

}  // namespace metrics_events
