// The plain TCP transport of the HTTP client, and the connection set-up both transports share.
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "core/http_client_socket.hpp"

namespace security::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// The outcome of a name lookup, shared with its completion handler: a lookup that outlives its
// deadline completes into it after the request has given up.
struct Lookup {
  Lookup(const asio::any_io_executor& executor, Deadline deadline) : wake(executor, deadline) {}
  asio::steady_timer wake;
  bool done = false;
  boost::system::error_code error;
  tcp::resolver::results_type results;
};

// getaddrinfo cannot be interrupted, so the deadline is kept by a timer that the lookup's
// completion cuts short rather than by cancelling the lookup. Both run on the strand.
asio::awaitable<std::vector<tcp::endpoint>> resolve(asio::any_io_executor strand,
                                                    const Endpoint& endpoint, Deadline deadline) {
  std::vector<tcp::endpoint> endpoints;
  if (endpoint.address_literal) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(endpoint.host, error);
    if (error) fail("resolve host", error);
    endpoints.emplace_back(address, endpoint.port);
    co_return endpoints;
  }
  auto lookup = std::make_shared<Lookup>(strand, deadline);
  tcp::resolver resolver(strand);
  resolver.async_resolve(
      endpoint.host, std::to_string(endpoint.port),
      asio::bind_executor(strand, [lookup](const boost::system::error_code& error,
                                           tcp::resolver::results_type results) {
        lookup->done = true;
        lookup->error = error;
        lookup->results = std::move(results);
        lookup->wake.cancel();
      }));
  co_await lookup->wake.async_wait(kNoThrow);
  if (!lookup->done) {
    resolver.cancel();
    throw Timeout("resolve host timed out");
  }
  if (lookup->error) fail("resolve host", lookup->error);
  for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(const asio::any_io_executor& strand) : stream_(strand) {}

  asio::awaitable<void> connect(const Endpoint& endpoint, Deadline deadline) override {
    co_await connect_tcp(stream_, endpoint, deadline);
  }

  asio::awaitable<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override {
    co_return co_await read_piece(stream_, buffer, deadline);
  }

  asio::awaitable<void> write(std::span<const char> bytes, Deadline deadline) override {
    co_await write_all(stream_, bytes, deadline, written_);
  }

  std::uint64_t bytes_written() const override { return written_; }

  bool idle_and_open() override { return quiet_socket(stream_); }

 private:
  beast::tcp_stream stream_;
  std::uint64_t written_ = 0;
};

}  // namespace

void fail(std::string_view step, const boost::system::error_code& error) {
  if (error == beast::error::timeout) throw Timeout(std::string(step) + " timed out");
  throw TransportError(std::string(step), std::make_exception_ptr(errors::Error(error.message())));
}

bool quiet_socket(beast::tcp_stream& stream) {
  tcp::socket& socket = stream.socket();
  if (!socket.is_open()) return false;
  pollfd watched{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

asio::awaitable<void> connect_tcp(beast::tcp_stream& stream, const Endpoint& endpoint,
                                  Deadline deadline) {
  const std::vector<tcp::endpoint> endpoints =
      co_await resolve(stream.get_executor(), endpoint, deadline);
  stream.expires_at(deadline);
  auto [error, connected] = co_await stream.async_connect(endpoints, kNoThrow);
  if (error) fail("connect", error);
  // A kept connection sends a request in more than one write; with Nagle's rule the second
  // would wait for the peer's delayed acknowledgement of the first.
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
}

std::unique_ptr<Transport> make_tcp_transport(const asio::any_io_executor& strand) {
  return std::make_unique<TcpTransport>(strand);
}

}  // namespace security::detail
