/*
 * Writes, reads and edits the files that tests give to programs, and makes a stripped copy of the
 * executable under test; the writing and copying steps throw when a system call or the strip run
 * fails.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "support/process.hpp"

namespace support {

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  // open() cuts the mode by the umask and ignores it for a file that exists, so fchmod() sets it
  // exactly.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so it is kept first for the message.
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("write " + path.string() + ": " + std::strerror(error));
    }
    // A write may be short: with 4 of 10 bytes taken, the next round asks for 6 from offset 4.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void write_private_file(const std::filesystem::path& path, std::string_view content) {
  write_file(path, content, 0600);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string toml_string(const std::filesystem::path& path) {
  std::string text = "\"";
  text += path.string();
  text += '"';
  return text;
}

std::string random_token() { return codec::hex(crypto::random_bytes(32)); }

void write_release_copy(const std::filesystem::path& path) {
  const RunResult stripped =
      run({"/usr/bin/strip", "--strip-all", "-o", path.string(), VELNOR_COMPUTE_BINARY});
  if (stripped.exit_status != 0) {
    throw std::runtime_error("strip failed: " + stripped.stderr_text);
  }
  // Replaces whatever mode the copy got from strip, regardless of the umask.
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so turning "a" into "aa" does not match its own
  // result.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace support
