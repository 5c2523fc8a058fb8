// The health reports of the workers (POST /v1/nodes/health): the latest accepted report of each
// node in `node_health`, its upkeep, and the "worker_health" block of the status view.
//
// receive_health() takes the database lock itself; the other functions take the caller's
// connection inside its transaction, with the lock held. Database failures are sqlite::Error.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/http_message.hpp"
#include "protocol/health_report.hpp"
#include "core/json.hpp"

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace worker_health_control {

// The body of POST /v1/nodes/health.
struct HealthReport {
  std::string node_id;
  worker_health::WorkerHealth health;
};
BOOST_DESCRIBE_STRUCT(HealthReport, (), (node_id, health))

// Keeps the node's report: 401 "unauthorized", 400 "invalid worker health", 409 "heartbeat
// required", 500 "database unavailable"; 200 {"ok":true}.
Response receive_health(const Coordinator& state, const Headers& headers,
                        const HealthReport& report);

// Deletes reports older than the retention and those of nodes no longer enrolled.
void maintain(const Coordinator& state, sqlite::Database& db);

// The node's health block judged at the clock's time, or nullopt without a readable report.
std::optional<boost::json::object> node_summary(const Coordinator& state, sqlite::Database& db,
                                                std::string_view node_id);

}  // namespace worker_health_control
}  // namespace coordinator
