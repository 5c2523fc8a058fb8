// Reading a request's body for the HTTP server, once its header has been read and its route
// admitted: buffered whole under the route's limit, or streamed to the route's handler through a
// BodyReader. Either way 100 Continue is answered first when the client waits for it. Every read
// and write here runs under the connection's deadline, re-armed with the idle limit each time; a
// peer that stops sending fails the body within that limit. A chunked body is read a buffer-full
// at a time, however small its chunks, and its framing is parsed inside the buffer by the HTTP
// library's parser, which gives every answer but one: nothing of the parser's own bounds a chunk's
// line or the trailer section, which it holds until their end arrives. Each gets the allowance of
// a request's head here, whether it arrives whole or a byte at a time, so that what a body holds
// in the buffer is bounded by that allowance and the size of a read, whatever its framing.
//
// Beast's types appear here because the HTTP server hands its parser over; only the server
// includes this header. Everything here belongs to one connection and runs on its strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "coordinator/body_reader.hpp"
#include "coordinator/connection_deadline.hpp"
#include "core/wiping.hpp"

namespace coordinator {

// A connection's read buffer. It may hold the bytes of a secret body that arrived with its head,
// so its memory is wiped when it grows or goes away: it is one per connection and rarely
// reallocated, so every connection can afford it.
using ReadBuffer = boost::beast::basic_flat_buffer<wiping::Allocator<char>>;

// Overwrites the part of `buffer` that holds no unread bytes, where an earlier request's body
// may still lie.
void wipe_spare(ReadBuffer& buffer) noexcept;

// Long enough for a bearer token and the fields of any client; a longer head is refused. The
// limit counts the whole head, however many reads it takes. A chunk's line (its size and
// extensions) and the trailer section of a chunked body, each with its line ends, get as much.
inline constexpr std::uint32_t kHeaderLimit = 16 * 1024;

// Room the connection's buffer gets for a streamed chunked body.
inline constexpr std::size_t kStreamReadBuffer = 256 * 1024;
// The most one read of a buffered body asks the socket for; a chunked one gets that much room.
inline constexpr std::size_t kBufferedReadSize = 64 * 1024;

// Sees each chunk's line as the parser reads it, within the bytes the parser is handed: refuses a
// line over kHeaderLimit bytes, or one outside those bytes, and marks where the trailer section
// begins (request_body.cpp).
struct ChunkLines {
  std::string_view handed;
  const char* trailer = nullptr;

  void operator()(std::uint64_t size, boost::core::string_view extensions,
                  boost::system::error_code& failure);
};

// Reads a streaming route's body straight from the connection. A body of declared length goes from
// the socket into the caller's buffer without passing through the connection's buffer (only what
// arrived with the header is taken from there), and no read asks for more than the body has left,
// so the next request stays on the socket; a chunked body is decoded by the parser.
class SocketBodyReader final : public BodyReader {
 public:
  // Takes over `header` (a request whose header has been read) and reads its body from `socket`,
  // starting with what `buffer` already holds; each read must bring bytes within `idle`.
  SocketBodyReader(boost::asio::ip::tcp::socket& socket, ReadBuffer& buffer,
                   boost::beast::http::request_parser<boost::beast::http::empty_body>&& header,
                   std::uint64_t limit, ConnectionDeadline& deadline,
                   std::chrono::steady_clock::duration idle);
  // The parser holds on to `lines_` where it stands.
  SocketBodyReader(const SocketBodyReader&) = delete;
  SocketBodyReader& operator=(const SocketBodyReader&) = delete;

  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  std::uint64_t limit() const override { return limit_; }
  // Whether the body has been read to its end, sound.
  bool finished() const { return !failed_ && (declared_ ? left_ == 0 : parser_.is_done()); }

  boost::asio::awaitable<std::size_t> read_some(std::span<std::byte> out) override;

 private:
  boost::asio::awaitable<std::size_t> read_declared(std::span<std::byte> out);
  boost::asio::awaitable<std::size_t> read_chunked(std::span<std::byte> out);
  // Counts `got` bytes against the route's limit.
  void count(std::size_t got);

  boost::asio::ip::tcp::socket& socket_;
  ReadBuffer& buffer_;
  ConnectionDeadline& deadline_;
  std::chrono::steady_clock::duration idle_;
  bool expect_continue_;
  std::optional<std::uint64_t> declared_;
  unsigned version_;
  ChunkLines lines_;
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
  std::uint64_t left_ = 0;  // bytes of a declared body not yet read
  // A fault met reading a chunked body: the read that meets it hands out the bytes before it, if
  // any, and every read from then on throws it. The parser may have taken the body to its end by
  // then (a trailer section over its allowance), so it alone does not say whether the body is
  // sound.
  boost::system::error_code failed_;
};

// What became of a buffered body.
enum class BodyOutcome { kRead, kTooLarge, kBroken };

struct BufferedBody {
  BodyOutcome outcome = BodyOutcome::kRead;
  wiping::String text;
  std::string failure;  // the reader's description when broken
};

// Reads the whole body under `limit`, answering 100 Continue first when the client waits for it;
// each read must bring bytes within `idle`. A body with a declared length is read straight into
// one string of that length. With `secret` set, every buffer the body passes through is wiped when
// freed.
boost::asio::awaitable<BufferedBody> read_body(
    boost::asio::ip::tcp::socket& socket, ReadBuffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::empty_body>&& header,
    std::uint64_t limit, ConnectionDeadline& deadline, std::chrono::steady_clock::duration idle,
    bool secret);

}  // namespace coordinator
