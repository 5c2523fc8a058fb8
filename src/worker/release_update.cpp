#include "worker/release_update.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "platform/self_executable.hpp"
#include "protocol/update.hpp"

extern char** environ;

namespace worker {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFailedLine = "update check failed; current version retained\n";
// Largest release record read back; a real one is a few hundred bytes.
constexpr std::size_t kMaxRecordBytes = 65536;
// What the download gathers before each write on the blocking pool: the only buffer it needs,
// whatever its length.

[[noreturn]] void refuse(std::string_view message) { throw errors::fixed_message(message); }

void print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& thrown) {
    return thrown.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

security::Request origin_get(const boost::urls::url& url, const std::string& token) {
  security::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + token});
  return request;
}

// The download file: created beside the installed executable and removed on every way out
// unless it has become the installed executable.
class DownloadFile {
 public:
  explicit DownloadFile(const std::filesystem::path& directory) {
    std::string name = (directory / kDownloadPrefix).string();
    name += "XXXXXX";
    name += kDownloadSuffix;
    // Exclusive, mode 0600.
    const int fd = ::mkostemps(name.data(), static_cast<int>(kDownloadSuffix.size()), O_CLOEXEC);
    if (fd < 0) throw errors::last_os_error();
    file_ = security::File(fd);
    path_ = std::move(name);
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile() {
    file_.close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }
  const security::File& file() const { return file_; }

  // Mode 0700, flushed to stable storage, closed: ready to run.
  void seal() {
    if (::fchmod(file_.fd(), 0700) != 0) throw errors::last_os_error();
    while (::fsync(file_.fd()) != 0) {
      if (errno != EINTR) throw errors::last_os_error();
    }
    if (::close(file_.release()) != 0 && errno != EINTR) throw errors::last_os_error();
  }
  // The file has been renamed into place: nothing is left to remove.
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
  security::File file_;
};

// The release record beside `installed` when it can be read and decoded; none otherwise.
std::optional<update::Manifest> read_record(const std::filesystem::path& installed) {
  const security::File file(::open(release_record_path(installed).c_str(),
                                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return std::nullopt;
  try {
    return update::Manifest::read(security::read_at_most(file, kMaxRecordBytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The whole environment of this process, for a child that inherits it.
std::vector<std::string> own_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// Fetches and verifies the signed manifest and applies the release rules.
asio::awaitable<update::Manifest> fetch_manifest(const UpdateInputs& inputs) {
  const config::UpdateConfig& updates = *inputs.config.updates;
  const boost::urls::url manifest_url =
      security::same_origin_url(inputs.config.coordinator_url, updates.manifest_url);
  security::Answer answer = co_await inputs.client.start(origin_get(manifest_url, inputs.token));
  if (answer.status() < 200 || answer.status() > 299) refuse("manifest unavailable");
  std::string body;
  try {
    body = co_await answer.read_all(kMaxManifestBytes);
  } catch (const security::ResponseTooLarge&) {
    refuse("manifest too large");
  }
  const update::Envelope envelope = update::Envelope::from_json(body);
  update::Manifest manifest = update::verify(envelope, updates.public_key_base64);

  const bool listed = std::find(updates.allowed_targets.begin(), updates.allowed_targets.end(),
                                manifest.target) != updates.allowed_targets.end();
  if (manifest.target != build::kTarget || !listed) refuse("release target is not allowed");
  const boost::urls::url binary_url =
      security::same_origin_url(inputs.config.coordinator_url, manifest.url);
  if (binary_url.scheme() != "https") refuse("binary download requires HTTPS");
  co_return manifest;
}

// Streams the release into `download`, checking its length and digest as it arrives.
asio::awaitable<void> download_release(const UpdateInputs& inputs, const update::Manifest& manifest,
                                       const DownloadFile& download) {
  security::Request request = origin_get(security::parse_url(manifest.url), inputs.token);
  request.time_limit = kDownloadTimeLimit;
  security::Answer answer = co_await inputs.client.start(std::move(request));
  if (answer.status() < 200 || answer.status() > 299) refuse("binary unavailable");
  const std::optional<std::uint64_t> announced = answer.head().content_length;
  if (announced && *announced != manifest.size) refuse("binary size differs from manifest");

  crypto::Sha256 digest;
  std::uint64_t total = 0;
  try {
    total = co_await answer.copy_to(download.file().fd(), manifest.size,
                                    [&digest](std::string_view piece) { digest.update(piece); });
  } catch (const security::ResponseTooLarge&) {
    refuse("binary exceeds declared size");
  }
  if (total != manifest.size || codec::hex_digest(digest.finish()) != manifest.sha256) {
    refuse("binary integrity check failed");
  }
}

// Runs the sealed download with "self-check"; only a normal exit with status 0 passes.
asio::awaitable<void> self_check(const UpdateInputs& inputs, const std::filesystem::path& binary) {
  process::Command command;
  command.argv = {binary.string(), "self-check"};
  command.environment = own_environment();
  command.output = process::OutputPolicy::discard();
  command.errors = process::OutputPolicy::discard();
  command.timeout = inputs.self_check_limit;
  const process::Result result = co_await process::run(std::move(command));
  if (result.ending == process::Ending::timed_out) {
    throw errors::fixed_message("new executable self-check timed out");
  }
  if (!result.succeeded()) refuse("new executable self-check failed");
}

// Copies the installed executable aside, records the release and renames the download into
// place, in that order, so that an interruption never leaves a record that matches a file it
// does not describe.
void put_in_place(const std::filesystem::path& installed, const std::filesystem::path& directory,
                  const update::Manifest& manifest, DownloadFile& download) {
  std::filesystem::copy_file(installed, previous_path(installed),
                             std::filesystem::copy_options::overwrite_existing);
  security::TemporaryFile record = security::create_temporary(directory, ".tmp");
  try {
    security::write_all(record.file, manifest.to_json());
  } catch (...) {
    ::unlink(record.path.c_str());
    throw;
  }
  // Flushed, renamed over the old record, and removed itself when that fails.
  security::persist_private(std::move(record), release_record_path(installed), true);
  if (::rename(download.path().c_str(), installed.c_str()) != 0) throw errors::last_os_error();
  download.keep();
}

// Steps up to the rename: every failure here leaves the installed executable in use. Answers
// false when the release is not newer than the installed one.
asio::awaitable<bool> install(const UpdateInputs& inputs, update::Manifest& verified,
                              std::filesystem::path& directory) {
  const config::UpdateConfig& updates = *inputs.config.updates;
  const update::Manifest manifest = co_await fetch_manifest(inputs);

  const std::filesystem::path installed = updates.installed_binary;
  const WorkerStore& store = inputs.store;
  const std::optional<update::Manifest> record = co_await runtime::blocking(
      [&installed] { return update::installed_manifest(read_record(installed), installed); });
  const std::int64_t stored =
      co_await runtime::blocking([&store] { return store.state(kUpdateSequenceKey); });
  std::uint64_t current = stored > 0 ? static_cast<std::uint64_t>(stored) : 0;
  if (record) current = std::max(current, record->sequence);
  if (current >= manifest.sequence) co_return false;

  const std::filesystem::path running =
      inputs.running_executable ? *inputs.running_executable : self_executable::path();
  if (std::filesystem::canonical(installed) != std::filesystem::canonical(running)) {
    refuse("configured update executable differs from running executable");
  }
  directory = installed.parent_path();
  if (directory.empty() || !installed.has_relative_path())
    refuse("update executable has no parent");

  std::optional<DownloadFile> download;
  auto create = [&download, &directory] { download.emplace(directory); };
  co_await runtime::blocking(create);
  std::exception_ptr failure;
  try {
    co_await download_release(inputs, manifest, *download);
    auto seal = [&download] { download->seal(); };
    co_await runtime::blocking(seal);
    co_await self_check(inputs, download->path());
    auto place = [&installed, &directory, &manifest, &download] {
      put_in_place(installed, directory, manifest, *download);
    };
    co_await runtime::blocking(place);
  } catch (...) {
    failure = std::current_exception();
  }
  // The download is removed (unless it is in place now) on the blocking pool too; should this wait
  // be cancelled, its destructor removes it instead.
  auto remove = [&download] { download.reset(); };
  co_await runtime::blocking(remove);
  if (failure) std::rethrow_exception(failure);
  verified = manifest;
  co_return true;
}

}  // namespace

std::filesystem::path previous_path(const std::filesystem::path& installed) {
  return std::filesystem::path(installed).replace_extension("previous");
}

std::filesystem::path release_record_path(const std::filesystem::path& installed) {
  return std::filesystem::path(installed).replace_extension("release.json");
}

asio::awaitable<UpdateResult> check_release(UpdateInputs inputs) {
  inputs.probe.update_started();
  UpdateResult result;
  update::Manifest manifest;
  std::filesystem::path directory;
  std::exception_ptr failure;
  bool newer = false;
  try {
    newer = co_await install(inputs, manifest, directory);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    inputs.probe.progress();
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    inputs.events.emit(operational_events::Event::make(operational_events::Code::update_failed));
    print(kFailedLine);
    result.outcome = UpdateOutcome::failed;
    result.failure = failure;
    co_return result;
  }
  if (!newer) {
    inputs.probe.progress();
    co_return result;
  }

  // The new executable is in place: what follows only decides the line, never the activation.
  std::exception_ptr sync_error;
  std::exception_ptr sequence_error;
  const WorkerStore& store = inputs.store;
  const std::uint64_t sequence = manifest.sequence;
  co_await runtime::blocking([&] {
    try {
      security::sync_directory(directory);
    } catch (...) {
      sync_error = std::current_exception();
    }
    try {
      store.set_state(kUpdateSequenceKey, sequence);
    } catch (...) {
      sequence_error = std::current_exception();
    }
  });
  update::activation_requires_restart(sync_error, sequence_error);
  inputs.events.emit(operational_events::Event::make(operational_events::Code::update_activated));
  inputs.probe.progress();
  result.outcome = UpdateOutcome::activated;
  co_return result;
}

}  // namespace worker
