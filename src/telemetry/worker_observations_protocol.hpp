// The records that carry worker observations between the coordinator and the designated storage
// node: an operational event as the coordinator received it, the payload of an event storage job,
// and the payload of a history query job with the position of a history page.
//
// Every record is read strictly by the record codec (unknown, missing and repeated keys refused;
// the array of values in field order also accepted) and written as compact JSON with its keys in
// field order. The text a writer produces is what gets sealed, stored and compared, so writers
// never vary it.
//
// Plain values; every function is stateless and may be called from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "protocol/wire_enums.hpp"
#include "telemetry/operational_events.hpp"

namespace worker_observations_protocol {

// Most events one storage job carries.
inline constexpr std::size_t kMaxStoredEventsPerBatch = 128;

// One operational event stamped by the coordinator with the node that sent it and the unix time
// at which it arrived.
struct ReceivedEvent {
  std::string node_id;
  std::int64_t received_at = 0;
  operational_events::Event event;

  // Decodes a JSON value; throws json::DecodeError and never yields a partial record.
  static ReceivedEvent from_value(const boost::json::value& value);
  // Appends the compact JSON text: node_id, received_at, then the event's canonical text.
  void write_json(std::string& out) const;

  friend bool operator==(const ReceivedEvent&, const ReceivedEvent&) = default;
};
BOOST_DESCRIBE_STRUCT(ReceivedEvent, (), (node_id, received_at, event))

// The payload of an event storage job: a batch id (canonical UUID) and 1 to 128 events.
struct StoreRequest {
  std::string batch_id;
  std::vector<ReceivedEvent> events;

  static StoreRequest from_value(const boost::json::value& value);
  void write_json(std::string& out) const;

  friend bool operator==(const StoreRequest&, const StoreRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(StoreRequest, (), (batch_id, events))

// The payload of a history query job: which node, which window and view, and for the logs view
// the page size and the position after the previous page (absent for the first page).
struct QueryRequest {
  std::string query_id;
  std::string node_id;
  wire::HistoryRange range = wire::HistoryRange::hour;
  wire::HistoryView view = wire::HistoryView::stats;
  std::optional<std::string> cursor;
  std::uint32_t limit = 0;
  std::int64_t from = 0;
  std::int64_t until = 0;

  static QueryRequest from_value(const boost::json::value& value);
  // The compact JSON payload, keys in field order, an absent cursor written as null.
  std::string to_json() const;
  // The position of `key` in field order (0 for query_id to 7 for until), or the decoder's
  // unknown-field error naming the eight keys.
  static std::size_t field_index(std::string_view key);

  friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(QueryRequest, (),
                      (query_id, node_id, range, view, cursor, limit, from, until))

// The position after the last event of a history page: its receipt time and event id.
//
// Its text travels in the next page's request: URL-safe base64 without padding of the record's
// compact JSON ({"received_at":N,"id":"..."}). Only that one spelling of a position is accepted,
// so equal positions are equal texts.
struct Cursor {
  std::int64_t received_at = 0;
  std::string id;

  // The cursor text of this position.
  std::string to_text() const;
  // Reads a cursor text. Throws the base64 decoder's errors (padding, foreign characters, loose
  // trailing bits), "noncanonical cursor" when the text is not what to_text would write for its
  // bytes, and the record decoding errors of the JSON inside (which may also come in any key
  // order, with white space around, or as the array [received_at, id]). Checks neither the id
  // nor the time: the window does that.
  static Cursor from_text(std::string_view text);

  friend bool operator==(const Cursor&, const Cursor&) = default;
};
BOOST_DESCRIBE_STRUCT(Cursor, (), (received_at, id))

}  // namespace worker_observations_protocol
