/*
 * Exercises WorkerStore, the worker's encrypted SQLite journal, through its public calls, and
 * checks the result on a second plain SQLite connection that also plants damage the store must
 * refuse. A claim goes in with save_claim, gains a completion from finish or finish_with_cache,
 * shows up in pending and leaves with acknowledge, while a result outbox and monotonic counters
 * change in the same transactions. The fixture gives each test its own directory and a manual
 * clock, so reopening the same path stands for a restart. Disk faults, a throwing clock and a
 * child process killed with SIGKILL show what survives a failure. The child is this same test
 * binary, started again by run_child and steered through environment variables.
 */
#include "worker/worker_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "support/errors.hpp"
#include "support/faulty_vfs.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. run_child copies the list so that the child
// inherits the whole environment plus two variables of its own.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using worker::WorkerStore;

// Claim and job ids share the UUID form but no value, so a mix-up of the two shows. The form
// matters for job ids: the outbox step refuses one such as "not-a-uuid".
constexpr char kClaimA[] = "0b5e3f0e-3c1a-4b7e-9d51-6f1c2a9e7d01";
constexpr char kClaimB[] = "1c6f4a1f-4d2b-4c8f-8e62-7a2d3b0f8e12";
constexpr char kClaimC[] = "2d7a5b2a-5e3c-4d9a-9f73-8b3e4c1a9f23";
constexpr char kJobA[] = "3e8b6c3b-6f4d-4eab-8a84-9c4f5d2bab34";
constexpr char kJobB[] = "4f9c7d4c-7a5e-4fbc-9b95-ad5a6e3cbc45";
constexpr char kJobC[] = "5aad8e5d-8b6f-4acd-8ca6-be6b7f4dcd56";
// The fixture's clock starts here and leases are counted from it, so a claim made by claim()
// expires at 1,800,000,060 whatever the real time is.
constexpr std::int64_t kNow = 1'800'000'000;

using support::error_of;

// The payload carries the words "secret payload" on purpose: NothingIsKeptInPlainText searches the
// database files for them.
Claim claim(std::string claim_id, std::string job_id, std::string kind = "sha256") {
  return Claim{.job_id = std::move(job_id),
               .claim_id = std::move(claim_id),
               .kind = std::move(kind),
               .payload = {R"({"text":"secret payload"})"},
               .lease_expires_at = kNow + 60};
}

// Passing std::nullopt as the result gives the shape of a failed job, but the error stays empty
// until the caller sets it. The default result is small enough to fit the outbox limits used with
// it.
Completion completion(std::string claim_id, std::string job_id,
                      std::optional<boost::json::value> result = boost::json::value{
                          {"sha256", "ab"}, {"bytes", 2}}) {
  return Completion{.node_id = "node-1",
                    .job_id = std::move(job_id),
                    .claim_id = std::move(claim_id),
                    .result = std::move(result),
                    .error = std::nullopt};
}

// Reads in binary so that database pages arrive unchanged. A file that cannot be opened reads as
// an empty string, not as an error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a fresh fixture for each test, so tests share no journal. Within one test
// every open of path() meets the same files, which is what the reopening tests rely on.
class WorkerStoreTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.file("worker.sqlite3"); }

  // A second, plain connection for looking at and damaging what the store keeps.
  sqlite::Database raw() const { return sqlite::Database::open(path()); }

  // Takes the cipher from the store itself, so outbox entries are sealed with the key that the
  // store opens them with. The defaults allow 64 MiB and 604,800 seconds, which is seven days. The
  // settings point at the fixture's clock instead of copying it, so they must not outlive the
  // fixture.
  result_cache::CacheSettings cache(const WorkerStore& store,
                                    std::uint64_t max_bytes = 67'108'864) const {
    return result_cache::CacheSettings{.cipher = store.cipher(),
                                       .max_cache_bytes = max_bytes,
                                       .retention_seconds = 604'800,
                                       .max_cache_rows = 1000,
                                       .clock = &clock_};
  }

  support::TempDir dir_;
  timekeeping::ManualClock clock_{kNow};
};

// ---- Opening ----

TEST_F(WorkerStoreTest, OpenCreatesTheExactSchemaAndTheKeyFiles) {
  const WorkerStore store = WorkerStore::open(path());
  sqlite::Database db = raw();
  // SQLite's own indexes for the TEXT primary keys have a NULL sql column, so the filter leaves
  // them out and the list holds just what the store created. The comparison is on the exact text:
  // even a change of spacing in the schema fails it.
  const auto schema =
      db.prepare("SELECT name,sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name")
          .rows<std::string, std::string>();
  const std::vector<std::tuple<std::string, std::string>> expected = {
      {"claims",
       "CREATE TABLE claims(claim_id TEXT PRIMARY KEY,job_id TEXT NOT NULL,claim_json TEXT NOT "
       "NULL,completion TEXT)"},
      {"postgres_cache_outbox",
       "CREATE TABLE postgres_cache_outbox(job_id TEXT PRIMARY KEY NOT NULL,kind TEXT NOT "
       "NULL,result TEXT NOT NULL,result_bytes INTEGER NOT NULL CHECK(result_bytes>=0 AND "
       "result_bytes<=4194304),created INTEGER NOT NULL)"},
      {"postgres_cache_outbox_created",
       "CREATE INDEX postgres_cache_outbox_created ON postgres_cache_outbox(created)"},
      {"state", "CREATE TABLE state(key TEXT PRIMARY KEY,value INTEGER NOT NULL)"},
  };
  EXPECT_EQ(schema, expected);
  // WAL mode is recorded in the database file, so this separate connection reports the mode that
  // the store chose.
  EXPECT_EQ(db.pragma("journal_mode"), "wal");
  EXPECT_EQ(store.encryption_marker(), 1);
  EXPECT_TRUE(fs::exists(dir_.file("worker.content.key")));
  EXPECT_TRUE(fs::exists(dir_.file("worker.content.initialized")));
  EXPECT_TRUE(fs::exists(dir_.file("worker.sqlite3.lock")));
}

TEST_F(WorkerStoreTest, OutboxRejectsSizesOutsideItsBound) {
  const WorkerStore store = WorkerStore::open(path());
  sqlite::Database db = raw();
  // The two sizes lie one step outside the range 0 to 4,194,304. They are inserted on the plain
  // connection, so it is the table's own CHECK that refuses them and not code in the store.
  for (std::int64_t size : {-1LL, 4'194'305LL}) {
    SCOPED_TRACE(size);
    try {
      db.execute("INSERT INTO postgres_cache_outbox VALUES('j','k','r',?1,0)", size);
      ADD_FAILURE() << "stored";
    } catch (const sqlite::Error& error) {
      EXPECT_TRUE(error.is_constraint());
    }
  }
  // The upper bound itself is allowed. Key 'j' is still free because both earlier inserts failed;
  // had one been stored, this would break the primary key instead.
  EXPECT_NO_THROW(db.execute("INSERT INTO postgres_cache_outbox VALUES('j','k','r',4194304,0)"));
}

TEST_F(WorkerStoreTest, ASecondOpenerFailsAtTheLockWhileAnyCopyLives) {
  // Held in an optional so that the first handle can be destroyed in mid-test while a copy lives
  // on.
  std::optional<WorkerStore> first = WorkerStore::open(path());
  EXPECT_EQ(error_of([&] { WorkerStore::open(path()); }),
            "database is already owned by another runtime");

  const WorkerStore copy = *first;  // NOLINT: the copy is the point
  first.reset();
  EXPECT_EQ(error_of([&] { WorkerStore::open(path()); }),
            "database is already owned by another runtime");
  // The copy is a full handle and not just a holder of the lock: it still writes after the
  // original is gone.
  copy.save_claim(claim(kClaimA, kJobA));
}

TEST_F(WorkerStoreTest, MediaRowsLeaveTheOutboxAtOpen) {
  { WorkerStore::open(path()); }
  {
    // The first store is closed by now, and the inner scope closes this connection too before the
    // journal is reopened. The row is planted directly because finish_with_cache keeps media kinds
    // out of the outbox.
    sqlite::Database db = raw();
    db.execute("INSERT INTO postgres_cache_outbox VALUES(?1,'media.video-transcode.v1','{}',2,?2)",
               kJobA, kNow);
  }
  const WorkerStore store = WorkerStore::open(path());
  EXPECT_EQ(raw().query_value<std::int64_t>("SELECT count(*) FROM postgres_cache_outbox"), 0);
}

// ---- Journal ----

TEST_F(WorkerStoreTest, ClaimLivesFromLeaseToAcknowledgement) {
  const WorkerStore store = WorkerStore::open(path());
  store.save_claim(claim(kClaimA, kJobA));
  store.save_claim(claim(kClaimB, kJobB));
  EXPECT_EQ(store.active(), (std::vector<std::string>{kClaimA, kClaimB}));
  EXPECT_TRUE(store.pending().empty());

  // Completions come back in journaling order, whatever order they finished in.
  Completion failed = completion(kClaimB, kJobB, std::nullopt);
  failed.error = "computation failed or exceeded configured limits";
  // B finishes before A, yet pending lists A first, because A was journaled first. A caller may
  // therefore send completions in the order it gets them.
  store.finish(failed);
  store.finish(completion(kClaimA, kJobA));
  const auto pending = store.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].first, kClaimA);
  EXPECT_EQ(json::to_text(pending[0].second), json::to_text(completion(kClaimA, kJobA)));
  EXPECT_EQ(pending[1].first, kClaimB);
  EXPECT_EQ(json::to_text(pending[1].second), json::to_text(failed));

  // Acknowledging does two things: it removes the claim with its completion, and it raises the
  // cursor to the larger of the old and new values. Here that gives max(0, 7) = 7, then max(7, 3)
  // = 7, then max(7, 9) = 9.
  store.acknowledge(kClaimA, 7);
  EXPECT_EQ(store.active(), (std::vector<std::string>{kClaimB}));
  EXPECT_EQ(store.state("sync_cursor"), 7);

  // A lower cursor still forgets the claim but leaves the cursor.
  store.acknowledge(kClaimB, 3);
  EXPECT_TRUE(store.active().empty());
  EXPECT_EQ(store.state("sync_cursor"), 7);

  // An unknown claim still raises the cursor.
  store.acknowledge(kClaimC, 9);
  EXPECT_EQ(store.state("sync_cursor"), 9);
}

TEST_F(WorkerStoreTest, AClaimIsJournaledOnce) {
  const WorkerStore store = WorkerStore::open(path());
  store.save_claim(claim(kClaimA, kJobA));
  try {
    // The claim id alone is the key, so a different job id does not make this a new entry. The
    // error reaches the caller as a constraint failure, and the existing row is not replaced.
    store.save_claim(claim(kClaimA, kJobB));
    ADD_FAILURE() << "journaled twice";
  } catch (const sqlite::Error& error) {
    EXPECT_TRUE(error.is_constraint());
  }
}

TEST_F(WorkerStoreTest, NothingIsKeptInPlainText) {
  const WorkerStore store = WorkerStore::open(path());
  store.save_claim(claim(kClaimA, kJobA));
  store.finish(completion(kClaimA, kJobA, boost::json::value{{"secret", "result text"}}));
  sqlite::Database db = raw();
  const auto [claim_json, completion_json] =
      db.prepare("SELECT claim_json,completion FROM claims").rows<std::string, std::string>()[0];
  EXPECT_TRUE(claim_json.starts_with("vlenc1:"));
  EXPECT_TRUE(completion_json.starts_with("vlenc1:"));
  // The first argument names the column and the claim that the value belongs to. A value opens
  // only under the name it was sealed with, which is how a value moved to another row or column is
  // found out.
  EXPECT_EQ(store.cipher().open_text("claim/" + std::string(kClaimA), claim_json),
            json::to_text(claim(kClaimA, kJobA)));
  EXPECT_EQ(store.cipher()
                .unseal_json<Completion>("completion/" + std::string(kClaimA), completion_json)
                .claim_id,
            kClaimA);
  // In WAL mode fresh pages may still be in the log and not yet in the main file, so a search of
  // the database file alone would prove little.
  for (const char* file : {"worker.sqlite3", "worker.sqlite3-wal"}) {
    const std::string bytes = file_bytes(dir_.file(file));
    EXPECT_EQ(bytes.find("secret payload"), std::string::npos) << file;
    EXPECT_EQ(bytes.find("result text"), std::string::npos) << file;
  }
}

TEST_F(WorkerStoreTest, PendingRefusesValuesOutOfPlace) {
  const WorkerStore store = WorkerStore::open(path());
  store.save_claim(claim(kClaimA, kJobA));
  store.save_claim(claim(kClaimB, kJobB));
  struct Case {
    std::string name;
    std::string damage;  // run with ?1 = claim A
    std::string message;
  };
  // Each case fails at a different point. A value without the envelope prefix is refused as
  // unencrypted. A whole envelope taken from another row or column has the right form but fails
  // authentication. Cutting to 40 characters keeps the "vlenc1:" prefix, so that value passes the
  // first check and fails at decoding.
  const std::vector<Case> cases = {
      {"unsealed completion",
       R"(UPDATE claims SET completion='{"node_id":"n","job_id":"j","claim_id":"c","result":1,"error":null}' WHERE claim_id=?1)",
       "unencrypted worker content rejected"},
      {"completion of another claim",
       "UPDATE claims SET completion=(SELECT completion FROM claims WHERE claim_id!=?1) WHERE "
       "claim_id=?1",
       "content authentication failed"},
      {"claim column's value in the completion column",
       "UPDATE claims SET completion=claim_json WHERE claim_id=?1",
       "content authentication failed"},
      {"truncated envelope",
       "UPDATE claims SET completion=substr(completion,1,40) WHERE claim_id=?1",
       "invalid encrypted content encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Finishing again overwrites the damaged completion from the previous round, so each case
    // starts from two good rows. It also shows that finish may be repeated for the same claim.
    store.finish(completion(kClaimA, kJobA));
    store.finish(completion(kClaimB, kJobB));
    ASSERT_EQ(store.pending().size(), 2u);
    raw().execute(c.damage, kClaimA);
    // One damaged row blocks every completion, the good one behind it included.
    EXPECT_EQ(error_of([&] { store.pending(); }), c.message);
  }
}

TEST_F(WorkerStoreTest, ReopeningProvesEverySealedValueBelongsToItsRow) {
  {
    const WorkerStore store = WorkerStore::open(path());
    store.save_claim(claim(kClaimA, kJobA));
    store.save_claim(claim(kClaimB, kJobB));
  }
  // The store is closed first, and the damaged value is a valid envelope that belongs to claim B.
  // The damage sits in claim_json, which pending has no need to open, so it is the check at open
  // that has to catch it.
  raw().execute(
      "UPDATE claims SET claim_json=(SELECT claim_json FROM claims WHERE claim_id=?2) WHERE "
      "claim_id=?1",
      kClaimA, kClaimB);
  EXPECT_EQ(error_of([&] { WorkerStore::open(path()); }), "content authentication failed");
  // The failed open released its lock.
  raw().execute("DELETE FROM claims WHERE claim_id=?1", kClaimA);
  // This open succeeds only if the failed one gave up the lock. It also shows that removing the
  // bad row is enough to make the journal usable again, with B intact.
  EXPECT_EQ(WorkerStore::open(path()).active(), (std::vector<std::string>{kClaimB}));
}

TEST_F(WorkerStoreTest, LegacyPlainJournalIsSealedCompactedAndMarkedOnce) {
  // The same marker goes into a completion and an outbox result, so a single search of the files
  // covers both places that must be sealed.
  constexpr char kSecret[] = "legacy-secret-0f3c";
  {
    sqlite::Database db = raw();
    // These tables have no size CHECK, no index on created and no encryption marker, so open has
    // to accept and convert a journal that differs from the one it would create.
    db.exec(
        "CREATE TABLE claims(claim_id TEXT PRIMARY KEY,job_id TEXT NOT NULL,claim_json TEXT NOT "
        "NULL,completion TEXT);"
        "CREATE TABLE state(key TEXT PRIMARY KEY,value INTEGER NOT NULL);"
        "CREATE TABLE postgres_cache_outbox(job_id TEXT PRIMARY KEY NOT NULL,kind TEXT NOT "
        "NULL,result TEXT NOT NULL,result_bytes INTEGER NOT NULL,created INTEGER NOT NULL);");
    // The trailing space makes the stored text differ from what json::to_text produces. The row
    // must still be accepted, so the conversion cannot insist on that exact form.
    db.execute("INSERT INTO claims VALUES(?1,?2,?3,NULL)", kClaimA, kJobA,
               json::to_text(claim(kClaimA, kJobA)) + " ");
    Completion done = completion(kClaimB, kJobB, boost::json::value{{"note", kSecret}});
    db.execute("INSERT INTO claims VALUES(?1,?2,?3,?4)", kClaimB, kJobB,
               json::to_text(claim(kClaimB, kJobB)), json::to_text(done));
    const std::string result = std::string(R"({"note":")") + kSecret + "\"}";
    // The recorded size is that of the plain JSON text: 9 bytes before the marker, 18 for the
    // marker and 2 after it, 29 in all.
    db.execute("INSERT INTO postgres_cache_outbox VALUES(?1,'text_stats',?2,?3,?4)", kJobB, result,
               static_cast<std::int64_t>(result.size()), kNow);
    db.execute("INSERT INTO state VALUES('sync_cursor',4)");
  }

  // Declared outside the store's scope so that the sealed texts outlive the first store and can be
  // compared after the second open.
  std::vector<std::tuple<std::string, std::optional<std::string>>> sealed;
  {
    const WorkerStore store = WorkerStore::open(path());
    EXPECT_EQ(store.encryption_marker(), 1);
    EXPECT_EQ(store.state("sync_cursor"), 4);
    EXPECT_EQ(store.active(), (std::vector<std::string>{kClaimA, kClaimB}));
    const auto pending = store.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].second.result->at("note"), kSecret);
    const auto cached = store.cached_results(cache(store));
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].result.at("note"), kSecret);

    // Rows are read in rowid order both times, so the later comparison pairs each claim with
    // itself.
    sealed = raw()
                 .prepare("SELECT claim_json,completion FROM claims ORDER BY rowid")
                 .rows<std::string, std::optional<std::string>>();
    for (const auto& [claim_json, completion_json] : sealed) {
      EXPECT_TRUE(claim_json.starts_with("vlenc1:"));
      // Claim A was never finished, so its completion stays NULL through the conversion; there is
      // nothing to seal.
      if (completion_json) {
        EXPECT_TRUE(completion_json->starts_with("vlenc1:"));
      }
    }
    // Compaction left no plain copy behind in the file or its log.
    for (const char* file : {"worker.sqlite3", "worker.sqlite3-wal"}) {
      // The log is not always on disk, as SQLite may remove it when connections close, so its
      // absence is accepted.
      if (!fs::exists(dir_.file(file))) continue;
      EXPECT_EQ(file_bytes(dir_.file(file)).find(kSecret), std::string::npos) << file;
    }
  }
  // A second open changes nothing.
  const WorkerStore again = WorkerStore::open(path());
  const auto reopened = raw()
                            .prepare("SELECT claim_json,completion FROM claims ORDER BY rowid")
                            .rows<std::string, std::optional<std::string>>();
  // Equality of the sealed texts shows that the values were not sealed again: once the marker is
  // set, open leaves them as they are.
  EXPECT_EQ(reopened, sealed);
}

TEST_F(WorkerStoreTest, RecoveryDropsOnlyUnfinishedClaimsNotKept) {
  const WorkerStore store = WorkerStore::open(path());
  store.save_claim(claim(kClaimA, kJobA));
  store.save_claim(claim(kClaimB, kJobB));
  store.save_claim(claim(kClaimC, kJobC));
  store.finish(completion(kClaimC, kJobC));

  // Of the three claims, A is unfinished and not listed, so it goes; B is unfinished but listed,
  // so it stays; C is finished and stays without being listed. An id that the journal does not
  // hold is ignored.
  store.recover_preserving({kClaimB, "not-journaled"});
  EXPECT_EQ(store.active(), (std::vector<std::string>{kClaimB, kClaimC}));
  // With nothing to preserve, B goes as well. C still holds a result that has yet to be
  // acknowledged, so recovery must leave it.
  store.recover();
  EXPECT_EQ(store.active(), (std::vector<std::string>{kClaimC}));
  EXPECT_EQ(store.pending().size(), 1u);
}

TEST_F(WorkerStoreTest, StateOnlyGrows) {
  const WorkerStore store = WorkerStore::open(path());
  // A key that was never written reads as 0, so a new journal needs no initial rows.
  EXPECT_EQ(store.state("update_sequence"), 0);
  store.set_state("update_sequence", 10);
  store.set_state("update_sequence", 5);
  EXPECT_EQ(store.state("update_sequence"), 10);
  store.set_state("update_sequence", 11);
  EXPECT_EQ(store.state("update_sequence"), 11);

  // Kept unsigned so that max + 1 is exactly 2^63 and not a signed overflow. SQLite integers are
  // signed 64-bit, so max is the last value that can be stored and max + 1 has to be refused, not
  // wrapped to a negative number.
  const std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  store.set_state("update_sequence", max);
  EXPECT_EQ(store.state("update_sequence"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(error_of([&] { store.set_state("sync_cursor", max + 1); }),
            "integer exceeds the signed 64-bit range");
  EXPECT_EQ(store.state("sync_cursor"), 0);

  // An acknowledgement with such a cursor changes nothing at all.
  store.save_claim(claim(kClaimA, kJobA));
  store.finish(completion(kClaimA, kJobA));
  EXPECT_EQ(error_of([&] { store.acknowledge(kClaimA, max + 1); }),
            "integer exceeds the signed 64-bit range");
  // The claim is still there, so a bad cursor does not cost a completion that has not been
  // recorded as delivered.
  EXPECT_EQ(store.active(), (std::vector<std::string>{kClaimA}));

  // A stored value that is no integer is an error, not 0.
  raw().execute("INSERT INTO state VALUES('odd','text')");
  // SQLite's INTEGER affinity keeps 'text' as text because it does not look like a number, so the
  // bad value really is stored and reaches the read.
  EXPECT_NE(error_of([&] { store.state("odd"); }), "");
}

// ---- Completion with the result outbox ----

TEST_F(WorkerStoreTest, FinishWithCacheJournalsTheResultInTheSameTransaction) {
  const WorkerStore store = WorkerStore::open(path());
  const auto settings = cache(store);
  // Each call opens a connection of its own, so it counts committed rows and cannot see a
  // transaction still open in the store.
  const auto outbox_rows = [&] {
    return raw().query_value<std::int64_t>("SELECT count(*) FROM postgres_cache_outbox").value();
  };

  // Without settings it is finish: a missing row is no error.
  store.finish(completion(kClaimA, kJobA));
  store.finish_with_cache(completion(kClaimA, kJobA), "sha256", std::nullopt);
  // With settings the claim's row must exist, and nothing enters the outbox otherwise.
  EXPECT_EQ(
      error_of([&] { store.finish_with_cache(completion(kClaimA, kJobA), "sha256", settings); }),
      "computation claim disappeared before journaling");
  EXPECT_EQ(outbox_rows(), 0);

  store.save_claim(claim(kClaimA, kJobA));
  // One call stores the completion and the outbox row together. A crash can therefore not leave a
  // result queued for the cache without its completion, or the other way round.
  store.finish_with_cache(completion(kClaimA, kJobA), "sha256", settings);
  ASSERT_EQ(store.pending().size(), 1u);
  const auto cached = store.cached_results(settings);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].job_id, kJobA);
  EXPECT_EQ(cached[0].kind, "sha256");
  EXPECT_EQ(cached[0].result, *completion(kClaimA, kJobA).result);

  // A failing outbox step rolls the completion back with it.
  store.save_claim(claim(kClaimB, "not-a-uuid"));
  // The journal accepted this job id in save_claim; it is the outbox step that refuses it. By then
  // the completion has been written in the same transaction, so the count below must still be 1,
  // for claim A alone.
  EXPECT_EQ(error_of([&] {
              store.finish_with_cache(completion(kClaimB, "not-a-uuid"), "sha256", settings);
            }),
            "invalid PostgreSQL result outbox identity");
  EXPECT_EQ(store.pending().size(), 1u);

  // Media results and errors never enter the outbox.
  store.save_claim(claim(kClaimC, kJobC, "media.video-poster.v1"));
  // The outbox count stays at 1, the row of job A, although settings are given and the claim
  // exists: the media kind decides.
  store.finish_with_cache(completion(kClaimC, kJobC), "media.video-poster.v1", settings);
  EXPECT_EQ(outbox_rows(), 1);

  // The outbox is keyed by job id, and its acknowledgement is separate from that of the claim:
  // claim A is still in the journal here. A malformed id is an error and not a silent no-op.
  store.acknowledge_cache(kJobA);
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(error_of([&] { store.acknowledge_cache("job-a"); }),
            "invalid PostgreSQL result acknowledgement identity");
}

TEST_F(WorkerStoreTest, ResultsAboveTheEntryLimitStayOutOfTheOutbox) {
  const WorkerStore store = WorkerStore::open(path());
  const auto settings = cache(store);
  // A JSON string of exactly 4 MiB, quotes included, then one byte more.
  const std::string at_limit(result_cache::kMaxResultBytes - 2, 'r');
  // The limit applies to the JSON text, so the two quotes count: 4,194,302 + 2 = 4,194,304 bytes
  // fits, while 4,194,303 + 2 = 4,194,305 does not.
  const std::string over_limit(result_cache::kMaxResultBytes - 1, 'r');

  store.save_claim(claim(kClaimA, kJobA));
  store.finish_with_cache(completion(kClaimA, kJobA, boost::json::value(at_limit)), "text_stats",
                          settings);
  store.save_claim(claim(kClaimB, kJobB));
  store.finish_with_cache(completion(kClaimB, kJobB, boost::json::value(over_limit)), "text_stats",
                          settings);

  // Being too large for the outbox is no failure. Both completions are journaled and can be sent;
  // the larger result is just not queued for the cache.
  EXPECT_EQ(store.pending().size(), 2u);
  const auto cached = store.cached_results(settings);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].job_id, kJobA);

  // The budget, when smaller, is the limit.
  const auto small = cache(store, 100);
  store.save_claim(claim(kClaimC, kJobC));
  // 99 characters and two quotes make 101 bytes, one over the budget of 100. The row of job A is
  // not returned under this budget either, which is why the list below is empty.
  store.finish_with_cache(completion(kClaimC, kJobC, boost::json::value(std::string(99, 'x'))),
                          "text_stats", small);
  EXPECT_TRUE(store.cached_results(small).empty());
  EXPECT_EQ(store.pending().size(), 3u);
}

// ---- Failures under the journal's lock ----

// What the journal holds, read on a connection of its own: claims, finished claims, outbox rows
// and the sync cursor.
std::string stored(const fs::path& database) {
  // A text such as "2 1 1 0" reads as two claims, one of them finished, one outbox row and no
  // cursor. The coalesce is needed because a missing cursor row gives NULL, and in SQL joining
  // NULL to text makes the whole text NULL.
  sqlite::Database db = sqlite::Database::open(database);
  return *db.query_value<std::string>(
      "SELECT (SELECT count(*) FROM claims)||' '||"
      "(SELECT count(*) FROM claims WHERE completion IS NOT NULL)||' '||"
      "(SELECT count(*) FROM postgres_cache_outbox)||' '||"
      "coalesce((SELECT value FROM state WHERE key='sync_cursor'),0)");
}

// A transaction the disk refuses is undone whole: the call answers the disk's error, nothing of
// it is stored, and the journal stays usable, so the same call succeeds once the disk does.
TEST_F(WorkerStoreTest, AWriteTheDiskRefusesIsUndoneWhole) {
  // A SQLite connection takes its VFS when it is opened, so this one has to be in place before the
  // store opens. Being declared first, it is also destroyed after the store.
  support::FaultyVfs vfs;
  const WorkerStore store = WorkerStore::open(path());
  const auto settings = cache(store);
  // Below the 4 MiB entry limit, so the result is not skipped as too large and the call goes on to
  // the outbox step, where the job id is refused.
  const std::string large(3'000'000, 'r');
  store.save_claim(claim(kClaimA, kJobA));
  store.save_claim(claim(kClaimB, "not-a-uuid"));

  struct Case {
    const char* name;
    support::Fault fault;
    std::function<void()> call;
    std::string error;       // what the failed call answers
    std::string afterwards;  // stored() once the same call succeeded ("" when it cannot)
  };
  // The order matters, because each case starts from what the one before left. The first ends with
  // claim A finished and one outbox row. The second then removes A and sets the cursor to 9, but
  // leaves the outbox row, giving "1 0 1 9". The third works on claim B and can never succeed, so
  // it has no expected state afterwards.
  const std::vector<Case> cases = {
      {"a completion whose COMMIT cannot write the log",
       {.operation = support::FileOperation::kWrite, .file = support::FileKind::kWal},
       [&] { store.finish_with_cache(completion(kClaimA, kJobA), "sha256", settings); },
       "disk I/O error",
       "2 1 1 0"},
      {"an acknowledgement whose COMMIT cannot flush the log",
       {.operation = support::FileOperation::kSync, .file = support::FileKind::kWal},
       [&] { store.acknowledge(kClaimA, 9); },
       "disk I/O error",
       "1 0 1 9"},
      // The refused outbox step comes after the completion's pages have spilled into the log. In
      // WAL mode the ROLLBACK's only file work is then reading the first page back, here from the
      // database file; SQLite ends the transaction all the same, so the store stays usable.
      {"a refused completion whose ROLLBACK cannot read the log",
       {.operation = support::FileOperation::kRead,
        .file = support::FileKind::kMainDatabase,
        .lasting = true},
       [&] {
         store.finish_with_cache(completion(kClaimB, "not-a-uuid", boost::json::value(large)),
                                 "text_stats", settings);
       },
       "invalid PostgreSQL result outbox identity",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = stored(path());
    // The fault is armed around the failing call alone. stored() opens the same database on its
    // own connection and must not run into the fault.
    vfs.arm(c.fault);
    EXPECT_EQ(error_of(c.call), c.error);
    vfs.disarm();
    // Proves that the fault was really hit. Without this the third case would show nothing, since
    // its error comes from the job id and would be the same on a healthy disk.
    EXPECT_GE(vfs.failed(), 1);
    EXPECT_EQ(stored(path()), before);
    if (!c.afterwards.empty()) {
      c.call();
      EXPECT_EQ(stored(path()), c.afterwards);
    }
  }
  EXPECT_EQ(store.active(), (std::vector<std::string>{kClaimB}));
  EXPECT_EQ(store.state("sync_cursor"), 9);
}

// A clock that fails as nothing under the journal's lock expects: not with an errors::Error.
class BrokenClock final : public timekeeping::Clock {
 public:
  // std::logic_error is not an errors::Error, so it stands for a failure that the store does not
  // treat as an ordinary refusal. Both readings throw, so it does not matter which of them the
  // store asks for.
  std::int64_t now_unix() const override { throw std::logic_error("clock broken"); }
  std::chrono::steady_clock::time_point now_steady() const override {
    throw std::logic_error("clock broken");
  }
};

// A failure that escapes an operation in the middle of its transaction without being an ordinary
// failure poisons the store: from then on every operation answers "database lock" until the
// store is opened again, and nothing of the broken transaction was stored.
TEST_F(WorkerStoreTest, AnUnexpectedFailureUnderTheLockPoisonsTheStore) {
  std::optional<WorkerStore> store = WorkerStore::open(path());
  const auto settings = cache(*store);
  store->save_claim(claim(kClaimA, kJobA));
  const BrokenClock broken;
  auto broken_settings = cache(*store);
  // A copy of the good settings with just the clock replaced. The good ones are used below to show
  // that the store stays refused even when the cause is gone.
  broken_settings.clock = &broken;
  EXPECT_THROW(store->finish_with_cache(completion(kClaimA, kJobA), "sha256", broken_settings),
               std::logic_error);

  // The closures hold the optional by reference, so they must run before it is reset. Reads are
  // listed as well as writes, since a poisoned store must not answer from a state it can no longer
  // vouch for. A new operation that takes the lock belongs in this list.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"save_claim", [&] { store->save_claim(claim(kClaimB, kJobB)); }},
      {"finish", [&] { store->finish(completion(kClaimA, kJobA)); }},
      {"finish_with_cache",
       [&] { store->finish_with_cache(completion(kClaimA, kJobA), "sha256", settings); }},
      {"pending", [&] { store->pending(); }},
      {"kind_of", [&] { store->kind_of(kClaimA); }},
      {"acknowledge", [&] { store->acknowledge(kClaimA, 1); }},
      {"active", [&] { store->active(); }},
      {"state", [&] { store->state(worker::kSyncCursorKey); }},
      {"set_state", [&] { store->set_state(worker::kUpdateSequenceKey, 1); }},
      {"recover_preserving", [&] { store->recover_preserving({kClaimA}); }},
      {"recover", [&] { store->recover(); }},
      {"cached_results", [&] { store->cached_results(settings); }},
      {"acknowledge_cache", [&] { store->acknowledge_cache(kJobA); }},
      {"encryption_marker", [&] { store->encryption_marker(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(operation), "database lock");
  }
  // Read on a separate connection, because the store itself refuses everything by now. The claim
  // saved earlier is there, but neither its completion nor an outbox row.
  EXPECT_EQ(stored(path()), "1 0 0 0");
  // The poisoned store still owns the journal; once it is gone the journal opens as it was.
  EXPECT_EQ(error_of([&] { WorkerStore::open(path()); }),
            "database is already owned by another runtime");
  store.reset();
  const WorkerStore reopened = WorkerStore::open(path());
  EXPECT_EQ(reopened.active(), (std::vector<std::string>{kClaimA}));
  EXPECT_TRUE(reopened.pending().empty());
}

// ---- Crashes ----

constexpr char kChildDbVariable[] = "VELNOR_STORE_CHILD_DB";
// run_child passes this and the database path as NAME=value entries, and DISABLED_Stage reads them
// back with getenv.
constexpr char kChildStageVariable[] = "VELNOR_STORE_CHILD_STAGE";

// Which field is set tells how the child ended: a child killed by a signal keeps exit_status at
// -1, and one that exited keeps signal at 0.
struct ChildResult {
  int exit_status = -1;  // when the child exited
  int signal = 0;        // when a signal ended it
  std::string output;    // its standard output
};

// Runs this test binary again as a child that does one stage on the store at `db`.
ChildResult run_child(const fs::path& db, std::string_view stage, const fs::path& output) {
  std::vector<std::string> strings;
  for (char** entry = environ; *entry != nullptr; ++entry) strings.emplace_back(*entry);
  strings.push_back(std::string(kChildDbVariable) + "=" + db.string());
  strings.push_back(std::string(kChildStageVariable) + "=" + std::string(stage));
  std::vector<char*> environment;
  // The pointers are taken after the last string has been added. A growing vector moves its
  // strings, and pointers taken earlier could be left dangling.
  for (std::string& text : strings) environment.push_back(text.data());
  environment.push_back(nullptr);

  // On Linux this link names the running executable, so the child is the same build wherever the
  // test was started from. posix_spawn does not search PATH, which suits a full path.
  std::string program = fs::read_symlink("/proc/self/exe").string();
  // The filter alone would not run the stage: its name starts with DISABLED_, so the flag on the
  // next line is needed too.
  std::string filter = "--gtest_filter=WorkerStoreChild.DISABLED_Stage";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number and does not report through errno, so its return value is
  // what gets checked.
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the child");

  int status = 0;
  // A signal in this process can interrupt the wait while the child still runs, so EINTR means try
  // again. Giving up there would leave a zombie and an unread status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for the child");
  }
  ChildResult result;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Read after the child has been waited for, so the file holds everything it wrote.
  result.output = file_bytes(output);
  return result;
}

// The child's half. Disabled so that it runs only when a test above starts it.
TEST(WorkerStoreChild, DISABLED_Stage) {
  const char* db = std::getenv(kChildDbVariable);
  const char* stage_text = std::getenv(kChildStageVariable);
  // Guards against a run with disabled tests enabled by hand, where no parent has named a
  // database.
  if (db == nullptr || stage_text == nullptr) GTEST_SKIP() << "run only as a child";
  const std::string stage = stage_text;
  try {
    const WorkerStore store = WorkerStore::open(db);
    // Any other stage, such as "open", just opens the store and exits with 0 if that works.
    if (stage == "claimed" || stage == "finished") {
      store.save_claim(claim(kClaimA, kJobA));
      if (stage == "finished") store.finish(completion(kClaimA, kJobA));
      // Die as a crash does: no destructor, no close, the lock still held.
      ::kill(::getpid(), SIGKILL);
    }
  } catch (const errors::Error& error) {
    std::fputs(errors::full_chain(error).c_str(), stdout);
    // std::_Exit does not flush the standard streams, so without this the message could be lost.
    // Leaving that way also keeps the test framework from printing a summary after it, and the
    // parent expects the message at the very end of the output. Status 3 marks a refused open or
    // operation.
    std::fflush(stdout);
    std::_Exit(3);
  }
  std::_Exit(0);
}

TEST_F(WorkerStoreTest, KilledBeforeTheCompletionWasJournaled) {
  const auto result = run_child(path(), "claimed", dir_.file("child.out"));
  // The signal shows that the child got as far as its stage: a failed open would have ended it
  // with status 3 instead.
  ASSERT_EQ(result.signal, SIGKILL) << result.output;

  const WorkerStore store = WorkerStore::open(path());
  EXPECT_EQ(store.active(), (std::vector<std::string>{kClaimA}));
  EXPECT_TRUE(store.pending().empty());
  // A claim without a completion has nothing to send, so recovery forgets it. Opening alone had
  // kept it, so dropping it is left to the caller.
  store.recover();
  EXPECT_TRUE(store.active().empty());
  EXPECT_TRUE(store.pending().empty());
}

TEST_F(WorkerStoreTest, KilledAfterTheCompletionWasJournaled) {
  const auto result = run_child(path(), "finished", dir_.file("child.out"));
  ASSERT_EQ(result.signal, SIGKILL) << result.output;

  const WorkerStore store = WorkerStore::open(path());
  // Recovery comes first on purpose: it must not take the completion that the killed process had
  // journaled but not yet sent.
  store.recover();
  const auto pending = store.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].first, kClaimA);
  EXPECT_EQ(json::to_text(pending[0].second), json::to_text(completion(kClaimA, kJobA)));
  // Sent and acknowledged: only now is it forgotten.
  store.acknowledge(kClaimA, 12);
  EXPECT_TRUE(store.active().empty());
  EXPECT_EQ(store.state("sync_cursor"), 12);
}

TEST_F(WorkerStoreTest, ASecondProcessFailsAtTheLock) {
  const WorkerStore store = WorkerStore::open(path());
  // This process holds the store open while the child runs, so the lock is tested between
  // processes and not just between two handles in one.
  const auto result = run_child(path(), "open", dir_.file("child.out"));
  EXPECT_EQ(result.exit_status, 3) << result.output;
  // The child's last words follow the test framework's own output.
  EXPECT_TRUE(result.output.ends_with("database is already owned by another runtime"))
      << result.output;
}

}  // namespace
