/*
 * Gathers received bytes in a fixed buffer: the caller fills room(), add() counts them in, and
 * flush() hands what is gathered to write_all on the blocking pool.
 */
#include "core/file_batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "core/runtime.hpp"

namespace file_batch {
namespace {

// Runs on the blocking pool.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw errors::last_os_error();
    }
    // A write may take fewer bytes than asked: 4 of 10 leaves the last 6 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Batch::Batch(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity == 0 ? 1 : capacity) {}

std::span<char> Batch::room() { return std::span<char>(buffer_).subspan(filled_); }

boost::asio::awaitable<void> Batch::add(std::size_t count) {
  filled_ += std::min(count, buffer_.size() - filled_);
  if (filled_ == buffer_.size()) co_await flush();
}

boost::asio::awaitable<void> Batch::flush() {
  // Emptied first: a failed write drops the batch rather than writing it again.
  const std::string_view gathered(buffer_.data(), std::exchange(filled_, 0));
  if (gathered.empty()) co_return;
  const int fd = fd_;
  auto write = [fd, gathered] { write_all(fd, gathered); };
  // gathered points into buffer_, so the batch must stay alive and untouched until this await
  // finishes.
  co_await runtime::blocking(write);
}

}  // namespace file_batch
