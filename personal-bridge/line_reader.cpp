/*
 * Gathers chunks in `pending`, hands over each complete line and keeps the unfinished tail for the
 * next read.
 */
#include "personal-bridge/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "personal-bridge/native_request.hpp"

namespace personal_bridge {
namespace {

constexpr std::size_t kChunkBytes = 4096;

}  // namespace

void readLines(int fd, const LineSink& sink) {
  std::string pending;
  char chunk[kChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Bytes still pending without a newline are dropped here, not delivered as a last line.
    if (n <= 0) {
      sink.ended();
      return;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      if (newline > kMaxLineBytes) {
        sink.overflow();
        return;
      }
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      sink.line(std::move(line));
    }
    // Tested after the complete lines are taken out, so only the unfinished line is measured;
    // exactly kMaxLineBytes is still allowed.
    if (pending.size() > kMaxLineBytes) {
      sink.overflow();
      return;
    }
  }
}

}  // namespace personal_bridge
