/*
 * Decides whether an executable may be run as a media tool and opens private media files. A tool
 * comes in by one of two routes. trusted_tool accepts a path on the strength of who owns and may
 * write each entry leading to it, while attested_tool accepts one on a recorded SHA-256.
 * verify_attested is the shared re-check: it hashes the file again for the second kind and returns
 * at once for the first, which carries no digest. The remaining functions keep no state either, so
 * no order of calls is needed between them.
 */
#include "media/media_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/security.hpp"
#include "core/text.hpp"

namespace media_video {
namespace {

constexpr std::uint64_t kMaxToolBytes = 268435456;  // 256 MiB
constexpr std::size_t kHashChunk = 65536;
constexpr std::size_t kMaxErrorTextCharacters = 1024;

}  // namespace

const std::vector<FixedDirectory>& fixed_directories() {
  static const std::vector<FixedDirectory> directories = {
      {"/usr/bin", "/usr"},
      {"/usr/local/bin", "/usr/local"},
      {"/opt/homebrew/bin", "/opt/homebrew"},
  };
  return directories;
}

bool starts_with_components(const std::filesystem::path& path,
                            const std::filesystem::path& prefix) {
  // Whole components are compared, so /usr/localx/ffmpeg is not below /usr/local although its text
  // begins the same way. A path shorter than the prefix runs out first and is refused.
  auto at = path.begin();
  for (const std::filesystem::path& component : prefix) {
    if (at == path.end() || *at != component) return false;
    ++at;
  }
  return true;
}

MediaTool trusted_tool(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  // Links are resolved before the prefix test, so a link in the search directory may point
  // elsewhere below the prefix but not out of it. That is why the prefix is wider than the
  // directory searched.
  const std::filesystem::path resolved = security::canonical(path);
  if (!starts_with_components(resolved, prefix)) {
    throw errors::fixed_message("media executable escaped trusted installation prefix");
  }
  // The canonical path holds no link, so every entry on it is what the kernel walks to reach the
  // file: each must be beyond the reach of other accounts.
  std::filesystem::path entry = resolved;
  // Walks from the file up to the root, which is checked too: for /usr/bin/ffmpeg that is the
  // file, /usr/bin, /usr and /. Only the first entry has to be an executable regular file; the
  // others have to be directories.
  for (bool executable = true;; executable = false) {
    const struct stat status = security::link_status(entry);
    if ((status.st_uid != 0 && status.st_uid != ::geteuid()) ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      throw errors::fixed_message("media executable path is shared writable");
    }
    const bool fits = executable ? S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0
                                 : S_ISDIR(status.st_mode);
    if (!fits) throw errors::fixed_message("invalid media executable path");
    if (entry == entry.root_path()) break;
    entry = entry.parent_path();
  }
  return MediaTool{resolved, std::nullopt};
}

MediaTool attested_tool(const local_runtime::Tool& attestation, std::string_view name) {
  const std::filesystem::path& path = attestation.path;
  const bool named = path.has_filename() && path.filename() == name;
  // This test looks at the path as written, so one containing ".." can pass it. verify_attested
  // below then demands that the path equal its canonical form.
  const bool fixed = starts_with_components(path, "/usr/bin") ||
                     starts_with_components(path, "/usr/local") ||
                     starts_with_components(path, "/opt/homebrew");
  if (!named || !fixed || !path.is_absolute()) {
    throw errors::fixed_message("attested media tool is outside fixed installation paths");
  }
  MediaTool tool{path, attestation.sha256};
  verify_attested(tool);
  return tool;
}

void verify_attested(const MediaTool& tool) {
  if (!tool.sha256) return;
  // The digest is compared as text at the end, so its form is settled before any file is touched.
  if (!codec::is_hex(*tool.sha256, 64, codec::HexLetters::kLowerOnly)) {
    throw errors::fixed_message("invalid media tool attestation");
  }
  if (!tool.path.is_absolute()) throw errors::fixed_message("media tool path changed");
  if (security::canonical(tool.path) != tool.path)
    throw errors::fixed_message("media tool path changed");

  // O_NONBLOCK keeps the open from hanging on a FIFO, and the later checks and reads use this
  // descriptor, so they all concern the same file even if the name is replaced meanwhile.
  const int fd = ::open(tool.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw errors::last_os_error();
  const security::File file(fd);
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) throw errors::last_os_error();
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kMaxToolBytes) {
    throw errors::fixed_message("invalid media tool file");
  }
  crypto::Sha256 hash;
  std::vector<std::uint8_t> chunk(kHashChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t count = ::read(file.fd(), chunk.data(), chunk.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw errors::last_os_error();
    }
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    // The file may grow after the size check; hashing stops one chunk past the limit.
    if (total > kMaxToolBytes) throw errors::fixed_message("media tool too large");
    hash.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(count)));
  }
  if (codec::hex_digest(hash.finish()) != *tool.sha256) {
    throw errors::fixed_message("media tool changed after host attestation");
  }
}

security::File private_file(const std::filesystem::path& path, std::uint64_t largest) {
  if (path.empty() || path.native().front() != '/') {
    throw errors::fixed_message("media file path must be absolute");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw errors::last_os_error();
  security::File file(fd);
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) throw errors::last_os_error();
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // A second hard link would make the file reachable under another name. Mode 0600 passes and 0640
  // does not, and an empty file is refused along with one over the limit.
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || (status.st_mode & 077) != 0 ||
      status.st_uid != ::geteuid() || size < 1 || size > largest) {
    throw errors::fixed_message("invalid private media file");
  }
  return file;
}

std::string inventory_error_text(std::string_view bytes) {
  std::string folded;
  bool pending_space = false;
  std::size_t characters = 0;
  // The limit counts characters read, folded ones included, so the result can be shorter than
  // 1024. The body advances i itself, by one byte when a sequence is invalid.
  for (std::size_t i = 0; i < bytes.size() && characters < kMaxErrorTextCharacters; ++characters) {
    char32_t c = 0;
    const std::size_t length = text::decode_utf8(bytes, i, c);
    if (length == 0) {
      c = U'\uFFFD';
      i += 1;
    } else {
      i += length;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c)) {
      // A space is only remembered here and written before the next visible character. Leading and
      // trailing blanks therefore vanish: a tab, "a", two newlines, "b" and a newline give "a b".
      pending_space = !folded.empty();
      continue;
    }
    if (pending_space) folded += ' ';
    pending_space = false;
    text::append_utf8(folded, c);
  }
  return folded.empty() ? "(empty)" : folded;
}

}  // namespace media_video
