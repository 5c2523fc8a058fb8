// The coordinator's HTTP/1.1 server: accepts connections on the loopback listener and walks every
// request through the router's steps (see router.hpp). This and the body reading it hands requests
// to (request_body) are the only places the HTTP library is used on the coordinator's side; the
// routes' permits are in route_permits.
//
// A request's header is read first; the route's concurrency permit is taken (8 in flight per route
// and method, the rest wait in arrival order); the token is checked; a JSON body's type and
// declared length are checked before a byte of it is read (answering 100 Continue only then); the
// body is read under the route's limit; the handler runs on the blocking pool (streaming routes on
// the connection; a handler that never blocks, with a body of at most 64 KiB, runs on the
// connection's thread); a handler that stages a write gives back its pool thread and handler slot,
// keeping its route permit, while the write waits for its group (Coordinator::enqueue_write), and
// is answered once the group has committed. A connection whose request body was not read whole is
// closed after the answer. An answer's body is a string, a file, or a body produced while it is
// sent (a BodySource), which the kernel may copy from its file straight to the socket; one that
// ends short of its announced length closes the connection unfinished.
//
// Deadlines: a request head must arrive within ServerOptions::head_timeout of the previous answer
// (or the accept); each read of a body and each write of an answer must make progress within its
// idle limit. A connection that misses one is closed, and its request gives back its route permit.
// Handlers in flight across all routes are capped below the blocking pool's size, so that they
// can never occupy every thread. At most ServerOptions::max_connections are
// open: above that the oldest connection waiting for a request is closed to make room, and when
// none waits, the new one is refused.
//
// Stopping: stop() ends accepting, closes idle keep-alive connections at once and lets requests in
// flight finish within a grace period, after which their connections are closed too; serve()
// returns once every connection is gone, or after a second grace period when a handler is still
// running on the blocking pool.
//
// Thread-safety: stop() may be called from any thread, any number of times; serve() is called
// once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/config.hpp"

namespace coordinator {

class Router;

// The server's time and connection limits; the defaults are the production values.
struct ServerOptions {
  // How long requests in flight may take to finish once stopping has begun.
  std::chrono::milliseconds grace{10000};
  // How long a connection may take to send a request's head.
  std::chrono::milliseconds head_timeout{30000};
  // How long a read of a request body may wait for bytes.
  std::chrono::milliseconds read_idle{30000};
  // How long a write of an answer may wait for the client to take bytes.
  std::chrono::milliseconds write_idle{30000};
  // Connections open at once; far below the descriptor limit.
  std::size_t max_connections = 512;
  // Whether a body that lies in a file is copied by the kernel straight to the socket where the
  // file and the socket allow it; otherwise it goes through the process in pieces.
  bool kernel_copy = true;

  // Seams for tests of the stop; empty in production.
  // Waits out grace period `period` (1, then 2) instead of the clock.
  std::function<boost::asio::awaitable<void>(int period)> grace_timer;
  // Runs once the first grace period has run out and the connections left have been told to
  // close, before serving waits for them to go.
  std::function<boost::asio::awaitable<void>()> after_first_grace;
};

class HttpServer {
 public:
  // How long requests in flight may take to finish once stopping has begun.
  static constexpr std::chrono::milliseconds kShutdownGrace{10000};
  // Most handlers running on the blocking pool at once, across all routes, leaving threads free
  // for the maintenance task and answer files. A handler whose write waits for its group gives
  // its slot back while it waits.
  static constexpr std::size_t kHandlersInFlight = 6;
  // Most of them one route may run at once, so that a slow route leaves slots to the others.
  static constexpr std::size_t kHandlersPerRoute = 4;

  // Binds and listens on `address` with the runtime's executor; throws errors::OsError when the
  // address cannot be bound.
  HttpServer(boost::asio::any_io_executor executor, const config::SocketAddress& address,
             Router router, ServerOptions options = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // The port the listener is bound to (the configured one, or the system's pick for port 0).
  std::uint16_t port() const;

  // Connections open now, those being closed included.
  std::size_t open_connections() const;

  // Serves until stop() has been called and every connection has closed. A failure of the
  // listener stops the server and is rethrown once the connections are gone.
  boost::asio::awaitable<void> serve();

  // Begins the orderly stop described above.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace coordinator
