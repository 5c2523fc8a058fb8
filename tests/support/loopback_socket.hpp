// Plain socket steps that the test relays share: listening on and connecting to a loopback port,
// sending a whole buffer, and the threads that accept and serve a relay's connections. Blocking.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace support {

// A TCP socket listening on a free port of 127.0.0.1 with room for `backlog` connections, its
// port in `port`; -1 with errno set when it cannot be had.
int listen_loopback(int backlog, std::uint16_t& port);

// A connected TCP socket to 127.0.0.1:`port`, or -1.
int connect_loopback(std::uint16_t port);

// Sends all `size` bytes of `data` on `fd` (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, const char* data, std::size_t size);

// The threads of a relay: one accepts on a listening socket until the relay stops, and each
// accepted connection is served on a thread of its own, which closes the client socket once
// `serve` returns. Sockets a connection opens are tracked, so that stopping shuts them down; a
// connection polls stop_event() to notice the stop. Built, started and stopped by one thread;
// track() and accepted() from any.
class RelayThreads {
 public:
  using Serve = std::function<void(int client)>;

  // Throws std::runtime_error when the stop event cannot be made.
  RelayThreads();
  RelayThreads(const RelayThreads&) = delete;
  RelayThreads& operator=(const RelayThreads&) = delete;
  // Stops, if started.
  ~RelayThreads();

  // Takes `listener` (bound and listening) and starts accepting.
  void start(int listener, Serve serve);
  // Ends accepting, shuts down every tracked socket, waits for every connection's thread and
  // closes the listener. Once only; later calls do nothing.
  void stop();

  // An eventfd that becomes readable once stopping begins.
  int stop_event() const { return stop_; }
  // Adds or removes a socket that stop() must shut down.
  void track(int fd, bool add);
  // Connections accepted so far.
  std::size_t accepted() const { return accepted_; }

 private:
  void accept_loop();

  int stop_ = -1;
  int listener_ = -1;
  Serve serve_;
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_sockets_;        // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
};

}  // namespace support
