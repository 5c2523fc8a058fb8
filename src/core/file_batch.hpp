// Writing a received stream to an open file from a coroutine without writing on an I/O thread:
// the bytes are gathered in one buffer of fixed size and written through the blocking pool
// (runtime::blocking) whenever it fills, and on flush(). Memory stays at that one buffer however
// long the stream; the handoffs to the pool stay few.
//
// A writer keeps the order of a piece-by-piece writer's failures if its owner flushes before it
// reports a failure of its own (see Batch): the bytes gathered before a failure are then written
// first, and a write failure among them is the one reported, as it would have come first.
//
// Thread safety: a Batch belongs to one coroutine at a time. The descriptor stays its owner's and
// must stay open while the batch may write to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <vector>

namespace file_batch {

// Bytes on their way to one open file, written at its current position in the order received.
class Batch {
 public:
  // A batch for `fd` that gathers up to `capacity` bytes (at least 1) before it writes them.
  Batch(int fd, std::size_t capacity);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // The free part of the buffer, to receive the next piece into; never empty.
  std::span<char> room();
  // Takes the first `count` bytes of room() as received, and writes the batch once it is full.
  // Throws errors::OsError when a write fails; what was gathered is dropped then.
  boost::asio::awaitable<void> add(std::size_t count);
  // Writes what has been gathered, if anything; fails as add() does.
  boost::asio::awaitable<void> flush();

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t filled_ = 0;
};

}  // namespace file_batch
