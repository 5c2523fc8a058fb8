// Waiting without end: the body of a long-lived task whose work is not part of this build.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace worker {

// Completes only by cancellation (operation_aborted).
boost::asio::awaitable<void> idle();

}  // namespace worker
