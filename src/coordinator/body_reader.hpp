// The request body of a streaming route, read piece by piece while it arrives, and the answer body
// that is produced while it is sent.
//
// The HTTP server hands a BodyReader to the handler of a route that streams its body (artifact
// uploads) instead of buffering it; a handler answers with a BodySource when its body is made
// while it goes out (artifact downloads). A BodySource whose bytes lie in a file may have the
// kernel copy them straight to the connection's socket through a BodySink. Each belongs to its
// one request and is used by one coroutine at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "coordinator/http_message.hpp"
#include "core/errors.hpp"

namespace coordinator {

// A body that could not be read: over the route's limit, or broken off or malformed on the wire.
class BodyError : public errors::Error {
 public:
  BodyError(BodyFailure failure, std::string message)
      : errors::Error(std::move(message)), failure_(failure) {}
  BodyFailure failure() const noexcept { return failure_; }

 private:
  BodyFailure failure_;
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // The length the request declared (Content-Length), or nullopt for a chunked body.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // The most the route accepts; reading past it fails with BodyFailure::kTooLarge.
  virtual std::uint64_t limit() const = 0;
  // Reads the next bytes of the body into `buffer` and returns how many; 0 once the body has
  // ended. Throws BodyError.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::byte> buffer) = 0;
};

// Copies bytes of a file to one connection's socket by the kernel. It is called on the blocking
// pool, since the file's pages may first have to come from the disk, and may outlive the
// connection: it keeps a duplicate of the socket, so a copy still running when the connection
// closes writes to no other descriptor.
class KernelCopy {
 public:
  virtual ~KernelCopy() = default;

  // Has the kernel copy at most `count` bytes of the open file `file`, from `offset` on, to the
  // socket without waiting, and advances `offset` past them. Answers how many went, which is 0
  // only when the file ends at `offset`, or nullopt when the socket takes nothing now. Throws
  // errors::OsError; EINVAL or ENOSYS mean that this file or socket cannot be copied so.
  virtual std::optional<std::size_t> copy(int file, std::uint64_t& offset, std::size_t count) = 0;
};

// The connection's socket as a body copied by the kernel sees it (BodySource::send_to).
class BodySink {
 public:
  virtual ~BodySink() = default;

  // The copier to this socket; throws errors::OsError when the socket cannot be prepared for it.
  virtual std::shared_ptr<KernelCopy> kernel_copy() = 0;
  // Waits until the socket takes bytes again, at most `limit`; false when it did not in time or
  // the connection failed, which then closes.
  virtual boost::asio::awaitable<bool> writable(std::chrono::steady_clock::duration limit) = 0;
};

// An answer body of announced length made while it is sent. The server calls start() once, on
// the connection's executor, before it writes the head; once the head is out it offers the socket
// to send_to(), and when that declines it calls next() until the end. A body that ends before its
// length, or whose send_to() or next() throws, makes the server close the connection without
// completing the answer, so the client can tell. Dropping the source stops whatever produces it.
class BodySource {
 public:
  virtual ~BodySource() = default;

  // The announced length in bytes.
  virtual std::uint64_t size() const = 0;
  // Begins the body on `executor`; its time limits run from here.
  virtual void start(boost::asio::any_io_executor executor) = 0;
  // Sends the whole body through `sink` and answers true; answers false, with nothing sent, when
  // this body, its file or the socket cannot be sent so, and the body then comes from next().
  virtual boost::asio::awaitable<bool> send_to(BodySink& sink) = 0;
  // The next piece (never empty), or nullopt once the body has ended.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

}  // namespace coordinator
