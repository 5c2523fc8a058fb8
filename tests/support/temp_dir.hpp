// A private temporary directory for tests.
//
// TempDir creates a fresh directory with mode 0700 under $TMPDIR (or /tmp) and removes it with
// everything inside when destroyed, even when a test has made parts of it unreadable or handed
// files to another owner. Not thread-safe; each test owns its own TempDir.
#pragma once

#include <filesystem>
#include <string_view>

namespace support {

class TempDir {
 public:
  TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // The directory's absolute path.
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory; creates nothing.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace support
