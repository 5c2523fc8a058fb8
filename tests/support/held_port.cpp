#include "support/held_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace support {
namespace {

[[noreturn]] void fail(const std::string& step, int error) {
  throw std::runtime_error("held port: " + step + ": " + std::strerror(error));
}

// A TCP socket of `family` that allows address reuse; throws when it cannot be made.
int reusable_socket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket", errno);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)) {
    const int error = errno;
    ::close(fd);
    fail("setsockopt", error);
  }
  return fd;
}

// Binds `fd` to ::1 at `port`; the errno of a failed bind, or 0.
int bind_ipv6(int fd, std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

}  // namespace

HeldPort::HeldPort(Loopbacks loopbacks) {
  // The system picks the IPv4 port; ::1 may have that port taken by someone else, so a few picks
  // are tried before giving up.
  for (int attempt = 0; attempt < 20; ++attempt) {
    ipv4_ = reusable_socket(AF_INET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(ipv4_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(ipv4_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      ::close(ipv4_);
      fail("bind 127.0.0.1", error);
    }
    port_ = ntohs(address.sin_port);
    if (loopbacks == Loopbacks::kIpv4) return;
    ipv6_ = reusable_socket(AF_INET6);
    const int error = bind_ipv6(ipv6_, port_);
    if (error == 0) return;
    ::close(ipv6_);
    ::close(ipv4_);
    ipv6_ = ipv4_ = -1;
    if (error != EADDRINUSE) fail("bind ::1", error);
  }
  throw std::runtime_error("held port: no port free on both 127.0.0.1 and ::1");
}

HeldPort::~HeldPort() {
  if (ipv6_ >= 0) ::close(ipv6_);
  if (ipv4_ >= 0) ::close(ipv4_);
}

}  // namespace support
