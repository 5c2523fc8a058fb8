// The operator-command journal: the worker's memory of the operator commands it has accepted, so
// that each runs at most once and a failure is reported even across a crash or a restart of the
// host. One SQLite file beside the worker database ("<database stem>.control.sqlite3"), private to
// the service account, held under the store lock "<journal>.lock" for the journal's whole life.
//
// A row moves seen -> consumed once, and from seen or consumed to failed and then reported; rows
// untouched for 48 hours go at the next remember(), and at most 1024 rows remain.
//
// Thread-safety: a Journal is used by one task at a time (the polling task owns it and lends it to
// the claim code it awaits). Other processes are kept out by the store lock. Every call blocks on
// SQLite: async callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/security.hpp"
#include "core/sqlite.hpp"
#include "node/node_restart_protocol.hpp"

namespace node_control {

// Most rows the journal keeps, rows purged after this many seconds without a change, and most
// failed rows one failures() call hands out.
inline constexpr std::int64_t kJournalMaxRows = 1024;
inline constexpr std::int64_t kJournalRetentionSeconds = 172800;
inline constexpr std::size_t kJournalFailureBatch = 16;

// The journal file of the worker database at `database`: its extension replaced by
// "control.sqlite3".
std::filesystem::path journal_path(const std::filesystem::path& database);

class Journal {
 public:
  // Takes the store lock, creates the file (mode 0600) or checks the existing one as a private
  // file, and opens it with its table. Errors of the lock, of the private-file check, of creation
  // and of SQLite pass up as they are.
  static Journal open(const std::filesystem::path& path,
                      const timekeeping::Clock& clock = timekeeping::system_clock());

  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;

  // Records `command` as seen: true when it is new, false when its id is known (that row stays as
  // it is). Purges rows older than 48 hours first; with 1024 rows left fails with "operator command
  // journal full", even for a known id.
  bool remember(const node_restart_protocol::CommandMetadata& command);

  // Moves the command from seen to consumed, once; otherwise "operator command already consumed"
  // and nothing changes.
  void consume(std::string_view command_id);

  // Sets the command's state and failure code, whatever its state was; "operator command record
  // missing" when no row has that id.
  void state(std::string_view command_id, std::string_view state,
             std::optional<node_restart_protocol::ControlFailure> error_code);

  // Up to 16 failed commands with their codes, in the order SQLite yields them. A row that does not
  // decode fails the whole call with its decoding error.
  std::vector<
      std::pair<node_restart_protocol::CommandMetadata, node_restart_protocol::ControlFailure>>
  failures();

 private:
  Journal(security::File lock, sqlite::Database db, const timekeeping::Clock& clock)
      : lock_(std::move(lock)), db_(std::move(db)), clock_(&clock) {}

  security::File lock_;  // held open: the store lock lasts as long as the journal
  sqlite::Database db_;
  const timekeeping::Clock* clock_;
};

}  // namespace node_control
