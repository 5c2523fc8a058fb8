// Write requests that arrive together share one transaction and one COMMIT, each in a savepoint
// of its own: a request that fails leaves the others' work committed, and a COMMIT that fails
// fails every request of its group.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "core/sqlite.hpp"
#include "job_fixture.hpp"

namespace {

using job_fixture::Fixture;

// What a write request answered: "ok" or "status message".
using Outcome = std::string;

// Runs every request of `work` on its own thread while the test holds the database, so that all
// of them queue up and form one group once it lets go.
std::vector<Outcome> run_as_one_group(
    const Fixture& f, const std::vector<std::function<void(sqlite::Database&)>>& work) {
  std::vector<Outcome> outcomes(work.size());
  std::vector<std::thread> threads;
  const std::uint64_t groups_before = f.state.write_groups();
  f.db([&](sqlite::Database&) {
    for (std::size_t i = 0; i < work.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          f.state.write(work[i]);
          outcomes[i] = "ok";
        } catch (const coordinator::ApiError& error) {
          outcomes[i] = std::to_string(error.status()) + " " + error.message();
        }
      });
      // Arrival order is the order of the work.
      while (f.state.writes_waiting() < i + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(f.state.write_groups(), groups_before + 1);
  return outcomes;
}

std::function<void(sqlite::Database&)> add_node(std::string id) {
  return [id](sqlite::Database& db) {
    db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES(?1,'x',1)", id);
  };
}

std::vector<std::string> labelled(const Fixture& f) {
  return f.db([](sqlite::Database& db) {
    return db.prepare("SELECT node_id FROM node_labels ORDER BY node_id").rows<std::string>();
  });
}

TEST(GroupCommit, AFailingRequestLeavesTheOthersCommitted) {
  Fixture f(job_fixture::Nodes{{"node-a", {"sha256"}}});
  const std::vector<Outcome> outcomes = run_as_one_group(
      f, {add_node("a"),
          [](sqlite::Database& db) {
            db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES('b','x',1)");
            throw coordinator::ApiError(409, "refused after writing");
          },
          [](sqlite::Database& db) {
            db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES('c','x',1)");
            // A database failure of one request: its own work is undone.
            db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES('c','y',1)");
          },
          add_node("d")});
  EXPECT_EQ(outcomes, (std::vector<Outcome>{"ok", "409 refused after writing",
                                            "500 database unavailable", "ok"}));
  EXPECT_EQ(labelled(f), (std::vector<std::string>{"a", "d"}));
  // Committed: another connection sees the rows.
  sqlite::Database other = sqlite::Database::open(f.setup.database());
  EXPECT_EQ(other.query_value<std::int64_t>("SELECT COUNT(*) FROM node_labels"), 2);
}

TEST(GroupCommit, AFailedCommitFailsEveryRequestOfTheGroup) {
  Fixture f(job_fixture::Nodes{{"node-a", {"sha256"}}});
  // A deferred foreign key is checked at COMMIT: one dangling row makes the COMMIT fail.
  f.db([](sqlite::Database& db) {
    db.exec(
        "PRAGMA foreign_keys=ON; CREATE TEMP TABLE parents(id INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE children(parent INTEGER REFERENCES parents(id) DEFERRABLE "
        "INITIALLY DEFERRED);");
  });
  const std::vector<Outcome> outcomes = run_as_one_group(
      f, {add_node("a"),
          [](sqlite::Database& db) { db.execute("INSERT INTO temp.children VALUES(7)"); },
          add_node("c")});
  EXPECT_EQ(outcomes, (std::vector<Outcome>{"500 database unavailable", "500 database unavailable",
                                            "500 database unavailable"}));
  EXPECT_TRUE(labelled(f).empty());
  // The next group starts clean.
  f.state.write(add_node("e"));
  EXPECT_EQ(labelled(f), (std::vector<std::string>{"e"}));
}

TEST(GroupCommit, ResultsComeBackToEachRequest) {
  Fixture f(job_fixture::Nodes{{"node-a", {"sha256"}}});
  std::vector<std::thread> threads;
  std::vector<std::int64_t> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      answers[i] = f.state.write([i](sqlite::Database& db) {
        db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES(?1,'x',?2)",
                   fmt::format("n{}", i), static_cast<std::int64_t>(i));
        return static_cast<std::int64_t>(i) * 10;
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i], static_cast<std::int64_t>(i) * 10);
  EXPECT_EQ(labelled(f).size(), answers.size());
  EXPECT_EQ(f.state.writes_waiting(), 0u);
}

}  // namespace
