// A plain TCP relay on 127.0.0.1 that counts the connections it accepts, for tests that measure
// how many connections a real client opens (a proxy in front of a server, as in a deployment).
//
// Every accepted connection is joined to a new connection to the backend port and bytes are moved
// both ways until either side closes; the other side is then closed as well. Connections are
// served on threads of their own. connections() may be called from any thread; the relay is built
// and destroyed by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace support {

class TcpRelay {
 public:
  // Listens on a free loopback port and relays to 127.0.0.1:`backend_port`.
  explicit TcpRelay(std::uint16_t backend_port);
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  // Closes the port and every relayed connection.
  ~TcpRelay();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace support
