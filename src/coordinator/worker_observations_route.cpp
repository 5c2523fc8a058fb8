#include "coordinator/worker_observations_route.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/operational_control.hpp"
#include "coordinator/store.hpp"
#include "coordinator/upkeep.hpp"
#include "coordinator/worker_observations.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "protocol/job_kinds.hpp"
#include "protocol/wire_enums.hpp"
#include "telemetry/worker_observations_protocol.hpp"

namespace coordinator::worker_observations {
namespace {

using worker_observations_protocol::QueryRequest;

// Longest cursor the route takes; a storage node's continuation is two bytes shorter, for "m-".
constexpr std::size_t kMaxCursorBytes = 256;

constexpr std::string_view kInsertQuery =
    "INSERT INTO worker_queries VALUES(?1,?2,?3,?4,'pending',NULL)";

// The stored page with the answer's members set on it, in their order (a member the page already
// holds keeps its place).
std::string with_members(boost::json::object page, boost::json::object members) {
  for (auto& member : members) page[member.key()] = std::move(member.value());
  return json::serialize(page);
}

// The local page's text with the answer's members appended: it holds only the four page keys, so
// appending writes what setting them on the page object would.
std::string with_members(std::string page, const boost::json::object& members) {
  page.pop_back();
  for (const auto& member : members) {
    page += ',';
    json::write_string(page, member.key());
    page += ':';
    json::write_value(page, member.value());
  }
  page += '}';
  return page;
}

// The route's steps after the upkeep. With `probe` (a read whose changes are all rolled back)
// nothing is answered where the storage node's path would be taken: that path may write.
std::optional<Response> answer(const Coordinator& state, sqlite::Database& db,
                               const Request& request, bool probe) {
  sqlite::Savepoint transaction(db, "request");
  PageText local = fallback(db, request, state.clock().now_unix());
  // The storage node's page, when it is the answer.
  std::optional<boost::json::object> cached;
  const std::int64_t now = state.clock().now_unix();
  std::string_view outcome = "unavailable";
  std::string_view source = "coordinator";
  std::string_view actual_range = request.view == wire::HistoryView::logs
                                      ? json::enum_text(request.range)
                                      : json::enum_text(wire::HistoryRange::hour);
  std::int64_t observed = now;

  const bool storage_path = !is_local_cursor(request.cursor) &&
                            database([&] { return available(state, db, job_kinds::kEventsQuery); });
  if (storage_path && probe) return std::nullopt;
  if (storage_path) {
    if (request.cursor && !cursor_starts_with(request.cursor, "m-")) refuse();
    const std::string key = cache_key(request);
    const std::optional<store::WorkerQuery> row =
        database([&] { return store::worker_query_by_key(db, key); });
    if (row && row->status == "ready" && row->result && row->created >= now - kReadySeconds) {
      boost::json::value stored;
      try {
        stored = json::value_from_tree(json::parse(*row->result));
      } catch (const errors::Error&) {
        refuse();
      }
      if (!stored.is_object()) refuse();
      cached = std::move(stored.get_object());
      outcome = "ready";
      source = "mongodb";
      actual_range = json::enum_text(request.range);
      observed = row->created;
    } else if (is_pending_recent(row, now)) {
      outcome = "pending";
    } else if (!is_recent_failure(row, now)) {
      database([&] {
        if (row) {
          job_table::remove(db, row->id);
          store::delete_worker_query(db, key);
        }
        return 0;
      });
      if (database([&] { return store::count_worker_queries(db); }) < kMaxQueries) {
        QueryRequest asked;
        asked.query_id = codec::new_uuid_v4();
        asked.node_id = request.node_id;
        asked.range = request.range;
        asked.view = request.view;
        if (request.cursor) asked.cursor = std::string(storage_cursor(*request.cursor));
        asked.limit = kPageEvents;
        asked.from = now - wire::range_seconds(request.range);
        asked.until = now;
        std::string payload;
        try {
          payload = asked.to_json();
        } catch (const errors::Error&) {
          refuse();
        }
        database([&] {
          db.execute(kInsertQuery, key, asked.query_id, payload, now);
          job_table::queue(db, asked.query_id, job_kinds::kEventsQuery, payload,
                           codec::hex_digest(crypto::sha256(payload)), now);
          return 0;
        });
        outcome = "pending";
      }
    }
  }

  // Statistics the coordinator holds are an answer in themselves; a pending one waits for more.
  if (source == "coordinator" && request.view == wire::HistoryView::stats &&
      outcome == "unavailable" && local.has_samples) {
    outcome = "ready";
  }
  boost::json::object members;
  members["node_id"] = request.node_id;
  members["range"] = json::enum_text(request.range);
  members["view"] = json::enum_text(request.view);
  members["state"] = outcome;
  members["source"] = source;
  members["actual_range"] = actual_range;
  members["observed_at"] = iso(observed);
  boost::json::object storage = operational_control::storage(state, db);
  const std::optional<bool> buffer =
      database([&] { return operational_control::local_buffer(db, request.node_id, now); });
  storage["local_buffer_available"] = buffer ? boost::json::value(*buffer) : nullptr;
  members["storage"] = std::move(storage);
  transaction.release();
  return Response::json(200, cached ? with_members(std::move(*cached), std::move(members))
                                    : with_members(std::move(local.text), members));
}

// The local page answered without a write: when no upkeep step can change anything now and no
// other thread holds the database, the upkeep and the route's steps run in a transaction that is
// rolled back. Nothing where the write path must answer: the database is busy, the upkeep is due,
// the storage node's path is taken, or anything failed (the write path then meets the same
// failure in its own order).
std::optional<Response> read_only(const Coordinator& state, const Request& request) {
  return state
      .try_db([&](sqlite::Database& db) -> std::optional<Response> {
        std::optional<Response> page;
        try {
          reap_and_roll_back(state, db, [&] { page = answer(state, db, request, true); });
        } catch (const errors::Error&) {
          return std::nullopt;
        }
        return page;
      })
      .value_or(std::nullopt);
}

}  // namespace

Staged query(const Coordinator& state, const Headers& headers, Request request) {
  Coordinator::auth(headers, state.producer_token());
  if (!state.config().nodes.contains(request.node_id)) refuse();
  if (request.cursor &&
      (!cursor_text(*request.cursor, kMaxCursorBytes) || request.view != wire::HistoryView::logs)) {
    refuse();
  }
  if (std::optional<Response> page = read_only(state, request)) return std::move(*page);
  return stage([&state, request = std::move(request)](sqlite::Database& db) {
    return *answer(state, db, request, false);
  });
}

}  // namespace coordinator::worker_observations
