#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loopback_socket.hpp"

namespace support {

struct TcpRelay::State {
  std::uint16_t backend = 0;
  std::uint16_t port = 0;
  int listener = -1;
  int stop = -1;  // eventfd, readable once the relay stops
  std::atomic<std::size_t> accepted{0};
  std::thread acceptor;
  std::mutex mutex;
  std::set<int> open_sockets;       // guarded by mutex
  std::vector<std::thread> relays;  // guarded by mutex

  void track(int fd, bool add) {
    std::lock_guard guard(mutex);
    if (add) {
      open_sockets.insert(fd);
    } else {
      open_sockets.erase(fd);
    }
  }

  void relay(int client) {
    const int backend_fd = connect_loopback(backend);
    if (backend_fd >= 0) {
      track(backend_fd, true);
      char buffer[16384];
      bool open = true;
      while (open) {
        pollfd fds[3] = {{client, POLLIN, 0}, {backend_fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if ((fds[2].revents & POLLIN) != 0) break;
        const int ends[2][2] = {{client, backend_fd}, {backend_fd, client}};
        for (int i = 0; i < 2 && open; ++i) {
          if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          const ssize_t n = ::recv(ends[i][0], buffer, sizeof buffer, 0);
          open = n > 0 && send_all(ends[i][1], buffer, static_cast<std::size_t>(n));
        }
      }
      track(backend_fd, false);
      ::close(backend_fd);
    }
    track(client, false);
    ::close(client);
  }

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      std::lock_guard guard(mutex);
      open_sockets.insert(fd);
      relays.emplace_back([this, fd] { relay(fd); });
    }
  }
};

TcpRelay::TcpRelay(std::uint16_t backend_port) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // A side that goes away while the relay writes must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  s.backend = backend_port;
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(s.listener, 16) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (s.listener >= 0) ::close(s.listener);
    throw std::runtime_error("TCP relay: cannot listen");
  }
  s.port = ntohs(address.sin_port);
  s.stop = ::eventfd(0, EFD_CLOEXEC);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

TcpRelay::~TcpRelay() {
  State& s = *state_;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(s.stop, &one, sizeof one);
  s.acceptor.join();
  {
    std::lock_guard guard(s.mutex);
    for (const int fd : s.open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& relay : s.relays) relay.join();
  ::close(s.listener);
  ::close(s.stop);
}

std::uint16_t TcpRelay::port() const { return state_->port; }

std::string TcpRelay::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

std::size_t TcpRelay::connections() const { return state_->accepted; }

}  // namespace support
