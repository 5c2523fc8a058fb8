#include "media/media_video.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"

namespace media_video {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_suffix() {
  std::string suffix;
  for (std::uint8_t byte : crypto::random_bytes(6)) suffix += kAlphabet[byte % kAlphabet.size()];
  return suffix;
}

// A real directory (not a link) owned by the effective user with no group or other access.
bool is_private_directory(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw errors::last_os_error();
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) throw errors::OsError(error.value());
}

}  // namespace

ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDirectory::remove() {
  if (path_.empty()) return;
  remove_tree(path_);
  path_.clear();
}

ScratchDirectory scratch_directory(const std::optional<std::filesystem::path>& parent) {
  std::filesystem::path base;
  std::string prefix;
  if (parent) {
    if (!is_private_directory(*parent)) throw errors::fixed_message("media spool must be private");
    base = *parent;
    prefix = "media-probe-";
  } else {
    std::error_code error;
    base = std::filesystem::temp_directory_path(error);
    if (error) throw errors::OsError(error.value());
    prefix = ".tmp";
  }
  for (;;) {
    std::filesystem::path path = base / (prefix + random_suffix());
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw errors::last_os_error();
    }
    ScratchDirectory directory(std::move(path));
    // The creation mode is reduced by the file-creation mask; set it exactly, then check what is
    // really there.
    if (::chmod(directory.path().c_str(), 0700) != 0) throw errors::last_os_error();
    if (!is_private_directory(directory.path())) {
      throw errors::fixed_message("media spool must be private");
    }
    return directory;
  }
}

boost::asio::awaitable<std::shared_ptr<const MediaTools>> MediaTools::discover(
    std::filesystem::path scratch, std::shared_ptr<NvidiaInventory> inventory) {
  co_return nullptr;
}

}  // namespace media_video
