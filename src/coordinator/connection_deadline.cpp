#include "coordinator/connection_deadline.hpp"

#include <atomic>
#include <boost/system/error_code.hpp>

namespace coordinator {

// What the timer's handler needs; it may run after the deadline is gone (a wait that completed
// just before the connection ended), so it never touches the deadline itself.
// The connection may be destroyed on another thread than its strand, hence the atomics.
struct ConnectionDeadline::Shared {
  std::atomic<boost::asio::ip::tcp::socket*> socket{nullptr};  // null once the deadline is gone
  std::atomic<std::uint64_t> generation{0};  // the arm() whose wait may still fire
  std::atomic<bool> expired{false};
};

ConnectionDeadline::ConnectionDeadline(boost::asio::ip::tcp::socket& socket)
    : shared_(std::make_shared<Shared>()), timer_(socket.get_executor()) {
  shared_->socket = &socket;
}

ConnectionDeadline::~ConnectionDeadline() {
  shared_->socket = nullptr;
  ++shared_->generation;
}

void ConnectionDeadline::arm(std::chrono::steady_clock::duration limit) {
  const std::uint64_t generation = ++shared_->generation;
  timer_.expires_after(limit);
  timer_.async_wait([shared = shared_, generation](boost::system::error_code failure) {
    // A wait replaced by a later arm() may complete without failure: the generation tells.
    if (failure || shared->generation != generation) return;
    boost::asio::ip::tcp::socket* socket = shared->socket;
    if (socket == nullptr) return;
    shared->expired = true;
    boost::system::error_code ignored;
    socket->cancel(ignored);
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  });
}

void ConnectionDeadline::disarm() {
  ++shared_->generation;
  timer_.cancel();
}

bool ConnectionDeadline::expired() const { return shared_->expired; }

}  // namespace coordinator
