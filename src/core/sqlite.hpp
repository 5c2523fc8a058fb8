// A thin RAII layer over SQLite, shared by every store of the program.
//
// Database owns one connection, Statement one prepared statement, Transaction and Savepoint one
// open transaction or savepoint that is undone unless the owner says it succeeded. SQL text is
// always fixed program text: values reach SQLite only as numbered parameters (?1, ?2 ...), and
// pragma and savepoint names are checked to be plain identifiers.
//
// Each connection keeps the statements it prepared for reuse, keyed by their SQL text (at most
// Database::kCachedTexts texts): prepare() hands out a kept statement when one is idle and a
// fresh one otherwise, so two live Statements never share a handle, and a Statement going out of
// scope is reset, its bindings cleared, and kept again. A statement whose step failed is reset
// like any other and stays usable.
//
// Thread-safety: connections are opened without SQLite's own mutex. A Database, and every
// Statement, Transaction and Savepoint made from it, must be used by one thread at a time; the
// owner of the connection serialises access (the coordinator keeps it behind one mutex). Moving a
// connection between threads is fine.
//
// Failures are sqlite::Error, carrying SQLite's result code; callers recognise kinds of failure by
// code (is_constraint(), is_busy()), never by message text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// A failure reported by SQLite, or a misuse of this layer (wrong column type, bad name).
class Error : public errors::Error {
 public:
  // `extended_code` is an SQLite result code, extended or primary.
  Error(int extended_code, std::string message);

  // The primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...).
  int code() const noexcept { return extended_code_ & 0xff; }
  // The extended result code (SQLITE_CONSTRAINT_UNIQUE, ...); equals code() when SQLite gave none.
  int extended_code() const noexcept { return extended_code_; }
  // True for any constraint violation: UNIQUE, PRIMARY KEY, NOT NULL, CHECK, FOREIGN KEY.
  bool is_constraint() const noexcept;
  // True when another connection held a lock for longer than the busy time-out.
  bool is_busy() const noexcept;

 private:
  int extended_code_;
};

enum class OpenMode { kReadOnly, kReadWrite, kReadWriteCreate };

// Storage class of a column value in the current row.
enum class Type { kInteger, kReal, kText, kBlob, kNull };

class Statement;

// A text bound where it stands, without the copy an ordinary text binding makes: for a large
// value whose owner keeps it alive while the statement runs. SQLite reads it during step(), so it
// must outlive every step after its binding; run() and execute(), which step to the end and then
// unbind it, are the way to pass one.
struct BorrowedText {
  std::string_view text;
};

namespace detail {
class StatementCache;
}

class Database {
 public:
  // Distinct SQL texts whose statements a connection keeps for reuse; the least recently used
  // idle text is dropped beyond that.
  static constexpr std::size_t kCachedTexts = 160;
  // Idle statements kept per text (more exist only while that many are in use at once).
  static constexpr std::size_t kIdlePerText = 4;
  // The most a savepoint's or statement's journal (the earlier contents of the pages it changes)
  // holds in memory; past that it goes on in a temporary file of the owner's alone, deleted as it
  // is made. A small request's savepoint stays in memory (a smaller bound, SQLite's own 64 KiB,
  // sent every group's later pages to the file); one that rewrites megabytes does not hold their
  // earlier contents in memory. SQLite 3.40 fails a spill from 32 journaled pages of 4 KiB up
  // (SQLITE_FULL), so the bound stays below that.
  static constexpr int kJournalMemoryBytes = 128 * 1024;

  // Opens (and with kReadWriteCreate creates) the database file at `path`. The path is always a
  // file name, never an SQLite URI.
  static Database open(const std::filesystem::path& path,
                       OpenMode mode = OpenMode::kReadWriteCreate);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the connection; statements still alive keep it until they are destroyed.
  ~Database();

  // How long a statement waits for another connection's lock before failing with SQLITE_BUSY.
  void set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs a batch of fixed statements separated by ";", in order, discarding any rows. The first
  // failure stops the batch; statements before it keep their effect.
  void exec(std::string_view sql);

  // Prepares exactly one statement, or hands out an idle one kept for the same text; text after
  // it other than blanks and comments is refused.
  Statement prepare(std::string_view sql);

  // Makes `fn` callable from this connection's SQL as the deterministic function `name(x)` of one
  // argument. NULL gives NULL. A real number is rounded down, and held at the ends of the signed
  // 64-bit range, before `fn` sees it; text or a blob that does not read as a number counts as
  // the integer SQLite's arithmetic makes of it. `fn` must not throw; it is destroyed with the
  // connection.
  void define_function(std::string_view name, std::function<std::int64_t(std::int64_t)> fn);

  // Calls `observer` with the text of every statement prepare() (and so execute(), query_value(),
  // pragma(), Transaction and Savepoint) hands out from now on; an empty function stops it. For
  // tests that collect the statements a component runs.
  void observe_statements(std::function<void(std::string_view sql)> observer);
  // Statements prepare() has compiled on this connection; a kept statement handed out again
  // compiles none.
  std::uint64_t statements_compiled() const;

  // Prepares `sql`, binds args to ?1, ?2 ... and runs it to completion, discarding any rows.
  template <class... Args>
  void execute(std::string_view sql, const Args&... args);

  // Prepares `sql`, binds args and returns the first column of the first row; nullopt when the
  // statement yields no row.
  template <class T, class... Args>
  std::optional<T> query_value(std::string_view sql, const Args&... args);

  // Reads a pragma ("PRAGMA name") and returns the first column of its first row as text, or "".
  std::string pragma(std::string_view name);
  // Sets a pragma ("PRAGMA name=value") and returns the first column of SQLite's first answer
  // row, or "" (journal_mode answers the mode now in force, which may differ from the one asked
  // for). Name and value must be plain words or numbers.
  std::string pragma(std::string_view name, std::string_view value);

  // Rows changed by the most recent completed INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rows changed by every INSERT, UPDATE and DELETE since the connection opened.
  std::int64_t total_changes() const;
  // Row id of the most recent successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  // True while a transaction (BEGIN or an outermost SAVEPOINT) is open.
  bool in_transaction() const;

 private:
  explicit Database(sqlite3* handle);
  sqlite3* checked_handle() const;
  // Finalises the kept statements and closes the connection.
  void close() noexcept;

  sqlite3* handle_;
  // Shared with the Statements handed out, which give their handles back to it; a cache whose
  // connection is closed finalises what comes back.
  std::shared_ptr<detail::StatementCache> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding: `index` is the 1-based parameter number (?1 is 1). Text and blobs are copied, so the
  // argument need not outlive the call; embedded NUL characters are kept. An empty text or blob
  // binds an empty value, never NULL; std::nullopt and nullptr bind NULL.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  template <std::integral T>
  Statement& bind(int index, T value);
  template <std::floating_point T>
  Statement& bind(int index, T value) {
    return bind_double(index, static_cast<double>(value));
  }
  Statement& bind(int index, std::string_view text);
  // Not copied: see BorrowedText.
  Statement& bind(int index, BorrowedText text);
  Statement& bind(int index, std::span<const std::byte> blob);
  Statement& bind(int index, std::span<const unsigned char> blob);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds args to ?1, ?2 ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args);

  // Advances to the next row: true when a row is available, false when the statement is done.
  bool step();
  // Rewinds the statement so it can run again; bindings are kept.
  void reset();
  // True when this statement will be given back to its connection's cache (for tests).
  bool cached() const { return cache_ != nullptr; }
  // Sets every parameter back to NULL.
  void clear_bindings();

  // The four calls below bind args to ?1, ?2 ...; their number must equal the statement's
  // parameter count.
  // Rewinds, rebinds every parameter from args and runs the statement to completion. A borrowed
  // text is unbound when it ends, however it ends.
  template <class... Args>
  void run(const Args&... args);
  // Rewinds, rebinds every parameter from args and steps once: true when a row is available (read
  // it with column(), then step() for more).
  template <class... Args>
  bool query(const Args&... args);
  // Rewinds, rebinds, and returns the first column of the first row, or nullopt when no row.
  template <class T, class... Args>
  std::optional<T> query_value(const Args&... args);
  // Rewinds, rebinds, and collects every row: one value per row for a single column, otherwise a
  // tuple per row. The first column of a wrong type fails the whole query.
  template <class... Columns, class... Args>
  auto rows(const Args&... args);

  int column_count() const;
  // Storage class of column `index` (0-based) of the current row.
  Type column_type(int index) const;
  bool is_null(int index) const { return column_type(index) == Type::kNull; }

  // Typed reads of column `index` (0-based) of the current row. A value of another storage class
  // fails (an integer column also reads as a real); so does NULL, except through std::optional.
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::vector<std::byte> column_blob(int index) const;
  // Reads column `index` as T: an integral type (range-checked), a floating-point type,
  // std::string, std::vector<std::byte> or std::optional of one of these (NULL gives nullopt).
  template <class T>
  T column(int index) const;

 private:
  friend class Database;
  friend class detail::StatementCache;
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
  // Finalises the handle, or gives it back to the cache it came from.
  void release_handle() noexcept;

  Statement& bind_int64(int index, std::int64_t value);
  // SQLite integers are signed 64-bit: larger unsigned values are refused, not wrapped.
  Statement& bind_uint64(int index, std::uint64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_bytes(int index, const void* data, std::size_t size);
  // `copy` false binds the text where it stands (SQLITE_STATIC).
  Statement& bind_text(int index, std::string_view text, bool copy);
  // Rewinds and sets every parameter back to NULL; never throws.
  void unbind() noexcept;
  // Unbinds its statement, if it has one, when it goes.
  struct Unbinding {
    Statement* statement;
    ~Unbinding() {
      if (statement != nullptr) statement->unbind();
    }
  };
  void check_bind(int rc) const;
  // A statement run with fewer arguments than parameters would silently bind NULL to the rest.
  void check_parameter_count(int given) const;
  void check_column(int index, Type expected) const;
  [[noreturn]] void fail_integer_range(int index) const;
  sqlite3_stmt* checked_handle() const;
  template <class... Columns, std::size_t... I>
  std::tuple<Columns...> row_tuple(std::index_sequence<I...>) const {
    return std::tuple<Columns...>(column<Columns>(static_cast<int>(I))...);
  }

  sqlite3_stmt* handle_;
  // True while the statement stands on a row (the last step() returned true).
  bool has_row_ = false;
  // The cache the handle goes back to, and the key it is kept under there (owned by the
  // cache's entry, which is never dropped while one of its statements is out); null for a
  // statement that is finalised instead.
  std::shared_ptr<detail::StatementCache> cache_;
  const std::string* key_ = nullptr;
};

// An open transaction. Without commit() it is rolled back when destroyed, whatever the reason.
class Transaction {
 public:
  enum class Mode {
    kDeferred,   // takes locks at the first read or write
    kImmediate,  // takes the write lock now
  };

  // Runs "BEGIN DEFERRED" or "BEGIN IMMEDIATE"; fails inside another transaction.
  explicit Transaction(Database& db, Mode mode = Mode::kDeferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Runs "COMMIT". When it fails the transaction stays open and is rolled back at destruction.
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

// A named savepoint. Savepoints nest, inside or outside a transaction (an outermost savepoint is a
// transaction of its own). Without release() it is rolled back to and released when destroyed,
// so a failed step leaves no trace and the enclosing transaction stays usable.
class Savepoint {
 public:
  // Runs "SAVEPOINT name"; `name` must be a plain identifier.
  Savepoint(Database& db, std::string_view name);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps the work done since the savepoint ("RELEASE name").
  void release();
  // Undoes the work done since the savepoint and ends it ("ROLLBACK TO name", "RELEASE name").
  void rollback();

 private:
  Database& db_;
  std::string name_;
  bool active_ = true;
};

// One connection shared by many threads behind one mutex, for a store whose operations each hold
// the connection from start to end. A failure escaping an operation is ordinary when it is an
// errors::Error and no transaction is left open. Anything else (another kind of exception, or a
// failure whose rollback failed too, so that later writes would land in a transaction nobody
// commits) marks the connection unusable: from then on every operation fails at once with the
// owner's fixed message. Any thread may call run().
class GuardedDatabase {
 public:
  // `unusable` is the message of every refusal once the connection is marked unusable.
  GuardedDatabase(Database db, std::string unusable);
  GuardedDatabase(const GuardedDatabase&) = delete;
  GuardedDatabase& operator=(const GuardedDatabase&) = delete;

  // Runs fn(connection) under the mutex and answers its result; its failure is rethrown.
  template <class F>
  decltype(auto) run(F&& fn);

  // False once the connection has been marked unusable.
  bool usable() const;

 private:
  mutable std::mutex mutex_;
  Database db_;            // guarded by mutex_
  bool unusable_ = false;  // guarded by mutex_
  const std::string message_;
};

// ---- Implementation of the templates. ----

template <std::integral T>
Statement& Statement::bind(int index, T value) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    return bind_uint64(index, value);
  } else {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
}

template <class... Args>
Statement& Statement::bind_all(const Args&... args) {
  int index = 0;
  (bind(++index, args), ...);
  return *this;
}

namespace detail {
template <class T>
inline constexpr bool kBorrowed =
    std::is_same_v<T, BorrowedText> || std::is_same_v<T, std::optional<BorrowedText>>;
}  // namespace detail

template <class... Args>
void Statement::run(const Args&... args) {
  reset();
  clear_bindings();
  check_parameter_count(static_cast<int>(sizeof...(Args)));
  const Unbinding unbinding{(detail::kBorrowed<Args> || ...) ? this : nullptr};
  bind_all(args...);
  while (step()) {
  }
}

template <class... Args>
bool Statement::query(const Args&... args) {
  reset();
  clear_bindings();
  check_parameter_count(static_cast<int>(sizeof...(Args)));
  bind_all(args...);
  return step();
}

template <class T, class... Args>
std::optional<T> Statement::query_value(const Args&... args) {
  std::optional<T> value;
  if (query(args...)) value = column<T>(0);
  reset();
  return value;
}

template <class... Columns, class... Args>
auto Statement::rows(const Args&... args) {
  static_assert(sizeof...(Columns) > 0, "name the column types: rows<std::string, int>(...)");
  if constexpr (sizeof...(Columns) == 1) {
    std::vector<Columns...> out;
    for (bool row = query(args...); row; row = step()) out.push_back(column<Columns...>(0));
    reset();
    return out;
  } else {
    std::vector<std::tuple<Columns...>> out;
    for (bool row = query(args...); row; row = step()) {
      out.push_back(row_tuple<Columns...>(std::index_sequence_for<Columns...>()));
    }
    reset();
    return out;
  }
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
T Statement::column(int index) const {
  if constexpr (detail::IsOptional<T>::value) {
    if (is_null(index)) return std::nullopt;
    return column<typename T::value_type>(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return column_int64(index) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t value = column_int64(index);
    if (!std::in_range<T>(value)) fail_integer_range(index);
    return static_cast<T>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(column_double(index));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return column_text(index);
  } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
    return column_blob(index);
  } else {
    static_assert(!sizeof(T), "unsupported column type");
  }
}

template <class... Args>
void Database::execute(std::string_view sql, const Args&... args) {
  prepare(sql).run(args...);
}

template <class T, class... Args>
std::optional<T> Database::query_value(std::string_view sql, const Args&... args) {
  return prepare(sql).template query_value<T>(args...);
}

template <class F>
decltype(auto) GuardedDatabase::run(F&& fn) {
  std::lock_guard guard(mutex_);
  if (unusable_) throw errors::Error(message_);
  try {
    return std::forward<F>(fn)(db_);
  } catch (const errors::Error&) {
    // A failed step rolls its transaction back; when even that failed the connection still holds
    // the transaction, and later writes would land in it, answered as durable but never
    // committed. The store then refuses all further work instead.
    if (db_.in_transaction()) unusable_ = true;
    throw;
  } catch (...) {
    unusable_ = true;
    throw;
  }
}

}  // namespace sqlite
