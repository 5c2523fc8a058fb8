/*
 * Turns a batch of samples into one MongoDB update command and judges the server's reply to it.
 * Each sample becomes a document keyed by node and minute, and that key is repeated in the
 * statement's query so that the upsert replaces or creates exactly that document. The receipt
 * check then compares the reply's count with the number of samples sent.
 */
#include "telemetry/metric_store.hpp"

#include <string>
#include <utility>

#include "core/errors.hpp"

namespace metrics {
namespace {

using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;

Value percent(const std::optional<double>& value) {
  return value ? Value(*value) : Value(mongo_bson::Null{});
}

Document sample_document(const MetricSample& sample) {
  std::int64_t expires_ms = 0;
  // Minute 1,700,000,040 gives 1,700,000,040,000 ms and, with the retention added, an expiry of
  // 1,700,604,840,000. The builtins report overflow, which is undefined in plain signed
  // arithmetic.
  if (__builtin_mul_overflow(sample.minute, std::int64_t{1000}, &expires_ms) ||
      __builtin_add_overflow(expires_ms, kMetricRetentionMs, &expires_ms)) {
    throw errors::Error("metric sample cannot be stored");
  }
  Document document;
  document.append("node_id", sample.node_id)
      .append("minute", sample.minute)
      .append("active_jobs", static_cast<std::int64_t>(sample.active_jobs))
      .append("completed_jobs", static_cast<std::int64_t>(sample.completed_jobs))
      .append("failed_jobs", static_cast<std::int64_t>(sample.failed_jobs))
      .append("cpu_percent", percent(sample.cpu_percent))
      .append("memory_percent", percent(sample.memory_percent))
      .append("_id", sample.node_id + ":" + std::to_string(sample.minute))
      .append("expires_at", mongo_bson::DateTime{expires_ms});
  return document;
}

}  // namespace

Document write_command(const Batch& batch) {
  Array updates;
  updates.reserve(batch.samples.size());
  for (const MetricSample& sample : batch.samples) {
    Document document = sample_document(sample);
    Document query;
    // The key is read here because the document is moved into the statement below.
    query.append("_id", *document.find("_id"));
    Document statement;
    statement.append("q", std::move(query))
        .append("u", std::move(document))
        .append("upsert", true)
        .append("multi", false);
    updates.emplace_back(std::move(statement));
  }
  Document concern;
  concern.append("w", "majority").append("j", true).append("wtimeout", kMetricWriteTimeMs);
  Document command;
  command.append("update", kNodeMetricsCollection)
      .append("updates", std::move(updates))
      .append("ordered", false)
      .append("maxTimeMS", kMetricWriteTimeMs)
      .append("writeConcern", std::move(concern));
  return command;
}

bool valid_receipt(const Document& reply, std::uint64_t expected) {
  const Value* n = reply.find("n");
  if (n == nullptr) return false;
  const std::optional<std::int64_t> count = n->integer();
  // The sign is tested before the cast, which would turn -1 into a huge count. Replaced and newly
  // created documents both count in n: two replaced and one created give 3.
  if (!count || *count < 0 || static_cast<std::uint64_t>(*count) != expected) return false;
  if (const Value* errors = reply.find("writeErrors")) {
    const mongo_bson::Array* list = errors->get_if<mongo_bson::Array>();
    if (list == nullptr || !list->empty()) return false;
  }
  return reply.find("writeConcernError") == nullptr;
}

}  // namespace metrics
