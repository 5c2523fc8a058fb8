// The whole state of a running coordinator: the bearer tokens of its callers, the one SQLite
// connection that holds every coordinator table, the lock that makes the database file this
// process's own, the validated configuration, the artifact store and, when configured, the
// credential vault.
//
// Coordinator::open builds it once at start-up. A Coordinator is a cheap handle: copies share the
// connection, lock, configuration, artifact store and vault, and the lock is released when the
// last copy is gone. Every request handler and the maintenance task work through a copy.
//
// The state holds state only, plus the guards over it (the token checks, the database lock and
// the shared commits). What runs over it lives above it: the upkeep before a request (reap, in
// upkeep.hpp) and the route table (router, in coordinator_top.hpp) are free functions, and
// Coordinator::open, whose steps reach the modules of the tables it prepares, is defined in
// coordinator_top.cpp. This header includes no module that includes it.
//
// Thread-safety: all const methods may be called from any number of threads at once. Database work
// goes through db(), which serialises it behind one mutex; that mutex is held only for synchronous
// work and never across a suspension point. An unexpected failure while it is held (anything that
// is not an errors::Error: a broken invariant, an allocation failure) marks the store unusable, and
// from then on db() answers 500 "database unavailable" until the process restarts.
//
// Writes share commits: write() runs a request's work in its own savepoint inside a transaction
// that every write request arriving meanwhile joins, and answers only after that transaction's
// COMMIT is on disk. One committer thread (started with the first write) takes the database, runs
// the work of every request queued by then in arrival order, commits once and hands each request
// its outcome; requests that arrive during the commit form the next group. A request's failure
// rolls back its own savepoint only; a failed COMMIT fails every request of its group. Requests
// that reap (write_after_upkeep, and every GroupedWrite queued with the upkeep) share one pass of
// the request upkeep run at the start of their group: each answers as if reaped at its start, and
// a failed pass is the answer of each of them. Every group first follows the clock (GroupStart:
// a shift of the clock moves the live times before any of the group's work reads it, and a
// failure is the answer of every request), and a group that changes rows keeps the coordinator's
// last moment alive (presence.hpp) in the same commit. A caller that must not hold a thread while
// it waits (the HTTP server) queues a GroupedWrite and is told when its group is done.
//
// The write-ahead log is copied back into the database file by a thread of its own, on a second
// connection, while groups go on committing: a checkpoint (the database file's writes and flush)
// never holds up a request. It runs once enough groups have committed since the last one, and
// after a quiet moment; SQLite's own checkpoint at commit is turned off on the request connection
// only when the second connection could be opened. Under steady load the log would never be
// copied whole at the moment a group begins, which is when SQLite starts it over, so it would
// grow for as long as the load lasts: once a background pass leaves a long log, the committer
// copies the few frames written since, between two groups, and the next group starts the log
// from its beginning.
//
// While the database refuses writes (disk full, read-only, I/O errors) requests answer 500 as any
// failed database work does; the state also tells the database-writes hook once when writes start
// failing and once when a write succeeds again, so the process can say so without a line per
// request. The hook is called with the database mutex held and must not use the state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/presence.hpp"
#include "core/clock.hpp"
#include "core/sqlite.hpp"

namespace security {
class File;
}

namespace coordinator {

class Headers;

namespace artifacts {
class Files;
}
namespace postgres_control {
class Vault;
}

// The current UTC time in whole unix seconds, rounded down.
std::int64_t now();

// Called when the database starts refusing writes (with the failure) and when a write succeeds
// again (with null).
using DatabaseWritesHook = std::function<void(const std::exception_ptr& failure)>;

// The RFC 3339 text of a unix time in UTC ("2023-11-14T22:13:20+00:00"); empty outside the
// supported calendar range.
std::string iso(std::int64_t unix_seconds);

class Coordinator;

// One write request waiting for, or taking part in, a group. The committer thread runs run() in
// the group's transaction and then calls finished() once, with failure() set when the request
// failed; it never touches the object after that call.
class GroupedWrite {
 public:
  GroupedWrite() = default;
  GroupedWrite(const GroupedWrite&) = delete;
  GroupedWrite& operator=(const GroupedWrite&) = delete;
  virtual ~GroupedWrite() = default;

  // The request's work, inside a savepoint of its own; it must not open a transaction.
  virtual void run(sqlite::Database& db) = 0;
  // Called by the committer once the group has committed or failed; must not block.
  virtual void finished() noexcept = 0;

  // The request's failure (as db() would have thrown it), or null.
  const std::exception_ptr& failure() const { return failure_; }

 private:
  friend class Coordinator;
  std::exception_ptr failure_;
  // The state whose upkeep runs first, or null when the request does not reap.
  const Coordinator* upkeep_ = nullptr;
};

// The request upkeep run once at the start of a group whose requests reap.
using GroupUpkeep = void (*)(const Coordinator& state, sqlite::Database& db);
// Run first in every group, before any of its work reads the clock.
using GroupStart = void (*)(const presence::Frame& clock, sqlite::Database& db);

class Coordinator {
 public:
  // Opens the coordinator of a decoded configuration, in this order: validation, token files
  // (which must all differ), the database lock, the vault key when configured, the database with
  // its pragmas and schema, the clean-up of rows of nodes no longer enrolled, a fresh term for
  // every running lease (lease_reaping::start) and the artifact store. The first failure ends it
  // and releases whatever was acquired. `clock` must outlive the state. Defined in
  // coordinator_top.cpp.
  static Coordinator open(config::CoordinatorConfig config,
                          const timekeeping::Clock& clock = timekeeping::system_clock());

  const std::string& producer_token() const { return producer_token_; }
  const std::string& observer_token() const { return observer_token_; }
  const std::optional<std::string>& proxy_token() const { return proxy_token_; }
  // Node id to bearer token, in byte order of the node ids.
  const std::map<std::string, std::string>& node_tokens() const { return node_tokens_; }
  const config::CoordinatorConfig& config() const { return *config_; }
  const artifacts::Files& files() const { return *files_; }
  // The vault, or null when no vault key file is configured.
  const postgres_control::Vault* vault() const { return vault_.get(); }
  // The clock every time rule of the coordinator reads: the injected clock as the coordinator was
  // there to hear it (presence.hpp).
  const presence::Frame& clock() const { return *frame_; }

  // True when the first "authorization" field is exactly "Bearer " and `expected`, compared in
  // constant time.
  static bool authorized(const Headers& headers, std::string_view expected) noexcept;
  // True when the request carries the token of any enrolled node. Every node's token is
  // compared, whichever matches, so the time taken tells nothing of which one did.
  bool any_node_authorized(const Headers& headers) const noexcept;
  // As authorized(), throwing ApiError 401 "unauthorized" instead of answering false.
  static void auth(const Headers& headers, std::string_view expected);
  // As auth() with the token of the enrolled node `node_id`; an unknown node is refused without
  // comparing anything.
  void auth_node(const Headers& headers, std::string_view node_id) const;

  // Runs fn(sqlite::Database&) holding the database mutex and returns its result, once a shift of
  // the clock is taken (GroupStart), as in a write group. Throws ApiError
  // 500 "database unavailable" when the store is unusable; an sqlite::Error escaping fn becomes
  // that same answer (with the SQLite error as its cause), other errors::Error failures pass
  // unchanged, and any other exception marks the store unusable before it passes.
  template <class F>
  decltype(auto) db(F&& fn) const;

  // As db() when no other thread holds the database; nullopt at once, without running fn, when
  // one does. For work that may go another way instead of waiting (fn must return a value).
  template <class F>
  auto try_db(F&& fn) const -> std::optional<std::invoke_result_t<F&, sqlite::Database&>>;

  // Runs fn(sqlite::Database&) as a write request sharing its transaction and COMMIT with the
  // concurrent ones (see above), and returns its result once the COMMIT is on disk. fn must not
  // open a transaction of its own (a Savepoint is fine) and must leave nothing undone on return
  // that it wants rolled back. Failures pass as from db(); a failed COMMIT is ApiError 500
  // "database unavailable" for every request of the group. Blocks the calling thread.
  template <class F>
  auto write(F&& fn) const;
  // The same for a request that reaps first: fn runs after its group's upkeep pass, and a failed
  // pass is thrown instead of running fn.
  template <class F>
  auto write_after_upkeep(F&& fn) const;

  // Queues `request` for the next group without waiting; the state must outlive the request.
  // With `upkeep`, the request reaps first as write_after_upkeep does. Never throws: a request
  // that cannot be queued is finished at once with its failure.
  void enqueue_write(GroupedWrite& request, bool upkeep) const noexcept;

  // Write requests waiting for their group, the one being committed included (for tests).
  std::size_t writes_waiting() const;
  // Groups committed (or failed) since the start (for tests and benchmarks).
  std::uint64_t write_groups() const;

  // False once an unexpected failure has made the store unusable.
  bool database_usable() const;

  // Installs the hook told when database writes start failing and when they succeed again; every
  // copy of the state shares it.
  void on_database_writes(DatabaseWritesHook hook) const;

 private:
  // A write request whose thread waits for its group.
  class BlockingWrite final : public GroupedWrite {
   public:
    BlockingWrite(void (*work)(void*, sqlite::Database&), void* context)
        : work_(work), context_(context) {}
    void run(sqlite::Database& db) override { work_(context_, db); }
    void finished() noexcept override;
    // Blocks until finished() and rethrows the request's failure.
    void wait(const Coordinator& state);

   private:
    void (*work_)(void* context, sqlite::Database& db);
    void* context_;
    bool done_ = false;  // guarded by Store::queue_mutex
    std::condition_variable wake_;
  };

  // Most requests one group takes.
  static constexpr std::size_t kMaxGroup = 64;

  // The one connection, the mutex that owns it, and the queue of write requests.
  struct Store {
    std::mutex mutex;
    sqlite::Database database;
    bool unusable = false;           // guarded by mutex; never cleared
    bool writes_failing = false;     // guarded by mutex
    DatabaseWritesHook writes_hook;  // guarded by mutex
    GroupUpkeep upkeep = nullptr;    // set before the first write
    GroupStart start = nullptr;      // set before the first write
    // The clock the group's work reads; the last moment alive is kept with every group that
    // changes rows.
    std::shared_ptr<const presence::Frame> frame;
    // Write requests in arrival order. Taken after `mutex` when both are held.
    std::mutex queue_mutex;
    std::deque<GroupedWrite*> writers;  // guarded by queue_mutex
    std::uint64_t groups = 0;           // guarded by queue_mutex
    bool stopping = false;              // guarded by queue_mutex
    std::condition_variable arrived;    // a request was queued, or stopping began
    std::thread committer;              // started with the first write
    // The background checkpoint: its own connection (null when it could not be opened), the
    // groups committed since its last pass, and its thread, started with the committer.
    std::optional<sqlite::Database> checkpoint_connection;
    std::uint64_t uncheckpointed = 0;  // guarded by queue_mutex
    bool restart_log = false;          // guarded by queue_mutex: the last pass left a long log
    std::condition_variable checkpoint_wake;
    std::thread checkpointer;
    Store(sqlite::Database db, std::optional<sqlite::Database> checkpoints,
          std::shared_ptr<const presence::Frame> clock)
        : database(std::move(db)),
          frame(std::move(clock)),
          checkpoint_connection(std::move(checkpoints)) {}
    ~Store();

    // Checkpoints the log on its own connection whenever enough groups have committed, until
    // the store goes away.
    void checkpoint_loop() noexcept;

    // Takes groups off the queue and commits them until the store goes away.
    void commit_loop() noexcept;
    // Turns a failure of one request's work into what its caller sees, as db() does.
    std::exception_ptr request_failure(std::exception_ptr failure) noexcept;
    // Runs a group's work in one transaction and commits it; holds `mutex`.
    void commit_group(const std::vector<GroupedWrite*>& group) noexcept;

    // While writes are failing, the rows changed so far on the connection; 0 otherwise (the
    // count is only looked at then).
    std::int64_t changes_while_failing() noexcept;
    // Notes a failure of database work: tells the hook when it is the first refused write.
    void note_failure(const std::exception_ptr& failure) noexcept;
    // Notes work that ended well and changed rows since `changes_before`: tells the hook when
    // writes were failing until now.
    void note_success(std::int64_t changes_before) noexcept;
  };

  template <class F>
  auto run_blocking_write(F& fn, bool upkeep) const;
  // The body of db() once the mutex is held.
  template <class F>
  decltype(auto) run_locked(F&& fn) const;

  Coordinator() = default;

  std::string producer_token_;
  std::string observer_token_;
  std::optional<std::string> proxy_token_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<security::File> lock_;
  std::shared_ptr<const config::CoordinatorConfig> config_;
  std::shared_ptr<const artifacts::Files> files_;
  std::map<std::string, std::string> node_tokens_;
  std::shared_ptr<const postgres_control::Vault> vault_;
  std::shared_ptr<const presence::Frame> frame_;
};

template <class F>
decltype(auto) Coordinator::db(F&& fn) const {
  std::unique_lock lock(store_->mutex);
  return run_locked(std::forward<F>(fn));
}

template <class F>
auto Coordinator::try_db(F&& fn) const
    -> std::optional<std::invoke_result_t<F&, sqlite::Database&>> {
  std::unique_lock lock(store_->mutex, std::try_to_lock);
  if (!lock) return std::nullopt;
  return run_locked(std::forward<F>(fn));
}

template <class F>
decltype(auto) Coordinator::run_locked(F&& fn) const {
  if (store_->unusable) throw database_unavailable();
  // Tells the store how the work ended once its result is made: without an exception in flight,
  // the work succeeded.
  struct Outcome {
    Store& store;
    const std::int64_t changes_before = store.changes_while_failing();
    const int exceptions = std::uncaught_exceptions();
    ~Outcome() {
      if (std::uncaught_exceptions() == exceptions) store.note_success(changes_before);
    }
  };
  Outcome outcome{*store_};
  try {
    if (store_->start != nullptr) store_->start(*store_->frame, store_->database);
    return std::forward<F>(fn)(store_->database);
  } catch (const ApiError&) {
    store_->note_failure(std::current_exception());
    throw;
  } catch (const sqlite::Error&) {
    ApiError unavailable(500, "database unavailable", std::current_exception());
    store_->note_failure(std::make_exception_ptr(unavailable));
    throw unavailable;
  } catch (const errors::Error&) {
    throw;
  } catch (...) {
    store_->unusable = true;
    throw;
  }
}

template <class F>
auto Coordinator::run_blocking_write(F& fn, bool upkeep) const {
  using Result = std::invoke_result_t<F&, sqlite::Database&>;
  if constexpr (std::is_void_v<Result>) {
    // The context pointer loses `fn`'s constness on the way through and regains it in the cast.
    BlockingWrite request([](void* c, sqlite::Database& db) { (*static_cast<F*>(c))(db); },
                          const_cast<void*>(static_cast<const void*>(&fn)));
    enqueue_write(request, upkeep);
    request.wait(*this);
  } else {
    struct Context {
      F& fn;
      std::optional<Result> result;
    } context{fn, std::nullopt};
    BlockingWrite request(
        [](void* c, sqlite::Database& db) {
          auto& context = *static_cast<Context*>(c);
          context.result.emplace(context.fn(db));
        },
        &context);
    enqueue_write(request, upkeep);
    request.wait(*this);
    return std::move(*context.result);
  }
}

template <class F>
auto Coordinator::write(F&& fn) const {
  return run_blocking_write(fn, false);
}

template <class F>
auto Coordinator::write_after_upkeep(F&& fn) const {
  return run_blocking_write(fn, true);
}

}  // namespace coordinator
