/*
 * Sets up loopback TCP sockets and runs a relay's connections, one acceptor thread plus one thread
 * per client. The acceptor polls the listener beside an eventfd; stopping writes to that eventfd,
 * which wakes the acceptor and anyone else polling it. The set of open sockets, shared under the
 * mutex, lets stopping wake threads blocked in socket calls before it joins them.
 */
#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace support {

int listen_loopback(int backlog, std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // close() may overwrite errno, which the caller reads.
    const int code = errno;
    ::close(listener);
    errno = code;
    return -1;
  }
  // The bind asked for port 0, so the kernel's choice is known only from getsockname.
  port = ntohs(address.sin_port);
  return listener;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    // send may take only part: with 10 bytes left and 4 taken, the next round sends 6 from data +
    // 4.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

RelayThreads::RelayThreads() : stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (stop_ < 0) throw std::runtime_error("relay: cannot make its stop event");
}

RelayThreads::~RelayThreads() {
  stop();
  ::close(stop_);
}

void RelayThreads::start(int listener, Serve serve) {
  listener_ = listener;
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void RelayThreads::stop() {
  // Not joinable before start() or after an earlier stop(), so the destructor can call this
  // unconditionally.
  if (!acceptor_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
  // Joined first, so that no connection is added after the shutdown pass below.
  acceptor_.join();
  {
    // Unblocks handshakes and reads in progress.
    std::lock_guard guard(mutex_);
    for (const int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex: each ending thread needs it in track(), and nothing adds to threads_
  // any more.
  for (std::thread& thread : threads_) thread.join();
  ::close(listener_);
}

void RelayThreads::track(int fd, bool add) {
  std::lock_guard guard(mutex_);
  if (add) {
    open_sockets_.insert(fd);
  } else {
    open_sockets_.erase(fd);
  }
}

void RelayThreads::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard guard(mutex_);
    open_sockets_.insert(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      // Untracked before the close, since the kernel may reuse the number at once and stop() would
      // then shut down an unrelated socket.
      track(fd, false);
      ::close(fd);
    });
  }
}

}  // namespace support
