/*
 * Joins each accepted client to a new backend connection and copies bytes between them. One loop
 * serves both directions, sending each chunk on before it reads again, so nothing is held back
 * when it ends. The stop event shares the poll, which has no timeout, so an idle relay can still
 * be ended.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "support/loopback_socket.hpp"

namespace support {

struct TcpRelay::State {
  std::uint16_t backend = 0;
  std::uint16_t port = 0;
  RelayThreads threads;

  void relay(int client) {
    const int backend_fd = connect_loopback(backend);
    if (backend_fd < 0) return;
    threads.track(backend_fd, true);
    char buffer[16384];
    bool open = true;
    while (open) {
      pollfd fds[3] = {
          {client, POLLIN, 0}, {backend_fd, POLLIN, 0}, {threads.stop_event(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[2].revents & POLLIN) != 0) break;
      const int ends[2][2] = {{client, backend_fd}, {backend_fd, client}};
      for (int i = 0; i < 2 && open; ++i) {
        // A hang-up or error may come without POLLIN; recv then returns 0 or less and ends the
        // loop, where skipping it would make poll return at once forever.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(ends[i][0], buffer, sizeof buffer, 0);
        open = n > 0 && send_all(ends[i][1], buffer, static_cast<std::size_t>(n));
      }
    }
    // Untracked before the close, since a closed descriptor's number can be reused by another
    // thread at once.
    threads.track(backend_fd, false);
    ::close(backend_fd);
  }
};

TcpRelay::TcpRelay(std::uint16_t backend_port) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // A side that goes away while the relay writes must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // Set before the threads start, because relay reads it from them.
  s.backend = backend_port;
  const int listener = listen_loopback(16, s.port);
  if (listener < 0) throw std::runtime_error("TCP relay: cannot listen");
  s.threads.start(listener, [&s](int client) { s.relay(client); });
}

TcpRelay::~TcpRelay() = default;

std::uint16_t TcpRelay::port() const { return state_->port; }

std::string TcpRelay::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

std::size_t TcpRelay::connections() const { return state_->threads.accepted(); }

}  // namespace support
