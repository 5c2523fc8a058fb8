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
#include <boost/system/error_category.hpp>
#include <functional>
#include <string_view>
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

// The two ways a chunked body's framing outgrows its allowance. Their words follow the HTTP
// library's own ("header limit exceeded"), beside which they are answered.
enum class FramingFault { kChunkLine = 1, kTrailer };

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "chunk framing"; }
  std::string message(int fault) const override {
    return static_cast<FramingFault>(fault) == FramingFault::kChunkLine
               ? "chunk line limit exceeded"
               : "trailer limit exceeded";
  }
};

error_code make_error(FramingFault fault) {
  static const FramingCategory category;
  return {static_cast<int>(fault), category};
}

// Judges the framing the parser holds back until its end arrives: a chunk's line (after the CRLF
// that ends the chunk before it), or the last chunk's line with the trailer section so far. It
// fails as soon as the line, or the section, can no longer end within kHeaderLimit bytes, line
// ends included. Nothing is looked at below that much.
error_code held_framing(std::string_view held) {
  if (held.size() < kHeaderLimit) return {};
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  const std::size_t line_end = held.substr(0, kHeaderLimit).find("\r\n");
  if (line_end == std::string_view::npos) {
    return held.size() >= kHeaderLimit ? make_error(FramingFault::kChunkLine) : error_code();
  }
  // A line that has ended and is still held is the last chunk's.
  return held.size() - (line_end + 2) >= kHeaderLimit ? make_error(FramingFault::kTrailer)
                                                      : error_code();
}

// The most the parser is handed at once: the longest framing allowed (the CRLF that ends a chunk,
// the last chunk's line and the trailer section) fits whole, so framing the parser still waits on
// past this is over its allowance. A longer trailer section is refused as well, but the parser may
// have taken up to this window of it first: one that ends within the window is parsed whole, its
// fields into the message, before the section is judged. Only what lies past the window never
// reaches the parser.
constexpr std::size_t kParseWindow = 2 + 2 * std::size_t{kHeaderLimit};

// Hands `parser` what `buffer` holds, as many chunks at a time as kParseWindow takes, `lines`
// judging each chunk's line; after the last chunk, judges the trailer section. Stops when the
// parser is done (no error), fails, has no room left for data (need_buffer) or waits for more
// bytes (need_more), in which case the framing it holds back is judged too.
template <class Parser>
error_code parse_buffered(Parser& parser, ChunkLines& lines, ReadBuffer& buffer) {
  error_code failure;
  while (!parser.is_done()) {
    lines.handed = {static_cast<const char*>(buffer.data().data()),
                    std::min(buffer.size(), kParseWindow)};
    if (lines.handed.empty()) return http::error::need_more;
    lines.trailer = nullptr;
    const std::size_t used = parser.put(asio::buffer(lines.handed), failure);
    if (!failure && lines.trailer != nullptr &&
        static_cast<std::size_t>(lines.handed.data() + used - lines.trailer) > kHeaderLimit) {
      failure = make_error(FramingFault::kTrailer);
    }
    buffer.consume(used);
    if (!failure) continue;
    if (failure != http::error::need_more) return failure;
    if (const error_code held = held_framing(lines.handed.substr(used))) return held;
    // The framing held back begins the next window; it may end in bytes this one did not hold.
    if (used == 0) return failure;
  }
  return failure;
}

// The body type of a buffered request: a String whose allocator carries the route's choice.
using BufferedStringBody =
    http::basic_string_body<char, std::char_traits<char>, wiping::Allocator<char>>;

}  // namespace

void ChunkLines::operator()(std::uint64_t size, boost::core::string_view extensions,
                            error_code& failure) {
  // The extensions lie in what the parser was handed, just after the size; the line begins after
  // the LF before the size, or where the bytes handed begin. A line seen anywhere else cannot be
  // measured, so it is refused as one over its allowance rather than passed unjudged.
  const char* begin = handed.data();
  const char* end = extensions.data() + extensions.size();
  const char* line = extensions.data();
  if (std::less<>()(line, begin) || std::less<>()(handed.data() + handed.size(), end)) {
    failure = make_error(FramingFault::kChunkLine);
    return;
  }
  while (line != begin && line[-1] != '\n') --line;
  if (static_cast<std::size_t>(end - line) + 2 > kHeaderLimit) {
    failure = make_error(FramingFault::kChunkLine);
  } else if (size == 0) {
    trailer = end + 2;
  }
}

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
  // One call of the parser takes as many chunks as it is handed.
  parser_.eager(true);
  parser_.on_chunk_header(lines_);
  // Each read of a chunked body asks the socket for what the buffer has room for: without room, a
  // large body would arrive a few hundred bytes per call.
  if (!declared_) buffer_.reserve(buffer_.size() + kStreamReadBuffer);
}

void SocketBodyReader::count(std::size_t got) {
  received_ += got;
  if (received_ > limit_) throw BodyError(BodyFailure::kTooLarge, "length limit exceeded");
}

asio::awaitable<std::size_t> SocketBodyReader::read_some(std::span<std::byte> out) {
  if (failed_) throw BodyError(BodyFailure::kUnreadable, failed_.message());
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
  // The framing is parsed in the buffer, however many chunks it holds, until `out` is full.
  auto& body = parser_.get().body();
  body.data = out.data();
  body.size = out.size();
  for (;;) {
    error_code failure = parse_buffered(parser_, lines_, buffer_);
    const std::size_t got = out.size() - body.size;
    count(got);
    if (failure == http::error::need_buffer) failure = {};
    if (!failure || (failure == http::error::need_more && got > 0)) co_return got;
    if (failure != http::error::need_more) {
      failed_ = failure;
      if (got == 0) throw BodyError(BodyFailure::kUnreadable, failure.message());
      // The bytes before the fault are the caller's first, as they would be chunk by chunk.
      co_return got;
    }
    failure = co_await fill(socket_, buffer_, parser_, deadline_, idle_, kStreamReadBuffer);
    if (failure) {
      failed_ = failure;
      throw BodyError(BodyFailure::kUnreadable, failure.message());
    }
  }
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
  // One call of the parser takes whatever it is handed, however many chunks that is: the socket is
  // read, and the deadline armed, once for each buffer-full.
  parser.eager(true);
  ChunkLines lines;
  parser.on_chunk_header(lines);
  if (parser.chunked()) buffer.reserve(buffer.size() + kBufferedReadSize);
  error_code failure;
  for (;;) {
    failure = parse_buffered(parser, lines, buffer);
    if (failure != http::error::need_more) break;
    failure = co_await fill(socket, buffer, parser, deadline, idle, kBufferedReadSize);
    if (failure) break;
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
