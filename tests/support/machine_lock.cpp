#include "support/machine_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace support {

MachineLock::MachineLock(const std::filesystem::path& file, std::string_view what,
                         std::chrono::seconds wait) {
  // Read-only is enough for flock, and lets a run of another account share a file it did not
  // create.
  fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    throw std::runtime_error(std::string(what) + ": cannot open the lock file " + file.string() +
                             ": " + std::strerror(errno));
  }
  // Polled rather than blocking, so that the wait has a bound; another run's next test takes
  // longer than one pause to start, so a waiter is not starved.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      throw std::runtime_error(std::string(what) + ": " +
                               (code == EWOULDBLOCK ? "still held by another test after " +
                                                          std::to_string(wait.count()) + " s"
                                                    : std::string(std::strerror(code))) +
                               " (lock file " + file.string() + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

MachineLock::~MachineLock() { ::close(fd_); }

}  // namespace support
