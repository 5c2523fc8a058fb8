// Line framing of the bridge's input.
#include "personal-bridge/line_reader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// What the reader made of `input`: its lines, then "overflow" or "end".
std::vector<std::string> framed(const std::string& input) {
  // A socket pair, so that writing after the reader stopped fails instead of raising SIGPIPE.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader stopped reading
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> seen;
  personal_bridge::readLines(fds[0], {.line = [&](std::string line) { seen.push_back(line); },
                                      .overflow = [&] { seen.push_back("overflow"); },
                                      .ended = [&] { seen.push_back("end"); }});
  ::close(fds[0]);
  writer.join();
  return seen;
}

TEST(LineReader, SplitsAtNewlinesKeepingCarriageReturnsAndEmptyLines) {
  EXPECT_EQ(framed("a\r\n\nbc\n"), (std::vector<std::string>{"a\r", "", "bc", "end"}));
  // A last line without its newline is not a line.
  EXPECT_EQ(framed("a\nrest"), (std::vector<std::string>{"a", "end"}));
  EXPECT_EQ(framed(""), std::vector<std::string>{"end"});
}

TEST(LineReader, LinesOfMoreThan16384BytesOverflow) {
  const std::string longest(16384, 'x');
  EXPECT_EQ(framed(longest + "\nnext\n"), (std::vector<std::string>{longest, "next", "end"}));
  EXPECT_EQ(framed("a\n" + longest + "y\nnext\n"), (std::vector<std::string>{"a", "overflow"}));
  // Without a newline the overflow comes once the bytes are there, not at the end of input.
  EXPECT_EQ(framed(longest + "y" + std::string(100000, 'z')), std::vector<std::string>{"overflow"});
  EXPECT_EQ(framed(longest), std::vector<std::string>{"end"});
}

}  // namespace
