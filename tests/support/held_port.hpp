// A loopback TCP port held by a socket that is bound to it and never listens.
//
// A connection to a held port is refused, and the system hands the port to no one else while it
// is held: neither a bind to port 0 nor an outgoing connection's local port lands on it. The
// socket allows address reuse, so a server that allows it too (the coordinator, PostgreSQL,
// nginx) can bind the same address and listen there: a test can name the port in a server's
// configuration before the server starts, and start the server on it again, with no window in
// which another process takes it. One HeldPort belongs to one test thread.
#pragma once

#include <cstdint>

namespace support {

class HeldPort {
 public:
  enum class Loopbacks { kIpv4, kIpv4AndIpv6 };

  // Holds a port of 127.0.0.1, and with kIpv4AndIpv6 the same port of ::1. Throws
  // std::runtime_error when no port can be had.
  explicit HeldPort(Loopbacks loopbacks = Loopbacks::kIpv4);
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // Lets go of the port.
  ~HeldPort();

  std::uint16_t port() const { return port_; }

 private:
  int ipv4_ = -1;
  int ipv6_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace support
