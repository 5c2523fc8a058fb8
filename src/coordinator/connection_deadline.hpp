// The deadline of one HTTP connection's current socket operation. The server arms it before each
// read of a request head, each read of a body and each write of an answer; when it runs out the
// socket is cancelled and shut down, so the operation fails and the request ends, with its route
// permit given back. Re-arming after every bit of progress makes the limit an idle limit: a long
// answer that keeps moving is never cut off.
//
// Thread-safety: belongs to one connection and is used on its strand only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace coordinator {

class ConnectionDeadline {
 public:
  // `socket` must outlive this deadline; the timer runs on the socket's executor (the strand).
  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket);
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  ~ConnectionDeadline();

  // Fails the socket's operations once `limit` has passed without a later arm() or disarm().
  void arm(std::chrono::steady_clock::duration limit);
  // Lets the socket wait without a deadline (while a handler runs, or between requests).
  void disarm();
  // True once a deadline has run out on this connection.
  bool expired() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  boost::asio::steady_timer timer_;
};

}  // namespace coordinator
