// The coordinator's side of the workers' operational event uploads (POST /v1/nodes/events): its
// copy of every received event (`operational_events`), the running totals beside it
// (`operational_counts`, kept by triggers), the last loss and backlog counts of each worker
// (`operational_workers`), the last state of each worker's event buffer (`operational_buffers`),
// and the seven-day retention of all of it.
//
// The store holds at most 262144 events and 128 MiB of their text. An upload that does not fit
// evicts at most 1024 of the oldest events already confirmed stored; events not yet stored are
// never evicted, so a full store of unstored events refuses the upload (429) instead. An event id
// is an event's identity: the same event sent again is acknowledged without a second copy, and an
// id already held for another node or with other content refuses the whole upload (409). Every
// refusal of an upload carries one fixed message, only the status differing; nothing of a refused
// upload remains, so it may be sent again.
//
// The designated storage node keeps the events for good: maintain() packs the oldest unstored
// events received by now (one kept from before a step of the clock back waits for its time) into
// one `events.store.v1` job at a time (at most 128 events, at least 5 s apart), finish() marks
// them stored when the node's receipt names the whole batch, and a failed or lost job hands the
// same events to a later one. A stored copy that no longer decodes can never be delivered: it is
// deleted and counted lost, so it cannot hold up the events behind it.
//
// receive_events() takes the database lock itself; the other functions take the caller's
// connection inside its transaction, with the lock held. Database failures are sqlite::Error.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "coordinator/http_message.hpp"
#include "protocol/job_protocol.hpp"
#include "telemetry/operational_events.hpp"

namespace sqlite {
class Database;
}

namespace timekeeping {
class Clock;
}

namespace coordinator {

class Coordinator;

namespace operational_control {

// Limits of the event store after any upload.
inline constexpr std::int64_t kMaxStoredRows = 262144;
inline constexpr std::int64_t kMaxStoredBytes = 134217728;
// Most confirmed events one upload evicts.
inline constexpr std::int64_t kMaxEvictions = 1024;
// Events and buffer states are kept this long after they were received.
inline constexpr std::int64_t kRetentionSeconds = 604800;
// Bounds of one delivery to the storage node: its events, the estimated size of its payload, and
// the least time between two queued deliveries.
inline constexpr std::size_t kMaxDeliveryEvents = 128;
inline constexpr std::int64_t kMaxDeliveryBytes = 131072;
inline constexpr std::int64_t kDeliverySpacingSeconds = 5;

// Keeps the events of an upload and the state of the worker's buffer; answers 200
// {"acknowledged_ids":[...]} with every event id of the batch, or refuses: 401 "unauthorized",
// 400, 409 and 429 "worker event transport unavailable or invalid", 500 "database unavailable".
Response receive_events(const Coordinator& state, const Headers& headers,
                        const operational_events::Batch& batch);

// The stored events and the bytes of their text, from the running totals.
struct Counts {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
};
Counts counts(sqlite::Database& db);

// Drops what passed the retention: buffer states, and events stored or not; an event dropped
// before it was stored counts once in the coordinator's lost events. Each step reads the clock.
void expire(sqlite::Database& db, const timekeeping::Clock& clock);

// The delivery upkeep at the clock's time, inside its own savepoint "operational_maintenance"
// (nothing of it remains when a step fails): expires, abandons deliveries whose job ended, vanished
// or outlived the retention, and, with the designated storage node configured, no delivery open
// and the last one queued at least 5 s ago, queues the oldest unstored events received by now.
// Throws ApiError 503 "worker event transport unavailable or invalid" when an event cannot be
// encoded.
void maintain(const Coordinator& state, sqlite::Database& db);

// Moves the last delivery's queuing (unless none was ever queued) by `seconds`, a step of the wall
// clock, as a step moves the leases: after a step back, the next delivery waits for the 5 s
// spacing alone.
void move_pacing(sqlite::Database& db, std::int64_t seconds);

// Takes the last delivery's queuing as `latest` when it is later: at a start, when how long the
// coordinator was away, and so by how much its clock went back, is unknown.
void cap_pacing(sqlite::Database& db, std::int64_t latest);

// Applies the outcome of an `events.store.v1` job: an error marks the delivery failed; a receipt
// {"batch_id": the job id, "stored_events": the batch size} marks its events stored. Throws
// ApiError 409 (no such delivery) or 400 (a bad receipt), "worker event transport unavailable or
// invalid"; nothing changes on a refusal.
void finish(const Coordinator& state, sqlite::Database& db, const Completion& report);

// The event-storage block of the worker history: {"configured", "node_id", "status",
// "queued_events", "stored_events", "dropped_events", "last_ack_at"}. Throws ApiError 500
// "database unavailable".
boost::json::object storage(const Coordinator& state, sqlite::Database& db);

// The node's last reported buffer availability while it is within the retention, else nullopt.
std::optional<bool> local_buffer(sqlite::Database& db, std::string_view node_id, std::int64_t now);

}  // namespace operational_control
}  // namespace coordinator
