#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "core/errors.hpp"

namespace support {
namespace {

// Gives the owner full access to every directory below `root`, so that removal cannot fail on a
// directory a test made unreadable or unwritable.
void open_up(const std::filesystem::path& root) {
  ::chmod(root.c_str(), 0700);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/velnor-test-XXXXXX";
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw errors::context_io("create temporary directory",
                             std::make_exception_ptr(errors::last_os_error()));
  }
  path_ = std::filesystem::canonical(pattern);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    open_up(path_);
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace support
