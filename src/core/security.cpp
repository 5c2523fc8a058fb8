/*
 * Opens, checks, reads and writes files that only the service account may use, and parses URLs
 * into one normal form so that their origins can be compared as text. Descriptors are owned by
 * File, and failures leave as exceptions from errors. A private write goes through a temporary
 * file in a fixed order: create_temporary, write_all, fsync and rename in persist_private, then
 * sync_directory, so that the target name never stands for half-written content. On the URL side
 * parse_url does the normalising, and coordinator_url and same_origin_url rely on it when they
 * compare schemes, hosts and ports.
 */
#include "core/security.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/wiping.hpp"

namespace security {
namespace {

// The error message in read_token spells out both bounds, so they change together.
constexpr std::size_t kMinTokenBytes = 32;
constexpr std::size_t kMaxTokenBytes = 512;

[[noreturn]] void throw_os_error() { throw errors::last_os_error(); }

// fsync stands in for the macOS full flush; an interrupted call is repeated.
void full_flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_os_error();
  }
}

// Asks through the descriptor rather than the path, so the answer is about the file that was
// opened even if the path has been renamed or replaced since.
struct stat file_status(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw_os_error();
  return status;
}

// No group or other permission bit may be set: 0600 passes, 0640 leaves 040 and fails. The owner's
// own bits are not looked at. A link count other than 1 is refused because a second hard link
// would be another name for the same content.
bool private_to_us(const struct stat& status) {
  return (status.st_mode & 077) == 0 && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

// --- URLs ---

errors::Error url_error(std::string_view message) { return errors::fixed_message(message); }

// Expects a lower-case scheme. The list also decides, through has_network_host, which URLs
// parse_url normalises and which can share an origin, so adding a scheme here changes both.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Schemes with a host and a tuple origin: the special schemes of web URLs except file.
bool has_network_host(std::string_view scheme) { return default_port(scheme).has_value(); }

// One number of a browser-style IPv4 host: decimal, octal with a leading "0" or hexadecimal after
// "0x". Saturates well above 2^32 so that any overflow is caught by the range checks.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves nothing to read and so counts as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" is read as 8. A lone "0" stays decimal, and "09" is refused below because 9 is no
    // octal digit.
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (radix == 16 && ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else if (radix == 16 && ch >= 'A' && ch <= 'F') {
      digit = ch - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // Clamping at 2^40 in each round keeps the next multiplication by at most 16 far below 2^64,
    // so a long row of digits cannot wrap round to a small, valid number.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Splits at the dots and drops one empty label left by a trailing dot: "a.b." gives "a" and "b".
// The result holds at least one label, even for an empty host, so callers may use back()
// unchecked. The labels are views into the host, which must outlive them.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // Without a further dot the count is huge, and substr cuts it to the end of the host.
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// A host whose last label is a number is read as an IPv4 address, as browsers do.
bool ends_in_number(std::string_view host) {
  const auto labels = host_labels(host);
  const std::string_view last = labels.back();
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         last.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

// Accepts one to four numbers; the last one fills all the bytes the others leave. "127.1" gives
// 127 and 1, hence (127 << 24) + 1, which is 127.0.0.1.
boost::urls::ipv4_address parse_ipv4_host(std::string_view host) {
  const auto labels = host_labels(host);
  if (labels.size() > 4) throw url_error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view label : labels) {
    const auto number = ipv4_number(label);
    if (!number) throw url_error("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) throw url_error("invalid IPv4 address");
  }
  // With four numbers the last must be below 2^8, with two below 2^24, and with one below 2^32.
  // Together with the check above this keeps the sum within 32 bits.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) throw url_error("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return boost::urls::ipv4_address(static_cast<std::uint32_t>(address));
}

// Lower-cases a registered host name and turns numeric forms into the IPv4 address they mean.
void normalise_host_name(boost::urls::url& url) {
  // The checks run on the decoded text, so a delimiter written as a percent escape, such as %2F,
  // is refused like a plain one.
  std::string host = url.host_name();  // percent-decoded
  if (host.empty()) throw url_error("empty host");
  for (char& ch : host) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x80) throw url_error("invalid international domain name");
    if (byte <= 0x20 || byte == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
      throw url_error("invalid domain character");
    }
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Needs the lower-cased and checked host: numeric forms such as "0x7f.1" end up in the same
  // dotted text as the address they mean, so later comparisons see one spelling.
  if (ends_in_number(host)) {
    url.set_host_ipv4(parse_ipv4_host(host));
  } else {
    url.set_host_name(host);
  }
}

// Leaves a port in the URL only where it differs from the scheme's own. For https, ":443", ":0443"
// and a bare ":" all vanish, while ":08443" becomes ":8443".
void normalise_port(boost::urls::url& url, std::uint16_t scheme_port) {
  if (!url.has_port()) return;
  const std::string_view digits = url.port();
  if (digits.empty()) {
    url.remove_port();
    return;
  }
  std::uint32_t port = 0;
  for (char ch : digits) {
    port = port * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checked after every digit, so port stays small enough that the next multiplication cannot
    // overflow.
    if (port > 65535) throw url_error("invalid port number");
  }
  if (port == scheme_port) {
    url.remove_port();
  } else {
    url.set_port_number(static_cast<std::uint16_t>(port));
  }
}

// The scheme must be one that default_port knows, as the optional is dereferenced unchecked;
// same_origin_url tests that first.
std::uint16_t effective_port(const boost::urls::url& url) {
  return url.has_port() ? url.port_number() : *default_port(url.scheme());
}

}  // namespace

// --- File ---

File& File::operator=(File&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and keep -1.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

File::~File() { close(); }

int File::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// May be called repeatedly. The -1 keeps the destructor from closing the same number again, which
// the system may have given to another file by then.
void File::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint64_t File::size() const { return static_cast<std::uint64_t>(file_status(fd_).st_size); }

// --- Private files ---

File private_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer, which the regular-file check then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw errors::context_io("open private file", std::make_exception_ptr(errors::last_os_error()));
  }
  // Takes ownership before the checks, so each throw below closes the descriptor.
  File file(fd);
  const struct stat status = file_status(fd);
  if (!S_ISREG(status.st_mode)) throw errors::fixed_message("private file must be regular");
  if (!private_to_us(status)) {
    throw errors::fixed_message(
        "private file must belong to service account, have one link and mode 600");
  }
  return file;
}

std::string read_token(const std::filesystem::path& path) {
  File file = private_file(path);
  if (file.size() > kMaxTokenFileBytes) throw errors::fixed_message("token file too large");
  // The read has a bound of its own because the file may grow after its size was checked.
  const std::string text = read_text(file, kMaxTokenFileBytes + 1);
  file.close();
  // A view into text, so the result must be copied before text goes away.
  const std::string_view token = text::trim(text);
  bool printable = token.size() >= kMinTokenBytes && token.size() <= kMaxTokenBytes;
  // Works whether char is signed or not: a byte from 0x80 up is either negative and below 0x21, or
  // above 0x7E.
  for (char ch : token) printable = printable && ch >= 0x21 && ch <= 0x7E;
  if (!printable) {
    throw errors::fixed_message("token must have 32..512 printable non-space characters");
  }
  return std::string(token);
}

// Takes the lock without waiting. It lasts as long as the returned File stays open, so the caller
// must keep that for as long as it uses the database.
File database_lock(const std::filesystem::path& database) {
  std::filesystem::path lock_path = database;
  // Appends to the file name instead of adding a component: "data.db" becomes "data.db.lock".
  lock_path += ".lock";
  const int fd =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error();
  File file(fd);
  // The mode given to open applies only to a file it creates; one that was there already keeps its
  // mode and owner and is therefore checked.
  const struct stat status = file_status(fd);
  if (!S_ISREG(status.st_mode)) throw errors::fixed_message("database lock must be regular file");
  if (!private_to_us(status)) {
    throw errors::fixed_message("database lock must be private and owned by runtime account");
  }
  // flock, not fcntl locks: its lock belongs to the open file description, so a second lock taken
  // in this same process through another descriptor fails as it would from another process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // The lock is held elsewhere, which needs no cause; another failure carries the system's error
    // along.
    if (errno == EWOULDBLOCK) throw errors::database_already_owned();
    throw errors::database_already_owned(std::make_exception_ptr(errors::last_os_error()));
  }
  return file;
}

// Flushing a file does not flush the directory entry that names it, so a rename or creation is
// durable only after the directory is synced as well.
void sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error();
  File file(fd);
  full_flush(fd);
}

void sync_file(const File& file) { full_flush(file.fd()); }

// The directory should be on the target's file system, since neither rename nor a hard link
// crosses file systems. The prefix must be relative: joining an absolute one would discard the
// directory.
TemporaryFile create_temporary(const std::filesystem::path& directory, std::string_view prefix) {
  std::filesystem::path pattern = directory / prefix;
  pattern += "XXXXXX";
  std::string name = pattern.string();
  // Replaces the six X in name itself, so the returned path is built from name only after this
  // call.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600, O_EXCL
  if (fd < 0) throw_os_error();
  return TemporaryFile{std::filesystem::path(std::move(name)), File(fd)};
}

// Flushes the content before the rename; the other way round, a crash could leave the target name
// on a file whose data never reached the disk. The temporary is removed on failure. The directory
// is not synced here, which is left to the caller, as write_private_file does.
void persist_private(TemporaryFile&& temporary, const std::filesystem::path& target,
                     bool overwrite) {
  TemporaryFile owned = std::move(temporary);
  while (::fsync(owned.file.fd()) != 0) {
    if (errno == EINTR) continue;
    // Saved at once, because unlink and close may overwrite errno.
    const int code = errno;
    ::unlink(owned.path.c_str());
    owned.file.close();
    throw errors::OsError(code);
  }
  rename_flushed(std::move(owned), target, overwrite);
}

// Expects content that is already flushed. With overwrite false an existing target makes it fail,
// leaving that target untouched and removing the temporary.
void rename_flushed(TemporaryFile&& temporary, const std::filesystem::path& target,
                    bool overwrite) {
  TemporaryFile owned = std::move(temporary);
  // Takes errno by value before the clean-up can change it, and ends by throwing, so the code
  // after a call to it runs only on success.
  const auto fail = [&owned](int code) {
    ::unlink(owned.path.c_str());
    owned.file.close();
    throw errors::OsError(code);
  };
  // Points into owned.path, which therefore must not be moved or changed until the end.
  const char* from = owned.path.c_str();
  const char* to = target.c_str();
  if (overwrite) {
    if (::rename(from, to) != 0) fail(errno);
  } else if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
    // File systems without RENAME_NOREPLACE: a hard link is just as atomic and refuses an
    // existing target too.
    if (errno != EINVAL && errno != ENOSYS) fail(errno);
    if (::link(from, to) != 0) fail(errno);
    // Until the temporary name is gone the file has two links, which private_to_us would refuse.
    if (::unlink(from) != 0) fail(errno);
  }
  owned.file.close();
}

void write_private_file(const std::filesystem::path& directory, const std::filesystem::path& target,
                        std::string_view content, std::string_view prefix, bool overwrite) {
  TemporaryFile temporary = create_temporary(directory, prefix);
  // Covers the writing only, since persist_private removes the temporary itself when it fails.
  try {
    write_all(temporary.file, content);
  } catch (...) {
    ::unlink(temporary.path.c_str());
    throw;
  }
  persist_private(std::move(temporary), target, overwrite);
  // Comes last, when the new name exists. If it throws, the target has already been put in place.
  sync_directory(directory);
}

// A directory that exists already is acceptable only if it passes the same check as a new one.
void make_private_directory(const std::filesystem::path& path, const DirectoryRefusals& refusals) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error();
  check_private_directory(path, refusals);
}

void check_private_directory(const std::filesystem::path& path, const DirectoryRefusals& refusals) {
  struct stat status {};
  // lstat does not follow a link, so a symbolic link to a directory is refused as not being a
  // directory. The link count is not tested as it is for files, because directories commonly have
  // more than one link.
  if (::lstat(path.c_str(), &status) != 0) throw_os_error();
  if (!S_ISDIR(status.st_mode)) throw errors::fixed_message(refusals.not_directory);
  if ((status.st_mode & 077) != 0 || status.st_uid != ::geteuid()) {
    throw errors::fixed_message(refusals.not_private);
  }
}

struct stat link_status(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw errors::last_os_error();
  return status;
}

// Resolves symbolic links and dot components, so the path must exist; otherwise the system's error
// is thrown.
std::filesystem::path canonical(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) throw errors::OsError(error.value());
  return resolved;
}

namespace {

bool rooted(const std::filesystem::path& path) {
  return !path.empty() && path.native().front() == '/';
}

}  // namespace

// Compares the paths as text, without asking the file system: two names that meet through a
// symbolic link count as different.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return rooted(a) == rooted(b) &&
         text::path_components(a.native()) == text::path_components(b.native());
}

// Compares whole components, so "/srv/database" is not within "/srv/data" although the text begins
// that way. A path is within itself, and a relative path is never within an absolute one.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  if (rooted(path) != rooted(prefix)) return false;
  const std::vector<std::string> inner = text::path_components(path.native());
  const std::vector<std::string> outer = text::path_components(prefix.native());
  // The size test must come first, as std::equal reads as many elements of inner as outer has.
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::filesystem::path parent_directory(std::filesystem::path path) {
  // A trailing slash would otherwise cost a step: "/a/b/" is first cut to "/a/b" and then gives
  // "/a". The root has no relative part and stays "/".
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path.parent_path();
}

namespace {

// The smallest step by which a text read grows once the file outgrows what it was sized to.
constexpr std::size_t kMinGrowth = 4096;

// What is left of a regular file after its current position; 0 when that is not known (a pipe, a
// device, a file that reports no size, as those of /proc do). A failing fstat or lseek also gives
// 0: the read that follows reports the descriptor's fault as it always did.
std::size_t bytes_left(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  // Also covers a reported size of 0, and a position at or past the end.
  if (at < 0 || at >= status.st_size) return 0;
  return static_cast<std::size_t>(status.st_size - at);
}

// Moves `text` into a new text of `size` bytes, wiping the one it leaves.
void grow(std::string& text, std::size_t size) {
  // A plain resize could free the old buffer with its content still in it, hence the copy, the
  // wipe and the swap. The size must be at least that of the text.
  std::string larger(size, '\0');
  std::copy(text.begin(), text.end(), larger.begin());
  wiping::scrub(text);
  text.swap(larger);
}

}  // namespace

// Reads from the current position up to the end or to limit bytes, whichever comes first. A longer
// file is cut without an error, and a limit of 0 gives an empty text.
std::string read_at_most(const File& file, std::size_t limit) {
  // The text is sized once, one byte past what is left of the file so that its end is seen without
  // growing, and the bytes are read straight into it: private files hold keys and passwords, and
  // a buffer of our own, or an earlier text freed as this one grew, would keep a copy of them.
  std::string out;
  try {
    const std::size_t left = bytes_left(file.fd());
    // With 100 bytes left and a limit of 4096 the buffer gets 101: one read fills 100, and the
    // next finds the end in the spare byte. The comparison also keeps the addition from
    // overflowing.
    out.resize(left < limit ? left + 1 : limit);
    std::size_t used = 0;
    while (used < limit) {
      // Reached when the size was unknown or the file grew. From an unknown size the buffer goes
      // from 1 byte to 4096, then 8192, up to the limit. As used is below limit here, the new size
      // is always larger, and read is never asked for 0 bytes, which would look like the end.
      if (used == out.size()) grow(out, std::min(limit, std::max(2 * used, kMinGrowth)));
      const ssize_t got = ::read(file.fd(), out.data() + used, out.size() - used);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_os_error();
      }
      if (got == 0) break;
      used += static_cast<std::size_t>(got);
    }
    out.resize(used);
  } catch (...) {
    // Bytes read before the failure may already be secret, so they are wiped before the exception
    // leaves.
    wiping::scrub(out);
    throw;
  }
  return out;
}

// A limit that falls inside a multi-byte character leaves an incomplete sequence, which is refused
// like other invalid text.
std::string read_text(const File& file, std::size_t limit) {
  std::string text = read_at_most(file, limit);
  if (!text::valid_utf8(text)) {
    wiping::scrub(text);
    throw errors::fixed_message("stream did not contain valid UTF-8");
  }
  return text;
}

// A write may take only part of the bytes, so the rest is offered again until none is left. After
// an exception the file may hold a beginning of the content, which is why write_private_file
// writes to a temporary.
void write_all(const File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.fd(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// --- URLs ---

boost::urls::url parse_url(std::string_view text) {
  // As browsers do: surrounding controls and spaces are ignored, and tabs and new lines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  for (char ch : text) {
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
  }

  // The result refers to cleaned, which must live until the copy into url below.
  const auto parsed = boost::urls::parse_uri(cleaned);
  if (!parsed) {
    // This second parse only chooses the message; both cases are refused.
    if (boost::urls::parse_relative_ref(cleaned)) throw url_error("relative URL without a base");
    throw url_error("invalid URL");
  }
  boost::urls::url url(*parsed);
  // Has to precede the scheme comparisons, here and in the callers, which know lower case only.
  url.normalize_scheme();
  // A copy, because the changes to url below would invalidate a view into it.
  const std::string scheme(url.scheme());
  // URLs of other schemes keep their host, port and path as written.
  if (has_network_host(scheme)) {
    switch (url.host_type()) {
      case boost::urls::host_type::ipv4:
        break;
      case boost::urls::host_type::ipv6:
        url.set_host_ipv6(url.host_ipv6_address());  // canonical text
        break;
      case boost::urls::host_type::name:
        normalise_host_name(url);
        break;
      default:  // no authority, or an IPvFuture literal
        if (url.host_type() == boost::urls::host_type::ipvfuture) {
          throw url_error("invalid IPv6 address");
        }
        throw url_error("empty host");
    }
    normalise_port(url, *default_port(scheme));
    if (url.encoded_path().empty()) url.set_encoded_path("/");
    url.normalize_path();
  }
  if (url.has_userinfo() && url.encoded_user().empty() && url.encoded_password().empty()) {
    url.remove_userinfo();
  }
  return url;
}

boost::urls::url resolve_url(std::string_view base, std::string_view path) {
  return resolve_url(parse_url(base), path);
}

boost::urls::url resolve_url(const boost::urls::url& base, std::string_view path) {
  const auto reference = boost::urls::parse_uri_reference(path);
  if (!reference) throw errors::Error("invalid URL: " + reference.error().message());
  boost::urls::url resolved;
  if (const auto result = boost::urls::resolve(base, *reference, resolved); !result) {
    throw errors::Error("invalid URL: " + result.error().message());
  }
  return resolved;
}

boost::urls::url coordinator_url(std::string_view text, bool allow_loopback_http) {
  boost::urls::url url = parse_url(text);
  if (!url.encoded_user().empty() || !url.encoded_password().empty() || url.has_query() ||
      url.has_fragment()) {
    throw url_error("URL must not include credentials, query or fragment");
  }
  const bool https = url.scheme() == "https";
  // Compares the normalised host, so "localhost", which stays a name, does not qualify.
  const bool loopback_http = allow_loopback_http && url.scheme() == "http" &&
                             url.host_type() == boost::urls::host_type::ipv4 &&
                             url.encoded_host() == "127.0.0.1";
  if (!https && !loopback_http) {
    throw url_error("worker requires HTTPS; development HTTP only permits explicit 127.0.0.1");
  }
  // The last character of the whole URL is the last of the path only because a query and a
  // fragment were refused above.
  if (url.encoded_path().empty() || !url.buffer().ends_with('/')) {
    throw url_error("coordinator URL path must end with slash");
  }
  return url;
}

boost::urls::url same_origin_url(std::string_view reference, std::string_view text) {
  const boost::urls::url base = parse_url(reference);
  boost::urls::url url = parse_url(text);
  // Only network schemes with a host have a tuple origin; every other origin is opaque and equal
  // to nothing.
  const auto tuple_origin = [](const boost::urls::url& u) {
    return has_network_host(u.scheme()) && !u.encoded_host().empty();
  };
  // The order matters: effective_port may be called only once tuple_origin has shown that the
  // scheme has a default port.
  const bool same = tuple_origin(base) && tuple_origin(url) && base.scheme() == url.scheme() &&
                    base.encoded_host() == url.encoded_host() &&
                    effective_port(base) == effective_port(url);
  if (!same || !url.encoded_user().empty() || !url.encoded_password().empty() ||
      url.has_fragment()) {
    throw url_error("update URL must use the coordinator origin");
  }
  return url;
}

}  // namespace security
