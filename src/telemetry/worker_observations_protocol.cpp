/*
 * Leaves reading and writing of the records to the json codec, which works from the struct
 * descriptions, and adds one layer of its own: a cursor is the record's JSON text wrapped in
 * base64url.
 */
#include "telemetry/worker_observations_protocol.hpp"

#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"

namespace worker_observations_protocol {

ReceivedEvent ReceivedEvent::from_value(const boost::json::value& value) {
  return json::from_value<ReceivedEvent>(value);
}

void ReceivedEvent::write_json(std::string& out) const { json::append_text(out, *this); }

StoreRequest StoreRequest::from_value(const boost::json::value& value) {
  return json::from_value<StoreRequest>(value);
}

void StoreRequest::write_json(std::string& out) const { json::append_text(out, *this); }

QueryRequest QueryRequest::from_value(const boost::json::value& value) {
  return json::from_value<QueryRequest>(value);
}

std::string QueryRequest::to_json() const { return json::to_text(*this); }

std::size_t QueryRequest::field_index(std::string_view key) {
  return json::field_index<QueryRequest>(key);
}

std::string Cursor::to_text() const {
  return codec::base64url_encode(codec::as_bytes(json::to_text(*this)));
}

Cursor Cursor::from_text(std::string_view text) {
  const std::vector<std::uint8_t> bytes = codec::base64url_decode(text);
  // Encoding the decoded bytes again must give back the same text, so two different texts never
  // pass for the same bytes. This has to compare the text itself, as the JSON decoder below sees
  // only the bytes.
  if (codec::base64url_encode(bytes) != text) throw errors::Error("noncanonical cursor");
  return json::from_text<Cursor>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace worker_observations_protocol
