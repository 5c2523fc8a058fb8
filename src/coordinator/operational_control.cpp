#include "coordinator/operational_control.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace coordinator::operational_control {
namespace {

constexpr std::string_view kRefusal = "worker event transport unavailable or invalid";

constexpr std::string_view kCounts = "SELECT rows,bytes FROM operational_counts WHERE id=1";
constexpr std::string_view kExpireBuffers = "DELETE FROM operational_buffers WHERE received<?1";
// The retention index finds the old events; the unary plus keeps the planner off the delivery
// index, which would walk every event not yet stored.
constexpr std::string_view kCountLost =
    "SELECT COUNT(*) FROM operational_events WHERE +stored=0 AND received<?1";
constexpr std::string_view kAddLost =
    "UPDATE operational_state SET dropped=MIN(9007199254740991,dropped+?1) WHERE id=1";
constexpr std::string_view kExpireEvents = "DELETE FROM operational_events WHERE received<?1";
constexpr std::string_view kHeld = "SELECT node_id,digest FROM operational_events WHERE id=?1";
// The next confirmed events after seq ?1, oldest first.
constexpr std::string_view kOldestStored =
    "SELECT seq,length(CAST(payload AS BLOB)) FROM operational_events WHERE stored=1 AND "
    "seq>?1 ORDER BY seq LIMIT ?2";
constexpr std::string_view kEvict = "DELETE FROM operational_events WHERE seq=?1 AND stored=1";
constexpr std::string_view kInsert =
    "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest)"
    "VALUES(?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kRecordWorker =
    "INSERT INTO operational_workers(node_id,dropped,queued,reported)VALUES(?1,?2,?3,?4) "
    "ON CONFLICT(node_id)DO UPDATE SET dropped=MAX(dropped,excluded.dropped),"
    "queued=excluded.queued,reported=excluded.reported";
constexpr std::string_view kRecordBuffer =
    "INSERT INTO operational_buffers(node_id,available,received)VALUES(?1,?2,?3) "
    "ON CONFLICT(node_id)DO UPDATE SET available=excluded.available,received=excluded.received";
constexpr std::string_view kBuffer =
    "SELECT available FROM operational_buffers WHERE node_id=?1 AND received>=?2";

// An event of the batch not held yet, as it is stored.
struct NewEvent {
  const operational_events::Event* event;
  std::string payload;
  std::string digest;
};

// What the batch adds to the store.
struct Additions {
  std::vector<NewEvent> events;
  std::int64_t bytes = 0;
};

// Sorts the batch's events into new ones and ones received before; an id held for another node
// or with other content refuses the batch.
Additions new_events(sqlite::Database& db, const operational_events::Batch& batch) {
  Additions additions;
  sqlite::Statement held = db.prepare(kHeld);
  for (const operational_events::Event& event : batch.events) {
    std::string payload;
    try {
      event.write_json(payload);
    } catch (const errors::Error&) {
      throw ApiError(400, std::string(kRefusal), std::current_exception());
    }
    std::string digest = codec::hex_digest(crypto::sha256(payload));
    if (held.query(event.id)) {
      const bool same =
          held.column<std::string>(0) == batch.node_id && held.column<std::string>(1) == digest;
      held.reset();
      if (!same) throw ApiError(409, std::string(kRefusal));
      continue;
    }
    held.reset();
    additions.bytes += static_cast<std::int64_t>(payload.size());
    additions.events.push_back({&event, std::move(payload), std::move(digest)});
  }
  return additions;
}

// Fewest eviction candidates read at once.
constexpr std::int64_t kMinPage = 32;

bool fits(const Counts& totals) {
  return totals.rows <= kMaxStoredRows && totals.bytes <= kMaxStoredBytes;
}

// Evicts the oldest confirmed events until the additions fit, at most 1024 of them; refuses the
// batch with 429 when they still do not (the evictions go with the rolled-back request).
void make_room(sqlite::Database& db, const Additions& additions) {
  Counts totals = counts(db);
  totals.rows += static_cast<std::int64_t>(additions.events.size());
  totals.bytes += additions.bytes;
  if (fits(totals)) return;
  // The candidates are read a page at a time, each as large as the row excess needs (at least a
  // batch's worth when only the bytes are over), so that a batch that evicts a few rows does not
  // read a thousand.
  sqlite::Statement oldest = db.prepare(kOldestStored);
  sqlite::Statement evict = db.prepare(kEvict);
  std::int64_t budget = kMaxEvictions;
  std::int64_t after = 0;
  while (!fits(totals) && budget > 0) {
    const std::int64_t page = std::clamp<std::int64_t>(
        totals.rows - kMaxStoredRows, std::min<std::int64_t>(kMinPage, budget), budget);
    const auto candidates = oldest.rows<std::int64_t, std::int64_t>(after, page);
    if (candidates.empty()) break;
    budget -= static_cast<std::int64_t>(candidates.size());
    for (const auto& [seq, bytes] : candidates) {
      after = seq;
      if (fits(totals)) break;
      evict.run(seq);
      if (db.changes() == 0) continue;
      totals.rows -= 1;
      totals.bytes -= bytes;
    }
  }
  if (!fits(totals)) throw ApiError(429, std::string(kRefusal));
}

void insert(sqlite::Database& db, const timekeeping::Clock& clock, std::string_view node_id,
            const Additions& additions) {
  sqlite::Statement insert = db.prepare(kInsert);
  for (const NewEvent& added : additions.events) {
    // Each row takes the time of its own writing: one batch may span two seconds.
    insert.run(added.event->id, node_id, added.event->occurred_at, clock.now_unix(), added.payload,
               added.digest);
  }
}

void record_buffer_state(sqlite::Database& db, const operational_events::Batch& batch,
                         std::int64_t now) {
  db.execute(kRecordWorker, batch.node_id, static_cast<std::int64_t>(batch.dropped_count),
             static_cast<std::int64_t>(batch.queued_count), now);
  db.execute(kRecordBuffer, batch.node_id, batch.buffer_available ? 1 : 0, now);
}

Response acknowledge(const operational_events::Batch& batch) {
  operational_events::Ack ack;
  ack.acknowledged_ids.reserve(batch.events.size());
  for (const operational_events::Event& event : batch.events) {
    ack.acknowledged_ids.push_back(event.id);
  }
  std::string body;
  ack.write_json(body);
  return Response::json(200, std::move(body));
}

}  // namespace

Response receive_events(const Coordinator& state, const Headers& headers,
                        const operational_events::Batch& batch) {
  if (!state.node_tokens().contains(batch.node_id)) throw unauthorized();
  state.auth_node(headers, batch.node_id);
  if (!batch.valid(state.clock().now_unix())) throw ApiError(400, std::string(kRefusal));

  return state.write([&](sqlite::Database& db) {
    sqlite::Savepoint transaction(db, "request");
    expire(db, state.clock());
    const Additions additions = new_events(db, batch);
    make_room(db, additions);
    insert(db, state.clock(), batch.node_id, additions);
    record_buffer_state(db, batch, state.clock().now_unix());
    transaction.release();
    return acknowledge(batch);
  });
}

Counts counts(sqlite::Database& db) {
  sqlite::Statement row = db.prepare(kCounts);
  if (!row.query()) throw sqlite::Error(SQLITE_CORRUPT, "operational counts missing");
  return {row.column<std::int64_t>(0), row.column<std::int64_t>(1)};
}

void expire(sqlite::Database& db, const timekeeping::Clock& clock) {
  db.execute(kExpireBuffers, clock.now_unix() - kRetentionSeconds);
  // The lost events are counted and deleted at one cut-off: with a later one the deletion would
  // take events that were never counted.
  const std::int64_t cutoff = clock.now_unix() - kRetentionSeconds;
  const std::int64_t lost = *db.query_value<std::int64_t>(kCountLost, cutoff);
  if (lost > 0) db.execute(kAddLost, lost);
  db.execute(kExpireEvents, cutoff);
}

std::optional<bool> local_buffer(sqlite::Database& db, std::string_view node_id, std::int64_t now) {
  return db.query_value<bool>(kBuffer, node_id, now - kRetentionSeconds);
}

}  // namespace coordinator::operational_control
