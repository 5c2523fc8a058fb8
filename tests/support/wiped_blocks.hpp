// Watches the blocks freed through wiping::Allocator and wiping::resource(), and the buffers of
// the texts of a wiping::Tree, while it lives: installs the free hook, which records each block's
// size and whether every byte of it was zero when it was handed back. One watcher at a time; the
// hook may fire on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace support {

class WipedBlocks {
 public:
  struct Block {
    std::size_t size = 0;
    bool zeroed = false;
  };

  WipedBlocks();
  WipedBlocks(const WipedBlocks&) = delete;
  WipedBlocks& operator=(const WipedBlocks&) = delete;
  ~WipedBlocks();

  // Every block freed so far, in order.
  std::vector<Block> blocks() const;
  // How many blocks were freed with a byte that was not zero.
  std::size_t dirty() const;
  // How many blocks of `low` up to (not including) `high` bytes were freed; by default, of
  // exactly `low` bytes.
  std::size_t count(std::size_t low, std::size_t high = 0) const;
  // Waits up to `limit` until a block of exactly `size` bytes was freed (another thread may free
  // it after the answer it belongs to was sent); true when one was.
  bool wait_for(std::size_t size, std::chrono::milliseconds limit) const;
};

}  // namespace support
