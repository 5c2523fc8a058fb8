// The worker role of a node: validates its configuration, attests the host, prepares its
// capabilities and runs the claim loop until it stops.
//
// Only the configuration check is part of this build; a valid configuration then fails with a
// fixed error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"

namespace worker {

// Runs the worker role of `config` (as read from its file, not yet validated). Returns 0 after an
// orderly drain, 75 after an activated update, 1 after a fatal stop; throws a start-up failure,
// the configuration's validation error first of all.
boost::asio::awaitable<int> run(config::WorkerConfig config);

}  // namespace worker
