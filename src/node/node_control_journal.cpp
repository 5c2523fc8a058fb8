/*
 * Keeps operator commands in one SQLite table and moves them through their states with single
 * UPDATE statements. A command is first inserted as seen, then consumed before it runs, and a
 * failure is written with its code so that it can be read back for reporting. The methods learn
 * whether a row was really touched from the change count right after the statement, so no other
 * statement may come between the two.
 */
#include "node/node_control_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace node_control {
namespace {

using node_restart_protocol::CommandMetadata;
using node_restart_protocol::ControlFailure;

constexpr std::chrono::milliseconds kBusyTimeout{2000};

// Runs at every open: synchronous is a per-connection setting, and FULL syncs the WAL at each
// commit, so a consumed mark outlasts a power loss.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS commands(command_id TEXT PRIMARY KEY,metadata TEXT NOT NULL,"
    "state TEXT NOT NULL,error_code TEXT,updated_at INTEGER NOT NULL);";

// Age alone decides, whatever the state; a row exactly at the cutoff stays.
constexpr std::string_view kPurge = "DELETE FROM commands WHERE updated_at<?1";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM commands";
constexpr std::string_view kInsert = "INSERT OR IGNORE INTO commands VALUES(?1,?2,'seen',NULL,?3)";
// The state test and the change are one statement, so a second attempt matches no row.
constexpr std::string_view kConsume =
    "UPDATE commands SET state='consumed',updated_at=?2 WHERE command_id=?1 AND state='seen'";
constexpr std::string_view kState =
    "UPDATE commands SET state=?2,error_code=?3,updated_at=?4 WHERE command_id=?1";
// The limit equals kJournalFailureBatch; change them together.
constexpr std::string_view kFailures =
    "SELECT metadata,error_code FROM commands WHERE state='failed' LIMIT 16";

// Creates the journal file with mode 0600 unless it exists; an existing one must be private.
void create_or_check(const std::filesystem::path& path) {
  // O_EXCL makes creation and the existence test one step, and refuses a link at that name. SQLite
  // accepts the empty file as a new database.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw errors::last_os_error();
  security::private_file(path);
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& database) {
  std::filesystem::path path = database;
  // "/var/w.db" becomes "/var/w.control.sqlite3".
  path.replace_extension("control.sqlite3");
  return path;
}

Journal Journal::open(const std::filesystem::path& path, const timekeeping::Clock& clock) {
  // The lock comes before the file is created or opened, so a second process stops here. `clock`
  // is kept by pointer and must outlive the journal.
  security::File lock = security::database_lock(path);
  create_or_check(path);
  sqlite::Database db = sqlite::Database::open(path, sqlite::OpenMode::kReadWrite);
  db.set_busy_timeout(kBusyTimeout);
  db.exec(kSchema);
  return Journal(std::move(lock), std::move(db), clock);
}

bool Journal::remember(const CommandMetadata& command) {
  db_.execute(kPurge, clock_->now_unix() - kJournalRetentionSeconds);
  // The count comes before the insert, so a full journal refuses a known id too.
  const std::int64_t rows = db_.query_value<std::int64_t>(kCount).value_or(0);
  // At 1023 rows one more fits; at 1024 the call throws.
  if (rows >= kJournalMaxRows) throw errors::fixed_message("operator command journal full");
  const std::string metadata = json::to_text(command);
  db_.execute(kInsert, command.command_id, metadata, clock_->now_unix());
  // An ignored duplicate changes no row, which gives false.
  return db_.changes() == 1;
}

void Journal::consume(std::string_view command_id) {
  sqlite::Transaction transaction(db_, sqlite::Transaction::Mode::kDeferred);
  // An unknown id, or one already past seen, also changes nothing and throws below.
  db_.execute(kConsume, command_id, clock_->now_unix());
  // Leaving without commit rolls the transaction back.
  if (db_.changes() != 1) throw errors::fixed_message("operator command already consumed");
  transaction.commit();
}

void Journal::state(std::string_view command_id, std::string_view state,
                    std::optional<ControlFailure> error_code) {
  // The code is kept as its JSON string: the quoted wire name.
  std::optional<std::string> code;
  // Without a code the column becomes NULL, erasing an earlier one.
  if (error_code) code = json::to_text(*error_code);
  // The new updated_at restarts the row's retention period.
  db_.execute(kState, command_id, state, code, clock_->now_unix());
  if (db_.changes() != 1) throw errors::fixed_message("operator command record missing");
}

std::vector<std::pair<CommandMetadata, ControlFailure>> Journal::failures() {
  // Reading leaves the rows failed, so they come back on later calls until state() moves them on.
  sqlite::Statement query = db_.prepare(kFailures);
  std::vector<std::pair<CommandMetadata, ControlFailure>> failed;
  for (const auto& [metadata, code] : query.rows<std::string, std::optional<std::string>>()) {
    if (!code) throw json::custom_error("invalid type: null, expected a string");
    failed.emplace_back(json::from_text<CommandMetadata>(metadata),
                        json::from_text<ControlFailure>(*code));
    if (failed.size() == kJournalFailureBatch) break;
  }
  return failed;
}

}  // namespace node_control
