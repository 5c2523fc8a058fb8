/*
 * Writes executable programs for tests and watches processes through pid files and /proc. Waiting
 * is done by polling every 10 ms against a steady clock, so changes to the system time do not
 * matter. Both waits look at least once, even with zero patience.
 */
#include "support/scripts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace support {

namespace {

bool still_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No readable stat line means the process is gone; a zombie keeps its entry until reaped, hence
  // the test for Z below.
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may itself hold spaces.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  return write_program(path, "#!/bin/sh\n" + std::string(body));
}

std::filesystem::path write_program(const std::filesystem::path& path, std::string_view text) {
  // The mode applies, less the umask, only when the file is created; an existing file is emptied
  // and keeps its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop resumes after the bytes already written.
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
  return path;
}

pid_t read_pid_file(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  do {
    std::ifstream file(path);
    std::string line;
    // Reaching end of file means the newline is not there yet: "12" may be the start of "1234", so
    // it is read again.
    if (std::getline(file, line) && !file.eof()) return static_cast<pid_t>(std::stol(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < give_up);
  return -1;
}

bool process_ends(pid_t pid, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (still_running(pid)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool with_growing_deadline(std::chrono::milliseconds first, std::chrono::milliseconds last,
                           const std::function<bool(std::chrono::milliseconds)>& attempt) {
  // From 100 ms up to 500 ms this tries 100, 200 and 400. The first deadline must be above zero,
  // or doubling never gets past the last.
  for (std::chrono::milliseconds deadline = first; deadline <= last; deadline *= 2) {
    if (attempt(deadline)) return true;
  }
  return false;
}

}  // namespace support
