#include "core/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_map>

namespace sqlite {
namespace detail {

// The statements one connection keeps for reuse. Used by the connection's one thread at a time,
// like the connection itself.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  // An idle statement kept for `sql`, now counted as out under the returned key; null when none
  // is idle.
  sqlite3_stmt* take(std::string_view sql, const std::string*& key) {
    auto entry = entries_.find(sql);
    if (entry == entries_.end() || entry->second.idle.empty()) return nullptr;
    Entry& found = entry->second;
    found.used = ++uses_;
    ++found.out;
    sqlite3_stmt* handle = found.idle.back();
    found.idle.pop_back();
    key = &entry->first;
    return handle;
  }

  // Counts a freshly compiled statement for `sql` as out and returns the key it comes back
  // under; null when the cache is full of texts in use (the statement is then finalised after
  // use instead).
  const std::string* adopt(std::string_view sql) {
    if (closed_) return nullptr;
    auto entry = entries_.find(sql);
    if (entry == entries_.end()) {
      if (entries_.size() >= Database::kCachedTexts && !evict_one()) return nullptr;
      entry = entries_.emplace(std::string(sql), Entry{}).first;
      // Reserved now so that giving a handle back never allocates.
      entry->second.idle.reserve(Database::kIdlePerText);
    }
    entry->second.used = ++uses_;
    ++entry->second.out;
    return &entry->first;
  }

  // Takes back a statement handed out under `key`: reset, bindings cleared, and kept while its
  // text has room; finalised otherwise or once the connection is closed.
  void give_back(sqlite3_stmt* handle, const std::string* key) noexcept {
    // reset repeats the error of a failed step, which the step has already thrown.
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    auto entry = closed_ ? entries_.end() : entries_.find(*key);
    if (entry == entries_.end()) {
      sqlite3_finalize(handle);
      return;
    }
    Entry& found = entry->second;
    --found.out;
    if (found.idle.size() < Database::kIdlePerText) {
      found.idle.push_back(handle);
    } else {
      sqlite3_finalize(handle);
    }
  }

  // Finalises every idle statement; statements still out are finalised when they come back.
  void close() noexcept {
    closed_ = true;
    for (auto& [sql, entry] : entries_) {
      for (sqlite3_stmt* handle : entry.idle) sqlite3_finalize(handle);
      entry.idle.clear();
    }
  }

  std::function<void(std::string_view)> observer;
  std::uint64_t compiled = 0;

 private:
  struct Entry {
    std::vector<sqlite3_stmt*> idle;
    std::size_t out = 0;     // handed out and not yet given back
    std::uint64_t used = 0;  // uses_ at the last hand-out
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  // Drops the least recently used text with no statement out; false when every text is in use.
  bool evict_one() {
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->second.out == 0 &&
          (oldest == entries_.end() || entry->second.used < oldest->second.used)) {
        oldest = entry;
      }
    }
    if (oldest == entries_.end()) return false;
    for (sqlite3_stmt* handle : oldest->second.idle) sqlite3_finalize(handle);
    entries_.erase(oldest);
    return true;
  }

  // Node-based: the key strings stay where they are while their entry exists.
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::uint64_t uses_ = 0;
  bool closed_ = false;
};

}  // namespace detail

namespace {

// The error SQLite just reported on `db` for result code `rc`.
Error last_error(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the most recent failure on the connection, which is the one that
  // returned rc as long as nothing ran in between; fall back to the code's generic text.
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(rc, text != nullptr ? text : sqlite3_errstr(rc));
}

bool is_identifier(std::string_view text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// "name" or "schema.name".
bool is_pragma_name(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return is_identifier(text);
  return is_identifier(text.substr(0, dot)) && is_identifier(text.substr(dot + 1));
}

// A keyword or a (possibly signed) number: the only pragma values the stores use.
bool is_pragma_value(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Compiles the first statement of [sql, end); `*tail` receives where the rest begins. A null
// result with *tail advanced means only blanks, comments or ";" were consumed.
sqlite3_stmt* compile(sqlite3* db, const char* sql, const char* end, const char** tail) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql, static_cast<int>(end - sql), 0, &stmt, tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw last_error(db, rc);
  }
  return stmt;
}

const char* type_name(Type type) {
  switch (type) {
    case Type::kInteger:
      return "integer";
    case Type::kReal:
      return "real";
    case Type::kText:
      return "text";
    case Type::kBlob:
      return "blob";
    case Type::kNull:
      return "null";
  }
  return "unknown";
}

// A pointer SQLite will not mistake for "bind NULL" even when the value is empty.
const void* nonnull(const void* data) {
  static const char kEmpty = 0;
  return data != nullptr ? data : &kEmpty;
}

using IntegerFunction = std::function<std::int64_t(std::int64_t)>;

// The SQL entry of a function defined by define_function().
void call_integer_function(sqlite3_context* context, int, sqlite3_value** arguments) noexcept {
  sqlite3_value* argument = arguments[0];
  std::int64_t x = 0;
  switch (sqlite3_value_numeric_type(argument)) {
    case SQLITE_INTEGER:
      x = sqlite3_value_int64(argument);
      break;
    case SQLITE_FLOAT: {
      // 2^63 is exact as a double; SQLite stores no NaN.
      constexpr double kLimit = 9223372036854775808.0;
      const double down = std::floor(sqlite3_value_double(argument));
      if (down >= kLimit) {
        x = std::numeric_limits<std::int64_t>::max();
      } else if (down < -kLimit) {
        x = std::numeric_limits<std::int64_t>::min();
      } else {
        x = static_cast<std::int64_t>(down);
      }
      break;
    }
    case SQLITE_NULL:
      sqlite3_result_null(context);
      return;
    default:
      x = sqlite3_value_int64(argument);
      break;
  }
  const auto& fn = *static_cast<const IntegerFunction*>(sqlite3_user_data(context));
  sqlite3_result_int64(context, fn(x));
}

void destroy_integer_function(void* fn) noexcept { delete static_cast<IntegerFunction*>(fn); }

}  // namespace

Error::Error(int extended_code, std::string message)
    : errors::Error(std::move(message)), extended_code_(extended_code) {}

bool Error::is_constraint() const noexcept { return code() == SQLITE_CONSTRAINT; }

bool Error::is_busy() const noexcept { return code() == SQLITE_BUSY; }

// ---- Database ----

Database Database::open(const std::filesystem::path& path, OpenMode mode) {
  std::string name = path.string();
  if (name.empty()) {
    // SQLite would open a private temporary database instead of failing.
    throw Error(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN));
  }
  // This SQLite reads names starting with "file:" as URIs (whose parameters can change the mode,
  // the VFS or make the database memory-only) and ":memory:" as an in-memory database; a "./"
  // prefix keeps a relative name a plain file name.
  if (name.front() != '/' && (name.starts_with("file:") || name.front() == ':')) {
    name.insert(0, "./");
  }
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::kReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case OpenMode::kReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::kReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  // Once, before SQLite starts (it refuses settings afterwards): without its memory statistics,
  // no allocation of SQLite's takes a process-wide lock; and journals spill as kJournalMemoryBytes
  // says (a connection's temp_store must stay at its default for a savepoint's journal to spill).
  static const bool configured =
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK &&
      sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kJournalMemoryBytes) == SQLITE_OK;
  static_cast<void>(configured);
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = last_error(handle, rc);
    sqlite3_close_v2(handle);
    throw error;
  }
  sqlite3_extended_result_codes(handle, 1);
  try {
    return Database(handle);
  } catch (...) {
    sqlite3_close_v2(handle);
    throw;
  }
}

Database::Database(sqlite3* handle)
    : handle_(handle), cache_(std::make_shared<detail::StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

// close_v2 defers the close until the last statement is finalised, so the order in which a
// Database and its Statements are destroyed does not matter.
Database::~Database() { close(); }

void Database::close() noexcept {
  if (cache_) cache_->close();
  cache_.reset();
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

sqlite3* Database::checked_handle() const {
  if (handle_ == nullptr) throw Error(SQLITE_MISUSE, "database connection is closed");
  return handle_;
}

void Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0,
                                                       std::numeric_limits<int>::max());
  int rc = sqlite3_busy_timeout(checked_handle(), static_cast<int>(ms));
  if (rc != SQLITE_OK) throw last_error(handle_, rc);
}

void Database::exec(std::string_view sql) {
  sqlite3* db = checked_handle();
  const char* at = sql.data();
  const char* end = sql.data() + sql.size();
  while (at < end) {
    const char* tail = end;
    Statement statement(compile(db, at, end, &tail));
    if (tail <= at) break;  // nothing consumed; cannot happen, but never loop forever
    at = tail;
    if (statement.handle_ == nullptr) continue;
    while (statement.step()) {
    }
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3* db = checked_handle();
  detail::StatementCache& cache = *cache_;
  if (cache.observer) cache.observer(sql);
  const std::string* key = nullptr;
  if (sqlite3_stmt* kept = cache.take(sql, key)) {
    Statement statement(kept);
    statement.cache_ = cache_;
    statement.key_ = key;
    return statement;
  }
  const char* end = sql.data() + sql.size();
  const char* tail = end;
  Statement statement(compile(db, sql.data(), end, &tail));
  if (statement.handle_ == nullptr) throw Error(SQLITE_MISUSE, "empty SQL statement");
  // Refuse a second statement instead of silently ignoring it.
  while (tail < end) {
    const char* at = tail;
    Statement extra(compile(db, at, end, &tail));
    if (extra.handle_ != nullptr) throw Error(SQLITE_MISUSE, "more than one SQL statement");
    if (tail <= at) break;
  }
  ++cache.compiled;
  statement.key_ = cache.adopt(sql);
  if (statement.key_ != nullptr) statement.cache_ = cache_;
  return statement;
}

std::uint64_t Database::statements_compiled() const {
  checked_handle();
  return cache_->compiled;
}

void Database::define_function(std::string_view name,
                               std::function<std::int64_t(std::int64_t)> fn) {
  sqlite3* db = checked_handle();
  if (!is_identifier(name)) throw Error(SQLITE_MISUSE, "invalid function name");
  const std::string text(name);
  // SQLite owns the copy from here on, and destroys it itself when the definition fails.
  const int rc = sqlite3_create_function_v2(
      db, text.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
      new IntegerFunction(std::move(fn)), &call_integer_function, nullptr, nullptr,
      &destroy_integer_function);
  if (rc != SQLITE_OK) throw last_error(db, rc);
}

void Database::observe_statements(std::function<void(std::string_view sql)> observer) {
  checked_handle();
  cache_->observer = std::move(observer);
}

std::string Database::pragma(std::string_view name) {
  if (!is_pragma_name(name)) throw Error(SQLITE_MISUSE, "invalid pragma name");
  Statement statement = prepare(fmt::format("PRAGMA {}", name));
  if (!statement.step() || statement.is_null(0)) return {};
  const unsigned char* text = sqlite3_column_text(statement.handle_, 0);
  int size = sqlite3_column_bytes(statement.handle_, 0);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string Database::pragma(std::string_view name, std::string_view value) {
  if (!is_pragma_name(name)) throw Error(SQLITE_MISUSE, "invalid pragma name");
  if (!is_pragma_value(value)) throw Error(SQLITE_MISUSE, "invalid pragma value");
  Statement statement = prepare(fmt::format("PRAGMA {}={}", name, value));
  std::string answer;
  if (statement.step() && !statement.is_null(0)) {
    const unsigned char* text = sqlite3_column_text(statement.handle_, 0);
    int size = sqlite3_column_bytes(statement.handle_, 0);
    answer.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }
  while (statement.step()) {
  }
  return answer;
}

std::int64_t Database::changes() const { return sqlite3_changes64(checked_handle()); }

std::int64_t Database::total_changes() const { return sqlite3_total_changes64(checked_handle()); }

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(checked_handle());
}

bool Database::in_transaction() const { return sqlite3_get_autocommit(checked_handle()) == 0; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      has_row_(std::exchange(other.has_row_, false)),
      cache_(std::move(other.cache_)),
      key_(std::exchange(other.key_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release_handle();
    handle_ = std::exchange(other.handle_, nullptr);
    has_row_ = std::exchange(other.has_row_, false);
    cache_ = std::move(other.cache_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release_handle(); }

void Statement::release_handle() noexcept {
  if (handle_ != nullptr) {
    if (cache_) {
      cache_->give_back(handle_, key_);
    } else {
      sqlite3_finalize(handle_);
    }
  }
  handle_ = nullptr;
  has_row_ = false;
  cache_.reset();
  key_ = nullptr;
}

sqlite3_stmt* Statement::checked_handle() const {
  if (handle_ == nullptr) throw Error(SQLITE_MISUSE, "statement is finalised");
  return handle_;
}

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw last_error(sqlite3_db_handle(handle_), rc);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(checked_handle(), index));
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(checked_handle(), index, value));
  return *this;
}

Statement& Statement::bind_uint64(int index, std::uint64_t value) {
  if (!std::in_range<std::int64_t>(value)) {
    throw Error(SQLITE_MISMATCH, "integer parameter out of range");
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

Statement& Statement::bind_double(int index, double value) {
  check_bind(sqlite3_bind_double(checked_handle(), index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  return bind_text(index, text, true);
}

Statement& Statement::bind(int index, BorrowedText text) {
  return bind_text(index, text.text, false);
}

Statement& Statement::bind_text(int index, std::string_view text, bool copy) {
  // A null data pointer would bind NULL; an empty text must stay ''.
  check_bind(sqlite3_bind_text64(checked_handle(), index,
                                 static_cast<const char*>(nonnull(text.data())), text.size(),
                                 copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::byte> blob) {
  return bind_bytes(index, blob.data(), blob.size());
}

Statement& Statement::bind(int index, std::span<const unsigned char> blob) {
  return bind_bytes(index, blob.data(), blob.size());
}

Statement& Statement::bind_bytes(int index, const void* data, std::size_t size) {
  // As for text: a null pointer would bind NULL instead of an empty blob.
  check_bind(sqlite3_bind_blob64(checked_handle(), index, nonnull(data), size, SQLITE_TRANSIENT));
  return *this;
}

bool Statement::step() {
  sqlite3_stmt* stmt = checked_handle();
  has_row_ = false;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  throw last_error(sqlite3_db_handle(stmt), rc);
}

void Statement::reset() {
  // sqlite3_reset repeats the error of a failed step, which step() has already thrown.
  sqlite3_reset(checked_handle());
  has_row_ = false;
}

void Statement::clear_bindings() { sqlite3_clear_bindings(checked_handle()); }

void Statement::unbind() noexcept {
  if (handle_ == nullptr) return;
  sqlite3_reset(handle_);
  has_row_ = false;
  sqlite3_clear_bindings(handle_);
}

void Statement::check_parameter_count(int given) const {
  int wanted = sqlite3_bind_parameter_count(checked_handle());
  if (given != wanted) {
    throw Error(SQLITE_RANGE,
                fmt::format("statement takes {} parameters, {} given", wanted, given));
  }
}

int Statement::column_count() const { return sqlite3_column_count(checked_handle()); }

Type Statement::column_type(int index) const {
  sqlite3_stmt* stmt = checked_handle();
  if (!has_row_) throw Error(SQLITE_MISUSE, "no current row");
  if (index < 0 || index >= sqlite3_column_count(stmt)) {
    throw Error(SQLITE_RANGE, fmt::format("column index {} out of range", index));
  }
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      return Type::kInteger;
    case SQLITE_FLOAT:
      return Type::kReal;
    case SQLITE_TEXT:
      return Type::kText;
    case SQLITE_BLOB:
      return Type::kBlob;
    default:
      return Type::kNull;
  }
}

void Statement::check_column(int index, Type expected) const {
  Type actual = column_type(index);
  if (actual == expected || (expected == Type::kReal && actual == Type::kInteger)) return;
  const char* name = sqlite3_column_name(handle_, index);
  throw Error(SQLITE_MISMATCH,
              fmt::format("invalid column type: column {} ({}) holds {}, expected {}", index,
                          name != nullptr ? name : "?", type_name(actual), type_name(expected)));
}

void Statement::fail_integer_range(int index) const {
  const char* name = sqlite3_column_name(handle_, index);
  throw Error(SQLITE_MISMATCH, fmt::format("integer out of range: column {} ({})", index,
                                           name != nullptr ? name : "?"));
}

std::int64_t Statement::column_int64(int index) const {
  check_column(index, Type::kInteger);
  return sqlite3_column_int64(handle_, index);
}

double Statement::column_double(int index) const {
  check_column(index, Type::kReal);
  return sqlite3_column_double(handle_, index);
}

std::string Statement::column_text(int index) const {
  check_column(index, Type::kText);
  // The pointer first, then the size: that order converts the value at most once.
  const unsigned char* text = sqlite3_column_text(handle_, index);
  int size = sqlite3_column_bytes(handle_, index);
  if (text == nullptr) throw Error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::byte> Statement::column_blob(int index) const {
  check_column(index, Type::kBlob);
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(handle_, index));
  int size = sqlite3_column_bytes(handle_, index);
  if (size == 0) return {};  // an empty blob comes back as a null pointer
  if (data == nullptr) throw Error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return std::vector<std::byte>(data, data + size);
}

// ---- Transaction ----

Transaction::Transaction(Database& db, Mode mode) : db_(db) {
  db_.execute(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  // Some failures (a full disk, an I/O error) make SQLite roll the transaction back by itself;
  // then there is nothing left to undo.
  if (done_ || !db_.in_transaction()) return;
  try {
    db_.execute("ROLLBACK");
  } catch (...) {
    // Not lost: a transaction left open makes the next BEGIN on this connection fail.
  }
}

void Transaction::commit() {
  db_.execute("COMMIT");
  done_ = true;
}

// ---- Savepoint ----

namespace {

// "<verb> <name>" in a buffer that needs no allocation for the short names the stores use.
template <class F>
void with_named(std::string_view verb, std::string_view name, F&& fn) {
  fmt::basic_memory_buffer<char, 128> text;
  fmt::format_to(std::back_inserter(text), "{} {}", verb, name);
  fn(std::string_view(text.data(), text.size()));
}

}  // namespace

Savepoint::Savepoint(Database& db, std::string_view name) : db_(db), name_(name) {
  if (!is_identifier(name_)) throw Error(SQLITE_MISUSE, "invalid savepoint name");
  with_named("SAVEPOINT", name_, [&](std::string_view sql) { db_.execute(sql); });
}

Savepoint::~Savepoint() {
  if (!active_) return;
  try {
    rollback();
  } catch (...) {
    // The savepoint could not be undone, so the enclosing transaction holds part of the abandoned
    // work. Roll all of it back: the owner's commit then fails instead of storing half a change.
    try {
      if (db_.in_transaction()) db_.execute("ROLLBACK");
    } catch (...) {
    }
  }
}

void Savepoint::release() {
  with_named("RELEASE", name_, [&](std::string_view sql) { db_.execute(sql); });
  active_ = false;
}

void Savepoint::rollback() {
  with_named("ROLLBACK TO", name_, [&](std::string_view sql) { db_.execute(sql); });
  with_named("RELEASE", name_, [&](std::string_view sql) { db_.execute(sql); });
  active_ = false;
}

GuardedDatabase::GuardedDatabase(Database db, std::string unusable)
    : db_(std::move(db)), message_(std::move(unusable)) {}

bool GuardedDatabase::usable() const {
  std::lock_guard guard(mutex_);
  return !unusable_;
}

}  // namespace sqlite
