// Rules every subsystem applies to secrets and state on disk, and to the URLs the worker talks to.
//
// Private files are regular files owned by the effective user, with exactly one link and no
// permission bit for group or others, opened without following a final symbolic link and without
// blocking. Files the system creates get mode 0600, directories 0700. Files are replaced whole: a
// temporary file in the same directory, fsync, rename, then fsync of the directory. Every read is
// bounded by a size cap.
//
// The functions are stateless and block on file-system calls; any thread may call them. Async
// callers run them on the blocking pool or accept the short block. A File is owned by one thread at
// a time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Most includers need no URL: a caller of the URL checks includes <boost/url/url.hpp> itself.
namespace boost::urls {
class url;
}  // namespace boost::urls

namespace security {

// An owned file descriptor, closed on destruction.
class File {
 public:
  File() noexcept = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release() noexcept;
  // Closes the descriptor now; a close failure is ignored (the descriptor is gone either way).
  void close() noexcept;
  // The file's size from its open descriptor; throws OsError.
  std::uint64_t size() const;

 private:
  int fd_ = -1;
};

// A temporary file created by the caller in the directory of its future name.
struct TemporaryFile {
  std::filesystem::path path;
  File file;
};

// Largest token file, in bytes.
inline constexpr std::uint64_t kMaxTokenFileBytes = 4096;

// Opens `path` read-only as a private file, or throws ("open private file" over the OS error,
// "private file must be regular", "private file must belong to service account, have one link and
// mode 600").
File private_file(const std::filesystem::path& path);

// Reads a bearer token: a private file of at most 4096 bytes holding, after trimming white space,
// 32 to 512 bytes in 0x21..0x7E.
std::string read_token(const std::filesystem::path& path);

// Takes the exclusive, non-blocking lock of the store at `database` on "<database>.lock" (created
// 0600). The lock lives as long as the returned file is open; a second lock on the same store, from
// this or another process, fails with errors::database_already_owned.
File database_lock(const std::filesystem::path& database);

// Flushes the directory itself to stable storage so that renames and removals in it are durable.
void sync_directory(const std::filesystem::path& directory);

// Flushes the open file's data to stable storage; throws errors::OsError.
void sync_file(const File& file);

// Creates a new file named `prefix` followed by 6 random characters in `directory`, exclusively,
// with mode 0600, open for reading and writing.
TemporaryFile create_temporary(const std::filesystem::path& directory, std::string_view prefix);

// Flushes `temporary` to stable storage and renames it onto `target`; without `overwrite` the
// rename fails when `target` exists. On failure the temporary file is removed. The directory is not
// flushed: call sync_directory afterwards when the rename must be durable.
void persist_private(TemporaryFile&& temporary, const std::filesystem::path& target,
                     bool overwrite);

// As persist_private for a temporary file the caller has already flushed (sync_file) since its
// last write: renames it without flushing it again.
void rename_flushed(TemporaryFile&& temporary, const std::filesystem::path& target, bool overwrite);

// Puts a private file holding `content` at `target`, which lies in `directory`, durably: a
// temporary file named `prefix` and 6 random characters in that directory is written, flushed,
// renamed onto `target` (without `overwrite` the rename fails when `target` exists), and the
// directory is flushed. The temporary file never outlives a failure.
void write_private_file(const std::filesystem::path& directory, const std::filesystem::path& target,
                        std::string_view content, std::string_view prefix, bool overwrite);

// The refusals of a private directory, in the words of the module that owns the directory.
struct DirectoryRefusals {
  std::string_view not_directory = "private directory must be a real directory";
  std::string_view not_private =
      "private directory must belong to service account and have mode 700";
};

// Creates `path` with mode 0700 unless it exists (its parent must exist), then checks it as
// check_private_directory does.
void make_private_directory(const std::filesystem::path& path,
                            const DirectoryRefusals& refusals = {});

// Requires `path` itself (not a link to it) to be a directory owned by the effective user with no
// permission bit for group or others.
void check_private_directory(const std::filesystem::path& path,
                             const DirectoryRefusals& refusals = {});

// The status of `path` itself, a final symbolic link not followed; throws errors::OsError.
struct stat link_status(const std::filesystem::path& path);

// The canonical form of `path`: links, "." and ".." resolved; throws errors::OsError when a
// component is missing or unreadable.
std::filesystem::path canonical(const std::filesystem::path& path);

// True when both paths are absolute or both relative and their components are equal: a trailing
// or repeated separator makes no difference; ".." is a component. Reads no file.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is `prefix` or lies below it, by the same component rules. Reads no file.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The directory that holds `path`, a trailing separator ignored. Reads no file.
std::filesystem::path parent_directory(std::filesystem::path path);

// Reads from the file's current position until its end, refusing nothing but reading at most
// `limit` bytes. The bytes go straight into the text returned, sized up front to what is left of
// a regular file: nothing else keeps a copy of them, and a failed read wipes what it had read.
std::string read_at_most(const File& file, std::size_t limit);

// As read_at_most, and the bytes must be UTF-8 ("stream did not contain valid UTF-8"); a text
// refused for that is wiped first.
std::string read_text(const File& file, std::size_t limit);

// Writes all of `bytes` at the file's current position.
void write_all(const File& file, std::string_view bytes);

// Checks the worker's coordinator base URL: https, or http on exactly 127.0.0.1 when
// `allow_loopback_http`; no credentials, query or fragment; a path ending in "/". Returns it
// normalised (lower-case scheme and host, no default port, "/" for an empty path).
boost::urls::url coordinator_url(std::string_view text, bool allow_loopback_http);

// Requires `text` to have the origin (scheme, host, effective port) of `reference`, no user name,
// password or fragment. Returns `text` parsed and normalised.
boost::urls::url same_origin_url(std::string_view reference, std::string_view text);

// Parses an absolute URL with the normalisation the two checks above apply, without their rules.
boost::urls::url parse_url(std::string_view text);

// The absolute URL of the relative reference `path` ("v1/nodes/events") under the base URL `base`,
// by standard reference resolution. Throws the URL parser's error.
boost::urls::url resolve_url(std::string_view base, std::string_view path);
boost::urls::url resolve_url(const boost::urls::url& base, std::string_view path);

}  // namespace security
