// The one intake of the reports that workers send about themselves (health and capacity): each
// kind keeps the latest accepted report of every node in a table of its own, prunes reports that
// are too old or belong to nodes no longer enrolled, and shows the stored report with how old it
// is. A kind is its record (with its valid() rule), its table's statements and its refusal.
//
// The stored text is always the decoded record written again, never the request body, and a stored
// report is decoded and checked again before it is shown: one that no longer decodes or passes its
// rule is hidden, never an error.
//
// receive() takes the database lock itself; the other functions take the caller's connection,
// run inside whatever transaction the caller has open, and need the lock held. Database failures
// are sqlite::Error (ApiError from receive()).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/api_error.hpp"
#include "coordinator/http_message.hpp"
#include "core/json.hpp"

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace node_reports {

// A report is fresh while it is at most this many seconds old (and not from the future).
inline constexpr std::int64_t kFreshSeconds = 30;

// The table of one kind of report and the message that refuses a report breaking its rule.
struct Kind {
  // ?1 node id, ?2 stored JSON, ?3 time of acceptance; replaces the node's earlier report.
  std::string_view upsert;
  // ?1 cut-off: deletes the reports received before it.
  std::string_view delete_older;
  // The node ids of every stored report.
  std::string_view select_nodes;
  // ?1 node id.
  std::string_view delete_node;
  // ?1 node id: the stored JSON and its time of acceptance.
  std::string_view select_report;
  // The 400 answer of a report that breaks the rule.
  std::string_view invalid;
};

// The node-token check of an intake: 401 "unauthorized" unless `node_id` is enrolled and the
// request carries its token.
void check_node(const Coordinator& state, const Headers& headers, std::string_view node_id);

// Stores `stored_json` as the node's report in one transaction: 409 "heartbeat required" for a
// node without a heartbeat row, then the kind's upkeep, then the upsert at the clock's time.
// Answers 200 {"ok":true}; any database failure is 500 "database unavailable" and keeps nothing.
Response store(const Coordinator& state, std::string_view node_id, const std::string& stored_json,
               const Kind& kind);

// The upkeep of a kind: deletes the reports older than the configured retention (one exactly at the
// cut-off stays) and those of nodes no longer enrolled. The first database error passes; earlier
// deletions stay part of the caller's transaction.
void maintain(const Coordinator& state, sqlite::Database& db, const Kind& kind);

// The stored JSON and time of acceptance of the node's report.
struct Stored {
  std::string json;
  std::int64_t received_at = 0;
};
std::optional<Stored> stored(sqlite::Database& db, std::string_view node_id, const Kind& kind);

// Adds "received_at" (RFC 3339), "age_seconds" (0 for a time in the future) and "fresh" to a
// block, judged at `now`.
void add_reception(boost::json::object& block, std::int64_t received_at, std::int64_t now);

// The whole intake of one report: node check, rule, the record written again, store().
template <class Record>
Response receive(const Coordinator& state, const Headers& headers, std::string_view node_id,
                 const Record& record, const Kind& kind) {
  check_node(state, headers, node_id);
  if (!record.valid()) throw ApiError(400, std::string(kind.invalid));
  return store(state, node_id, json::to_text(record), kind);
}

// The node's block: the stored record's keys followed by the reception keys, judged at `now`; no
// block without a report or when the stored text no longer decodes or passes the rule.
template <class Record>
std::optional<boost::json::object> block(sqlite::Database& db, std::string_view node_id,
                                         std::int64_t now, const Kind& kind) {
  std::optional<Stored> row = stored(db, node_id, kind);
  if (!row) return std::nullopt;
  Record record;
  try {
    record = json::from_text<Record>(row->json);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
  if (!record.valid()) return std::nullopt;
  boost::json::value written = json::to_value(record);
  if (!written.is_object()) return std::nullopt;
  boost::json::object out = std::move(written.as_object());
  add_reception(out, row->received_at, now);
  return out;
}

}  // namespace node_reports
}  // namespace coordinator
