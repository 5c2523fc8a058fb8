// Write requests that arrive together share one transaction and one COMMIT, each in a savepoint
// of its own: a request that fails leaves the others' work committed, and a COMMIT that fails
// fails every request of its group.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "core/sqlite.hpp"
#include "job_fixture.hpp"
#include "support/faulty_vfs.hpp"

namespace {

using job_fixture::Fixture;

// What a write request answered: "ok" or "status message".
using Outcome = std::string;

// Runs every request of `work` on its own thread while the test holds the database, so that all
// of them queue up and form one group once it lets go.
// One request of a group: its work, and whether it reaps first.
struct Queued {
  std::function<void(sqlite::Database&)> work;
  bool reaps = false;
};

std::vector<Outcome> run_as_one_group(const Fixture& f, const std::vector<Queued>& work) {
  std::vector<Outcome> outcomes(work.size());
  std::vector<std::thread> threads;
  const std::uint64_t groups_before = f.state.write_groups();
  f.db([&](sqlite::Database&) {
    for (std::size_t i = 0; i < work.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          if (work[i].reaps) {
            f.state.write_after_upkeep(work[i].work);
          } else {
            f.state.write(work[i].work);
          }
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

Queued add_node(std::string id, bool reaps = false) {
  return {[id](sqlite::Database& db) {
            db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES(?1,'x',1)", id);
          },
          reaps};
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
          {[](sqlite::Database& db) {
            db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES('b','x',1)");
            throw coordinator::ApiError(409, "refused after writing");
          }},
          {[](sqlite::Database& db) {
            db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES('c','x',1)");
            // A database failure of one request: its own work is undone.
            db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES('c','y',1)");
          }},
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
          {[](sqlite::Database& db) { db.execute("INSERT INTO temp.children VALUES(7)"); }},
          add_node("c")});
  EXPECT_EQ(outcomes, (std::vector<Outcome>{"500 database unavailable", "500 database unavailable",
                                            "500 database unavailable"}));
  EXPECT_TRUE(labelled(f).empty());
  // The next group starts clean.
  f.state.write(add_node("e").work);
  EXPECT_EQ(labelled(f), (std::vector<std::string>{"e"}));
}

// A COMMIT in WAL mode writes the group's pages to the log and then flushes it: when the disk
// refuses either, SQLite undoes the whole transaction, every request of the group answers 500,
// none of their rows is anywhere, and the next group commits as if nothing had happened.
TEST(GroupCommit, ACommitTheDiskRefusesFailsTheGroupAndLeavesNoTrace) {
  const std::vector<std::pair<const char*, support::FileOperation>> cases = {
      {"the log write", support::FileOperation::kWrite},
      {"the log flush", support::FileOperation::kSync},
  };
  for (const auto& [name, operation] : cases) {
    SCOPED_TRACE(name);
    support::FaultyVfs vfs;
    Fixture f(job_fixture::Nodes{{"node-a", {"sha256"}}});
    // Lasting, so that a background checkpoint flushing the log meanwhile cannot use it up.
    vfs.arm({.operation = operation, .file = support::FileKind::kWal, .lasting = true});
    const std::vector<Outcome> outcomes =
        run_as_one_group(f, {add_node("a"), add_node("b"), add_node("c")});
    vfs.disarm();
    EXPECT_GE(vfs.failed(), 1);
    EXPECT_EQ(outcomes,
              (std::vector<Outcome>{"500 database unavailable", "500 database unavailable",
                                    "500 database unavailable"}));
    EXPECT_TRUE(labelled(f).empty());
    EXPECT_EQ(sqlite::Database::open(f.setup.database())
                  .query_value<std::int64_t>("SELECT COUNT(*) FROM node_labels"),
              0);
    // A refused COMMIT is an ordinary failure: the store stays usable and the next group commits.
    EXPECT_TRUE(f.state.database_usable());
    f.state.write(add_node("e").work);
    EXPECT_EQ(labelled(f), (std::vector<std::string>{"e"}));
    EXPECT_EQ(sqlite::Database::open(f.setup.database())
                  .query_value<std::string>("SELECT group_concat(node_id) FROM node_labels"),
              "e");
  }
}

TEST(GroupCommit, AFailedUpkeepPassAnswersEveryRequestThatReaps) {
  Fixture f(job_fixture::Nodes{{"node-a", {"sha256"}}});
  // An expired lease makes the upkeep due; a table it writes is gone, so the pass fails.
  f.db([](sqlite::Database& db) {
    db.execute(
        "INSERT INTO jobs(id,kind,payload,payload_hash,status,node_id,claim_id,lease_until,"
        "created,updated) VALUES('j','media.image-preview.v1','{}','h','running','node-a','c',1,"
        "1,1)");
    db.exec("DROP TABLE media_failed_nodes");
  });
  const std::vector<Outcome> outcomes =
      run_as_one_group(f, {add_node("a", true), add_node("b"), add_node("c", true), add_node("d")});
  EXPECT_EQ(outcomes, (std::vector<Outcome>{"500 database unavailable", "ok",
                                            "500 database unavailable", "ok"}));
  EXPECT_EQ(labelled(f), (std::vector<std::string>{"b", "d"}));
  // Nothing of the failed pass remains.
  EXPECT_EQ(f.db([](sqlite::Database& db) {
    return *db.query_value<std::string>("SELECT status FROM jobs WHERE id='j'");
  }),
            "running");
}

TEST(GroupCommit, OneUpkeepPassServesTheWholeGroup) {
  Fixture f(job_fixture::Nodes{{"node-a", {"sha256"}}});
  // Every pass that finds the upkeep due is counted by a trigger on the connection.
  f.db([](sqlite::Database& db) {
    db.exec(
        "CREATE TEMP TABLE passes(n INTEGER);"
        "INSERT INTO jobs(id,kind,payload,payload_hash,status,node_id,claim_id,lease_until,"
        "created,updated) VALUES('j','sha256','{}','h','running','node-a','c',1,1,1);"
        "CREATE TEMP TRIGGER count_passes AFTER UPDATE OF status ON jobs BEGIN "
        "INSERT INTO passes VALUES(1); END;");
  });
  const std::vector<Outcome> outcomes =
      run_as_one_group(f, {add_node("a", true), add_node("b", true), add_node("c", true)});
  EXPECT_EQ(outcomes, (std::vector<Outcome>{"ok", "ok", "ok"}));
  // The expired lease was requeued once, by the group's one pass, and that pass was committed.
  EXPECT_EQ(f.db([](sqlite::Database& db) {
    return *db.query_value<std::string>("SELECT status||'/'||attempts FROM jobs WHERE id='j'");
  }),
            "queued/0");
  EXPECT_EQ(f.db([](sqlite::Database& db) {
    return *db.query_value<std::int64_t>("SELECT COUNT(*) FROM temp.passes");
  }),
            1);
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

// Groups that follow each other without a pause never find the log copied whole when they begin,
// which is when SQLite starts it over: the committer finishes the background checkpoint so that
// the log stays short however long the writes go on.
TEST(GroupCommit, TheLogStaysShortUnderWritesWithoutAPause) {
  Fixture f(job_fixture::Nodes{{"node-a", {"sha256"}}});
  constexpr int kThreads = 8;
  constexpr int kWritesEach = 500;
  const std::string label(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        f.state.write([&](sqlite::Database& db) {
          db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES(?1,?2,1)",
                     fmt::format("n{}-{}", t, i), label);
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(labelled(f).size(), static_cast<std::size_t>(kThreads * kWritesEach));
  // 4,000 rows of 3 KB and their index: about 35 MB of log had it never started over. Started
  // over after about 1,000 pages, it stays at a few; the bound leaves room for a slow disk's
  // larger groups and a late background pass.
  const std::filesystem::path log = f.setup.database().string() + "-wal";
  EXPECT_LT(std::filesystem::file_size(log), 16u << 20);
}

}  // namespace
