#include "platform/socket_peer.hpp"

#include <sys/socket.h>

namespace socket_peer {

std::optional<std::uint32_t> peer_uid(int fd) {
  sockaddr_storage address{};
  socklen_t address_length = sizeof address;
  // SO_PEERCRED answers for other socket families too (with made-up ids), so the family is
  // checked first.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0 ||
      address.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  // An unconnected socket reports no process and the overflow ids.
  if (credentials.pid == 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace socket_peer
