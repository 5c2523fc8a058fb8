#include "core/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "support/errors.hpp"
#include "support/faulty_vfs.hpp"
#include "support/temp_dir.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;"
    "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL,"
    "                   score INTEGER CHECK(score >= 0));"
    "CREATE TABLE vals(v);";

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() : db_(open()) { db_.exec(kSchema); }

  sqlite::Database open() { return sqlite::Database::open(dir_.file("store.sqlite3")); }

  void add(std::string_view name) { db_.execute("INSERT INTO items(name) VALUES(?1)", name); }

  // The names as another connection sees them: only committed work.
  std::vector<std::string> committed_names() {
    sqlite::Database other = open();
    return other.prepare("SELECT name FROM items ORDER BY id").rows<std::string>();
  }

  support::TempDir dir_;
  sqlite::Database db_;
};

struct Abandon : std::runtime_error {
  Abandon() : std::runtime_error("abandoned") {}
};

TEST_F(SqliteTest, DurabilityPragmasAreInForce) {
  EXPECT_EQ(db_.pragma("journal_mode"), "wal");
  EXPECT_EQ(db_.pragma("synchronous"), "2");  // FULL
  EXPECT_EQ(db_.pragma("secure_delete"), "1");
  // WAL is a property of the file: a fresh connection finds it too.
  EXPECT_EQ(open().pragma("journal_mode"), "wal");

  add("a");
  const auto wal = dir_.file("store.sqlite3-wal");
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(db_.pragma("wal_checkpoint", "TRUNCATE"), "0");  // 0: not blocked by a reader
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  db_.exec("VACUUM");
  EXPECT_THAT(committed_names(), ElementsAre("a"));

  EXPECT_THROW(db_.pragma("journal_mode; DROP TABLE items"), sqlite::Error);
  EXPECT_THROW(db_.pragma("journal_mode", "DELETE; DROP TABLE items"), sqlite::Error);
  EXPECT_THAT(committed_names(), ElementsAre("a"));
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  {
    sqlite::Transaction tx(db_);
    add("kept");
    EXPECT_THAT(committed_names(), IsEmpty());
    tx.commit();
  }
  EXPECT_THROW(
      {
        sqlite::Transaction tx(db_, sqlite::Transaction::Mode::kImmediate);
        add("lost to exception");
        throw Abandon();
      },
      Abandon);
  {
    sqlite::Transaction tx(db_);
    add("lost without commit");
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_THAT(committed_names(), ElementsAre("kept"));

  // Transactions do not nest; the open one is unaffected by the refused BEGIN.
  sqlite::Transaction tx(db_);
  EXPECT_THROW(sqlite::Transaction inner(db_), sqlite::Error);
  add("after refused begin");
  tx.commit();
  EXPECT_THAT(committed_names(), ElementsAre("kept", "after refused begin"));
}

TEST_F(SqliteTest, AbandonedSavepointLeavesOuterTransactionUsable) {
  sqlite::Transaction tx(db_);
  add("before");
  try {
    sqlite::Savepoint step(db_, "upkeep");
    add("inside");
    throw Abandon();
  } catch (const Abandon&) {
  }
  EXPECT_TRUE(db_.in_transaction());
  add("after");
  tx.commit();
  EXPECT_THAT(committed_names(), ElementsAre("before", "after"));
}

TEST_F(SqliteTest, OutermostSavepointIsItsOwnTransaction) {
  {
    sqlite::Savepoint sp(db_, "solo");
    add("abandoned");
  }
  // Rolled back to but left unreleased, it would keep a transaction open on the connection.
  EXPECT_FALSE(db_.in_transaction());
  {
    sqlite::Savepoint sp(db_, "solo");
    add("released");
    sp.release();
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_THAT(committed_names(), ElementsAre("released"));
}

TEST_F(SqliteTest, NestedSavepoints) {
  {
    sqlite::Savepoint outer(db_, "work");
    add("outer");
    {
      sqlite::Savepoint inner(db_, "inner");
      add("inner released");
      inner.release();
    }
    {
      // Same name as the enclosing savepoint: only the innermost is undone.
      sqlite::Savepoint inner(db_, "work");
      add("inner abandoned");
    }
    {
      sqlite::Savepoint inner(db_, "inner");
      add("inner rolled back");
      inner.rollback();
    }
    EXPECT_THAT(committed_names(), IsEmpty());
    outer.release();
  }
  EXPECT_THAT(committed_names(), ElementsAre("outer", "inner released"));

  {
    // A released inner savepoint is still undone with its outer one.
    sqlite::Savepoint outer(db_, "work");
    sqlite::Savepoint inner(db_, "inner");
    add("gone");
    inner.release();
  }
  EXPECT_THAT(committed_names(), ElementsAre("outer", "inner released"));
  EXPECT_THROW(sqlite::Savepoint(db_, "x; DROP TABLE items"), sqlite::Error);
}

TEST_F(SqliteTest, SavepointThatCannotBeUndoneAbortsTheWholeTransaction) {
  sqlite::Transaction tx(db_);
  add("earlier work");
  {
    sqlite::Savepoint sp(db_, "step");
    add("half done");
    db_.exec("RELEASE step");  // the savepoint is gone before the owner abandons it
  }
  // Committing now would store half of an abandoned step.
  EXPECT_THROW(tx.commit(), sqlite::Error);
  EXPECT_THAT(committed_names(), IsEmpty());
}

TEST_F(SqliteTest, ValuesRoundTripWithTheirStorageClass) {
  const std::string with_nul("a\0b\0", 4);
  const std::vector<std::byte> bytes{std::byte{0}, std::byte{0xff}, std::byte{0}};
  const std::vector<unsigned char> octets{1, 2, 3};
  const std::optional<std::string> absent;
  const std::optional<std::int64_t> present = 42;
  const std::string empty_text;
  const std::vector<std::byte> empty_blob;

  auto insert = db_.prepare("INSERT INTO vals(rowid, v) VALUES(?1, ?2)");
  insert.run(1, with_nul);
  insert.run(2, bytes);
  insert.run(3, octets);
  insert.run(4, absent);
  insert.run(5, present);
  insert.run(6, empty_text);
  insert.run(7, empty_blob);
  insert.run(8, std::numeric_limits<std::int64_t>::min());
  insert.run(9, std::numeric_limits<std::uint64_t>::max() / 2);
  insert.run(10, 0.25);
  insert.run(11, true);
  EXPECT_THROW(insert.run(12, std::numeric_limits<std::uint64_t>::max()), sqlite::Error);

  auto read = db_.prepare("SELECT v, typeof(v) FROM vals WHERE rowid=?1");
  auto type_of = [&](int rowid) {
    EXPECT_TRUE(read.query(rowid));
    return read.column<std::string>(1);
  };
  EXPECT_EQ(type_of(1), "text");
  EXPECT_EQ(read.column<std::string>(0), with_nul);
  EXPECT_EQ(type_of(2), "blob");
  EXPECT_EQ(read.column_blob(0), bytes);
  EXPECT_EQ(type_of(3), "blob");
  EXPECT_EQ(read.column_blob(0),
            (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}}));
  EXPECT_EQ(type_of(4), "null");
  EXPECT_EQ(read.column<std::optional<std::string>>(0), std::nullopt);
  EXPECT_EQ(type_of(5), "integer");
  EXPECT_EQ(read.column<std::optional<std::int64_t>>(0), 42);
  EXPECT_EQ(type_of(6), "text");  // empty, not NULL
  EXPECT_EQ(read.column<std::string>(0), "");
  EXPECT_EQ(type_of(7), "blob");
  EXPECT_THAT(read.column_blob(0), IsEmpty());
  EXPECT_EQ(type_of(8), "integer");
  EXPECT_EQ(read.column_int64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(type_of(9), "integer");
  EXPECT_EQ(read.column<std::uint64_t>(0), std::numeric_limits<std::uint64_t>::max() / 2);
  EXPECT_EQ(type_of(10), "real");
  EXPECT_EQ(read.column_double(0), 0.25);
  EXPECT_EQ(type_of(11), "integer");
  EXPECT_TRUE(read.column<bool>(0));
  EXPECT_FALSE(read.query(12));
}

TEST_F(SqliteTest, BorrowedTextIsStoredAsTextAndUnboundWhenTheRunEnds) {
  const std::string text("borrowed\0text", 13);
  auto insert = db_.prepare("INSERT INTO vals(rowid, v) VALUES(?1, ?2)");
  insert.run(1, sqlite::BorrowedText{text});
  insert.run(2, std::optional<sqlite::BorrowedText>());
  insert.run(3, sqlite::BorrowedText{std::string_view()});
  EXPECT_THROW(insert.run(1, sqlite::BorrowedText{text}), sqlite::Error);  // rowid 1 is taken
  // Neither the run that stored the text nor the one that failed left it bound: stepped again,
  // the statement stores NULLs.
  insert.reset();
  EXPECT_FALSE(insert.step());
  EXPECT_EQ(db_.query_value<std::int64_t>("SELECT count(*) FROM vals WHERE v IS NULL"), 2);

  auto read = db_.prepare("SELECT v, typeof(v) FROM vals WHERE rowid=?1");
  ASSERT_TRUE(read.query(1));
  EXPECT_EQ(read.column<std::string>(0), text);
  EXPECT_EQ(read.column<std::string>(1), "text");
  ASSERT_TRUE(read.query(3));
  EXPECT_EQ(read.column<std::string>(1), "text");  // empty, not NULL
}

// The temporary files this process holds open, already deleted from their directory.
std::size_t deleted_files_open() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

TEST_F(SqliteTest, ASavepointJournalPastItsMemoryGoesOnInAFileAndStillUndoes) {
  // Pages that exist before a savepoint are journaled when it first changes them. Half the bound
  // is more than SQLite's own (64 KiB), so the first savepoint stays in memory only under ours.
  const std::size_t bound = sqlite::Database::kJournalMemoryBytes;
  const std::string large_before(3 * bound, 'b');
  const std::string small_before(bound / 2, 'b');
  db_.execute("INSERT INTO vals(rowid, v) VALUES(1, ?1), (2, ?2)", large_before, small_before);
  const std::size_t open_before = deleted_files_open();

  sqlite::Transaction tx(db_);
  const std::string small_after(small_before.size(), 's');
  {
    sqlite::Savepoint small(db_, "small");
    db_.execute("UPDATE vals SET v=?1 WHERE rowid=2", small_after);
    EXPECT_EQ(deleted_files_open(), open_before);
    small.release();
  }
  {
    sqlite::Savepoint large(db_, "large");
    const std::string large_after(large_before.size(), 'a');
    db_.execute("UPDATE vals SET v=?1 WHERE rowid=1", sqlite::BorrowedText{large_after});
    EXPECT_EQ(deleted_files_open(), open_before + 1);
  }
  tx.commit();
  EXPECT_EQ(db_.query_value<std::string>("SELECT v FROM vals WHERE rowid=1"), large_before);
  EXPECT_EQ(db_.query_value<std::string>("SELECT v FROM vals WHERE rowid=2"), small_after);
}

TEST_F(SqliteTest, TypedReadsRefuseOtherStorageClasses) {
  db_.exec("INSERT INTO vals(rowid, v) VALUES(1, 'text'), (2, NULL), (3, 5000000000), (4, -1)");
  auto read = db_.prepare("SELECT v FROM vals WHERE rowid=?1");
  auto code_of_failure = [](auto&& fn) {
    try {
      fn();
    } catch (const sqlite::Error& e) {
      return e.code();
    }
    return SQLITE_OK;
  };

  ASSERT_TRUE(read.query(1));
  EXPECT_EQ(code_of_failure([&] { read.column_int64(0); }), SQLITE_MISMATCH);
  EXPECT_EQ(code_of_failure([&] { read.column_blob(0); }), SQLITE_MISMATCH);
  EXPECT_EQ(code_of_failure([&] { read.column_text(1); }), SQLITE_RANGE);
  ASSERT_TRUE(read.query(2));
  EXPECT_EQ(code_of_failure([&] { read.column_text(0); }), SQLITE_MISMATCH);
  EXPECT_EQ(read.column<std::optional<std::string>>(0), std::nullopt);
  ASSERT_TRUE(read.query(3));
  EXPECT_EQ(code_of_failure([&] { read.column<std::int32_t>(0); }), SQLITE_MISMATCH);
  EXPECT_EQ(read.column_double(0), 5e9);  // an integer also reads as a real
  ASSERT_TRUE(read.query(4));
  EXPECT_EQ(code_of_failure([&] { read.column<std::uint32_t>(0); }), SQLITE_MISMATCH);
  EXPECT_FALSE(read.step());
  EXPECT_EQ(code_of_failure([&] { read.column_int64(0); }), SQLITE_MISUSE);  // no current row

  // One bad row fails the whole collection.
  EXPECT_EQ(code_of_failure([&] {
              db_.prepare("SELECT v FROM vals ORDER BY rowid DESC").rows<std::int64_t>();
            }),
            SQLITE_MISMATCH);
}

TEST_F(SqliteTest, ConstraintFailuresAreRecognisedByCode) {
  add("a");
  struct Case {
    const char* sql;
    int extended_code;
  };
  const Case cases[] = {
      {"INSERT INTO items(name) VALUES('a')", SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO items(name) VALUES(NULL)", SQLITE_CONSTRAINT_NOTNULL},
      {"INSERT INTO items(name, score) VALUES('b', -1)", SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO items(id, name) VALUES(1, 'c')", SQLITE_CONSTRAINT_PRIMARYKEY},
  };
  sqlite::Transaction tx(db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      db_.exec(c.sql);
      ADD_FAILURE() << "no constraint failure";
    } catch (const sqlite::Error& e) {
      EXPECT_TRUE(e.is_constraint());
      EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
      EXPECT_EQ(e.extended_code(), c.extended_code);
    }
  }
  // A failed statement undoes only itself: the transaction goes on.
  add("b");
  tx.commit();
  EXPECT_THAT(committed_names(), ElementsAre("a", "b"));

  try {
    db_.exec("INSERT INTO missing VALUES(1)");
    ADD_FAILURE();
  } catch (const sqlite::Error& e) {
    EXPECT_FALSE(e.is_constraint());
    EXPECT_STREQ(e.what(), "no such table: missing");
  }
}

TEST_F(SqliteTest, StatementsAreReusable) {
  auto upsert = db_.prepare(
      "INSERT INTO items(name, score) VALUES(?1, ?2)"
      " ON CONFLICT(name) DO UPDATE SET score=score+excluded.score");
  upsert.run("x", 1);
  upsert.run("y", std::optional<int>());
  upsert.run("x", 2);
  EXPECT_EQ(db_.changes(), 1);
  EXPECT_EQ(db_.query_value<std::int64_t>("SELECT score FROM items WHERE name=?1", "x"), 3);

  auto scan = db_.prepare("SELECT name FROM items WHERE id>=?1 ORDER BY id");
  ASSERT_TRUE(scan.query(1));
  EXPECT_EQ(scan.column_text(0), "x");
  // A new query starts over with the new parameter instead of continuing the old cursor.
  ASSERT_TRUE(scan.query(2));
  EXPECT_EQ(scan.column_text(0), "y");
  EXPECT_FALSE(scan.step());
  EXPECT_THAT(scan.rows<std::string>(1), ElementsAre("x", "y"));
  EXPECT_EQ(scan.query_value<std::string>(3), std::nullopt);

  // The argument count must match: a missing argument would otherwise bind NULL.
  EXPECT_THROW(upsert.run("z"), sqlite::Error);
  EXPECT_THROW(upsert.run("z", 1, 2), sqlite::Error);
  auto pairs = db_.prepare("SELECT name, score FROM items ORDER BY id")
                   .rows<std::string, std::optional<std::int64_t>>();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_tuple(std::string("x"), std::optional<std::int64_t>(3)));
  EXPECT_EQ(pairs[1], std::make_tuple(std::string("y"), std::optional<std::int64_t>()));
}

TEST_F(SqliteTest, PrepareRefusesTrailingStatements) {
  add("a");
  EXPECT_THROW(db_.prepare("SELECT 1; DELETE FROM items"), sqlite::Error);
  EXPECT_THROW(db_.prepare("  -- nothing\n"), sqlite::Error);
  EXPECT_NO_THROW(db_.prepare("SELECT 1; -- trailing comment\n ;"));
  EXPECT_THAT(committed_names(), ElementsAre("a"));

  // A batch stops at its first failure; what ran before it stays.
  EXPECT_THROW(db_.exec("INSERT INTO items(name) VALUES('b'); INSERT INTO nowhere VALUES(1);"
                        "INSERT INTO items(name) VALUES('c')"),
               sqlite::Error);
  EXPECT_THAT(committed_names(), ElementsAre("a", "b"));
}

TEST_F(SqliteTest, DefinedFunctionsTakeNumbersAsIntegersRoundedDown) {
  db_.define_function("later", [](std::int64_t x) { return timekeeping::saturating_add(x, 10); });
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* argument;
    std::optional<std::int64_t> answer;
  };
  for (const Case& c : {Case{"5", 15}, Case{"-5", 5}, Case{"2.5", 12}, Case{"-2.5", 7},
                        Case{"'7'", 17}, Case{"'7.9'", 17}, Case{"1e300", kMax},
                        Case{"-1e300", kMin + 10}, Case{"NULL", std::nullopt}, Case{"'9 soon'", 19},
                        Case{"'soon'", 10}, Case{"x'3132'", 22}}) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(*db_.query_value<std::optional<std::int64_t>>(std::string("SELECT later(") +
                                                            c.argument + ")"),
              c.answer);
  }
  // A connection's own triggers may call it.
  db_.exec(
      "CREATE TEMP TRIGGER scored AFTER INSERT ON items BEGIN "
      "INSERT INTO vals VALUES(later(NEW.score)); END;");
  db_.execute("INSERT INTO items(name,score) VALUES('a',32)");
  EXPECT_EQ(db_.query_value<std::int64_t>("SELECT v FROM vals"), 42);

  EXPECT_THROW(db_.define_function("later; DROP TABLE items", [](std::int64_t x) { return x; }),
               sqlite::Error);
  EXPECT_THROW(db_.define_function("", [](std::int64_t x) { return x; }), sqlite::Error);
}

TEST_F(SqliteTest, LockHeldByAnotherConnectionIsBusy) {
  sqlite::Database other = open();
  sqlite::Transaction writer(other, sqlite::Transaction::Mode::kImmediate);
  db_.set_busy_timeout(std::chrono::milliseconds(0));
  try {
    add("blocked");
    ADD_FAILURE();
  } catch (const sqlite::Error& e) {
    EXPECT_TRUE(e.is_busy());
    EXPECT_FALSE(e.is_constraint());
  }
}

TEST_F(SqliteTest, KeptStatementsAreReusedAfterUse) {
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM items WHERE score>=?1";
  add("a");
  EXPECT_EQ(db_.query_value<std::int64_t>(kCount, 0), 0);
  const std::uint64_t compiled = db_.statements_compiled();
  for (int i = 0; i < 5; ++i) {
    db_.execute("UPDATE items SET score=?1", i);
    EXPECT_EQ(db_.query_value<std::int64_t>(kCount, i), 1);
    EXPECT_EQ(db_.query_value<std::int64_t>(kCount, i + 1), 0);
  }
  // The UPDATE compiled once in the loop; the count was kept from before it.
  EXPECT_EQ(db_.statements_compiled(), compiled + 1);
  // Transactions and savepoints reuse their statements too.
  for (int i = 0; i < 3; ++i) {
    sqlite::Transaction tx(db_);
    sqlite::Savepoint step(db_, "step");
    step.release();
    tx.commit();
  }
  const std::uint64_t after_first = db_.statements_compiled();
  {
    sqlite::Transaction tx(db_);
    sqlite::Savepoint step(db_, "step");
    step.release();
    tx.commit();
  }
  EXPECT_EQ(db_.statements_compiled(), after_first);
}

TEST_F(SqliteTest, KeptStatementsComeBackResetWithoutBindings) {
  for (const char* name : {"a", "b", "c"}) add(name);
  constexpr std::string_view kNames = "SELECT name FROM items ORDER BY id";
  {
    auto names = db_.prepare(kNames);
    ASSERT_TRUE(names.step());
    EXPECT_EQ(names.column_text(0), "a");
    // Abandoned on its first row.
  }
  {
    auto names = db_.prepare(kNames);
    ASSERT_TRUE(names.step());
    EXPECT_EQ(names.column_text(0), "a");  // starts over, not at "b"
  }
  // An abandoned row holds no lock: another connection can truncate the log.
  EXPECT_EQ(db_.pragma("wal_checkpoint", "TRUNCATE"), "0");

  constexpr std::string_view kEcho = "SELECT ?1";
  {
    auto echo = db_.prepare(kEcho);
    echo.bind(1, 5);
  }
  auto echo = db_.prepare(kEcho);
  ASSERT_TRUE(echo.step());
  EXPECT_TRUE(echo.is_null(0));  // the earlier binding is gone
}

TEST_F(SqliteTest, NestedUseOfOneTextGetsSeparateStatements) {
  for (const char* name : {"a", "b", "c"}) add(name);
  constexpr std::string_view kNames = "SELECT name FROM items WHERE id>=?1 ORDER BY id";
  const std::uint64_t compiled = db_.statements_compiled();
  auto outer = db_.prepare(kNames);
  ASSERT_TRUE(outer.query(1));
  EXPECT_EQ(outer.column_text(0), "a");
  {
    auto inner = db_.prepare(kNames);
    EXPECT_TRUE(inner.cached());
    EXPECT_THAT(inner.rows<std::string>(2), ElementsAre("b", "c"));
    // A third use while two are out.
    EXPECT_THAT(db_.prepare(kNames).rows<std::string>(3), ElementsAre("c"));
  }
  // The outer cursor did not move.
  ASSERT_TRUE(outer.step());
  EXPECT_EQ(outer.column_text(0), "b");
  EXPECT_EQ(db_.statements_compiled(), compiled + 3);
  // The inner statements were kept: using two at once again compiles nothing.
  {
    auto first = db_.prepare(kNames);
    auto second = db_.prepare(kNames);
    EXPECT_THAT(first.rows<std::string>(3), ElementsAre("c"));
    EXPECT_THAT(second.rows<std::string>(2), ElementsAre("b", "c"));
  }
  EXPECT_EQ(db_.statements_compiled(), compiled + 3);
}

TEST_F(SqliteTest, StatementFailingMidStepLeavesTheCacheSound) {
  db_.exec("INSERT INTO vals VALUES(1),(2),(3)");
  // The second row overflows: abs() of the smallest integer fails.
  constexpr std::string_view kRisky =
      "SELECT CASE WHEN v=?1 THEN abs(v*0-9223372036854775807-1) ELSE v END FROM vals";
  {
    auto risky = db_.prepare(kRisky);
    ASSERT_TRUE(risky.query(2));
    EXPECT_EQ(risky.column_int64(0), 1);
    EXPECT_THROW(risky.step(), sqlite::Error);
  }
  const std::uint64_t compiled = db_.statements_compiled();
  EXPECT_THAT(db_.prepare(kRisky).rows<std::int64_t>(0), ElementsAre(1, 2, 3));
  EXPECT_EQ(db_.statements_compiled(), compiled);

  // A constraint failure inside a transaction: the kept insert is usable and the transaction
  // commits without a statement left in progress.
  constexpr std::string_view kInsert = "INSERT INTO items(name,score) VALUES(?1,?2)";
  {
    sqlite::Transaction tx(db_);
    db_.execute(kInsert, "x", 1);
    EXPECT_THROW(db_.execute(kInsert, "y", -1), sqlite::Error);
    EXPECT_THROW(db_.execute(kInsert, "x", 2), sqlite::Error);
    db_.execute(kInsert, "z", 3);
    tx.commit();
  }
  EXPECT_THAT(committed_names(), ElementsAre("x", "z"));
  // A statement that no longer compiles against the schema fails, and its text is prepared anew
  // once the table is back.
  constexpr std::string_view kVals = "SELECT COUNT(*) FROM vals";
  EXPECT_EQ(db_.query_value<std::int64_t>(kVals), 3);
  db_.exec("DROP TABLE vals");
  EXPECT_THROW(db_.query_value<std::int64_t>(kVals), sqlite::Error);
  db_.exec("CREATE TABLE vals(v)");
  EXPECT_EQ(db_.query_value<std::int64_t>(kVals), 0);
}

TEST_F(SqliteTest, CacheIsBoundedAndOutlivedByItsStatements) {
  const auto text = [](std::size_t i) { return "SELECT " + std::to_string(i); };
  for (std::size_t i = 0; i < sqlite::Database::kCachedTexts + 8; ++i) {
    EXPECT_EQ(db_.query_value<std::int64_t>(text(i)), static_cast<std::int64_t>(i));
  }
  // The most recent texts are kept, the oldest were dropped.
  std::uint64_t compiled = db_.statements_compiled();
  db_.query_value<std::int64_t>(text(sqlite::Database::kCachedTexts + 7));
  EXPECT_EQ(db_.statements_compiled(), compiled);
  db_.query_value<std::int64_t>(text(0));
  EXPECT_EQ(db_.statements_compiled(), compiled + 1);

  // More statements of one text than it keeps: the surplus is finalised on return.
  std::vector<sqlite::Statement> many;
  for (std::size_t i = 0; i < sqlite::Database::kIdlePerText + 3; ++i) {
    many.push_back(db_.prepare("SELECT 'many'"));
  }
  many.clear();

  // A statement still out when its connection closes is finalised when it goes.
  std::optional<sqlite::Statement> late;
  {
    sqlite::Database other = open();
    late.emplace(other.prepare("SELECT name FROM items"));
  }
  late.reset();

  compiled = db_.statements_compiled();
  std::vector<std::string> seen;
  db_.observe_statements([&](std::string_view sql) { seen.emplace_back(sql); });
  db_.execute("DELETE FROM vals WHERE v=?1", 1);
  db_.observe_statements({});
  db_.execute("DELETE FROM vals WHERE v=?1", 2);
  EXPECT_THAT(seen, ElementsAre("DELETE FROM vals WHERE v=?1"));
}

TEST(Sqlite, OpenTakesPathsLiterally) {
  support::TempDir dir;
  // A missing directory cannot be opened, even with create.
  try {
    sqlite::Database::open(dir.file("missing/store.sqlite3"));
    ADD_FAILURE();
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
  }
  EXPECT_THROW(sqlite::Database::open(""), sqlite::Error);
  EXPECT_THROW(sqlite::Database::open(dir.file("absent"), sqlite::OpenMode::kReadWrite),
               sqlite::Error);

  // A relative name that looks like a URI or ":memory:" is still a file in the working directory.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* name : {"file:store?mode=memory", ":memory:"}) {
    auto db = sqlite::Database::open(name);
    db.exec("CREATE TABLE t(x)");
    EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  }
  std::filesystem::current_path(previous);

  sqlite::Database::open(dir.file("ro.sqlite3")).exec("CREATE TABLE t(x)");
  auto read_only = sqlite::Database::open(dir.file("ro.sqlite3"), sqlite::OpenMode::kReadOnly);
  try {
    read_only.exec("INSERT INTO t VALUES(1)");
    ADD_FAILURE();
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.code(), SQLITE_READONLY);
  }
}

TEST_F(SqliteTest, GuardedDatabaseRefusesWorkAfterAnUnexpectedFault) {
  struct Case {
    const char* name;
    std::function<void(sqlite::Database&)> fail;
    bool unusable;
  };
  const std::vector<Case> cases = {
      {"ordinary failure", [](sqlite::Database&) { throw errors::Error("refused"); }, false},
      {"failure rolled back",
       [](sqlite::Database& db) {
         sqlite::Transaction transaction(db);
         db.execute("INSERT INTO items(name) VALUES('a')");
         throw errors::Error("refused");
       },
       false},
      {"failure with a transaction left open",
       [](sqlite::Database& db) {
         db.exec("BEGIN;");
         throw errors::Error("refused");
       },
       true},
      {"another kind of fault", [](sqlite::Database&) { throw std::runtime_error("fault"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite::GuardedDatabase guarded(open(), "store unavailable");
    EXPECT_ANY_THROW(guarded.run(c.fail));
    EXPECT_EQ(guarded.usable(), !c.unusable);
    try {
      const auto names = guarded.run([](sqlite::Database& db) {
        return db.prepare("SELECT name FROM items").rows<std::string>();
      });
      EXPECT_FALSE(c.unusable);
      EXPECT_THAT(names, IsEmpty());
    } catch (const errors::Error& error) {
      EXPECT_TRUE(c.unusable);
      EXPECT_STREQ(error.what(), "store unavailable");
    }
  }
}

// SQLite ends a transaction at ROLLBACK even when the disk refuses the rollback's own file work
// (the log's page read back in WAL mode, the journal's removal or truncation otherwise): the
// ROLLBACK answers success and the pager repairs itself at the next read. So a failure rolled back
// that way leaves no transaction open, the guarded connection stays usable, and none of the
// abandoned work is ever seen.
TEST_F(SqliteTest, ARollbackWhoseFileWorkFailsStillEndsTheTransaction) {
  struct Case {
    const char* journal_mode;
    support::Fault fault;
  };
  const std::vector<Case> cases = {
      {"wal",
       {.operation = support::FileOperation::kRead,
        .file = support::FileKind::kWal,
        .lasting = true}},
      {"delete",
       {.operation = support::FileOperation::kDelete, .file = support::FileKind::kJournal}},
      {"truncate",
       {.operation = support::FileOperation::kTruncate, .file = support::FileKind::kJournal}},
  };
  support::FaultyVfs vfs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal_mode);
    const std::filesystem::path path = dir_.file(std::string(c.journal_mode) + ".sqlite3");
    sqlite::Database db = sqlite::Database::open(path);
    EXPECT_EQ(db.pragma("journal_mode", c.journal_mode), c.journal_mode);
    db.exec("CREATE TABLE rows(blob); INSERT INTO rows VALUES(1);");
    // A cache of two pages makes the transaction spill into the file before it ends.
    db.pragma("cache_size", "2");
    sqlite::GuardedDatabase guarded(std::move(db), "store unavailable");
    EXPECT_EQ(support::error_of([&] {
                guarded.run([&](sqlite::Database& db) {
                  sqlite::Transaction transaction(db);
                  db.exec(
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                      "i<2000) INSERT INTO rows SELECT randomblob(500) FROM n;");
                  vfs.arm(c.fault);
                  throw errors::Error("refused");
                });
              }),
              "refused");
    vfs.disarm();
    EXPECT_GE(vfs.failed(), 1);
    EXPECT_TRUE(guarded.usable());
    const auto count = [](sqlite::Database& db) {
      return *db.query_value<std::int64_t>("SELECT count(*) FROM rows");
    };
    EXPECT_EQ(guarded.run(count), 1);
    sqlite::Database other = sqlite::Database::open(path);
    EXPECT_EQ(count(other), 1);
    guarded.run([](sqlite::Database& db) { db.execute("INSERT INTO rows VALUES(2)"); });
    EXPECT_EQ(guarded.run(count), 2);
  }
}

}  // namespace
