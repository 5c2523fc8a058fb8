/*
 * Checks what opening a Coordinator does to its database, lock, tokens and vault, and how the
 * store behaves afterwards. Most tests take a configuration from a CoordinatorSetup, open it, and
 * read the result through Coordinator::db or, when the open is refused, through the error text and
 * the files left on disk. Tests of a restart hold the earlier Coordinator in an inner block,
 * because its lock on the database lasts until the last copy is gone. The final two tests check
 * time texts and UUID syntax without a database.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/artifacts.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/vault.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"

namespace {

using coordinator::Coordinator;

// Gives the error's full chain of messages, or "opened" on success, so comparing the text with an
// expected error also fails when the open goes through. The Coordinator is a discarded temporary:
// it is destroyed before the return and holds no lock afterwards.
std::string open_failure(const config::CoordinatorConfig& config) {
  try {
    Coordinator::open(config);
  } catch (const std::exception& error) {
    return errors::full_chain(error);
  }
  return "opened";
}

// The name filter drops the objects SQLite creates for itself, such as the automatic indexes
// behind UNIQUE constraints. The set makes the comparison independent of creation order.
std::set<std::string> schema_names(const Coordinator& state, std::string_view type) {
  return state.db([&](sqlite::Database& db) {
    auto names = db.prepare(
                       "SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE "
                       "'sqlite_%'")
                     .rows<std::string>(type);
    return std::set<std::string>(names.begin(), names.end());
  });
}

// Reads one integer from the given statement, which may be a stored column as well as a COUNT. The
// result is dereferenced unchecked, so the statement must yield a row with a value.
std::int64_t count(const Coordinator& state, std::string_view sql) {
  return state.db([&](sqlite::Database& db) { return *db.query_value<std::int64_t>(sql); });
}

TEST(CoordinatorOpen, CreatesTheWholeSchema) {
  support::CoordinatorSetup setup({"node-a"});
  Coordinator state = Coordinator::open(setup.record());

  // The sets are compared whole, so a table added to the schema must be listed here too; the same
  // holds for the indexes and triggers below.
  EXPECT_EQ(schema_names(state, "table"), (std::set<std::string>{"nodes",
                                                                 "coordinator_presence",
                                                                 "jobs",
                                                                 "media_failed_nodes",
                                                                 "scheduler_turns",
                                                                 "postgres_requests",
                                                                 "postgres_grants",
                                                                 "metric_samples",
                                                                 "metrics_storage_state",
                                                                 "node_health",
                                                                 "node_capacity",
                                                                 "node_control_reports",
                                                                 "node_restart_commands",
                                                                 "node_labels",
                                                                 "mongo_grants",
                                                                 "operational_events",
                                                                 "operational_buffers",
                                                                 "operational_workers",
                                                                 "operational_state",
                                                                 "operational_counts",
                                                                 "operational_deliveries",
                                                                 "worker_queries",
                                                                 "node_connection_addresses",
                                                                 "artifact_files",
                                                                 "job_totals"}));
  EXPECT_EQ(
      schema_names(state, "index"),
      (std::set<std::string>{"jobs_status", "jobs_capability_queue", "postgres_grants_request",
                             "node_restart_latest", "node_restart_active", "operational_event_node",
                             "operational_event_pending", "operational_event_retention",
                             "operational_event_node_seq", "artifact_jobs", "artifact_expiry",
                             "artifact_state", "jobs_finished", "metric_samples_minute",
                             "metric_samples_dirty", "media_failed_age"}));
  EXPECT_EQ(schema_names(state, "trigger"),
            (std::set<std::string>{"operational_insert", "operational_delete", "job_totals_insert",
                                   "job_totals_delete", "job_totals_update"}));

  // synchronous and secure_delete are settings of a connection, not of the file, so they have to
  // be read through the Coordinator's own connection.
  state.db([](sqlite::Database& db) {
    EXPECT_EQ(db.pragma("journal_mode"), "wal");
    EXPECT_EQ(db.pragma("synchronous"), "2");  // FULL
    EXPECT_EQ(db.pragma("secure_delete"), "1");
  });
  EXPECT_EQ(count(state, "SELECT COUNT(*) FROM metrics_storage_state WHERE id=1"), 1);
  EXPECT_EQ(count(state, "SELECT rows FROM operational_counts WHERE id=1"), 0);
}

TEST(CoordinatorOpen, RestartKeepsRowsAndSeedsOnce) {
  support::CoordinatorSetup setup({"node-a"});
  {
    Coordinator state = Coordinator::open(setup.record());
    state.db([](sqlite::Database& db) {
      db.execute(
          "INSERT INTO jobs(id,kind,payload,payload_hash,created,updated)VALUES(?1,'sha256','{}',"
          "'h',1,1)",
          "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001");
      // The payload has 7 characters but 8 bytes, since é takes two bytes in UTF-8. A count made
      // in characters would therefore show up below as 7.
      db.execute(
          "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest)"
          "VALUES('e1','node-a',1,1,'{\"é\":1}','d')");
    });
  }
  Coordinator state = Coordinator::open(setup.record());
  EXPECT_EQ(count(state, "SELECT COUNT(*) FROM jobs"), 1);
  // One row in each after two opens: the second open found the seeded row and added no other.
  for (const char* table : {"metrics_storage_state", "operational_state", "operational_counts"}) {
    EXPECT_EQ(count(state, std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
  // The counts follow the events through both triggers; the payload is counted in bytes.
  EXPECT_EQ(count(state, "SELECT rows FROM operational_counts"), 1);
  EXPECT_EQ(count(state, "SELECT bytes FROM operational_counts"), 8);
  // The delete trigger runs here although there is no WHERE: SQLite takes its shortcut of emptying
  // a table at once only when the table has no triggers.
  state.db([](sqlite::Database& db) { db.execute("DELETE FROM operational_events"); });
  EXPECT_EQ(count(state, "SELECT rows FROM operational_counts"), 0);
  EXPECT_EQ(count(state, "SELECT bytes FROM operational_counts"), 0);
}

TEST(CoordinatorOpen, SeedsEventCountsFromExistingRows) {
  support::CoordinatorSetup setup;
  {
    Coordinator state = Coordinator::open(setup.record());
    state.db([](sqlite::Database& db) {
      // Without the insert trigger the two events go in uncounted, and with the counts row gone
      // the next open must seed it from the events already stored.
      db.execute("DROP TRIGGER operational_insert");
      db.execute("DELETE FROM operational_counts");
      db.execute(
          "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest)"
          "VALUES('e1','n',1,1,'abc','d'),('e2','n',1,1,'de','d')");
    });
  }
  Coordinator state = Coordinator::open(setup.record());
  EXPECT_EQ(count(state, "SELECT rows FROM operational_counts"), 2);
  // 'abc' and 'de' give 3 + 2 = 5 bytes.
  EXPECT_EQ(count(state, "SELECT bytes FROM operational_counts"), 5);
}

// The job totals as the triggers keep them and as counted from the jobs, per status and class.
std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>>
job_totals(const Coordinator& state, bool counted) {
  // Both queries return the same columns in the same order, status, class flag, rows, payload
  // bytes and result bytes, so the two vectors can be compared directly.
  return state.db([&](sqlite::Database& db) {
    // The flag is 1 for ordinary kinds and 0 for the three listed ones; that list must agree with
    // the one the triggers use. Casting to BLOB makes length() count bytes, and COALESCE gives 0
    // where no job of a group has a result. GROUP BY returns nothing for a group without jobs, so
    // kept totals that have fallen to zero rows are left out as well.
    return db
        .prepare(counted ? "SELECT status,kind NOT IN ('metrics.store.v1','events.store.v1',"
                           "'events.query.v1'),COUNT(*),SUM(length(CAST(payload AS BLOB))),"
                           "COALESCE(SUM(length(CAST(result AS BLOB))),0) FROM jobs GROUP BY 1,2 "
                           "ORDER BY 1,2"
                         : "SELECT status,ordinary,rows,payload_bytes,result_bytes FROM job_totals "
                           "WHERE rows>0 ORDER BY 1,2")
        .rows<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>();
  });
}

TEST(CoordinatorOpen, AddsJobTotalsToADatabaseWithoutThem) {
  support::CoordinatorSetup setup({"node-a"});
  {
    Coordinator state = Coordinator::open(setup.record());
    state.db([](sqlite::Database& db) {
      // The schema as it was before the totals and the upkeep indexes.
      db.exec(
          "DROP TRIGGER job_totals_insert; DROP TRIGGER job_totals_delete;"
          "DROP TRIGGER job_totals_update; DROP TABLE job_totals;"
          "DROP INDEX jobs_finished; DROP INDEX metric_samples_minute;"
          "DROP INDEX media_failed_age;"
          // An index earlier versions kept for running leases; it goes at the next open.
          "CREATE INDEX jobs_lease ON jobs(status,lease_until);");
      constexpr std::string_view kInsert =
          "INSERT INTO jobs(id,kind,payload,payload_hash,status,result,created,updated)"
          "VALUES(?1,?2,?3,'h',?4,?5,1,1)";
      // These rows cover a multibyte payload, missing results, a present one, and a status split
      // over both classes. By status, flag, rows, payload and result bytes they amount to
      // completed 1,1,4,8; failed 0,1,14,0; failed 1,1,4,0; queued 1,1,8,0; running 1,1,2,0.
      db.execute(kInsert, "j1", "sha256", "{\"é\":1}", "queued", std::nullopt);
      db.execute(kInsert, "j2", "sha256", "{}", "running", std::nullopt);
      db.execute(kInsert, "j3", "text_stats", "null", "completed", "{\"n\":12}");
      db.execute(kInsert, "j4", "sha256", "null", "failed", std::nullopt);
      db.execute(kInsert, "j5", "metrics.store.v1", "{\"samples\":[]}", "failed", std::nullopt);
    });
  }
  {
    Coordinator state = Coordinator::open(setup.record());
    // No trigger existed when the jobs were inserted, so these totals can only come from the open
    // counting the stored rows.
    EXPECT_EQ(job_totals(state, false), job_totals(state, true));
    EXPECT_FALSE(schema_names(state, "index").contains("jobs_lease"));
    // Guards the comparison above, which would also hold if both lists were empty.
    EXPECT_EQ(count(state, "SELECT rows FROM job_totals WHERE status='completed' AND ordinary=1"),
              1);
    // From now on the triggers follow every change; opening again counts nothing twice.
    state.db([](sqlite::Database& db) {
      // Changes status, payload and result at once: j2 leaves the running group, which drops to
      // zero rows, and adds 4 payload and 7 result bytes to the completed one.
      db.execute(
          "UPDATE jobs SET status='completed',result='[1,2,3]',payload='null' WHERE id='j2'");
      // Here the status stays queued and the class changes, so the job's 8 payload bytes must move
      // from flag 1 to flag 0.
      db.execute("UPDATE jobs SET kind='metrics.store.v1' WHERE id='j1'");
      // Takes j3's 4 payload and 8 result bytes away again, leaving completed with j2 alone: 1
      // row, 4 and 7 bytes.
      db.execute("DELETE FROM jobs WHERE id='j3'");
      // The group stays the same and the result goes from NULL to 3 bytes, so the trigger must
      // treat the old NULL as 0; adding NULL in SQL would give NULL.
      db.execute("UPDATE jobs SET result='\"x\"' WHERE id='j4'");
    });
    EXPECT_EQ(job_totals(state, false), job_totals(state, true));
  }
  Coordinator reopened = Coordinator::open(setup.record());
  EXPECT_EQ(job_totals(reopened, false), job_totals(reopened, true));
}

TEST(CoordinatorOpen, ValidationComesFirstAndLeavesNothingBehind) {
  support::CoordinatorSetup setup;
  config::CoordinatorConfig config = setup.record();
  // One below the lowest accepted value.
  config.lease_seconds = 29;
  // A second fault, which would give another message if token files were read before the range
  // check. The exact text expected below thus proves the order.
  config.producer_token_file = setup.directory().file("missing.token");
  EXPECT_EQ(open_failure(config), "lease_seconds must be 30..3600");
  EXPECT_FALSE(std::filesystem::exists(setup.database()));
  EXPECT_FALSE(std::filesystem::exists(setup.database().string() + ".lock"));
}

TEST(CoordinatorOpen, TokensMustAllDiffer) {
  constexpr std::string_view kDistinct =
      "producer, observer, node and proxy tokens must be distinct";
  struct Case {
    std::string name;
    // Rewrites token files or the configuration so that two tokens are equal.
    std::function<void(support::CoordinatorSetup&, config::CoordinatorConfig&)> arrange;
  };
  // Overwrites one token's file with another token's value. The name must be a file the
  // configuration refers to; otherwise the open succeeds and the case fails with "opened".
  auto same_file = [](support::CoordinatorSetup& setup, const std::string& file,
                      const std::string& token) {
    support::write_private_file(setup.directory().file(file), token + "\n");
  };
  std::vector<Case> cases = {
      {"node equals producer",
       [&](support::CoordinatorSetup& setup, config::CoordinatorConfig&) {
         same_file(setup, "node-a.token", setup.producer_token);
       }},
      {"two nodes share a token",
       [&](support::CoordinatorSetup& setup, config::CoordinatorConfig&) {
         same_file(setup, "node-b.token", setup.node_tokens.at("a"));
       }},
      {"proxy equals observer",
       [&](support::CoordinatorSetup& setup, config::CoordinatorConfig& config) {
         same_file(setup, "proxy.token", setup.observer_token);
         // The proxy token is optional, so this case has to name its file in the configuration
         // too; the others rewrite files already in use.
         config.worker_ip_proxy_token_file = setup.directory().file("proxy.token");
       }},
      {"producer equals observer",
       [&](support::CoordinatorSetup& setup, config::CoordinatorConfig&) {
         same_file(setup, "observer.token", setup.producer_token);
       }},
  };
  for (const Case& test : cases) {
    // A fresh setup per case keeps one case's rewritten files from causing the next one's failure.
    support::CoordinatorSetup setup({"a", "b"});
    config::CoordinatorConfig config = setup.record();
    test.arrange(setup, config);
    EXPECT_EQ(open_failure(config), kDistinct) << test.name;
    // The comparison of tokens must come before the database is created.
    EXPECT_FALSE(std::filesystem::exists(setup.database())) << test.name;
  }

  // N enrolled nodes and a proxy: N + 3 distinct tokens open.
  support::CoordinatorSetup setup({"a", "b", "c"});
  config::CoordinatorConfig config = setup.record();
  support::write_private_file(setup.directory().file("proxy.token"), support::random_token());
  config.worker_ip_proxy_token_file = setup.directory().file("proxy.token");
  Coordinator state = Coordinator::open(config);
  // Three nodes, producer, observer and proxy make 6 tokens, but this map holds the node tokens
  // alone, keyed by node id.
  EXPECT_EQ(state.node_tokens().size(), 3u);
  EXPECT_EQ(state.node_tokens().at("b"), setup.node_tokens.at("b"));
  ASSERT_TRUE(state.proxy_token().has_value());
}

TEST(CoordinatorOpen, TokenFileErrorsPassUnchanged) {
  support::CoordinatorSetup setup({"a"});
  config::CoordinatorConfig config = setup.record();
  // Too short to be accepted as a token, though it equals no other token; the failure must be
  // about the file and not about distinctness.
  support::write_private_file(setup.directory().file("node-a.token"), "short\n");
  const std::string failure = open_failure(config);
  EXPECT_NE(failure, "opened");
  EXPECT_EQ(failure.find("distinct"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(setup.database()));
}

TEST(CoordinatorOpen, SecondOpenFailsAtTheLockBeforeTheVault) {
  support::CoordinatorSetup setup;
  // Stays alive to the end of the test and so keeps the lock while the second open is tried.
  Coordinator first = Coordinator::open(setup.record());

  config::CoordinatorConfig second = setup.record();
  // A vault key that would fail to load: the lock must refuse first.
  second.postgres_vault_key_file = setup.directory().file("no-such.key");
  const std::string failure = open_failure(second);
  EXPECT_NE(failure.find("database is already owned by another runtime"), std::string::npos)
      << failure;
}

TEST(CoordinatorOpen, LockIsReleasedWithTheLastCopy) {
  support::CoordinatorSetup setup;
  {
    Coordinator state = Coordinator::open(setup.record());
    // Both objects share one lock. It must survive the destruction of the first of them and be
    // free once the block has ended.
    Coordinator copy = state;
  }
  EXPECT_NO_THROW(Coordinator::open(setup.record()));
}

TEST(CoordinatorOpen, LoadsTheVaultBeforeTheDatabase) {
  support::CoordinatorSetup setup;
  config::CoordinatorConfig config = setup.record();
  config.postgres_vault_key_file = setup.directory().file("vault.key");

  // One byte short of the required length. The key is raw, so unlike in the rewritten token files
  // no newline follows it.
  support::write_private_file(*config.postgres_vault_key_file, std::string(31, 'k'));
  EXPECT_EQ(open_failure(config), "vault key must contain exactly 32 raw bytes");
  // Together with the lock test this fixes the order of an open: lock, then vault key, then
  // database.
  EXPECT_FALSE(std::filesystem::exists(setup.database()));

  support::write_private_file(*config.postgres_vault_key_file, std::string(32, 'k'));
  Coordinator state = Coordinator::open(config);
  EXPECT_NE(state.vault(), nullptr);
}

TEST(CoordinatorOpen, HasNoVaultWithoutAKeyFile) {
  support::CoordinatorSetup setup;
  EXPECT_EQ(Coordinator::open(setup.record()).vault(), nullptr);
}

TEST(CoordinatorOpen, DatabaseOpenFailureNamesItsContext) {
  support::CoordinatorSetup setup;
  config::CoordinatorConfig config = setup.record();
  config.database = setup.directory().file("a-directory");
  // SQLite cannot open a directory as a database file, so the open gets as far as the database and
  // fails there.
  std::filesystem::create_directory(config.database);
  const std::string failure = open_failure(config);
  // Just the prefix is compared, because the rest of the text comes from the layers below.
  EXPECT_TRUE(failure.starts_with("open coordinator database: ")) << failure;
}

TEST(CoordinatorOpen, PrunesRowsOfNodesNoLongerEnrolled) {
  support::CoordinatorSetup setup({"kept"});
  // Replaces existing rows, because the second call meets the "kept" rows that survived the
  // pruning.
  auto seed = [](Coordinator& state) {
    state.db([](sqlite::Database& db) {
      for (const char* node : {"kept", "gone"}) {
        db.execute(
            "INSERT OR REPLACE INTO node_connection_addresses(node_id,address,observed_at)"
            "VALUES(?1,'127.0.0.1',1)",
            node);
        db.execute("INSERT OR REPLACE INTO scheduler_turns(node_id,telemetry_last)VALUES(?1,1)",
                   node);
      }
    });
  };
  {
    Coordinator state = Coordinator::open(setup.record());
    seed(state);
  }
  {
    Coordinator state = Coordinator::open(setup.record());
    for (const char* table : {"node_connection_addresses", "scheduler_turns"}) {
      auto left = state.db([&](sqlite::Database& db) {
        return db.prepare(std::string("SELECT node_id FROM ") + table).rows<std::string>();
      });
      EXPECT_EQ(left, std::vector<std::string>{"kept"}) << table;
    }
    // Puts the "gone" rows back, so that the next open again has rows of both nodes to remove.
    seed(state);
  }
  config::CoordinatorConfig none = setup.record();
  // With no node enrolled at all, the open must remove every row and not take the empty list as
  // nothing to prune.
  none.nodes.clear();
  Coordinator state = Coordinator::open(none);
  EXPECT_EQ(count(state, "SELECT COUNT(*) FROM node_connection_addresses"), 0);
  EXPECT_EQ(count(state, "SELECT COUNT(*) FROM scheduler_turns"), 0);
}

TEST(CoordinatorDatabase, UnexpectedFailureMakesTheStoreUnusable) {
  support::CoordinatorSetup setup;
  Coordinator state = Coordinator::open(setup.record());

  // Declared failures pass through and leave the store usable.
  EXPECT_THROW(state.db([](sqlite::Database&) { throw coordinator::ApiError(409, "conflict"); }),
               coordinator::ApiError);
  try {
    // An SQL error reaches the caller as an ApiError with a general message, while cause() keeps
    // the original failure.
    state.db([](sqlite::Database& db) { db.execute("SELECT * FROM no_such_table"); });
    FAIL() << "expected a failure";
  } catch (const coordinator::ApiError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_EQ(error.message(), "database unavailable");
    EXPECT_NE(error.cause(), nullptr);
  }
  EXPECT_TRUE(state.database_usable());

  EXPECT_THROW(state.db([](sqlite::Database&) { throw std::logic_error("broken invariant"); }),
               std::logic_error);
  // An exception that is neither an ApiError nor an SQLite error keeps its type on the way out,
  // but marks the store unusable.
  EXPECT_FALSE(state.database_usable());
  // Copies share the store's state, so the failure met through one of them blocks the other as
  // well.
  Coordinator copy = state;
  try {
    // This callback runs no SQL and cannot fail by itself, so the 500 shows that the store refuses
    // the call.
    copy.db([](sqlite::Database&) { return 1; });
    FAIL() << "expected the store to stay unusable";
  } catch (const coordinator::ApiError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_EQ(error.message(), "database unavailable");
  }
}

TEST(CoordinatorTime, IsoTexts) {
  EXPECT_EQ(coordinator::iso(0), "1970-01-01T00:00:00+00:00");
  // Negative seconds must round down to the previous day: -1 is day -1 plus 86399 seconds, hence
  // 23:59:59.
  EXPECT_EQ(coordinator::iso(-1), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(coordinator::iso(1700000000), "2023-11-14T22:13:20+00:00");
  // Instants too far out for a calendar text give an empty string instead of an exception or a
  // wrapped date.
  EXPECT_EQ(coordinator::iso(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(coordinator::iso(std::numeric_limits<std::int64_t>::min()), "");
  const std::int64_t before = coordinator::now();
  // now() counts in seconds like the argument of iso(); the bound is the instant formatted above.
  EXPECT_GT(before, 1700000000);
}

TEST(CoordinatorIdentifiers, CanonicalUuid) {
  using coordinator::artifacts::canonical_uuid;
  EXPECT_TRUE(canonical_uuid("0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001"));
  // The nil UUID passes, so the check is on form and not on the version or variant digits.
  EXPECT_TRUE(canonical_uuid("00000000-0000-0000-0000-000000000000"));
  // Upper case, braces, missing hyphens and the urn prefix are spellings of the same value that
  // some UUID parsers take. Refusing them leaves one text per identifier, so identifiers can be
  // compared as strings.
  EXPECT_FALSE(canonical_uuid("0B3C1B2E-6D1F-4BB2-9A51-2A51A0B2C001"));
  EXPECT_FALSE(canonical_uuid("{0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001}"));
  EXPECT_FALSE(canonical_uuid("0b3c1b2e6d1f4bb29a512a51a0b2c001"));
  EXPECT_FALSE(canonical_uuid("urn:uuid:0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001"));
  EXPECT_FALSE(canonical_uuid(""));
}

}  // namespace
