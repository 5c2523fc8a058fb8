// What the TCP and TLS transports of the HTTP client share: connecting a Beast TCP stream, reading
// and writing with a deadline, and turning stream errors into the client's errors. Internal to the
// http_client module.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/http_client_transport.hpp"

namespace security::detail {

// Completes an operation with its error code in a tuple instead of throwing it.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Throws Timeout ("<step> timed out") for Beast's time-out, else TransportError("<step>") over the
// error's message.
[[noreturn]] void fail(std::string_view step, const boost::system::error_code& error);

// Resolves the endpoint's host and connects `stream` before `deadline`. Runs on the stream's
// strand.
boost::asio::awaitable<void> connect_tcp(boost::beast::tcp_stream& stream, const Endpoint& endpoint,
                                         Deadline deadline);

// Reads the next piece of the answer into `buffer` before `deadline`; 0 at the end of the stream.
// On TLS, a peer that closes without close_notify gives stream_truncated, which stays an error:
// the HTTP framing decides whether the answer was complete.
template <class Stream>
boost::asio::awaitable<std::size_t> read_piece(Stream& stream, std::span<char> buffer,
                                               Deadline deadline) {
  boost::beast::get_lowest_layer(stream).expires_at(deadline);
  auto [error, read] =
      co_await stream.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), kNoThrow);
  if (error == boost::asio::error::eof) co_return 0;
  if (error) fail("read response", error);
  co_return read;
}

// Writes all of `bytes` before `deadline`, adding what was written to `written` (also when the
// write fails part of the way).
template <class Stream>
boost::asio::awaitable<void> write_all(Stream& stream, std::span<const char> bytes,
                                       Deadline deadline, std::uint64_t& written) {
  boost::beast::get_lowest_layer(stream).expires_at(deadline);
  auto [error, sent] = co_await boost::asio::async_write(
      stream, boost::asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  written += sent;
  if (error) fail("send request", error);
}

// True when the idle socket is open and has nothing to read and no hang-up or error pending: a
// peer that closed it, reset it or sent anything unasked shows up here before a request is
// written onto it.
bool quiet_socket(boost::beast::tcp_stream& stream);

}  // namespace security::detail
