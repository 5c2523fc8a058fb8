// The bridge's input reader: request lines from a file descriptor (standard input), read on a
// thread of its own and handed over one at a time.
//
// Input is read in chunks of at most 4096 bytes. Each newline (byte 10) ends a line; the line's
// bytes go to `line` without the newline (a carriage return before it stays), and the next line
// is looked for only once `line` has returned. A line longer than kMaxLineBytes, or more than
// kMaxLineBytes bytes without a newline, is an overflow. End of input and read errors other than
// an interrupted read end the reading.
//
// readLines blocks its calling thread until the input ends or overflows; the sink's functions are
// called on that thread.
#pragma once

#include <functional>
#include <string>

namespace personal_bridge {

struct LineSink {
  // Handles one line; returns once it has been handled.
  std::function<void(std::string line)> line;
  // Called once, as the last call, for an over-long line.
  std::function<void()> overflow;
  // Called once, as the last call, at end of input or on a read error.
  std::function<void()> ended;
};

// Reads lines from `fd` until its end or an overflow.
void readLines(int fd, const LineSink& sink);

}  // namespace personal_bridge
