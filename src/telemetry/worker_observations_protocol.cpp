#include "telemetry/worker_observations_protocol.hpp"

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

}  // namespace worker_observations_protocol
