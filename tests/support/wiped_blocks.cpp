/*
 * Collects one entry per freed block from the hook into a list shared by the whole process, which
 * the query methods read under the same mutex.
 */
#include "support/wiped_blocks.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/wiping.hpp"

namespace support {
namespace {

std::mutex seen_mutex;
// Uses the default allocator, so growing it inside the hook does not fire the hook again.
std::vector<WipedBlocks::Block> seen;

void record(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  // Inspects the bytes before taking the lock, which guards only the list.
  const bool zeroed = std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
  std::lock_guard lock(seen_mutex);
  seen.push_back({size, zeroed});
}

}  // namespace

WipedBlocks::WipedBlocks() {
  {
    // Entries of an earlier watcher are dropped before the hook goes in, so none of the new ones
    // is lost.
    std::lock_guard lock(seen_mutex);
    seen.clear();
  }
  if (wiping::set_free_hook(&record) != nullptr) {
    throw std::logic_error("another WipedBlocks is watching");
  }
}

WipedBlocks::~WipedBlocks() { wiping::set_free_hook(nullptr); }

std::vector<WipedBlocks::Block> WipedBlocks::blocks() const {
  std::lock_guard lock(seen_mutex);
  return seen;
}

std::size_t WipedBlocks::dirty() const {
  std::lock_guard lock(seen_mutex);
  return static_cast<std::size_t>(
      std::count_if(seen.begin(), seen.end(), [](const Block& b) { return !b.zeroed; }));
}

std::size_t WipedBlocks::count(std::size_t low, std::size_t high) const {
  // count(32) covers 32 up to 33, thus exactly 32 bytes.
  if (high == 0) high = low + 1;
  std::lock_guard lock(seen_mutex);
  return static_cast<std::size_t>(std::count_if(
      seen.begin(), seen.end(), [=](const Block& b) { return b.size >= low && b.size < high; }));
}

bool WipedBlocks::wait_for(std::size_t size, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (count(size) == 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace support
