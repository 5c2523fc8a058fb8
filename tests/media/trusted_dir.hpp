// A directory the media trust rules accept: created with mode 0755 under the test's working
// directory (the build tree, owned by the account running the tests and writable by nobody else),
// never under the shared temporary directory, whose sticky world-writable mode makes everything
// below it untrusted. Removed with its contents at the end. Owned by one test.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/codec.hpp"

namespace media_test {

class TrustedDir {
 public:
  TrustedDir() {
    path_ = std::filesystem::canonical(std::filesystem::current_path()) /
            ("media-trust-" + codec::new_uuid_v4());
    if (::mkdir(path_.c_str(), 0755) != 0 || ::chmod(path_.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot create " + path_.string());
    }
  }
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;
  ~TrustedDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace media_test
