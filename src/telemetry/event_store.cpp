/*
 * Builds the MongoDB write of an event batch and judges the server's answer to it. store_command
 * decodes and checks the whole batch first, then has encrypted_document seal one event at a time
 * into its statement; event_count is the number receipt has to find confirmed in the reply. The
 * migration of plain documents uses encrypted_document and receipt too, so a change to the
 * document layout or the counting reaches both writers.
 */
#include "telemetry/event_store.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/wiping.hpp"

namespace metrics_events {
namespace {

using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;
using worker_observations_protocol::ReceivedEvent;
using worker_observations_protocol::StoreRequest;

// Seconds become milliseconds, then the retention is added: 1000 gives 1000000 + 604800000 =
// 605800000. Both steps are checked because signed overflow is undefined.
std::int64_t expiry_ms(std::int64_t received_at) {
  std::int64_t milliseconds = 0;
  if (__builtin_mul_overflow(received_at, std::int64_t{1000}, &milliseconds) ||
      __builtin_add_overflow(milliseconds, kEventRetentionMs, &milliseconds)) {
    throw errors::fixed_message("stored event time out of range");
  }
  return milliseconds;
}

}  // namespace

// The same string is needed to open the envelope, so a change of label, order or separator makes
// events already stored unreadable.
std::string stored_event_binding(std::string_view node_id, std::string_view event_id) {
  std::string binding(build::kStoredEventLabel);
  binding.append("/").append(node_id).append("/").append(event_id);
  return binding;
}

Document encrypted_document(const ReceivedEvent& received, const worker_crypto::Cipher& cipher) {
  const operational_events::Event& event = received.event;
  Value duration = mongo_bson::Null{};
  if (event.duration_ms) {
    // BSON integers are signed; a value of 2^63 or more would turn negative in the cast.
    if (*event.duration_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw errors::fixed_message("stored event time out of range");
    }
    duration = static_cast<std::int64_t>(*event.duration_ms);
  }
  const std::int64_t expires_ms = expiry_ms(received.received_at);

  Document summary;
  summary.append("code", json::enum_text(event.code)).append("duration_ms", std::move(duration));

  std::string plaintext;
  received.write_json(plaintext);
  // Declared after plaintext, so it is destroyed while the string still exists, also when
  // seal_text throws.
  const wiping::Wipes wiped(plaintext);
  std::string envelope =
      cipher.seal_text(stored_event_binding(received.node_id, event.id), plaintext);

  Document document;
  document.append("_id", event.id)
      .append("node_id", received.node_id)
      .append("received_at", received.received_at)
      .append("event", std::move(summary))
      .append("encrypted_event", std::move(envelope))
      .append("expires_at", mongo_bson::DateTime{expires_ms});
  return document;
}

StoreCommand store_command(boost::json::value payload, std::int64_t now,
                           const worker_crypto::Cipher& cipher) {
  if (json::serialize(payload).size() > kMaxStoreRequestBytes)
    throw errors::fixed_message("event batch too large");
  StoreRequest request = StoreRequest::from_value(payload);
  payload = nullptr;
  if (!codec::is_canonical_uuid(request.batch_id) || request.events.empty() ||
      request.events.size() > worker_observations_protocol::kMaxStoredEventsPerBatch) {
    throw errors::fixed_message("invalid event batch");
  }

  // Saturating, so an extreme now cannot overflow; with now at 1000000000 the bounds are 999395200
  // and 1000000060, both still accepted.
  const std::int64_t earliest = timekeeping::saturating_add(now, -kMaxReceiptAgeSeconds);
  const std::int64_t latest = timekeeping::saturating_add(now, kMaxReceiptAheadSeconds);
  // The views point into request.events, which must stay unchanged while the set is in use.
  std::set<std::string_view> seen;
  for (const ReceivedEvent& received : request.events) {
    if (!config::valid_identifier(received.node_id) || received.received_at < earliest ||
        received.received_at > latest || !received.event.valid(received.received_at) ||
        !seen.insert(received.event.id).second) {
      throw errors::fixed_message("invalid event identity or time");
    }
  }

  Array updates;
  updates.reserve(request.events.size());
  for (const ReceivedEvent& received : request.events) {
    Document query;
    // A repeated upload from the same node matches its own document and replaces it. If another
    // node holds the id, the filter misses, the upsert tries an insert and the unique _id answers
    // with a duplicate key, which receipt accepts.
    query.append("_id", received.event.id).append("node_id", received.node_id);
    Document statement;
    statement.append("q", std::move(query))
        .append("u", encrypted_document(received, cipher))
        .append("upsert", true)
        .append("multi", false);
    updates.emplace_back(std::move(statement));
  }
  Document concern;
  concern.append("w", "majority").append("j", true).append("wtimeout", kEventWriteTimeMs);
  StoreCommand built;
  built.command.append("update", kWorkerEventsCollection)
      .append("updates", std::move(updates))
      .append("ordered", false)
      .append("maxTimeMS", kEventWriteTimeMs)
      .append("writeConcern", std::move(concern));
  built.event_count = request.events.size();
  built.batch_id = std::move(request.batch_id);
  return built;
}

bool receipt(const Document& reply, std::uint64_t expected) {
  if (reply.find("writeConcernError") != nullptr) return false;
  const Value* n = reply.find("n");
  if (n == nullptr) return false;
  const std::optional<double> written = n->number();
  if (!written || !std::isfinite(*written)) return false;

  std::size_t duplicates = 0;
  if (const Value* errors = reply.find("writeErrors")) {
    const Array* list = errors->get_if<Array>();
    if (list == nullptr) return false;
    for (const Value& error : *list) {
      const Document* detail = error.get_if<Document>();
      const Value* code = detail == nullptr ? nullptr : detail->find("code");
      if (code == nullptr || code->integer() != kDuplicateKeyCode) return false;
      ++duplicates;
    }
  }
  // With 3 events, one of whose ids belongs to another node, n is 2 and one duplicate is counted:
  // 2 + 1 = 3 confirms. With n 2 and no write errors the answer is false.
  return *written + static_cast<double>(duplicates) == static_cast<double>(expected);
}

}  // namespace metrics_events
