// A loopback TCP port that nothing listens on right now, for servers started by tests.
#pragma once

#include <cstdint>

namespace support {

// Asks the system for an unused port on 127.0.0.1 and releases it at once. Another process could
// take it before the test binds it; the system hands out ports in a way that makes this rare.
std::uint16_t free_port();

}  // namespace support
