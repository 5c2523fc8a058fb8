// Watches the heap of the test process through its global operator new and delete: how many bytes
// were asked for, and which freed blocks still held a given text (a secret that should have been
// overwritten before its memory went back). The operators are replaced only in the test
// executables that link the velnor_heap_watch object library; elsewhere HeapWatch does not exist.
//
// One watch at a time per process. The operators may run on any thread while a watch lives; its
// counts are atomic and may be read from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace support {

class HeapWatch {
 public:
  // Watches from now on for blocks that still hold `needle` (at most 256 bytes; empty watches
  // only the allocation count) when they are freed, or what follows its first byte: a text of
  // 15 bytes or less lives inside its string object, and moving it copies its bytes and writes
  // '\0' over the first byte of the object it left, which keeps the rest of them. Unless the
  // compiler drops that store (it may when the object is not read again), the whole needle is
  // in no freed block that held such an object.
  explicit HeapWatch(std::string_view needle = {});
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;
  ~HeapWatch();

  // Blocks freed through operator delete, since the watch began, that held the needle.
  std::size_t sightings() const;
  // Bytes asked of operator new since the watch began.
  std::size_t allocated_bytes() const;
  // The most bytes the heap held at once since the watch began, above what it held then: blocks
  // counted by their usable size, those freed since subtracted (a block asked for before the watch
  // and freed during it lowers what is held).
  std::size_t most_held_bytes() const;
};

}  // namespace support
