// The write of a metrics storage job: one unordered, keyed upsert per sample into the collection
// node_metrics of the metrics database, and the check of the server's reply.
//
// A sample is stored under "<node id>:<minute>", so a batch delivered again replaces the same
// documents. Every document expires seven days after its minute, whatever time it was written.
//
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <cstdint>

#include "telemetry/metric_batch.hpp"
#include "core/mongo_bson.hpp"

namespace metrics {

// The collection of the per-minute samples.
inline constexpr std::string_view kNodeMetricsCollection = "node_metrics";
// How long a stored sample lives after its minute, in milliseconds: seven days.
inline constexpr std::int64_t kMetricRetentionMs = 604800000;
// The server's time limit and the write-concern time-out of the write, in milliseconds.
inline constexpr std::int32_t kMetricWriteTimeMs = 5000;

// The update command {update, updates, ordered: false, maxTimeMS, writeConcern} with one replacing
// upsert per sample, in batch order. Each document holds the seven sample fields (counters as
// 64-bit integers, absent percentages as null), then `_id` and `expires_at`. Throws errors::Error
// "metric sample cannot be stored" for a minute whose expiry does not fit a datetime (a validated
// batch has none).
mongo_bson::Document write_command(const Batch& batch);

// True when `reply` confirms all `expected` writes: `n` a 32- or 64-bit integer equal to it (a
// double does not count), `writeErrors` absent or an empty array, no `writeConcernError`.
bool valid_receipt(const mongo_bson::Document& reply, std::uint64_t expected);

}  // namespace metrics
