// The node control helper mode: carries out one operator node-control request (inspect, prepare
// the boot service, restart) that the desktop application wrote into the account's private state
// directory, talking to the application over the Unix socket beside it.
//
// Only the request id check is part of this build; every later step fails with the helper's one
// fixed error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "node/node_control_privileged.hpp"

namespace node_control_helper {

// What a request asks of the helper.
using node_control::HelperOperation;

// Serves the request `request_id`; returns status 0 once the answer was sent. Throws the UUID
// parser's error for a request id that is no UUID, else "fixed node control helper could not
// complete" for any failure.
boost::asio::awaitable<int> run(std::string request_id);

}  // namespace node_control_helper
