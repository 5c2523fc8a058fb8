// Operator names of nodes (`node_labels`): the override of the label a node reports in its
// heartbeats, changed only against the revision the operator last saw, served by GET
// /v1/node-labels/{node} and POST /v1/node-labels, and the naming block that the status view shows
// for every node.
//
// The handlers take the database lock themselves; naming() and default_label() take the caller's
// connection, with the lock held. POST reads, compares and writes in one transaction, so of two
// changes against the same revision exactly one is accepted. name_valid() is pure.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "coordinator/http_message.hpp"
#include "core/json.hpp"

namespace sqlite {
class Database;
}

namespace coordinator {

class Coordinator;

namespace node_labels {

// The body of POST /v1/node-labels.
struct LabelRequest {
  std::string node_id;
  // Empty, or only white space, clears the override.
  std::string name;
  std::uint64_t expected_revision = 0;
};
BOOST_DESCRIBE_STRUCT(LabelRequest, (), (node_id, name, expected_revision))

// True when a trimmed name (valid UTF-8) has at most 256 bytes and 64 characters and holds no
// control, format or private-use character. The empty name is valid.
bool name_valid(std::string_view name);

// The label of the node's last heartbeat, or the node id when it has sent none.
std::string default_label(sqlite::Database& db, std::string_view node_id);

// {"node_id", "label", "default_label", "name_revision"}: the override when one is set, else
// `default_label`, and the override's revision (0 without a row). Throws ApiError 500 "database
// unavailable" on any database failure, a value of the wrong type included.
boost::json::object naming(sqlite::Database& db, std::string_view node_id,
                           std::string_view default_label);

// GET /v1/node-labels/{node}: the naming block of an enrolled node; 401 "unauthorized", 404 "node
// unavailable", 500 "database unavailable".
Response get_label(const Coordinator& state, const Headers& headers, std::string_view node_id);

// POST /v1/node-labels: stores the trimmed name (NULL when empty) as the next revision and answers
// the naming block read after the change; 401 "unauthorized", 400 "invalid node name", 409 "node
// name changed", 500 "database unavailable". A refused change writes nothing.
Response set_label(const Coordinator& state, const Headers& headers, const LabelRequest& request);

}  // namespace node_labels
}  // namespace coordinator
