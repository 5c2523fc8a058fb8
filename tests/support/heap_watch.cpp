/*
 * Replaces the global operator new and delete so that a test can measure allocations and search
 * blocks as they are freed. The operators forward to allocate() and release(), which touch the
 * counts and the needle only while the watching flag is up. HeapWatch itself holds no data: its
 * constructor fills the statics below and raises the flag last, and its destructor lowers the flag
 * before it wipes the needle. Because the statics are shared by the whole process, a second watch
 * cannot run beside the first.
 */
#include "support/heap_watch.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace support {
namespace {

// The needle lives in static storage, so the operators never allocate to look for it.
constexpr std::size_t kMaxNeedle = 256;
char needle_bytes[kMaxNeedle];
// Zero turns the search in release() off and leaves only the counting.
std::size_t needle_size = 0;

std::atomic<bool> watching{false};
std::atomic<std::size_t> sighted{0};
std::atomic<std::size_t> allocated{0};
// Signed, since freeing a block that is older than the watch can take it below zero.
std::atomic<std::ptrdiff_t> held{0};
std::atomic<std::ptrdiff_t> most_held{0};

// Adds a change to the held bytes and lifts the peak if the new total is higher. A failed exchange
// reloads the peak, so the loop ends once this total is stored or another thread has stored one at
// least as high. With 100 held and a peak of 120, adding 50 makes the peak 150; a later release
// leaves it there.
void hold(std::ptrdiff_t bytes) {
  const std::ptrdiff_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::ptrdiff_t most = most_held.load(std::memory_order_relaxed);
  while (now > most && !most_held.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size, std::size_t alignment = 0) {
  // malloc(0) may return null, which would be taken for a failure below, while operator new owes
  // its caller a real pointer.
  if (size == 0) size = 1;
  void* block = nullptr;
  // malloc already serves alignments up to that of max_align_t. Above it the size is rounded up:
  // 100 bytes at alignment 64 ask for 128, though 100 are counted as allocated.
  if (alignment > alignof(std::max_align_t)) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    block = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  } else {
    block = std::malloc(size);
  }
  if (block == nullptr) throw std::bad_alloc();
  if (watching.load(std::memory_order_relaxed)) {
    allocated.fetch_add(size, std::memory_order_relaxed);
    // Usable size, not the size asked for, because release() can learn only that; a block then
    // adds and subtracts the same amount.
    hold(static_cast<std::ptrdiff_t>(malloc_usable_size(block)));
  }
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (watching.load(std::memory_order_relaxed)) {
    hold(-static_cast<std::ptrdiff_t>(malloc_usable_size(block)));
  }
  // The acquire pairs with the release store in the constructor: a thread that sees the flag up
  // here also sees the needle and its size.
  if (watching.load(std::memory_order_acquire) && needle_size != 0) {
    const std::size_t size = malloc_usable_size(block);
    // Everything after the first byte: a moved short text leaves the whole needle but for a '\0'
    // over its first byte in the object it left (HeapWatch's header).
    const std::size_t skip = needle_size > 1 ? 1 : 0;
    // For the needle "abcd" this looks for "bcd"; a needle of one byte is searched whole. A block
    // counts once, however often it holds the text.
    if (memmem(block, size, needle_bytes + skip, needle_size - skip) != nullptr) {
      sighted.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Comes last, as both the size query and the search need the block still allocated.
  std::free(block);
}

}  // namespace

HeapWatch::HeapWatch(std::string_view needle) {
  // Both checks come before any static is changed, so a refused watch leaves a running one
  // undisturbed.
  if (needle.size() > kMaxNeedle) throw std::invalid_argument("needle too long");
  if (watching.load()) throw std::logic_error("another HeapWatch is watching");
  if (!needle.empty()) std::memcpy(needle_bytes, needle.data(), needle.size());
  needle_size = needle.size();
  sighted = 0;
  allocated = 0;
  held = 0;
  most_held = 0;
  watching.store(true, std::memory_order_release);
}

HeapWatch::~HeapWatch() {
  watching.store(false, std::memory_order_release);
  std::memset(needle_bytes, 0, sizeof needle_bytes);
  needle_size = 0;
}

std::size_t HeapWatch::sightings() const { return sighted.load(); }

std::size_t HeapWatch::allocated_bytes() const { return allocated.load(); }

// The peak starts at 0 and only rises, so the cast never meets a negative value.
std::size_t HeapWatch::most_held_bytes() const {
  return static_cast<std::size_t>(most_held.load());
}

}  // namespace support

// The replaced operators: every form forwards to allocate() and release() above.
void* operator new(std::size_t size) { return support::allocate(size); }
void* operator new[](std::size_t size) { return support::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return support::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return support::allocate(size, static_cast<std::size_t>(alignment));
}
// The nothrow forms turn the exception from allocate() into a null pointer; letting it leave a
// noexcept function would end the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return support::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return support::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return support::allocate(size, static_cast<std::size_t>(alignment));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return support::allocate(size, static_cast<std::size_t>(alignment));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { support::release(block); }
void operator delete[](void* block) noexcept { support::release(block); }
// The size passed in is not needed, as release() asks malloc for it.
void operator delete(void* block, std::size_t) noexcept { support::release(block); }
void operator delete[](void* block, std::size_t) noexcept { support::release(block); }
// free() takes blocks from aligned_alloc() and malloc() alike, so the alignment can be dropped.
void operator delete(void* block, std::align_val_t) noexcept { support::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { support::release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  support::release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  support::release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { support::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { support::release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  support::release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  support::release(block);
}
