// The request body of a streaming route, read piece by piece while it arrives.
//
// The HTTP server hands a BodyReader to the handler of a route that streams its body (artifact
// uploads) instead of buffering it. A BodyReader belongs to its one request and is used by one
// coroutine at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

}  // namespace coordinator
