/*
 * Prepares and empties a worker's storage directory, answers one request from standard input, and
 * watches that same input for the parent's end. The checks made here throw through fail with a
 * fixed text, while system failures carry an OS error code. run_stdio hands what it read to
 * execute, which decodes, checks and dispatches it. cleanup_storage builds on prepare_storage and
 * adds the database lock. The parent watch shares one State between a detached thread and the
 * awaiting coroutine, and its mutex guards both the flag and the current notice.
 */
#include "desktop/desktop_local.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/security.hpp"
#include "core/standard_streams.hpp"
#include "core/text.hpp"

namespace desktop_local {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxTextBytes = 1048576;
// Padded base64 length of the 32 MiB hash limit: 33554432 / 3 rounds up to 11184811 groups, times
// 4 gives 44739244 characters. Change it together with kMaxHashedBytes.
constexpr std::size_t kMaxBase64Chars = 44739244;
constexpr std::size_t kMaxHashedBytes = 33554432;
constexpr std::size_t kMaxJobTextBytes = 1048576;

constexpr std::string_view kStorageRefusal = "storage must be private and owned";

// The bundled worker's credentials and journal, in the order they are checked and removed.
constexpr std::array<std::string_view, 5> kWorkerFiles = {
    "worker.token", "worker.sqlite3", "worker.sqlite3-wal", "worker.sqlite3-shm",
    "worker.sqlite3-journal"};
constexpr std::string_view kWorkerDatabase = "worker.sqlite3";

[[noreturn]] void fail(std::string_view message) { throw errors::fixed_message(message); }

boost::json::object sha256_answer(std::string_view data) {
  // Text is capped at 1 MiB before it gets here, so this bound matters for base64: 44739244
  // characters without padding decode to 33554433 bytes, one over the limit.
  if (data.size() > kMaxHashedBytes) fail("hash exceeds limit");
  boost::json::object answer;
  answer["algorithm"] = "SHA-256";
  answer["hex"] = codec::hex_digest(crypto::sha256(data));
  answer["bytes"] = static_cast<std::uint64_t>(data.size());
  return answer;
}

// lstat that answers false for a path that does not exist and throws every other failure.
bool status_of(const std::filesystem::path& path, struct stat& status) {
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  throw errors::last_os_error();
}

}  // namespace

void prepare_storage(const std::filesystem::path& directory) {
  const std::string& text = directory.native();
  const std::vector<std::string> components = text::path_components(text);
  bool normal = !text.empty() && text.front() == '/';
  for (const std::string& component : components) normal = normal && component != "..";
  if (!normal) fail("absolute normalized storage path required");
  // The path "/" has no components. The walk below relies on at least one, since components[i] and
  // back() would have nothing to read.
  if (components.empty()) fail("storage parent required");

  // Every ancestor, from the root down to the parent, must be a directory itself: a link on the
  // way could move the storage somewhere its owner never chose.
  std::filesystem::path ancestor = "/";
  // For "/a/b/c" this checks "/", "/a" and "/a/b", then stops with ancestor at "/a/b". The last
  // component is left to make_private_directory, which may have to create it.
  for (std::size_t i = 0;; ++i) {
    const struct stat status = security::link_status(ancestor);
    if (!S_ISDIR(status.st_mode)) fail("storage ancestors must be real directories");
    if (i + 1 == components.size()) break;
    ancestor /= components[i];
  }
  const security::DirectoryRefusals refusals{.not_directory = kStorageRefusal,
                                             .not_private = kStorageRefusal};
  security::make_private_directory(ancestor / components.back(), refusals);
}

void cleanup_storage(const std::filesystem::path& directory) {
  // prepare_storage would create a missing directory, so an existing one is demanded before it is
  // called.
  const struct stat status = security::link_status(directory);
  if (!S_ISDIR(status.st_mode)) fail("existing private state required");
  prepare_storage(directory);

  // A bundled worker running on this directory holds the same lock: neither waits for the other.
  const security::File lock = security::database_lock(directory / kWorkerDatabase);
  std::vector<std::filesystem::path> present;
  // The first pass only checks: one file that private_file refuses throws before anything is
  // unlinked. Absent files are skipped, so a partly filled directory can be cleaned.
  for (std::string_view name : kWorkerFiles) {
    const std::filesystem::path path = directory / name;
    struct stat file {};
    if (!status_of(path, file)) continue;
    security::private_file(path).close();
    present.push_back(path);
  }
  for (const std::filesystem::path& path : present) {
    if (::unlink(path.c_str()) != 0) throw errors::last_os_error();
  }
  security::sync_directory(directory);
}

void run_stdio() {
  // The bound is one byte above the largest request, so that an overlong input still exceeds the
  // limit execute checks instead of being cut to an allowed length.
  const std::string input = standard_streams::read_input(kMaxRequestBytes + 1);
  const boost::json::object answer = execute(input);
  const std::string line = json::serialize(answer) + "\n";
  // Cleared so that a stale code is not reported; a short write that sets no errno becomes EIO.
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    throw errors::OsError(errno != 0 ? errno : EIO);
  }
}

boost::json::object execute(std::string_view input) {
  if (input.size() > kMaxRequestBytes) fail("local input exceeds limit");
  const LocalRequest request = json::from_text<LocalRequest>(input);
  // The two flags are equal when both inputs are given or neither is. Past this line exactly one
  // is set, so sha256 may dereference base64 once text is absent.
  if (request.text.has_value() == request.base64.has_value()) fail("choose one input");
  if (request.text && request.text->size() > kMaxTextBytes) fail("text exceeds limit");

  if (request.operation == "text_stats") {
    if (!request.text) fail("text is required");
    return text_stats(*request.text);
  }
  if (request.operation == "sha256") {
    if (request.text) return sha256_answer(*request.text);
    if (request.base64->size() > kMaxBase64Chars) fail("hash exceeds limit");
    const std::vector<std::uint8_t> bytes = codec::base64_decode(*request.base64);
    return sha256_answer(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  fail("unsupported local operation");
}

boost::json::object text_stats(std::string_view text) {
  const text::TextStats stats = text::count_text(text);
  boost::json::object answer;
  answer["bytes"] = stats.bytes;
  answer["characters"] = stats.characters;
  answer["words"] = stats.words;
  answer["lines"] = stats.lines;
  return answer;
}

void validate_job(std::string_view kind, const boost::json::value& payload) {
  if (kind == "media.image-preview.v1") return;
  if (kind != "sha256" && kind != "text_stats") fail("unsupported bundled worker operation");
  const TextPayload decoded = json::from_value<TextPayload>(payload);
  if (decoded.text.size() > kMaxJobTextBytes) fail("job text exceeds limit");
}

// ---------------------------------------------------------------------------------------------
// Parent lifetime

using Notice = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ParentLifetime::State {
  std::mutex mutex;
  bool gone = false;
  // The notice of the wait in progress, made on the waiter's executor; null while nobody waits.
  std::shared_ptr<Notice> notice;
};

asio::awaitable<void> ParentLifetime::gone() const {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Notice> notice;
  {
    // Looking at gone and storing the notice happen under one lock, so the watcher either has set
    // gone already or will find this notice. Capacity 1 holds its message when it is sent before
    // async_receive starts.
    const std::lock_guard lock(state_->mutex);
    if (!state_->gone) {
      state_->notice = std::make_shared<Notice>(executor, 1);
      notice = state_->notice;
    }
  }
  if (!notice) co_return;
  std::exception_ptr failure;
  try {
    co_await notice->async_receive(asio::use_awaitable);
  } catch (...) {
    // A cancelled wait must also drop its notice, so the exception is held until that is done and
    // rethrown after it.
    failure = std::current_exception();
  }
  // The notice belongs to this wait alone, so it never outlives the executor it was made for.
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->notice == notice) state_->notice.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

bool ParentLifetime::ended() const {
  const std::lock_guard lock(state_->mutex);
  return state_->gone;
}

ParentLifetime parent_lifetime() {
  struct stat status {};
  // A regular file or /dev/null can be read at once, which the watcher would take for a parent
  // that has left.
  if (::fstat(STDIN_FILENO, &status) != 0 ||
      (!S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode))) {
    fail("parent lifetime pipe required");
  }
  auto state = std::make_shared<ParentLifetime::State>();
  try {
    // The lambda holds its own reference to the state, which keeps it alive for the detached
    // thread after the last ParentLifetime is destroyed.
    std::thread watcher([state] {
      // Thread names are at most 15 characters here.
      ::pthread_setname_np(::pthread_self(), "desktop-parent");
      // Whatever the read returns (a byte, the end, an error), the parent is gone or wants the
      // worker to go.
      ::flockfile(stdin);
      (void)::getc_unlocked(stdin);
      ::funlockfile(stdin);
      const std::lock_guard lock(state->mutex);
      state->gone = true;
      if (state->notice) state->notice->try_send(boost::system::error_code());
    });
    watcher.detach();
  } catch (const std::system_error& error) {
    throw errors::OsError(error.code().value());
  }
  return ParentLifetime(std::move(state));
}

}  // namespace desktop_local
