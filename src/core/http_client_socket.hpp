// What the TCP and TLS transports of the HTTP client share: connecting a Beast TCP stream and
// turning stream errors into the client's errors. Internal to the http_client module.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string_view>

#include "core/http_client_transport.hpp"

namespace security::detail {

// Throws Timeout ("<step> timed out") for Beast's time-out, else TransportError("<step>") over the
// error's message.
[[noreturn]] void fail(std::string_view step, const boost::system::error_code& error);

// Resolves the endpoint's host and connects `stream` before `deadline`. Runs on the stream's
// strand.
boost::asio::awaitable<void> connect_tcp(boost::beast::tcp_stream& stream, const Endpoint& endpoint,
                                         Deadline deadline);

}  // namespace security::detail
