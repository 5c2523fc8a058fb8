#include "coordinator/coordinator.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "coordinator/http_message.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"

namespace coordinator {
namespace {

constexpr std::string_view kScheme = "Bearer ";

// Every byte a visible ASCII character, a space or a horizontal tab.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// The token a request presents, or "" when its authorization field is not a well-formed bearer
// field. An empty presented token never equals an expected one (tokens are at least 32 bytes).
std::string_view presented_token(const Headers& headers) {
  const std::string* value = headers.find("authorization");
  if (value == nullptr || !visible_ascii(*value) || value->size() <= kScheme.size() - 1 ||
      !value->starts_with(kScheme)) {
    return {};
  }
  return std::string_view(*value).substr(kScheme.size());
}

}  // namespace

std::int64_t now() { return timekeeping::system_clock().now_unix(); }

std::string iso(std::int64_t unix_seconds) { return timekeeping::iso(unix_seconds); }

bool Coordinator::authorized(const Headers& headers, std::string_view expected) noexcept {
  const std::string_view presented = presented_token(headers);
  return crypto::equal_constant_time(codec::as_bytes(presented), codec::as_bytes(expected));
}

bool Coordinator::any_node_authorized(const Headers& headers) const noexcept {
  const std::string_view presented = presented_token(headers);
  bool matched = false;
  for (const auto& [node_id, token] : node_tokens_) {
    matched |= crypto::equal_constant_time(codec::as_bytes(presented), codec::as_bytes(token));
  }
  return matched;
}

void Coordinator::auth(const Headers& headers, std::string_view expected) {
  if (!authorized(headers, expected)) throw unauthorized();
}

void Coordinator::auth_node(const Headers& headers, std::string_view node_id) const {
  auto token = node_tokens_.find(std::string(node_id));
  if (token == node_tokens_.end()) throw unauthorized();
  auth(headers, token->second);
}

bool Coordinator::database_usable() const {
  std::lock_guard lock(store_->mutex);
  return !store_->unusable;
}

void Coordinator::on_database_writes(DatabaseWritesHook hook) const {
  std::lock_guard lock(store_->mutex);
  store_->writes_hook = std::move(hook);
}

namespace {

// Whether a failure of database work is the database refusing to write: a full disk, a file or
// directory turned read-only, an I/O error. Handlers that answer 500 themselves keep the SQLite
// error as the cause.
bool refused_write(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const sqlite::Error& error) {
    switch (error.code()) {
      case SQLITE_FULL:
      case SQLITE_READONLY:
      case SQLITE_IOERR:
      case SQLITE_CANTOPEN:
      case SQLITE_PERM:
        return true;
      default:
        return false;
    }
  } catch (const ApiError& error) {
    return error.status() == 500 && error.cause() && refused_write(error.cause());
  } catch (...) {
    return false;
  }
}

}  // namespace

void Coordinator::Store::note_failure(const std::exception_ptr& failure) noexcept {
  if (writes_failing || !refused_write(failure)) return;
  writes_failing = true;
  try {
    if (writes_hook) writes_hook(failure);
  } catch (...) {
  }
}

std::int64_t Coordinator::Store::changes_while_failing() noexcept {
  if (!writes_failing) return 0;
  try {
    return *database.query_value<std::int64_t>("SELECT total_changes()");
  } catch (...) {
    return 0;
  }
}

std::size_t Coordinator::writes_waiting() const {
  std::lock_guard queue(store_->queue_mutex);
  return store_->writers.size();
}

std::uint64_t Coordinator::write_groups() const {
  std::lock_guard queue(store_->queue_mutex);
  return store_->groups;
}

void Coordinator::enqueue_write(GroupedWrite& request, bool upkeep) const noexcept {
  Store& store = *store_;
  request.upkeep_ = upkeep ? this : nullptr;
  {
    std::lock_guard queue(store.queue_mutex);
    try {
      if (!store.committer.joinable()) {
        store.committer = std::thread([&store] { store.commit_loop(); });
      }
      // Checked apart: with SQLite's own checkpoint off, the log must never be left without one.
      if (store.checkpoint_connection && !store.checkpointer.joinable()) {
        store.checkpointer = std::thread([&store] { store.checkpoint_loop(); });
      }
      store.writers.push_back(&request);
    } catch (...) {
      // No thread, or no memory for the queue: the request fails alone, as if its work had.
      request.failure_ =
          std::make_exception_ptr(ApiError(500, "database unavailable", std::current_exception()));
      request.finished();
      return;
    }
  }
  store.arrived.notify_one();
}

void Coordinator::BlockingWrite::finished() noexcept {
  // Called with the queue lock held: the waiter cannot return (and destroy this) before the
  // committer has let go of it.
  done_ = true;
  wake_.notify_one();
}

void Coordinator::BlockingWrite::wait(const Coordinator& state) {
  {
    std::unique_lock queue(state.store_->queue_mutex);
    wake_.wait(queue, [this] { return done_; });
  }
  if (failure()) std::rethrow_exception(failure());
}

Coordinator::Store::~Store() {
  {
    std::lock_guard queue(queue_mutex);
    stopping = true;
  }
  arrived.notify_one();
  checkpoint_wake.notify_one();
  // Every request holds a copy of the state, so none is queued once the store goes; the last
  // copy is never dropped on the committer itself (requests end on their own threads).
  if (committer.joinable()) committer.join();
  if (checkpointer.joinable()) checkpointer.join();
}

namespace {

// How long the committer waits for more requests when the last group was shared but few are
// queued, and how many make waiting pointless.
constexpr std::chrono::microseconds kGatherTime{200};
constexpr std::size_t kGatherUpTo = 16;
// Groups committed before the log is copied back: a few hundred pages at the usual group sizes,
// below SQLite's own threshold of a thousand.
constexpr std::uint64_t kGroupsPerCheckpoint = 48;
// How long a quiet log waits for its checkpoint.
constexpr std::chrono::milliseconds kQuietCheckpoint{500};
// A log this long (in pages) after a background pass is finished by the committer, so that it
// starts over: SQLite's own checkpoint threshold.
constexpr std::int64_t kRestartFrames = 1000;

// Runs a PASSIVE checkpoint on `db`; answers the pages in the log, or 0 when it failed.
std::int64_t checkpoint(sqlite::Database& db) noexcept {
  try {
    sqlite::Statement pass = db.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    if (pass.step()) return pass.column_int64(1);
  } catch (...) {
  }
  return 0;
}

}  // namespace

void Coordinator::Store::checkpoint_loop() noexcept {
  for (;;) {
    {
      std::unique_lock queue(queue_mutex);
      checkpoint_wake.wait_for(queue, kQuietCheckpoint, [this] {
        return stopping || uncheckpointed >= kGroupsPerCheckpoint;
      });
      if (stopping) return;
      if (uncheckpointed == 0) continue;
      uncheckpointed = 0;
    }
    // PASSIVE copies what no reader still needs and never waits; what it leaves, the next pass
    // takes. A failure is left to the next pass as well: the log only grows meanwhile.
    if (checkpoint(*checkpoint_connection) >= kRestartFrames) {
      std::lock_guard queue(queue_mutex);
      restart_log = true;
    }
  }
}

void Coordinator::Store::commit_loop() noexcept {
  // Reserved once: nothing below allocates while requests depend on this thread.
  std::vector<GroupedWrite*> group;
  group.reserve(kMaxGroup);
  std::size_t last_group = 0;
  for (;;) {
    bool gather = false;
    {
      std::unique_lock queue(queue_mutex);
      arrived.wait(queue, [this] { return stopping || !writers.empty(); });
      if (writers.empty()) return;
      gather = last_group > 1 && writers.size() < kGatherUpTo;
    }
    // Under load (the last group was shared) a few more requests are on their way: a moment's
    // wait lets them share this commit's flush. A lone request never waits.
    if (gather) std::this_thread::sleep_for(kGatherTime);
    {
      // The group is every request queued once the database is ours, so that those arriving
      // while the previous group committed share this commit.
      std::lock_guard lock(mutex);
      {
        std::lock_guard taken(queue_mutex);
        const std::size_t size = std::min(writers.size(), kMaxGroup);
        group.assign(writers.begin(), writers.begin() + static_cast<std::ptrdiff_t>(size));
      }
      commit_group(group);
    }
    last_group = group.size();
    bool restart = false;
    {
      std::lock_guard queue(queue_mutex);
      ++groups;
      if (++uncheckpointed >= kGroupsPerCheckpoint) checkpoint_wake.notify_one();
      for (GroupedWrite* member : group) {
        writers.pop_front();
        member->finished();
      }
      std::swap(restart, restart_log);
    }
    group.clear();
    if (restart) {
      // Only the frames since the background pass are left to copy. With no other writer this
      // copies the whole log, and the next group starts it over.
      std::lock_guard lock(mutex);
      checkpoint(database);
    }
  }
}

std::exception_ptr Coordinator::Store::request_failure(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError&) {
    note_failure(failure);
    return failure;
  } catch (const sqlite::Error&) {
    auto unavailable =
        std::make_exception_ptr(ApiError(500, "database unavailable", std::current_exception()));
    note_failure(unavailable);
    return unavailable;
  } catch (const errors::Error&) {
    return failure;
  } catch (...) {
    unusable = true;
    return failure;
  }
}

void Coordinator::Store::commit_group(const std::vector<GroupedWrite*>& group) noexcept {
  const auto unavailable = [](std::exception_ptr cause) {
    return std::make_exception_ptr(ApiError(500, "database unavailable", std::move(cause)));
  };
  if (unusable) {
    for (GroupedWrite* member : group) {
      member->failure_ = std::make_exception_ptr(database_unavailable());
    }
    return;
  }
  const std::int64_t changes_before = changes_while_failing();
  std::optional<sqlite::Transaction> transaction;
  try {
    transaction.emplace(database);
  } catch (...) {
    const std::exception_ptr failure = request_failure(std::current_exception());
    for (GroupedWrite* member : group) member->failure_ = failure;
    return;
  }
  const std::int64_t changes_at_start = database.total_changes();
  // Before any work reads the clock; a failure answers every request and leaves nothing behind.
  if (start != nullptr) {
    try {
      start(*frame, database);
    } catch (...) {
      const std::exception_ptr failure = request_failure(std::current_exception());
      for (GroupedWrite* member : group) member->failure_ = failure;
      return;
    }
  }
  // One upkeep pass for every request of the group that reaps; a failed pass answers each of
  // them and leaves nothing behind.
  std::exception_ptr upkeep_failure;
  const auto reaping = std::find_if(group.begin(), group.end(),
                                    [](const GroupedWrite* member) { return member->upkeep_; });
  if (reaping != group.end() && upkeep != nullptr) {
    try {
      upkeep(*(*reaping)->upkeep_, database);
    } catch (...) {
      upkeep_failure = request_failure(std::current_exception());
    }
  }
  std::vector<GroupedWrite*> kept;
  kept.reserve(group.size());
  for (GroupedWrite* member : group) {
    // A failure that made SQLite roll back the whole transaction took the earlier requests' work
    // with it; nothing may run outside the group's transaction.
    if (unusable || !database.in_transaction()) {
      member->failure_ =
          unusable ? std::make_exception_ptr(database_unavailable()) : unavailable(nullptr);
      continue;
    }
    if (member->upkeep_ && upkeep_failure) {
      member->failure_ = upkeep_failure;
      continue;
    }
    try {
      sqlite::Savepoint request(database, "grouped_request");
      member->run(database);
      request.release();
      kept.push_back(member);
    } catch (...) {
      member->failure_ = request_failure(std::current_exception());
    }
  }
  if (kept.empty()) return;  // the transaction rolls back, holding nothing
  std::exception_ptr failed;
  try {
    if (!database.in_transaction())
      throw sqlite::Error(SQLITE_ERROR, "group transaction was rolled back");
    if (database.total_changes() != changes_at_start) {
      presence::keep_alive(database, frame->now_unix());
    }
    transaction->commit();
  } catch (...) {
    failed = request_failure(std::current_exception());
  }
  if (failed) {
    for (GroupedWrite* member : kept) member->failure_ = failed;
    return;
  }
  note_success(changes_before);
}

void Coordinator::Store::note_success(std::int64_t changes_before) noexcept {
  if (!writes_failing) return;
  try {
    if (*database.query_value<std::int64_t>("SELECT total_changes()") == changes_before) return;
    writes_failing = false;
    if (writes_hook) writes_hook(nullptr);
  } catch (...) {
  }
}

}  // namespace coordinator
