/*
 * Moves whole texts over the process's standard streams: a capped read gathered in pieces from the
 * raw descriptor, and buffered writes flushed before they return.
 */
#include "core/standard_streams.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include "core/errors.hpp"

namespace standard_streams {

std::string read_input(std::size_t most) {
  std::string text;
  std::vector<char> piece(65536);
  while (text.size() < most) {
    const std::size_t want = std::min(piece.size(), most - text.size());
    const ssize_t got = ::read(STDIN_FILENO, piece.data(), want);
    // A signal can interrupt the read before a byte arrives; that is not the end of input.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw errors::last_os_error();
    if (got == 0) break;
    text.append(piece.data(), static_cast<std::size_t>(got));
  }
  return text;
}

void write_output(std::string_view text) {
  // Cleared so that an earlier call's code is not reported for this write; EIO stands in when none
  // is set.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0) {
    const int code = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    throw errors::Error("write standard output", std::make_exception_ptr(errors::OsError(code)));
  }
}

void write_error_line(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace standard_streams
