/*
 * Keeps signed executables installed for the worker and checks the Python projects that run on
 * them. install_runtime drives the first half: it prepares private directories, reads the marker
 * of the last accepted release, asks the coordinator's channel for a newer manifest, then verifies
 * or downloads the executable and finally rewrites the marker. That order matters, since the
 * marker guards against rollback and must not name a release that is not in place. python_project
 * is independent of it: it checks where a project lives and condenses its locked inputs into a
 * fingerprint. No state is shared in memory; what lasts between calls is on disk.
 */
#include "desktop/worker_dependencies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/text.hpp"

namespace worker_dependencies {

namespace asio = boost::asio;

namespace {

// Serves both as the read size when hashing an installed file and as the piece size when streaming
// a response body.
constexpr std::size_t kHashChunk = 65536;
constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::chrono::seconds kRequestLimit{90};
constexpr std::string_view kPathChanged = "runtime path changed";
constexpr std::string_view kBoundedFile = "bounded Python lock file required";
constexpr std::string_view kCanonicalProject = "canonical Python project required";
constexpr std::string_view kPythonPin = "pin an exact Python patch version";

[[noreturn]] void refuse(std::string_view message) { throw errors::fixed_message(message); }

// Uses lstat, so a dangling link still counts as existing. Every lstat failure, not just a missing
// entry, reads as absent.
bool exists_unfollowed(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool owned_by_us(const struct stat& status) { return status.st_uid == ::geteuid(); }

// Appends one fingerprint part preceded by its length (8 bytes, big-endian), so that moving bytes
// from one part to the next changes the fingerprint.
void add_part(crypto::Sha256& hash, std::string_view part) {
  // Filled from the last byte backwards to give big-endian order on every host: a size of 300
  // becomes six zero bytes, then 0x01, 0x2C.
  std::uint8_t length[8];
  std::uint64_t size = part.size();
  for (int i = 7; i >= 0; --i) {
    length[i] = static_cast<std::uint8_t>(size & 0xFF);
    size >>= 8;
  }
  hash.update(std::span<const std::uint8_t>(length, sizeof length));
  hash.update(part);
}

// Empty text is refused explicitly, otherwise the loop would accept it and a version such as
// "3..1" would pass.
bool ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts exactly three dot-separated parts, the first being "3" and the others plain digits.
// "3.12.4" passes, while "3.12" has too few parts and "3.12.4rc1" fails on its last one. The parts
// are views into `bytes`, so the result is copied out.
std::string pinned_version(const std::string& bytes) {
  if (!text::valid_utf8(bytes)) refuse("stream did not contain valid UTF-8");
  const std::string_view version = text::trim(bytes);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = version.find('.', start);
    // For "3.12.4" the starts are 0, 2 and 5; at the last one no dot is found, and npos as the
    // count takes the rest of the text.
    parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 || parts[0] != "3" || !ascii_digits(parts[1]) || !ascii_digits(parts[2])) {
    refuse(kPythonPin);
  }
  return std::string(version);
}

// --- Installation ---

// The directories of one runtime, created and checked.
struct Places {
  std::filesystem::path tool_directory;  // <runtime>/dependencies/<name>
};

// Works from the database's parent downwards, one level at a time, because directory() creates no
// missing parents. Each level has passed the private check before anything is created inside it.
Places prepare_places(const InstallSettings& settings, std::string_view name) {
  const std::filesystem::path& database = settings.database;
  // A path ending in a separator names no file: its parent is the path itself, and the missing
  // file name is reported after the directory checks.
  const std::filesystem::path parent = database.parent_path();
  if (parent.empty() || !exists_unfollowed(parent)) refuse("worker state parent required");
  private_directory(parent);
  const std::filesystem::path canonical = security::canonical(parent);
  private_directory(canonical);
  std::filesystem::path file_name = database.filename();
  if (file_name.empty()) throw errors::worker_database_filename_required();
  // Only the last extension is replaced, so a database named "worker.db" gets the sibling
  // directory "worker.runtime".
  const std::filesystem::path runtime = canonical / file_name.replace_extension("runtime");
  directory(runtime);
  directory(runtime / "dependencies");
  Places places{runtime / "dependencies" / std::string(name)};
  directory(places.tool_directory);
  return places;
}

// The verified manifest of the marker, when there is one. A marker that does not verify stops the
// runtime: the error is the answer.
std::optional<update::Manifest> read_marker(const InstallSettings& settings, std::string_view name,
                                            const std::filesystem::path& tool_directory) {
  const std::filesystem::path marker = tool_directory / kMarkerName;
  struct stat status {};
  if (::lstat(marker.c_str(), &status) != 0) {
    // Only a missing entry means that nothing was installed yet. Treating another error, such as a
    // denied lookup, as absence would silently drop the rollback check.
    if (errno == ENOENT) return std::nullopt;
    throw errors::last_os_error();
  }
  const security::File file = security::private_file(marker);
  if (file.size() > kMaxChannelBytes) refuse("runtime marker too large");
  // Asks for one byte more than allowed, so a file that grew after the size check shows up as too
  // large instead of being cut off at the limit.
  const std::string bytes = security::read_at_most(file, kMaxChannelBytes + 1);
  if (bytes.size() > kMaxChannelBytes) refuse("runtime marker too large");
  const update::Envelope envelope = update::Envelope::from_json(bytes);
  update::Manifest manifest = update::verify(envelope, *settings.public_key_base64);
  // A valid signature is not enough: the marker must also fit this runtime name, this build's
  // target and the coordinator configured now.
  validate(settings.coordinator_url, name, manifest);
  return manifest;
}

// Puts the received bytes through the same signature and identity checks as a stored marker, so
// what write_marker stores later can be read back by read_marker under the same settings.
update::Manifest verified_channel(const InstallSettings& settings, std::string_view name,
                                  std::string_view bytes) {
  const update::Envelope envelope = update::Envelope::from_json(bytes);
  update::Manifest manifest = update::verify(envelope, *settings.public_key_base64);
  validate(settings.coordinator_url, name, manifest);
  return manifest;
}

void refuse_rollback(const update::Manifest& marker, const update::Manifest& channel) {
  // With a marker at sequence 7, a channel at 6 is refused, 8 passes, and 7 passes only with the
  // same digest. One sequence number can therefore never stand for two different executables.
  if (channel.sequence < marker.sequence ||
      (channel.sequence == marker.sequence && channel.sha256 != marker.sha256)) {
    refuse("runtime rollback rejected");
  }
}

boost::urls::url channel_url(const boost::urls::url& coordinator, std::string_view name) {
  // The reference has no leading slash, so it resolves relative to the coordinator's path: it
  // replaces whatever follows the last slash there.
  std::string reference = "releases/manifest-runtime-";
  reference += name;
  reference += '-';
  reference += runtime_target();
  reference += ".json";
  boost::urls::url resolved;
  const auto relative = boost::urls::parse_relative_ref(reference);
  if (!relative || !boost::urls::resolve(coordinator, *relative, resolved)) {
    refuse("invalid runtime channel URL");
  }
  return resolved;
}

security::Request plain_get(boost::urls::url url) {
  security::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.time_limit = kRequestLimit;
  return request;
}

// Writes the channel's envelope bytes, exactly as received, as the tool's marker.
void write_marker(const std::filesystem::path& tool_directory, std::string_view bytes) {
  // The temporary file is created in the directory of the marker itself, since a rename is atomic
  // only within one file system. A reader sees the old marker or the new one, never a partial one.
  security::TemporaryFile temporary = security::create_temporary(tool_directory, ".tmp");
  const std::filesystem::path temporary_path = temporary.path;
  try {
    security::write_all(temporary.file, bytes);
  } catch (...) {
    ::unlink(temporary_path.c_str());
    throw;
  }
  security::persist_private(std::move(temporary), tool_directory / kMarkerName, true);
  security::sync_directory(tool_directory);
}

}  // namespace

const std::vector<std::string_view>& registered_runtimes() {
  // Built once on first use. Both validate and install_runtime check names against this list, so a
  // new runtime has to be added only here.
  static const std::vector<std::string_view> names = {"uv", "ffmpeg", "ffprobe"};
  return names;
}

std::string_view runtime_target() { return build::kTarget; }

void private_directory(const std::filesystem::path& path) {
  const struct stat status = security::link_status(path);
  // The mask 077 covers all group and other bits: mode 0700 passes, while 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(status.st_mode) || !owned_by_us(status) || (status.st_mode & 077) != 0) {
    refuse("runtime directory must be private");
  }
  // The first check looks at the final entry only; this one also refuses a path that reaches the
  // directory through a link higher up or through "..".
  if (!security::same_path(security::canonical(path), path))
    refuse("canonical runtime directory required");
}

void directory(const std::filesystem::path& path) {
  // Creating first and tolerating EEXIST leaves no gap between a test and the creation. EEXIST
  // also arises for a file or a link at the path, which private_directory then refuses.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw errors::last_os_error();
  private_directory(path);
}

// Runs the cheap checks of place and size before hashing, so a wrong file is usually refused
// without being read. install_runtime uses it to decide whether a download is needed, and
// install_verified to confirm its result.
void Tool::verify() const {
  private_directory(directory);
  const std::filesystem::path parent = security::parent_directory(path);
  if (parent.empty() || !security::same_path(parent, directory)) refuse(kPathChanged);
  if (!security::same_path(security::canonical(path), path)) refuse(kPathChanged);
  const security::File file = security::private_file(path);
  if (file.size() != size) refuse("runtime size changed");
  crypto::Sha256 hash;
  std::vector<std::uint8_t> chunk(kHashChunk);
  for (;;) {
    // Reads to the end of the file rather than for `size` bytes, so data appended after the size
    // check still changes the digest.
    const ssize_t count = ::read(file.fd(), chunk.data(), chunk.size());
    if (count < 0) throw errors::last_os_error();
    if (count == 0) break;
    hash.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(count)));
  }
  if (codec::hex_digest(hash.finish()) != sha256) refuse("runtime digest changed");
}

void install_verified(const Tool& tool, std::string_view bytes) {
  private_directory(tool.directory);
  // Checked before the disk is touched, so a truncated or altered download never replaces an
  // installed file.
  if (bytes.size() != tool.size || codec::sha256_hex(bytes) != tool.sha256) {
    refuse("downloaded runtime mismatch");
  }
  // Only a private file of ours may be replaced; anything else at the path is left alone.
  if (exists_unfollowed(tool.path)) security::private_file(tool.path).close();

  security::TemporaryFile temporary = security::create_temporary(tool.directory, ".tmp");
  const std::filesystem::path temporary_path = temporary.path;
  try {
    // Sets the mode through the descriptor, independent of the umask, and before the content is
    // written; the owner needs the execute bit to run the file.
    while (::fchmod(temporary.file.fd(), 0700) != 0) {
      if (errno != EINTR) throw errors::last_os_error();
    }
    security::write_all(temporary.file, bytes);
  } catch (...) {
    ::unlink(temporary_path.c_str());
    throw;
  }
  security::persist_private(std::move(temporary), tool.path, true);
  security::sync_directory(tool.directory);
  // Reads the file back from its final path, so success rests on what is on disk and not on the
  // buffer in memory.
  tool.verify();
}

void validate(std::string_view coordinator_url, std::string_view name,
              const update::Manifest& manifest) {
  bool registered = false;
  for (const std::string_view known : registered_runtimes())
    registered = registered || known == name;
  // The closing hyphen keeps one name from matching a longer one: for "uv" the prefix is
  // "runtime-uv-", which "runtime-uvx-1" does not start with.
  std::string version_prefix = "runtime-";
  version_prefix += name;
  version_prefix += '-';
  if (!registered || manifest.target != runtime_target() ||
      !manifest.version.starts_with(version_prefix)) {
    refuse("runtime manifest identity mismatch");
  }
  // install_runtime holds the whole download in memory with the manifest's size as its bound, so
  // this limit also caps that buffer.
  if (manifest.size > kMaxRuntimeBytes) refuse("runtime too large");
  const boost::urls::url url = security::same_origin_url(coordinator_url, manifest.url);
  if (url.scheme() != "https" || url.has_query()) {
    refuse("runtime download requires same-origin HTTPS");
  }
}

std::string read_project_file(const std::filesystem::path& project, std::string_view name,
                              std::uint64_t limit) {
  // One descriptor from check to read: the directory is opened once and the file beneath it
  // without following a link, so what was checked is what is read.
  const int directory_fd = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_fd < 0) throw errors::last_os_error();
  const security::File directory_file(directory_fd);
  const std::string file_name(name);
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO; the file type
  // check below then refuses it. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  const int fd = ::openat(directory_fd, file_name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A link in the file's place is no regular file.
    if (errno == ELOOP) refuse(kBoundedFile);
    throw errors::last_os_error();
  }
  const security::File file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw errors::last_os_error();
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > limit) {
    refuse(kBoundedFile);
  }
  // The mask 022 looks at write permission only, as these files need not be secret: 0644 passes,
  // 0664 is refused.
  if ((status.st_uid != 0 && !owned_by_us(status)) || (status.st_mode & 022) != 0) {
    refuse("untrusted Python lock file");
  }
  std::string bytes = security::read_at_most(file, static_cast<std::size_t>(limit) + 1);
  // The file grew after it was measured.
  if (bytes.size() > limit) refuse(kBoundedFile);
  return bytes;
}

PythonProject python_project(const std::optional<std::filesystem::path>& working_directory,
                             const std::vector<std::string>& argv) {
  if (!working_directory) refuse("managed Python requires a fixed project");
  const std::filesystem::path& project = *working_directory;
  if (!project.is_absolute()) refuse(kCanonicalProject);
  // The walk below climbs by taking parents of the path, which visits the real ancestors only when
  // the path contains no links.
  if (!security::same_path(security::canonical(project), project)) refuse(kCanonicalProject);

  // Every directory above the project must be beyond the reach of other accounts, up to the first
  // one that only we can enter.
  std::filesystem::path entry = project;
  // Takes /srv/work/app as an example: if app is ours with 0755 and work is ours with 0700, both
  // are checked and the walk ends at work without looking at /srv. A root-owned 0700 directory
  // does not end it.
  for (;;) {
    const struct stat status = security::link_status(entry);
    if (!S_ISDIR(status.st_mode) || (status.st_uid != 0 && !owned_by_us(status)) ||
        (status.st_mode & 022) != 0) {
      refuse("untrusted Python project ancestor");
    }
    if (owned_by_us(status) && (status.st_mode & 077) == 0) break;
    const std::filesystem::path parent = security::parent_directory(entry);
    // The file system root has no parent other than itself, which ends the walk when no private
    // directory was met.
    if (parent.empty() || security::same_path(parent, entry)) break;
    entry = parent;
  }

  // The path is compared without resolving it, because the python entry of a venv is commonly a
  // link to an interpreter outside the project.
  if (argv.empty() || !security::same_path(argv.front(), project / ".venv/bin/python")) {
    refuse("managed Python executable must belong to the fixed project venv");
  }
  PythonProject checked;
  checked.project = project;
  checked.python_version =
      pinned_version(read_project_file(project, ".python-version", kMaxPythonVersionBytes));
  const std::string pyproject = read_project_file(project, "pyproject.toml", kMaxPyprojectBytes);
  const std::string lock = read_project_file(project, "uv.lock", kMaxLockBytes);
  // The order of the three parts is part of the fingerprint, so reordering them would change it
  // for every project. The version goes in trimmed, so a trailing newline in its file makes no
  // difference.
  crypto::Sha256 hash;
  add_part(hash, pyproject);
  add_part(hash, lock);
  add_part(hash, checked.python_version);
  checked.fingerprint = codec::hex_digest(hash.finish());
  return checked;
}

asio::awaitable<std::string> read_bounded(security::Answer& answer, std::size_t bound) {
  if (answer.status() < 200 || answer.status() > 299) refuse("runtime unavailable");
  std::string body;
  std::vector<char> piece(kHashChunk);
  for (;;) {
    const std::size_t count = co_await answer.read_some(piece);
    if (count == 0) break;
    // The body never exceeds the bound, so the subtraction cannot wrap, as adding to the size
    // might. With a bound of 65536 and 65000 bytes held, a piece of 600 exceeds the remaining 536
    // and is refused before it is appended.
    if (count > bound - body.size()) refuse("runtime exceeds bound");
    body.append(piece.data(), count);
  }
  co_return body;
}

// Takes its arguments by value so that the coroutine frame owns them. The blocking lambdas capture
// frame variables by reference, which holds because each call is awaited before the frame goes on.
asio::awaitable<std::optional<Tool>> install_runtime(InstallSettings settings, std::string name) {
  bool registered = false;
  for (const std::string_view known : registered_runtimes())
    registered = registered || known == name;
  if (!registered) refuse("unregistered runtime");
  if (settings.bundled_desktop || !settings.public_key_base64) co_return std::nullopt;
  const boost::urls::url coordinator = security::coordinator_url(settings.coordinator_url, false);

  const Places places =
      co_await runtime::blocking([&settings, &name] { return prepare_places(settings, name); });
  security::ClientSettings client_settings;
  client_settings.connect_limit = kConnectLimit;
  client_settings.request_limit = kRequestLimit;
  const security::Client client = security::client(client_settings);

  // Read before any request is sent, so a marker that fails its checks ends the call without
  // contacting the coordinator.
  const std::optional<update::Manifest> marker = co_await runtime::blocking(
      [&settings, &name, &places] { return read_marker(settings, name, places.tool_directory); });

  // The channel: an unreachable or refusing origin keeps the installed release in use.
  std::optional<security::Answer> answer;
  try {
    // Only starting the request is covered by this fallback. Once a 2xx answer arrives, a failure
    // in its body, signature or sequence is thrown, even when a marker exists.
    answer.emplace(co_await client.start(plain_get(channel_url(coordinator, name))));
  } catch (const std::exception&) {
    answer.reset();
  }
  const bool answered = answer && answer->status() >= 200 && answer->status() <= 299;
  // An answer of 404, for example, gives no runtime on a first install but falls back to the
  // marker's manifest later on.
  if (!answered && !marker) co_return std::nullopt;
  update::Manifest manifest;
  std::optional<std::string> channel_bytes;
  if (answered) {
    channel_bytes = co_await read_bounded(*answer, kMaxChannelBytes);
    manifest = verified_channel(settings, name, *channel_bytes);
    if (marker) refuse_rollback(*marker, manifest);
  } else {
    manifest = *marker;
  }
  answer.reset();

  Tool tool;
  // Each release has a directory named after its digest, so installing a new one does not
  // overwrite the executable of the previous one.
  tool.directory = places.tool_directory / manifest.sha256;
  tool.path = tool.directory / name;
  tool.sha256 = manifest.sha256;
  tool.size = manifest.size;
  const bool installed = co_await runtime::blocking([&tool] {
    // Stays outside the try block: a directory that is not private stops the installation, whereas
    // a missing or altered executable only leads to a new download.
    directory(tool.directory);
    try {
      tool.verify();
      return true;
    } catch (const std::exception&) {
      // Not (or no longer) in place: it is downloaded again.
      return false;
    }
  });
  if (!installed) {
    co_await runtime::blocking([&tool] {
      // Finds an entry that may not be replaced before up to 128 MiB are fetched. install_verified
      // repeats the check, as the entry can change during the download.
      if (exists_unfollowed(tool.path)) security::private_file(tool.path).close();
    });
    const boost::urls::url url = security::same_origin_url(settings.coordinator_url, manifest.url);
    security::Answer download = co_await client.start(plain_get(url));
    const std::string bytes =
        co_await read_bounded(download, static_cast<std::size_t>(manifest.size));
    co_await runtime::blocking([&tool, &bytes] { install_verified(tool, bytes); });
  }
  // The marker moves only after the release it names is in place.
  if (channel_bytes) {
    co_await runtime::blocking(
        [&places, &channel_bytes] { write_marker(places.tool_directory, *channel_bytes); });
  }
  co_return tool;
}

}  // namespace worker_dependencies
