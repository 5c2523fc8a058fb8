// The capacity reports of the workers (POST /v1/nodes/capacity): the latest accepted report of each
// node in `node_capacity`, its upkeep, and the "worker_capacity" block of the status view.
//
// receive_capacity() takes the database lock itself; the other functions take the caller's
// connection inside its transaction, with the lock held. Database failures are sqlite::Error.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/http_message.hpp"
#include "protocol/capacity_report.hpp"
#include "core/json.hpp"

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace worker_capacity_control {

// The body of POST /v1/nodes/capacity.
struct Report {
  std::string node_id;
  worker_capacity::Capacity capacity;
};
BOOST_DESCRIBE_STRUCT(Report, (), (node_id, capacity))

// Keeps the node's report: 401 "unauthorized", 400 "invalid worker capacity", 409 "heartbeat
// required", 500 "database unavailable"; 200 {"ok":true}.
Response receive_capacity(const Coordinator& state, const Headers& headers, const Report& report);

// Deletes reports older than the retention and those of nodes no longer enrolled.
void maintain(const Coordinator& state, sqlite::Database& db);

// The node's capacity block judged at the clock's time, or nullopt without a readable report.
std::optional<boost::json::object> node_summary(const Coordinator& state, sqlite::Database& db,
                                                std::string_view node_id);

}  // namespace worker_capacity_control
}  // namespace coordinator
