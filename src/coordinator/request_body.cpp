#include "coordinator/request_body.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <utility>

namespace coordinator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool expects_continue(const http::request_parser<http::empty_body>& parser) {
  return beast::iequals(parser.get()[http::field::expect], "100-continue");
}

// Answers 100 Continue within the idle limit; returns the write's failure, if any.
asio::awaitable<error_code> send_continue(tcp::socket& socket, unsigned version,
                                          ConnectionDeadline& deadline,
                                          std::chrono::steady_clock::duration idle) {
  http::response<http::empty_body> go_on(http::status::continue_, version);
  deadline.arm(idle);
  auto [failure, written] =
      co_await http::async_write(socket, go_on, asio::as_tuple(asio::use_awaitable));
  deadline.disarm();
  co_return failure;
}

// Reads once from the socket into `buffer` for `parser`, at most `most` bytes, within `idle`. The
// end of the stream ends the parser's message, or fails it, as Beast's own reading does.
template <class Parser>
asio::awaitable<error_code> fill(tcp::socket& socket, ReadBuffer& buffer, Parser& parser,
                                 ConnectionDeadline& deadline,
                                 std::chrono::steady_clock::duration idle, std::size_t most) {
  const std::size_t size = beast::read_size(buffer, most);
  if (size == 0) co_return http::error::buffer_overflow;
  deadline.arm(idle);
  auto [failure, read] =
      co_await socket.async_read_some(buffer.prepare(size), asio::as_tuple(asio::use_awaitable));
  deadline.disarm();
  buffer.commit(read);
  if (failure == asio::error::eof) {
    if (!parser.got_some()) co_return http::error::end_of_stream;
    error_code ended;
    parser.put_eof(ended);
    co_return ended;
  }
  co_return failure;
}

// The body type of a buffered request: a String whose allocator carries the route's choice.
using BufferedStringBody =
    http::basic_string_body<char, std::char_traits<char>, wiping::Allocator<char>>;

}  // namespace

void wipe_spare(ReadBuffer& buffer) noexcept {
  // Asking for all the room there is moves the unread bytes to the front and hands out the rest.
  const auto spare = buffer.prepare(buffer.capacity() - buffer.size());
  if (spare.size() != 0) OPENSSL_cleanse(spare.data(), spare.size());
}

SocketBodyReader::SocketBodyReader(tcp::socket& socket, ReadBuffer& buffer,
                                   http::request_parser<http::empty_body>&& header,
                                   std::uint64_t limit, ConnectionDeadline& deadline,
                                   std::chrono::steady_clock::duration idle)
    : socket_(socket),
      buffer_(buffer),
      deadline_(deadline),
      idle_(idle),
      expect_continue_(expects_continue(header)),
      declared_(header.content_length() ? std::optional<std::uint64_t>(*header.content_length())
                                        : std::nullopt),
      version_(header.get().version()),
      parser_(std::move(header)),
      limit_(limit),
      left_(declared_.value_or(0)) {
  // The limit is counted here; the parser's own would refuse a declared length up front.
  parser_.body_limit(boost::none);
  // One call of the parser takes as many chunks as the buffer holds.
  parser_.eager(true);
  // Each read of a chunked body asks the socket for what the buffer has room for: without room, a
  // large body would arrive a few hundred bytes per call.
  if (!declared_) buffer_.reserve(buffer_.size() + kStreamReadBuffer);
}

void SocketBodyReader::count(std::size_t got) {
  received_ += got;
  if (received_ > limit_) throw BodyError(BodyFailure::kTooLarge, "length limit exceeded");
}

asio::awaitable<std::size_t> SocketBodyReader::read_some(std::span<std::byte> out) {
  if (out.empty() || finished()) co_return 0;
  if (expect_continue_) {
    expect_continue_ = false;
    const error_code failure = co_await send_continue(socket_, version_, deadline_, idle_);
    if (failure) throw BodyError(BodyFailure::kUnreadable, failure.message());
  }
  if (declared_) co_return co_await read_declared(out);
  co_return co_await read_chunked(out);
}

asio::awaitable<std::size_t> SocketBodyReader::read_declared(std::span<std::byte> out) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  std::size_t got = 0;
  if (buffer_.size() > 0) {
    // What arrived with the header.
    got = std::min(want, buffer_.size());
    asio::buffer_copy(asio::buffer(out.data(), got), buffer_.data());
    buffer_.consume(got);
  } else {
    deadline_.arm(idle_);
    auto [failure, read] = co_await socket_.async_read_some(asio::buffer(out.data(), want),
                                                            asio::as_tuple(asio::use_awaitable));
    deadline_.disarm();
    if (failure == asio::error::eof) {
      throw BodyError(BodyFailure::kUnreadable, "body ended before its declared length");
    }
    if (failure) throw BodyError(BodyFailure::kUnreadable, failure.message());
    got = read;
  }
  left_ -= got;
  count(got);
  co_return got;
}

asio::awaitable<std::size_t> SocketBodyReader::read_chunked(std::span<std::byte> out) {
  if (held_) {
    const error_code failure = std::exchange(held_, {});
    throw BodyError(BodyFailure::kUnreadable, failure.message());
  }
  while (!parser_.is_done()) {
    if (buffer_.size() > 0) {
      // The framing is parsed in the buffer, however many chunks it holds, until `out` is full.
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      error_code failure;
      buffer_.consume(parser_.put(buffer_.data(), failure));
      const std::size_t got = out.size() - parser_.get().body().size;
      if (failure == http::error::need_buffer || failure == http::error::need_more) failure = {};
      count(got);
      if (failure) {
        if (got == 0) throw BodyError(BodyFailure::kUnreadable, failure.message());
        // The bytes before the fault are the caller's first, as they would be chunk by chunk.
        held_ = failure;
      }
      if (got > 0) co_return got;
      if (parser_.is_done()) break;
    }
    const error_code failure =
        co_await fill(socket_, buffer_, parser_, deadline_, idle_, kStreamReadBuffer);
    if (failure) throw BodyError(BodyFailure::kUnreadable, failure.message());
  }
  co_return 0;
}

asio::awaitable<BufferedBody> read_body(tcp::socket& socket, ReadBuffer& buffer,
                                        http::request_parser<http::empty_body>&& header,
                                        std::uint64_t limit, ConnectionDeadline& deadline,
                                        std::chrono::steady_clock::duration idle, bool secret) {
  BufferedBody result;
  if (expects_continue(header)) {
    const error_code failure =
        co_await send_continue(socket, header.get().version(), deadline, idle);
    if (failure) {
      result.outcome = BodyOutcome::kBroken;
      result.failure = failure.message();
      co_return result;
    }
  }
  const wiping::Allocator<char> allocator =
      secret ? wiping::Allocator<char>() : wiping::Allocator<char>::plain();
  http::request_parser<BufferedStringBody> parser(std::move(header), allocator);
  // Declared lengths were compared with the limit before; this bounds chunked bodies.
  parser.body_limit(limit);
  // One call of the parser takes whatever the buffer holds, however many chunks that is: the
  // socket is read, and the deadline armed, once for each buffer-full.
  parser.eager(true);
  if (parser.chunked()) buffer.reserve(buffer.size() + kBufferedReadSize);
  error_code failure;
  while (!failure && !parser.is_done()) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), failure));
      if (failure == http::error::need_more) failure = {};
      if (failure || parser.is_done()) break;
    }
    failure = co_await fill(socket, buffer, parser, deadline, idle, kBufferedReadSize);
  }
  if (failure == http::error::body_limit) {
    result.outcome = BodyOutcome::kTooLarge;
  } else if (failure) {
    result.outcome = BodyOutcome::kBroken;
    result.failure = failure.message();
  } else {
    result.text = std::move(parser.get().body());
  }
  co_return result;
}

}  // namespace coordinator
