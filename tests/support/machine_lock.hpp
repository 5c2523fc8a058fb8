// An exclusive lock on something a machine has only one of (a fixed port), for test executables
// of several test runs that go side by side: CTest's resource locks order the tests of one run,
// never two runs.
//
// The lock is an flock on a fixed file: it belongs to the open file description, so it lasts
// while any process holds a descriptor of it (a child given the descriptor keeps it past the
// test's own end) and ends with the last of them, whatever way they end. Not thread-safe: one
// thread builds and destroys a MachineLock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace support {

class MachineLock {
 public:
  // Takes the lock on `file`, created when missing, waiting for up to `wait` while another holds
  // it. Throws std::runtime_error naming `what` and the file when it cannot be had in time.
  MachineLock(const std::filesystem::path& file, std::string_view what, std::chrono::seconds wait);
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  // Lets go of this process's hold; a child that was given the descriptor keeps its own.
  ~MachineLock();

  // The locked descriptor (close-on-exec), for a child that must hold the lock as long as it lives.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace support
