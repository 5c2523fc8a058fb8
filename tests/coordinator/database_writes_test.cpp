// The database-writes hook: told once when writes start failing and once when they succeed again.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "support/coordinator_setup.hpp"

namespace {

using coordinator::Coordinator;

class DatabaseWritesTest : public ::testing::Test {
 protected:
  DatabaseWritesTest() : setup({"node-a"}), state(Coordinator::open(setup.record())) {
    state.db([](sqlite::Database& db) { db.exec("CREATE TABLE probe(x INTEGER)"); });
    state.on_database_writes([this](const std::exception_ptr& failure) {
      reports.push_back(failure ? "failing: " + errors::full_chain(failure) : "recovered");
    });
  }

  // Turns refusal of writes on or off, as a full disk or a read-only file would.
  void refuse_writes(bool refuse) {
    state.db([refuse](sqlite::Database& db) { db.pragma("query_only", refuse ? "1" : "0"); });
  }

  // A write through the state: its HTTP status (200 when it went through).
  int write() {
    try {
      state.db([](sqlite::Database& db) { db.execute("INSERT INTO probe(x) VALUES (1)"); });
      return 200;
    } catch (const coordinator::ApiError& error) {
      return error.status();
    }
  }

  int read() {
    return static_cast<int>(state.db([](sqlite::Database& db) {
      return *db.query_value<std::int64_t>("SELECT COUNT(*) FROM probe");
    }));
  }

  support::CoordinatorSetup setup;
  Coordinator state;
  std::vector<std::string> reports;
};

TEST_F(DatabaseWritesTest, ToldOnceWhenWritesFailAndOnceWhenTheySucceedAgain) {
  EXPECT_EQ(write(), 200);
  EXPECT_TRUE(reports.empty());

  refuse_writes(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(write(), 500);
  // Reads still work; they do not count as writes taken again.
  EXPECT_EQ(read(), 1);
  EXPECT_EQ(write(), 500);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("failing: database unavailable", 0), 0u) << reports[0];

  refuse_writes(false);
  EXPECT_EQ(write(), 200);
  EXPECT_EQ(write(), 200);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "recovered");

  // A second period of refusals is told again.
  refuse_writes(true);
  EXPECT_EQ(write(), 500);
  refuse_writes(false);
  EXPECT_EQ(write(), 200);
  EXPECT_EQ(reports.size(), 4u);
}

TEST_F(DatabaseWritesTest, OtherFailuresAreNotReportedAsRefusedWrites) {
  EXPECT_EQ(write(), 200);
  EXPECT_THROW(
      state.db([](sqlite::Database& db) { db.execute("INSERT INTO missing(x) VALUES (1)"); }),
      coordinator::ApiError);
  EXPECT_THROW(state.db([](sqlite::Database&) -> int { throw coordinator::ApiError(409, "busy"); }),
               coordinator::ApiError);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
