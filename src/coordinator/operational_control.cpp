#include "coordinator/operational_control.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <boost/json/string.hpp>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/worker_observations.hpp"
#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "protocol/job_kinds.hpp"
#include "protocol/job_protocol.hpp"
#include "telemetry/worker_observations_protocol.hpp"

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
// Deliveries whose job ended or vanished, or that outlived the retention. The rows are the
// deliveries; their jobs are only looked at, so the statement stays here.
constexpr std::string_view kStaleDeliveries =
    "SELECT d.id FROM operational_deliveries d LEFT JOIN jobs j ON j.id=d.id WHERE j.id IS NULL OR "
    "j.status IN ('completed','failed') OR d.created<?1";
constexpr std::string_view kDeleteDelivery = "DELETE FROM operational_deliveries WHERE id=?1";
constexpr std::string_view kDeliveryOpen = "SELECT EXISTS(SELECT 1 FROM operational_deliveries)";
constexpr std::string_view kLastQueued = "SELECT last_queued FROM operational_state WHERE id=1";
// Only events received by ?2: the storage node refuses a whole delivery holding one received
// ahead of its clock, as those kept from before a step of the clock back are. The unary plus keeps
// the planner on the delivery index.
constexpr std::string_view kUnstored =
    "SELECT seq,id,node_id,received,payload FROM operational_events WHERE stored=0 AND "
    "+received<=?2 ORDER BY seq LIMIT ?1";
constexpr std::string_view kDropCorrupt = "DELETE FROM operational_events WHERE seq=?1";
constexpr std::string_view kInsertDelivery =
    "INSERT INTO operational_deliveries(id,ids,count,created)VALUES(?1,?2,?3,?4)";
constexpr std::string_view kNoteQueued = "UPDATE operational_state SET last_queued=?1 WHERE id=1";
constexpr std::string_view kMovePacing =
    "UPDATE operational_state SET last_queued=last_queued+?1 WHERE id=1 AND last_queued<>0";
constexpr std::string_view kCapPacing =
    "UPDATE operational_state SET last_queued=?1 WHERE id=1 AND last_queued>?1";
constexpr std::string_view kDelivery = "SELECT ids,count FROM operational_deliveries WHERE id=?1";
constexpr std::string_view kDeliveryFailed = "UPDATE operational_state SET last_error=1 WHERE id=1";
constexpr std::string_view kMarkStored =
    "UPDATE operational_events SET stored=1 WHERE id=?1 AND stored=0";
constexpr std::string_view kAcknowledged =
    "UPDATE operational_state SET last_ack=?1,stored=MIN(9007199254740991,stored+?2),"
    "last_error=0 WHERE id=1";
constexpr std::string_view kState =
    "SELECT last_ack,stored,dropped,last_error FROM operational_state WHERE id=1";
constexpr std::string_view kWorkerLosses = "SELECT dropped FROM operational_workers";
constexpr std::string_view kQueuedEvents = "SELECT COUNT(*) FROM operational_events WHERE stored=0";
constexpr std::int64_t kMaxCount = 9007199254740991;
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
  std::vector<std::tuple<std::int64_t, std::int64_t>> candidates;
  while (!fits(totals) && budget > 0) {
    const std::int64_t page = std::clamp<std::int64_t>(
        totals.rows - kMaxStoredRows, std::min<std::int64_t>(kMinPage, budget), budget);
    candidates = oldest.rows<std::int64_t, std::int64_t>(after, page);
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

bool designated(const Coordinator& state) {
  return state.config().metrics_storage_node == build::kDesignatedStorageNode;
}

// Ends the deliveries that will never be confirmed, with their jobs; their events stay unstored
// and go out again in a later delivery.
void abandon_stale(sqlite::Database& db, std::int64_t now) {
  const auto stale = db.prepare(kStaleDeliveries).rows<std::string>(now - kRetentionSeconds);
  for (const std::string& id : stale) {
    job_table::remove(db, id);
    db.execute(kDeleteDelivery, id);
  }
}

// Queues the oldest unstored events received by `now` that fit one delivery. A stored copy that
// does not decode is deleted and counted lost instead of holding up every later delivery until it
// expires.
void queue_delivery(sqlite::Database& db, std::int64_t now) {
  struct Row {
    std::int64_t seq;
    std::string id;
    std::string node_id;
    std::int64_t received;
    std::string payload;
  };
  std::vector<Row> rows;
  {
    sqlite::Statement select = db.prepare(kUnstored);
    for (bool more = select.query(static_cast<std::int64_t>(kMaxDeliveryEvents), now); more;
         more = select.step()) {
      rows.push_back({select.column<std::int64_t>(0), select.column<std::string>(1),
                      select.column<std::string>(2), select.column<std::int64_t>(3),
                      select.column<std::string>(4)});
    }
  }
  worker_observations_protocol::StoreRequest request;
  request.batch_id = codec::new_uuid_v4();
  std::vector<std::string> ids;
  std::int64_t estimate = static_cast<std::int64_t>(kMaxDeliveryEvents);
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  std::int64_t corrupt = 0;
  for (Row& row : rows) {
    worker_observations_protocol::ReceivedEvent received;
    try {
      received.event = operational_events::Event::from_json(row.payload);
    } catch (const json::DecodeError&) {
      db.execute(kDropCorrupt, row.seq);
      ++corrupt;
      continue;
    }
    received.node_id = std::move(row.node_id);
    received.received_at = row.received;
    std::string text;
    try {
      received.write_json(text);
    } catch (const errors::Error&) {
      throw ApiError(503, std::string(kRefusal), std::current_exception());
    }
    estimate += static_cast<std::int64_t>(text.size()) + 1;
    if (estimate > kMaxDeliveryBytes) break;
    ids.push_back(std::move(row.id));
    earliest = std::min(earliest, row.received);
    request.events.push_back(std::move(received));
  }
  if (corrupt > 0) db.execute(kAddLost, corrupt);
  if (request.events.empty()) return;
  std::string payload;
  try {
    request.write_json(payload);
  } catch (const errors::Error&) {
    throw ApiError(503, std::string(kRefusal), std::current_exception());
  }
  job_table::queue(db, request.batch_id, job_kinds::kEventsStore, payload,
                   codec::hex_digest(crypto::sha256(payload)), now);
  db.execute(kInsertDelivery, request.batch_id, json::to_text(ids),
             static_cast<std::int64_t>(ids.size()), earliest);
  db.execute(kNoteQueued, now);
}

// The receipt's count when it is {"batch_id": `batch_id`, "stored_events": a non-negative
// integer, ...}.
std::optional<std::int64_t> receipt_count(const boost::json::value& result,
                                          std::string_view batch_id) {
  const boost::json::object* receipt = result.if_object();
  if (receipt == nullptr) return std::nullopt;
  const boost::json::value* id = receipt->if_contains("batch_id");
  const boost::json::value* stored = receipt->if_contains("stored_events");
  if (id == nullptr || !id->is_string() || id->get_string() != batch_id || stored == nullptr) {
    return std::nullopt;
  }
  if (stored->is_int64() && stored->get_int64() >= 0) return stored->get_int64();
  if (stored->is_uint64() &&
      stored->get_uint64() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(stored->get_uint64());
  }
  return std::nullopt;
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

void maintain(const Coordinator& state, sqlite::Database& db) {
  sqlite::Savepoint savepoint(db, "operational_maintenance");
  expire(db, state.clock());
  abandon_stale(db, state.clock().now_unix());
  const std::int64_t now = state.clock().now_unix();
  if (designated(state) && !*db.query_value<bool>(kDeliveryOpen) &&
      db.query_value<std::int64_t>(kLastQueued).value_or(0) <= now - kDeliverySpacingSeconds) {
    queue_delivery(db, now);
  }
  savepoint.release();
}

void move_pacing(sqlite::Database& db, std::int64_t seconds) { db.execute(kMovePacing, seconds); }

void cap_pacing(sqlite::Database& db, std::int64_t latest) { db.execute(kCapPacing, latest); }

void finish(const Coordinator& state, sqlite::Database& db, const Completion& report) {
  try {
    sqlite::Statement delivery = db.prepare(kDelivery);
    if (!delivery.query(report.job_id)) throw ApiError(409, std::string(kRefusal));
    const auto ids_text = delivery.column<std::string>(0);
    const auto count = delivery.column<std::int64_t>(1);
    delivery.reset();
    if (report.error) {
      db.execute(kDeliveryFailed);
      return;
    }
    if (!report.result || receipt_count(*report.result, report.job_id) != count) {
      throw ApiError(400, std::string(kRefusal));
    }
    std::vector<std::string> ids;
    try {
      ids = json::from_text<std::vector<std::string>>(ids_text);
    } catch (const json::DecodeError&) {
      throw ApiError(409, std::string(kRefusal), std::current_exception());
    }
    std::int64_t marked = 0;
    sqlite::Statement mark = db.prepare(kMarkStored);
    for (const std::string& id : ids) {
      mark.run(id);
      marked += db.changes();
    }
    db.execute(kAcknowledged, state.clock().now_unix(), marked);
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
}

boost::json::object storage(const Coordinator& state, sqlite::Database& db) {
  try {
    const bool configured = designated(state);
    std::optional<std::int64_t> last_ack;
    std::int64_t stored = 0;
    std::int64_t dropped = 0;
    bool failed = false;
    {
      sqlite::Statement row = db.prepare(kState);
      if (!row.query()) throw sqlite::Error(SQLITE_CORRUPT, "operational state missing");
      last_ack = row.column<std::optional<std::int64_t>>(0);
      stored = row.column<std::int64_t>(1);
      dropped = row.column<std::int64_t>(2);
      failed = row.column<std::int64_t>(3) == 1;
    }
    // Each count is at most 2^53 - 1: their sum saturates there instead of overflowing.
    for (const std::int64_t lost : db.prepare(kWorkerLosses).rows<std::int64_t>()) {
      dropped = std::min(kMaxCount, dropped + std::clamp<std::int64_t>(lost, 0, kMaxCount));
    }
    const std::int64_t queued = *db.query_value<std::int64_t>(kQueuedEvents);
    std::string_view status = "unconfigured";
    if (configured) {
      if (failed) {
        status = "error";
      } else if (!worker_observations::available(state, db, job_kinds::kEventsStore)) {
        status = "awaiting_worker";
      } else if (last_ack && queued == 0) {
        status = "healthy";
      } else {
        status = "pending";
      }
    }
    boost::json::object block;
    block["configured"] = configured;
    block["node_id"] = configured
                           ? boost::json::value(boost::json::string(build::kDesignatedStorageNode))
                           : nullptr;
    block["status"] = status;
    block["queued_events"] = queued;
    block["stored_events"] = stored;
    block["dropped_events"] = dropped;
    block["last_ack_at"] =
        last_ack ? boost::json::value(boost::json::string(iso(*last_ack))) : nullptr;
    return block;
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
}

std::optional<bool> local_buffer(sqlite::Database& db, std::string_view node_id, std::int64_t now) {
  return db.query_value<bool>(kBuffer, node_id, now - kRetentionSeconds);
}

}  // namespace coordinator::operational_control
