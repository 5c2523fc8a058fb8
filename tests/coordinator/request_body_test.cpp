// Reading request bodies from a socket, buffered and streamed, against Beast's own reading one
// piece per read (how the server read them before): over the same bytes, split at every place
// between what arrived with the head and what the socket brings, both must end the same way, with
// the same body, the same failure and the same bytes left for the next request.
#include "coordinator/request_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "coordinator/body_reader.hpp"
#include "coordinator/connection_deadline.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using coordinator::ConnectionDeadline;
using coordinator::ReadBuffer;
using namespace std::chrono_literals;

constexpr std::uint64_t kLimit = 64;

// How a reading ended.
struct Reading {
  std::string outcome;  // "read", "too large", or the failure's words
  std::string body;     // the whole body
  std::string left;     // the bytes after a whole body, for the next request

  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Reading& reading) {
  return out << "{" << reading.outcome << ", body \"" << reading.body << "\", left \""
             << reading.left << "\"}";
}

using Header = http::request_parser<http::empty_body>;
using Reader = std::function<asio::awaitable<Reading>(
    tcp::socket&, ReadBuffer&, Header&&, ConnectionDeadline&, std::chrono::milliseconds idle)>;

// The server's reading before: Beast's reading of one piece per call, each under the deadline.
asio::awaitable<Reading> beast_buffered(tcp::socket& socket, ReadBuffer& buffer, Header&& header,
                                        ConnectionDeadline& deadline,
                                        std::chrono::milliseconds idle) {
  http::request_parser<http::string_body> parser(std::move(header));
  parser.body_limit(kLimit);
  error_code failure;
  while (!failure && !parser.is_done()) {
    deadline.arm(idle);
    auto [read_failure, read] =
        co_await http::async_read_some(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    failure = read_failure;
  }
  Reading reading;
  if (failure == http::error::body_limit) {
    reading.outcome = "too large";
  } else if (failure) {
    reading.outcome = failure.message();
  } else {
    reading.outcome = "read";
    reading.body = parser.get().body();
  }
  co_return reading;
}

asio::awaitable<Reading> buffered(tcp::socket& socket, ReadBuffer& buffer, Header&& header,
                                  ConnectionDeadline& deadline, std::chrono::milliseconds idle) {
  coordinator::BufferedBody body = co_await coordinator::read_body(
      socket, buffer, std::move(header), kLimit, deadline, idle, false);
  Reading reading;
  switch (body.outcome) {
    case coordinator::BodyOutcome::kRead:
      reading.outcome = "read";
      reading.body = std::string(body.text.begin(), body.text.end());
      break;
    case coordinator::BodyOutcome::kTooLarge:
      reading.outcome = "too large";
      break;
    case coordinator::BodyOutcome::kBroken:
      reading.outcome = body.failure;
      break;
  }
  co_return reading;
}

// The streamed reading before, into pieces of `piece` bytes.
asio::awaitable<Reading> beast_streamed(tcp::socket& socket, ReadBuffer& buffer, Header&& header,
                                        ConnectionDeadline& deadline,
                                        std::chrono::milliseconds idle, std::size_t piece) {
  http::request_parser<http::buffer_body> parser(std::move(header));
  parser.body_limit(boost::none);
  Reading reading{"read", "", ""};
  std::vector<char> out(piece);
  while (!parser.is_done()) {
    parser.get().body().data = out.data();
    parser.get().body().size = out.size();
    deadline.arm(idle);
    auto [failure, read] =
        co_await http::async_read_some(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    if (failure == http::error::need_buffer) failure = {};
    if (failure) {
      reading.outcome = failure.message();
      break;
    }
    const std::size_t got = out.size() - parser.get().body().size;
    if (reading.body.size() + got > kLimit) {
      reading.outcome = "too large";
      break;
    }
    reading.body.append(out.data(), got);
  }
  co_return reading;
}

asio::awaitable<Reading> streamed(tcp::socket& socket, ReadBuffer& buffer, Header&& header,
                                  ConnectionDeadline& deadline, std::chrono::milliseconds idle,
                                  std::size_t piece) {
  coordinator::SocketBodyReader reader(socket, buffer, std::move(header), kLimit, deadline, idle);
  Reading reading{"read", "", ""};
  std::vector<std::byte> out(piece);
  try {
    for (;;) {
      const std::size_t got = co_await reader.read_some(out);
      if (got == 0) break;
      reading.body.append(reinterpret_cast<const char*>(out.data()), got);
    }
  } catch (const coordinator::BodyError& error) {
    reading.outcome =
        error.failure() == coordinator::BodyFailure::kTooLarge ? "too large" : error.what();
    // The server keeps a connection only for a body read to its end: a broken one never is, even
    // when the parser took it to its end before the fault was judged.
    if (error.failure() == coordinator::BodyFailure::kUnreadable) {
      EXPECT_FALSE(reader.finished());
    }
  }
  co_return reading;
}

// The streamed reading into pieces of `piece` bytes, as a Reader.
Reader streamed_in(std::size_t piece) {
  return [piece](tcp::socket& socket, ReadBuffer& buffer, Header&& header,
                 ConnectionDeadline& deadline, std::chrono::milliseconds idle) {
    return streamed(socket, buffer, std::move(header), deadline, idle, piece);
  };
}

// How the client sends what did not arrive with the head.
enum class Sending {
  kAtOnce,     // in one write, then ends its side
  kAndStalls,  // in one write, and never ends its side
  kByteARead,  // a byte each time the server has read the one before, then ends its side
};

// Sends `bytes` from `client` a byte at a time, each once `server` has read the one before, so
// that every read of the server's brings a single byte, until `reading` has ended.
asio::awaitable<void> send_byte_a_read(tcp::socket& client, tcp::socket& server,
                                       std::string_view bytes,
                                       const std::future<Reading>& reading) {
  const auto ended = [&] { return reading.wait_for(0s) == std::future_status::ready; };
  for (const char& byte : bytes) {
    if (ended()) break;
    asio::write(client, asio::buffer(&byte, 1));
    // The server runs on this thread and cannot read the byte before this yields: the wait is only
    // for loopback to deliver it.
    while (server.available() == 0) std::this_thread::yield();
    while (server.available() > 0 && !ended()) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  client.shutdown(tcp::socket::shutdown_send);
}

// A connected pair of sockets on loopback for each reading.
class Wire {
 public:
  Wire() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // Reads the body that `head` announces with `reader`: `rest` arrives partly with the head (its
  // first `with_head` bytes) and partly on the socket, as `sending` says.
  Reading read(const Reader& reader, const std::string& head, const std::string& rest,
               std::size_t with_head, Sending sending = Sending::kAtOnce) {
    const bool stall = sending == Sending::kAndStalls;
    // A stalled body waits for the deadline; the others end before any.
    const std::chrono::milliseconds idle = stall ? 50ms : 30s;
    tcp::socket client(io_);
    client.connect(acceptor_.local_endpoint());
    tcp::socket server = acceptor_.accept();
    Header header;
    header.body_limit(boost::none);
    error_code failure;
    header.put(asio::buffer(head), failure);
    EXPECT_TRUE(!failure && header.is_header_done()) << failure.message();
    ReadBuffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(with_head), asio::buffer(rest, with_head)));
    const std::string_view sent = std::string_view(rest).substr(with_head);
    if (sending != Sending::kByteARead) {
      asio::write(client, asio::buffer(sent));
      if (!stall) client.shutdown(tcp::socket::shutdown_send);
    }
    Reading reading;
    {
      ConnectionDeadline deadline(server);
      std::future<Reading> done = asio::co_spawn(
          io_, reader(server, buffer, std::move(header), deadline, idle), asio::use_future);
      if (sending == Sending::kByteARead) {
        asio::co_spawn(io_, send_byte_a_read(client, server, sent, done), asio::detached);
      }
      io_.restart();
      io_.run();
      reading = done.get();
    }
    // A body that failed is refused whole and its connection closed: how much of it was handed
    // out before, and what was left after, depend on the size of the reads.
    if (reading.outcome != "read") {
      reading.body.clear();
      return reading;
    }
    // What the reader left for the next request: in the buffer, then on the socket up to the
    // client's end.
    reading.left = beast::buffers_to_string(buffer.data());
    if (!stall) {
      char more[4096];
      for (;;) {
        const std::size_t got = server.read_some(asio::buffer(more), failure);
        if (failure) break;
        reading.left.append(more, got);
      }
    }
    return reading;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

constexpr std::size_t kAllowance = coordinator::kHeaderLimit;

// A chunk's line of `size` bytes (its CRLF included) for a chunk of "hello".
std::string hello_line(std::size_t size) { return "5;e=" + std::string(size - 6, 'x') + "\r\n"; }

// A trailer section of `size` bytes (its closing CRLF included) of one field.
std::string trailer(std::size_t size) { return "A: " + std::string(size - 7, 'b') + "\r\n\r\n"; }

// Framing that takes a chunk's line or the trailer section to the allowance, and no further.
std::vector<std::string> within_allowance() {
  return {
      hello_line(kAllowance) + "hello\r\n0\r\n\r\n",
      "5\r\nhello\r\n" + hello_line(kAllowance) + "hello\r\n0\r\n\r\n",
      "5\r\nhello\r\n0;e=" + std::string(kAllowance - 6, 'x') + "\r\n" + trailer(kAllowance),
      std::string(kAllowance - 3, '0') + "5\r\nhello\r\n0\r\n\r\n",
  };
}

// Chunked bodies (what follows the head), each read whole, refused or cut short somewhere.
std::vector<std::string> chunked_cases() {
  std::vector<std::string> cases = {
      "5\r\nhello\r\n0\r\n\r\n",
      "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n0\r\n\r\n",
      "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
      "0005\r\nhello\r\n000\r\n\r\n",
      "5;x=1;y=\"a b\"\r\nhello\r\n0;z\r\n\r\n",
      "5;\r\nhello\r\n0\r\n\r\n",
      "5;=1\r\nhello\r\n0\r\n\r\n",
      "5 ;x\r\nhello\r\n0\r\n\r\n",
      "5\t\r\nhello\r\n0\r\n\r\n",
      "5\r\nhello\r\n0\r\nA: b\r\nC-d: e f\r\n\r\n",
      "5\r\nhello\r\n0\r\nA b\r\n\r\n",
      "5\r\nhello\r\n0\r\n: b\r\n\r\n",
      "g\r\nhello\r\n0\r\n\r\n",
      "-5\r\nhello\r\n0\r\n\r\n",
      "0x5\r\nhello\r\n0\r\n\r\n",
      "\r\nhello\r\n0\r\n\r\n",
      "10000000000000000\r\nhello\r\n0\r\n\r\n",
      "ffffffffffffffff\r\nhello\r\n0\r\n\r\n",
      "5\nhello\n0\n\n",
      "5\r\nhello\n0\r\n\r\n",
      "4\r\nhello\r\n0\r\n\r\n",
      "6\r\nhello\r\n0\r\n\r\n",
      "5\r\nhello0\r\n\r\n",
      "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "5\r\nhello\r\n0\r\n\r",
      "40\r\n" + std::string(64, 'a') + "\r\n0\r\n\r\n",
      "41\r\n" + std::string(65, 'a') + "\r\n0\r\n\r\n",
      "20\r\n" + std::string(32, 'a') + "\r\n21\r\n" + std::string(33, 'b') + "\r\n0\r\n\r\n",
      "100000\r\nabc",
  };
  // Every cut of one body with an extension, empty and one-byte chunks and a trailer.
  const std::string whole = "1\r\na\r\n2;e=v\r\nbc\r\n0\r\nT: 1\r\n\r\n";
  for (std::size_t end = 0; end < whole.size(); ++end) cases.push_back(whole.substr(0, end));
  // Many one-byte chunks, more than one read of the socket holds before.
  std::string small;
  for (int i = 0; i < 64; ++i) {
    small += "1\r\n" + std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
  }
  cases.push_back(small + "0\r\n\r\n");
  cases.push_back(small + "1\r\nz\r\n0\r\n\r\n");
  // A chunk's line and a trailer section of the whole allowance each, line ends included.
  for (const std::string& rest : within_allowance()) cases.push_back(rest);
  return cases;
}

// The places where a case is split between the head's arrival and the socket.
std::vector<std::size_t> splits(const std::string& rest) {
  std::vector<std::size_t> at;
  if (rest.size() <= 80) {
    for (std::size_t i = 0; i <= rest.size(); ++i) at.push_back(i);
  } else {
    at = {0, 1, 3, rest.size() / 2, rest.size() - 1, rest.size()};
  }
  return at;
}

void expect_same(Wire& wire, const Reader& before, const Reader& now, const std::string& head,
                 const std::string& rest) {
  for (std::size_t with_head : splits(rest)) {
    SCOPED_TRACE("with the head: " + std::to_string(with_head));
    EXPECT_EQ(wire.read(now, head, rest, with_head), wire.read(before, head, rest, with_head));
  }
}

// A body that stops coming fails once no byte came within the idle limit, whatever came before.
void expect_stall_fails(Wire& wire, const Reader& before, const Reader& now) {
  for (const std::string& rest :
       {std::string(""), std::string("5\r\nhel"), std::string("1\r\na\r\n1\r\nb\r\n1")}) {
    SCOPED_TRACE(rest);
    const Reading reading = wire.read(now, kChunkedHead, rest, 0, Sending::kAndStalls);
    EXPECT_EQ(reading.outcome, "Operation canceled");
    EXPECT_EQ(reading, wire.read(before, kChunkedHead, rest, 0, Sending::kAndStalls));
  }
}

TEST(RequestBody, BufferedChunkedBodiesEndAsBeastsReadingEndsThem) {
  Wire wire;
  for (const std::string& rest : chunked_cases()) {
    SCOPED_TRACE(rest);
    expect_same(wire, beast_buffered, buffered, kChunkedHead, rest);
  }
  expect_stall_fails(wire, beast_buffered, buffered);
}

TEST(RequestBody, StreamedChunkedBodiesEndAsBeastsReadingEndsThem) {
  Wire wire;
  for (std::size_t piece : {std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    auto before = [piece](tcp::socket& socket, ReadBuffer& buffer, Header&& header,
                          ConnectionDeadline& deadline, std::chrono::milliseconds idle) {
      return beast_streamed(socket, buffer, std::move(header), deadline, idle, piece);
    };
    auto now = [piece](tcp::socket& socket, ReadBuffer& buffer, Header&& header,
                       ConnectionDeadline& deadline, std::chrono::milliseconds idle) {
      return streamed(socket, buffer, std::move(header), deadline, idle, piece);
    };
    for (const std::string& rest : chunked_cases()) {
      SCOPED_TRACE(rest);
      expect_same(wire, before, now, kChunkedHead, rest);
    }
    expect_stall_fails(wire, before, now);
  }
}

// Framing past the allowance by one byte, or without end, is refused with the same words however
// it is split between reads and whether or not the client has ended its side; Beast's reading
// would hold it all.
TEST(RequestBody, FramingPastItsAllowanceIsRefusedHoweverItArrives) {
  const std::string line = "chunk line limit exceeded";
  const std::string trailer_limit = "trailer limit exceeded";
  struct Case {
    std::string rest;
    std::string outcome;
    bool ends;  // whether the framing ends at all
  };
  const std::vector<Case> cases = {
      {hello_line(kAllowance + 1) + "hello\r\n0\r\n\r\n", line, true},
      {"5\r\nhello\r\n" + hello_line(kAllowance + 1) + "hello\r\n0\r\n\r\n", line, true},
      {std::string(kAllowance - 2, '0') + "5\r\nhello\r\n0\r\n\r\n", line, true},
      {"5\r\nhello\r\n0\r\n" + trailer(kAllowance + 1), trailer_limit, true},
      {"5\r\nhello\r\n0;e=" + std::string(kAllowance - 5, 'x') + "\r\n\r\n", line, true},
      {"1;a=" + std::string(4 * kAllowance, 'b'), line, false},
      {std::string(4 * kAllowance, '0'), line, false},
      {"5\r\nhello\r\n0\r\nX-T: " + std::string(4 * kAllowance, 'b'), trailer_limit, false},
  };
  Wire wire;
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"buffered", buffered},
      {"streamed in pieces of 3", streamed_in(3)},
      {"streamed in pieces of 4096", streamed_in(4096)},
  };
  for (const auto& [name, reader] : readers) {
    SCOPED_TRACE(name);
    for (const Case& test : cases) {
      SCOPED_TRACE(test.rest.substr(0, 40));
      for (std::size_t with_head : splits(test.rest)) {
        SCOPED_TRACE("with the head: " + std::to_string(with_head));
        // Framing without end is refused while the client still sends: no end of its side, and
        // no deadline, is waited for.
        const Sending sending = test.ends ? Sending::kAtOnce : Sending::kAndStalls;
        EXPECT_EQ(wire.read(reader, kChunkedHead, test.rest, with_head, sending).outcome,
                  test.outcome);
      }
    }
  }
}

// A chunk's line and the trailer section near the allowance, arriving a byte per read of the
// socket, end as they do when they arrive at once: read up to the allowance, refused with the
// same words past it. Byte by byte, framing past the allowance is judged while the parser still
// waits on it, from what it holds back.
TEST(RequestBody, FramingNearItsAllowanceEndsAlikeByteByByte) {
  const std::string line = "chunk line limit exceeded";
  const std::string trailer_limit = "trailer limit exceeded";
  Wire wire;
  // A byte per read costs a round of the event loop each: one streamed reading is enough, the size
  // of its pieces playing no part in the framing.
  const std::vector<std::pair<std::string, Reader>> readers = {{"buffered", buffered},
                                                               {"streamed", streamed_in(4096)}};
  for (const auto& [name, reader] : readers) {
    SCOPED_TRACE(name);
    for (std::size_t size = kAllowance - 3; size <= kAllowance + 2; ++size) {
      SCOPED_TRACE("framing of " + std::to_string(size) + " bytes");
      const bool within = size <= kAllowance;
      const std::vector<std::pair<std::string, std::string>> cases = {
          {hello_line(size) + "hello\r\n0\r\n\r\n", within ? "read" : line},
          // After a chunk, the CRLF that ends it is held with the next chunk's line.
          {"5\r\nhello\r\n" + hello_line(size) + "hello\r\n0\r\n\r\n", within ? "read" : line},
          {"5\r\nhello\r\n0\r\n" + trailer(size), within ? "read" : trailer_limit},
      };
      for (const auto& [rest, outcome] : cases) {
        SCOPED_TRACE(rest.substr(0, 20));
        const Reading at_once = wire.read(reader, kChunkedHead, rest, rest.size());
        EXPECT_EQ(at_once.outcome, outcome);
        EXPECT_EQ(wire.read(reader, kChunkedHead, rest, 0, Sending::kByteARead), at_once);
      }
    }
  }
}

// The judge of a chunk's line measures it within the bytes the parser was handed: a line shown
// to it anywhere else, even in part, is refused however short, where the same line within them
// passes.
TEST(RequestBody, ChunkLineOutsideTheBytesHandedIsRefused) {
  const std::string bytes = "5;e=v\r\nhello\r\n";
  const std::string copy = bytes;
  const std::string_view all = bytes;
  // The extensions as the parser shows them: from the ';' after the size to the CRLF.
  const auto extensions = [](std::string_view in) {
    return boost::core::string_view(in.substr(1, 4));
  };
  struct Case {
    std::string name;
    std::string_view handed;
    boost::core::string_view extensions;
    std::string outcome;  // empty when the line passes
  };
  const std::vector<Case> cases = {
      {"within the bytes handed", all, extensions(all), ""},
      {"in other bytes", all, extensions(copy), "chunk line limit exceeded"},
      {"ending past the bytes handed", all.substr(0, 4), extensions(all),
       "chunk line limit exceeded"},
      {"beginning before the bytes handed", all.substr(2), extensions(all),
       "chunk line limit exceeded"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    coordinator::ChunkLines lines{test.handed};
    error_code failure;
    lines(5, test.extensions, failure);
    EXPECT_EQ(failure ? failure.message() : "", test.outcome);
  }
}

TEST(RequestBody, BufferedBodiesOfDeclaredLengthEndAsBeastsReadingEndsThem) {
  Wire wire;
  for (const std::string& body : {std::string("hello"), std::string(64, 'a')}) {
    const std::string head =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    for (const std::string& rest : {body, body + "GET / HTTP/1.1\r\n\r\n", body.substr(1)}) {
      SCOPED_TRACE(rest);
      expect_same(wire, beast_buffered, buffered, head, rest);
    }
  }
}

}  // namespace
