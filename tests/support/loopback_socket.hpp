// Plain socket steps that the test relays share: connecting to a loopback port and sending a
// whole buffer. Blocking; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace support {

// A connected TCP socket to 127.0.0.1:`port`, or -1.
int connect_loopback(std::uint16_t port);

// Sends all `size` bytes of `data` on `fd` (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, const char* data, std::size_t size);

}  // namespace support
