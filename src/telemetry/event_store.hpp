// The write of an event storage job: every event of the batch sealed into its own document of the
// collection worker_events, written with one unordered, keyed upsert per event, and the check of
// the server's reply.
//
// A stored event document holds, in this order: `_id` (the event id), `node_id`, `received_at`
// (64-bit), a plain summary `event` {code, duration_ms} for aggregation, `encrypted_event` (the
// content envelope of the received event's JSON text, bound to the document by the associated
// data "<stored-event label>/<node id>/<event id>") and `expires_at` (seven days after receipt).
// An envelope copied into another document does not open there.
//
// Pure functions of their arguments apart from the entropy the sealing reads; any thread may call
// them. The cipher is shared read-only.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/worker_crypto.hpp"
#include "core/mongo_bson.hpp"
#include "telemetry/worker_observations_protocol.hpp"

namespace metrics_events {

// The collection of the stored events.
inline constexpr std::string_view kWorkerEventsCollection = "worker_events";
// Largest payload of an event storage job, as compact JSON.
inline constexpr std::size_t kMaxStoreRequestBytes = 131072;
// How long a stored event lives after its receipt, in milliseconds: seven days.
inline constexpr std::int64_t kEventRetentionMs = 604800000;
// How far behind (7 days) or ahead of (60 s) the current time a receipt time may lie.
inline constexpr std::int64_t kMaxReceiptAgeSeconds = 604800;
inline constexpr std::int64_t kMaxReceiptAheadSeconds = 60;
// The server's time limit and the write-concern time-out of the write, in milliseconds.
inline constexpr std::int32_t kEventWriteTimeMs = 2000;
// The server's code of a duplicate key.
inline constexpr std::int32_t kDuplicateKeyCode = 11000;

// The associated data of the envelope of a stored event.
std::string stored_event_binding(std::string_view node_id, std::string_view event_id);

// The checked, sealed write of one event storage job.
struct StoreCommand {
  std::string batch_id;
  // How many writes the receipt must confirm.
  std::uint64_t event_count = 0;
  mongo_bson::Document command;
};

// Checks the payload of an event storage job at unix time `now` and builds its write: the update
// command {update, updates, ordered: false, maxTimeMS, writeConcern} with one replacing upsert per
// event, keyed by event id and node id. Throws, before anything is sealed where it can:
// "event batch too large" (over 131072 bytes of compact JSON), the record decoding errors,
// "invalid event batch" (a batch id that is not a canonical UUID, 0 or over 128 events),
// "invalid event identity or time" (a bad node id, a receipt outside [now - 7 days, now + 60 s],
// an event not valid at its receipt, an event id repeated in the batch), and the errors of
// encrypted_document.
StoreCommand store_command(boost::json::value payload, std::int64_t now,
                           const worker_crypto::Cipher& cipher);

// The stored document of `received`, its event sealed with `cipher`. Throws
// "stored event time out of range" (a duration or expiry beyond 64-bit), and the sealing errors
// "content exceeds encryption bound", "nonce generation failed", "content encryption failed".
mongo_bson::Document encrypted_document(const worker_observations_protocol::ReceivedEvent& received,
                                        const worker_crypto::Cipher& cipher);

// True when `reply` confirms all `expected` writes: no `writeConcernError`, and either `n` (a 32-
// or 64-bit integer or a finite double) equals the count with `writeErrors` absent or empty, or
// every write error is a duplicate key (code 11000) and `n` plus their number equals the count.
// A duplicate key means another node already stored an event of that id; its copy stays and the
// batch still counts as stored, so that one reused id cannot hold back every later batch.
bool receipt(const mongo_bson::Document& reply, std::uint64_t expected);

}  // namespace metrics_events
