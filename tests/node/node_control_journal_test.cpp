/*
 * Exercises the journal of operator commands that a node keeps in a SQLite file next to its worker
 * database. The fixture drives the journal through its own interface while a second connection to
 * the same file plants rows and reads them back, so tests can check stored values that the
 * interface does not return. A remembered command starts as seen and can then be consumed, or be
 * moved to failed and later to reported. A manual clock sets the timestamps, which lets the age
 * limit be checked to the second. The final test opens journals without the fixture to check the
 * file's mode, lock and links.
 */
#include "node/node_control_journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace {

using node_control::Journal;
using node_restart_protocol::CommandMetadata;
using node_restart_protocol::ControlFailure;
using support::error_of;

constexpr std::int64_t kStart = 1'800'000'000;

// The default argument is evaluated at each call, so two calls without an id give two different
// commands.
CommandMetadata command(std::string id = codec::new_uuid_v4()) {
  CommandMetadata metadata;
  metadata.command_id = std::move(id);
  metadata.claim_id = codec::new_uuid_v4();
  metadata.action = wire::RestartAction::restart;
  metadata.expected_boot_id = std::string(64, 'a');
  metadata.expires_at = kStart + 60;
  return metadata;
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest()
      : path_(node_control::journal_path(dir_.file("worker.sqlite3"))),
        journal_(Journal::open(path_, clock_)),
        db_(sqlite::Database::open(path_, sqlite::OpenMode::kReadWrite)) {}

  struct Row {
    std::string state;
    std::optional<std::string> error_code;
    std::int64_t updated_at;
  };
  // Reads through the second connection, so it shows what the journal has committed. An unknown id
  // gives nullopt.
  std::optional<Row> row(const std::string& id) {
    sqlite::Statement query =
        db_.prepare("SELECT state,error_code,updated_at FROM commands WHERE command_id=?1");
    if (!query.query(id)) return std::nullopt;
    return Row{query.column<std::string>(0), query.column<std::optional<std::string>>(1),
               query.column<std::int64_t>(2)};
  }
  std::int64_t count() { return *db_.query_value<std::int64_t>("SELECT COUNT(*) FROM commands"); }
  // Adds `n` rows in state `state`, updated at `at`, with fresh ids; answers the ids.
  std::vector<std::string> fill(int n, const std::string& state, std::int64_t at,
                                const std::string& metadata = "",
                                const std::optional<std::string>& code = std::nullopt) {
    std::vector<std::string> ids;
    // One transaction covers all the inserts, so a fill of a thousand rows commits once.
    sqlite::Transaction transaction(db_);
    for (int i = 0; i < n; ++i) {
      const CommandMetadata c = command();
      // The values go in by position: id, metadata, state, error code, update time. Empty
      // `metadata` means the command's own JSON, while other text is stored as given, even when it
      // is not valid. `code` is also stored raw, so the caller must supply its JSON quotes.
      db_.execute("INSERT INTO commands VALUES(?1,?2,?3,?4,?5)", c.command_id,
                  metadata.empty() ? json::to_text(c) : metadata, state, code, at);
      ids.push_back(c.command_id);
    }
    transaction.commit();
    return ids;
  }

  // Members are built in this order: the path needs the directory, the journal needs the path and
  // the clock, and the second connection opens the file only after the journal has created it.
  support::TempDir dir_;
  timekeeping::ManualClock clock_{kStart};
  std::filesystem::path path_;
  Journal journal_;
  sqlite::Database db_;
};

TEST(JournalPath, ReplacesTheDatabaseExtension) {
  EXPECT_EQ(node_control::journal_path("/srv/w/worker.sqlite3"), "/srv/w/worker.control.sqlite3");
}

TEST_F(JournalTest, RememberTwiceKeepsTheFirstRow) {
  const CommandMetadata c = command();
  EXPECT_TRUE(journal_.remember(c));
  const Row first = *row(c.command_id);
  EXPECT_EQ(first.state, "seen");
  EXPECT_FALSE(first.error_code);
  EXPECT_EQ(first.updated_at, kStart);

  // The clock has not moved yet, so this change also stamps kStart. After the 10 second advance,
  // an unchanged time proves that the second remember wrote nothing.
  journal_.state(c.command_id, "failed", ControlFailure::drain_timeout);
  clock_.advance(std::chrono::seconds(10));
  EXPECT_FALSE(journal_.remember(c));
  const Row second = *row(c.command_id);
  EXPECT_EQ(second.state, "failed");
  EXPECT_EQ(second.error_code, R"("drain_timeout")");
  EXPECT_EQ(second.updated_at, kStart);

  const std::string stored = *db_.query_value<std::string>(
      "SELECT metadata FROM commands WHERE command_id=?1", c.command_id);
  EXPECT_EQ(stored, json::to_text(c));
}

TEST_F(JournalTest, FullAtTheThousandTwentyFourthRowEvenForAKnownId) {
  const std::vector<std::string> ids = fill(1023, "seen", kStart);
  EXPECT_TRUE(journal_.remember(command()));  // 1023 -> 1024 rows
  EXPECT_EQ(count(), 1024);
  EXPECT_EQ(error_of([&] { journal_.remember(command()); }), "operator command journal full");
  // The limit is tested before the id is looked up: at 1024 rows even a known id gets the error
  // instead of false.
  EXPECT_EQ(error_of([&] { journal_.remember(command(ids[0])); }), "operator command journal full");
  EXPECT_EQ(count(), 1024);
}

// 172800 seconds are 48 hours, and a row goes only when it is older than that. The fills make 10 +
// 1 + 1013 = 1024 rows; the purge removes 10 and the new command brings the count to 1015.
TEST_F(JournalTest, RowsOlderThanTwoDaysArePurgedEvenWhenFull) {
  const std::vector<std::string> old =
      fill(10, "failed", kStart - 172801, "", std::string(R"("sudo_denied")"));
  fill(1, "seen", kStart - 172800);  // exactly 48 hours: kept
  fill(1024 - 11, "seen", kStart);
  EXPECT_EQ(error_of([&] { journal_.remember(command()); }), "");
  EXPECT_FALSE(row(old[0]));
  EXPECT_EQ(count(), 1024 - 10 + 1);

  // Now 1015 + 9 + 9 = 1033 rows. Purging the 9 old ones leaves 1024, which is still full, so the
  // call is refused although it deleted rows.
  fill(9, "seen", kStart - 172801);
  fill(9, "seen", kStart);
  EXPECT_EQ(error_of([&] { journal_.remember(command()); }), "operator command journal full");
  EXPECT_EQ(count(), 1024);  // the purge of the refused call stands
}

TEST_F(JournalTest, ConsumeOnlyFromSeen) {
  const CommandMetadata c = command();
  journal_.remember(c);
  clock_.advance(std::chrono::seconds(5));
  journal_.consume(c.command_id);
  EXPECT_EQ(row(c.command_id)->state, "consumed");
  EXPECT_EQ(row(c.command_id)->updated_at, kStart + 5);

  const std::string failed = fill(1, "failed", kStart, "", std::string(R"("boot_changed")"))[0];
  const std::string reported = fill(1, "reported", kStart, "", std::string(R"("boot_changed")"))[0];
  // The four ids are a consumed, a failed, a reported and an unknown one. All get the same error,
  // so a caller cannot tell a missing row from a spent one.
  for (const std::string& id : {c.command_id, failed, reported, codec::new_uuid_v4()}) {
    const std::optional<Row> before = row(id);
    EXPECT_EQ(error_of([&] { journal_.consume(id); }), "operator command already consumed") << id;
    const std::optional<Row> after = row(id);
    ASSERT_EQ(before.has_value(), after.has_value());
    if (before) {
      EXPECT_EQ(before->state, after->state);
      EXPECT_EQ(before->updated_at, after->updated_at);
    }
  }
  // The journal stays usable after the refusals.
  const CommandMetadata next = command();
  EXPECT_TRUE(journal_.remember(next));
  journal_.consume(next.command_id);
}

TEST_F(JournalTest, StateStoresTheQuotedCodeAndNeedsARow) {
  const CommandMetadata c = command();
  journal_.remember(c);
  journal_.state(c.command_id, "failed", ControlFailure::local_state_unavailable);
  EXPECT_EQ(row(c.command_id)->error_code, R"("local_state_unavailable")");
  const auto failures = journal_.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(json::to_text(failures[0].first), json::to_text(c));
  EXPECT_EQ(failures[0].second, ControlFailure::local_state_unavailable);

  // Passing no code clears the stored one, and the new state takes the row out of the failures
  // list.
  journal_.state(c.command_id, "reported", std::nullopt);
  EXPECT_FALSE(row(c.command_id)->error_code);
  EXPECT_TRUE(journal_.failures().empty());
  EXPECT_EQ(error_of([&] { journal_.state(codec::new_uuid_v4(), "failed", std::nullopt); }),
            "operator command record missing");
}

TEST_F(JournalTest, FailuresGiveSixteenAtATime) {
  fill(20, "failed", kStart, "", std::string(R"("os_command_failed")"));
  const auto failures = journal_.failures();
  EXPECT_EQ(failures.size(), 16u);
  for (const auto& entry : failures) EXPECT_EQ(entry.second, ControlFailure::os_command_failed);
}

// One unreadable row fails the whole call instead of being skipped. Four rows stay under the batch
// size of sixteen, so the bad one is sure to be read.
TEST_F(JournalTest, ABadFailedRowFailsTheCall) {
  struct Case {
    std::string metadata;
    std::optional<std::string> code;
  };
  // The first three cases spoil the metadata and the last three the code. Where the metadata is
  // empty, fill writes a valid command, so only the code can cause the error.
  const std::vector<Case> cases = {
      {"{not json", std::string(R"("sudo_denied")")},
      {R"({"command_id":"x"})", std::string(R"("sudo_denied")")},
      {json::to_text(command()) + " x", std::string(R"("sudo_denied")")},
      {"", std::string("sudo_denied")},  // an unquoted code
      {"", std::string(R"("no_such_code")")},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Without this the bad row of the previous case would still be there and could cause the error
    // by itself.
    db_.execute("DELETE FROM commands");
    fill(3, "failed", kStart, "", std::string(R"("sudo_denied")"));
    fill(1, "failed", kStart, c.metadata, c.code);
    EXPECT_NE(error_of([&] { journal_.failures(); }), "") << c.metadata;
  }
}

TEST(JournalOpen, CreatesAPrivateFileAndRefusesOthers) {
  support::TempDir dir;
  const std::filesystem::path path = dir.file("worker.control.sqlite3");
  { Journal journal = Journal::open(path); }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  {
    // A second open while the first holds the lock.
    Journal journal = Journal::open(path);
    EXPECT_EQ(error_of([&] { Journal::open(path); }),
              "database is already owned by another runtime");
  }

  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(error_of([&] { Journal::open(path); }),
            "private file must belong to service account, have one link and mode 600");
  ::chmod(path.c_str(), 0600);

  const std::filesystem::path link = dir.file("linked.control.sqlite3");
  std::filesystem::create_symlink(path, link);
  EXPECT_NE(error_of([&] { Journal::open(link); }), "");

  // A hard link raises the file's link count to 2, so the original name is refused as well. The
  // symbolic link made above does not change that count.
  const std::filesystem::path second = dir.file("second-name");
  std::filesystem::create_hard_link(path, second);
  EXPECT_EQ(error_of([&] { Journal::open(path); }),
            "private file must belong to service account, have one link and mode 600");
}

}  // namespace
