/*
 * Exercises a bounded, encrypted outbox of job results in a temporary SQLite database, with a
 * clock the tests set by hand. Enqueueing validates a result, stores it sealed under its job id
 * and prunes; pending decrypts the oldest rows and hands them over as a batch. The fixture's
 * database, settings and clock are shared by these calls. The clock must be set before an enqueue,
 * because its time becomes the row's creation time, which decides both order and expiry.
 */
#include "worker/result_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "core/worker_crypto.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace {

// A fixed time in Unix seconds, so that ages and cut-offs come out the same on every run.
constexpr std::int64_t kCacheNow = 1'800'000'000;

using support::error_of;

// Pads the number to twelve digits: job(7) ends in 000000000007. The result has the form of a
// UUID, which the identity check demands.
std::string job(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// A result whose compact JSON is exactly `bytes` long (a JSON string, quotes included).
boost::json::value result_of(std::size_t bytes) {
  // The two quotes count towards the size, so result_of(30) holds 28 letters. The argument must be
  // at least 2, or the unsigned subtraction wraps round.
  return boost::json::value(std::string(bytes - 2, 'x'));
}

// The database is opened before the cipher, which is given the same path. settings_ keeps a
// pointer to clock_, so moving the clock takes effect in later calls without rebuilding the
// settings.
class ResultCacheTest : public ::testing::Test {
 protected:
  ResultCacheTest()
      : db_(sqlite::Database::open(dir_.file("worker.sqlite3"))),
        settings_{.cipher = worker_crypto::Cipher::open(dir_.file("worker.sqlite3")),
                  .max_cache_bytes = 1'000'000,
                  .retention_seconds = 3600,
                  .max_cache_rows = 100,
                  .clock = &clock_} {
    result_cache::create_schema(db_);
  }

  void enqueue(int n, const boost::json::value& result, std::string_view kind = "text_stats") {
    result_cache::enqueue(db_, settings_, job(n), kind, result);
  }

  // (job number, result_bytes, created) of every row, oldest first.
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> rows() {
    // The rowid breaks ties between rows of the same second, so insertion order decides.
    // result_bytes is the size of the compact JSON, not of the sealed text.
    return db_
        .prepare(
            "SELECT job_id,result_bytes,created FROM postgres_cache_outbox ORDER BY "
            "created,rowid")
        .rows<std::string, std::int64_t, std::int64_t>();
  }

  std::vector<std::string> jobs() {
    std::vector<std::string> out;
    for (const auto& row : rows()) out.push_back(std::get<0>(row));
    return out;
  }

  support::TempDir dir_;
  timekeeping::ManualClock clock_{kCacheNow};
  sqlite::Database db_;
  result_cache::CacheSettings settings_;
};

TEST_F(ResultCacheTest, PolicyBoundsAreCheckedBeforeTheDatabase) {
  struct Case {
    std::string name;
    std::uint64_t bytes;
    std::uint64_t retention;
    std::uint32_t rows;
    bool valid;
  };
  // The bounds are 1 byte to 256 MiB, 1 second to 30 days (30 × 86,400 = 2,592,000) and 1 to
  // 10,000 rows; both ends are tried along with the first value outside them.
  const std::vector<Case> cases = {
      {"smallest", 1, 1, 1, true},         {"largest", 268'435'456, 2'592'000, 10'000, true},
      {"no bytes", 0, 3600, 10, false},    {"too many bytes", 268'435'457, 3600, 10, false},
      {"no retention", 100, 0, 10, false}, {"retention over 30 days", 100, 2'592'001, 10, false},
      {"no rows", 100, 3600, 0, false},    {"10001 rows", 100, 3600, 10'001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.max_cache_bytes = c.bytes;
    settings_.retention_seconds = c.retention;
    settings_.max_cache_rows = c.rows;
    const std::string expected = c.valid ? "" : "invalid PostgreSQL result outbox policy";
    // The result 1 is a single byte of JSON, so it fits even the smallest budget. An empty string
    // means that nothing was thrown.
    EXPECT_EQ(error_of([&] { enqueue(1, 1); }), expected);
    EXPECT_EQ(error_of([&] { result_cache::prune(db_, settings_); }), expected);
    EXPECT_EQ(error_of([&] { result_cache::pending(db_, 8, settings_); }), expected);
  }
}

TEST_F(ResultCacheTest, IdentityAndEntryChecks) {
  struct Case {
    std::string name;
    std::string job_id;
    std::string kind;
    boost::json::value result;
    std::string message;
  };
  // The size case is 4 MiB plus one byte, 4,194,305. The doubled braces in the format string yield
  // literal ones, giving a UUID in braces, which is accepted.
  const std::vector<Case> cases = {
      {"80-character kind", job(1), std::string(80, 'k'), 1, ""},
      {"kind of every allowed character", job(1), "Az09._-", 1, ""},
      {"id in braces", fmt::format("{{{}}}", job(1)), "k", 1, ""},
      {"81-character kind", job(1), std::string(81, 'k'), 1,
       "invalid PostgreSQL result outbox identity"},
      {"kind with a space", job(1), "text stats", 1, "invalid PostgreSQL result outbox identity"},
      {"empty kind", job(1), "", 1, "invalid PostgreSQL result outbox identity"},
      {"non-ASCII kind", job(1), "t\xc3\xa9xt", 1, "invalid PostgreSQL result outbox identity"},
      {"id that is no UUID", "job-1", "k", 1, "invalid PostgreSQL result outbox identity"},
      {"null result", job(1), "k", nullptr, "empty PostgreSQL result outbox entry"},
      {"result over 4 MiB", job(1), "k", result_of(4'194'305),
       "PostgreSQL result exceeds outbox entry limit"},
  };
  // Raised to the maximum so that the limit on a single entry, and not the total budget, decides
  // the 4 MiB case.
  settings_.max_cache_bytes = 268'435'456;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { result_cache::enqueue(db_, settings_, c.job_id, c.kind, c.result); }),
              c.message);
  }
}

TEST_F(ResultCacheTest, PruningKeepsTheNewestWithinRowsBytesAndAge) {
  struct Stored {
    std::size_t bytes;
    std::int64_t age;  // seconds before kCacheNow
  };
  struct Case {
    std::string name;
    std::uint32_t max_rows;
    std::uint64_t max_bytes;
    std::vector<Stored> stored;  // oldest first, job numbers 0, 1, ...
    std::vector<int> kept;
  };
  // Bytes are added up from the newest row back. In the third case 60 and 90 fit in 100, but 110
  // does not, so row 0 goes. In the fourth the total reaches 110 at the middle row, and the
  // 10-byte row behind it goes too, although 60 + 10 would fit.
  const std::vector<Case> cases = {
      {"two rows of three", 2, 1000, {{10, 2}, {10, 1}, {10, 0}}, {1, 2}},
      {"equal times: the later row is newer", 2, 1000, {{10, 0}, {10, 0}, {10, 0}}, {1, 2}},
      {"running totals 60, 90, 110", 100, 100, {{20, 2}, {30, 1}, {60, 0}}, {1, 2}},
      {"a small older row goes behind a breach", 100, 100, {{10, 2}, {50, 1}, {60, 0}}, {2}},
      {"exactly the budget", 100, 100, {{40, 1}, {60, 0}}, {0, 1}},
      {"a row at the cut-off stays", 100, 1000, {{10, 3601}, {10, 3600}, {10, 0}}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM postgres_cache_outbox");
    // Wide limits while the rows are stored, because enqueue prunes as well and would otherwise
    // apply the limits left by the previous case.
    settings_.max_cache_rows = 100;
    settings_.max_cache_bytes = 1000;
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      // Back-dates the row. With 3,600 seconds of retention an age of 3,600 stays and 3,601 goes.
      clock_.set_unix(kCacheNow - c.stored[i].age);
      enqueue(static_cast<int>(i), result_of(c.stored[i].bytes));
    }
    clock_.set_unix(kCacheNow);
    settings_.max_cache_rows = c.max_rows;
    settings_.max_cache_bytes = c.max_bytes;
    result_cache::prune(db_, settings_);
    std::vector<std::string> expected;
    for (int n : c.kept) expected.push_back(job(n));
    EXPECT_EQ(jobs(), expected);
  }
}

TEST_F(ResultCacheTest, EnqueuePrunesEveryTime) {
  settings_.max_cache_rows = 2;
  for (int n = 0; n < 3; ++n) {
    clock_.set_unix(kCacheNow + n);
    enqueue(n, 1);
  }
  // prune is not called here, so the oldest row can only have gone through the third enqueue.
  EXPECT_EQ(jobs(), (std::vector<std::string>{job(1), job(2)}));
}

TEST_F(ResultCacheTest, ALaterResultReplacesOrRemovesTheJobsRow) {
  settings_.max_cache_bytes = 100;
  // Exactly the budget of 100 bytes, which still fits.
  enqueue(1, result_of(100));
  EXPECT_EQ(rows(), (decltype(rows()){{job(1), 100, kCacheNow}}));

  clock_.set_unix(kCacheNow + 5);
  enqueue(1, result_of(30));
  // The row is replaced in full: it takes the new size and the new creation time, and therefore
  // moves in the order.
  EXPECT_EQ(rows(), (decltype(rows()){{job(1), 30, kCacheNow + 5}}));
  EXPECT_EQ(result_cache::pending(db_, 8, settings_)[0].result, result_of(30));

  // Larger than the budget: not kept, and the stale result goes too.
  enqueue(1, result_of(101));
  EXPECT_TRUE(rows().empty());

  // A media result never enters, and removes the job's earlier row.
  enqueue(2, 1);
  // The earlier row for job 2 must go, or its outdated result would still be handed over. Job 3
  // had no row, so there is nothing to remove.
  enqueue(2, 1, "media.video-transcode.v1");
  enqueue(3, 1, "media.image-preview.v1");
  EXPECT_TRUE(rows().empty());
  // "media" alone is no media kind.
  enqueue(4, 1, "media");
  EXPECT_EQ(jobs(), (std::vector<std::string>{job(4)}));
}

TEST_F(ResultCacheTest, PendingHandsOverAtMostEightOldestFirst) {
  const std::vector<std::int64_t> created = {5, 3, 3, 9, 1, 7, 3, 2, 8, 6};
  for (std::size_t i = 0; i < created.size(); ++i) {
    clock_.set_unix(kCacheNow + created[i]);
    enqueue(static_cast<int>(i), boost::json::value{{"n", i}});
  }
  clock_.set_unix(kCacheNow + 10);
  // Asks for 20 with ten rows present, yet gets eight: the rows created at 8 and 9, jobs 8 and 3,
  // are left out. Jobs 1, 2 and 6 share time 3 and keep their insertion order.
  const auto entries = result_cache::pending(db_, 20, settings_);
  std::vector<std::string> order;
  for (const auto& entry : entries) {
    order.push_back(entry.job_id);
    EXPECT_EQ(entry.kind, "text_stats");
  }
  EXPECT_EQ(order, (std::vector<std::string>{job(4), job(7), job(1), job(2), job(6), job(0), job(9),
                                             job(5)}));
  EXPECT_EQ(entries[0].result, (boost::json::value{{"n", 4}}));
  // Below eight the caller's limit holds, and zero yields an empty batch and no error.
  EXPECT_EQ(result_cache::pending(db_, 3, settings_).size(), 3u);
  EXPECT_TRUE(result_cache::pending(db_, 0, settings_).empty());
}

TEST_F(ResultCacheTest, ADamagedRowFailsTheWholeBatch) {
  const auto seal = [&](std::string_view job_id, std::string_view text) {
    // The job id is part of the authenticated data, so a sealed text opens only in the row of the
    // job it was sealed for.
    return settings_.cipher.seal_text(worker_crypto::associated_data("cache", job_id), text);
  };
  struct Case {
    std::string name;
    std::string damage;  // ?1 = the damaged job, ?2 = a value for it
    std::string value;
    std::string message;
  };
  // Each statement must use both parameters, hence the "?2=?2" where no value is needed. The
  // sealed null also sets result_bytes to 4, the length of "null", so that the size check passes
  // and the empty result is what gets reported.
  const std::vector<Case> cases = {
      {"size differs",
       "UPDATE postgres_cache_outbox SET result_bytes=result_bytes+1 WHERE job_id=?1 "
       "AND ?2=?2",
       "", "invalid persisted PostgreSQL result size"},
      {"oversized text",
       "UPDATE postgres_cache_outbox SET result='vlenc1:'||CAST(zeroblob(5592450) AS TEXT) WHERE "
       "job_id=?1 AND ?2=?2",
       "", "oversized PostgreSQL result outbox entry"},
      {"id no UUID", "UPDATE postgres_cache_outbox SET job_id=?2 WHERE job_id=?1", "job-2",
       "invalid persisted PostgreSQL result outbox entry"},
      {"bad kind", "UPDATE postgres_cache_outbox SET kind=?2 WHERE job_id=?1", "text stats",
       "invalid persisted PostgreSQL result outbox entry"},
      {"plain result", "UPDATE postgres_cache_outbox SET result=?2 WHERE job_id=?1", "{\"n\":2}",
       "unencrypted worker content rejected"},
      {"sealed for another job", "UPDATE postgres_cache_outbox SET result=?2 WHERE job_id=?1",
       seal(job(1), "1"), "content authentication failed"},
      {"sealed null", "UPDATE postgres_cache_outbox SET result=?2,result_bytes=4 WHERE job_id=?1",
       seal(job(2), "null"), "empty persisted PostgreSQL result outbox entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM postgres_cache_outbox");
    for (int n = 1; n <= 3; ++n) {
      clock_.set_unix(kCacheNow + n);
      enqueue(n, 1);
    }
    // Shows that the batch reads well before the damage, so the error below comes from the changed
    // row.
    ASSERT_EQ(result_cache::pending(db_, 8, settings_).size(), 3u);
    // Damages the middle of three rows. Job 1 is older and intact, yet it is not handed over
    // either, because the error replaces the whole batch.
    db_.execute(c.damage, job(2), c.value);
    EXPECT_EQ(error_of([&] { result_cache::pending(db_, 8, settings_); }), c.message);
    // The row stays for pruning to remove by age or budget.
    EXPECT_EQ(rows().size(), 3u);
  }
}

}  // namespace
