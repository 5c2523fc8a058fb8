// The PostgreSQL result writer against the real test server: outbox entries become sealed rows of
// compute.results, retention applies, entries that are never written leave the outbox, and an
// outage is reported once.
#include "worker/postgres_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "storage/postgres_credentials.hpp"
#include "storage/postgres_results.hpp"
#include "support/errors.hpp"
#include "support/held_port.hpp"
#include "support/postgres_server.hpp"
#include "support/provisioned_cache.hpp"
#include "support/temp_dir.hpp"
#include "worker/postgres_recovery.hpp"
#include "worker/result_wake.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using operational_events::Code;
using operational_events::Event;
using postgres::PassOutcome;
using support::PostgresServer;

// Tests how postgres::write_pass and write_results move finished results from the SQLite outbox
// into compute.results on a real server. The ResultWriter fixture opens the worker store and the
// manager on the same database file; enqueue() fills the outbox by claiming and finishing a job,
// pass() runs one write, and the helpers read back the outbox and the table. Provisioning has to
// come before a pass that should write, since without a usable record the pass is skipped.
// EventLog collects events from the long-running task across threads. The last test covers the
// wake channel that drives that task.
constexpr std::int64_t kWriterNow = 1'800'000'000;
constexpr std::string_view kWriterNode = "node-1";

// Events handed to a sink recorder, waited for without a time rule (the wait only guards against
// a hang).
class EventLog {
 public:
  // The recorder keeps a pointer to this log, so the log has to outlive the task that reports to
  // it.
  operational_events::Recorder recorder() {
    return operational_events::Recorder([this](Event event) {
      std::lock_guard lock(mutex_);
      codes_.push_back(event.code);
      reasons_.push_back(event.reason);
      changed_.notify_all();
    });
  }
  std::vector<Code> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // When the time runs out the codes so far are returned, so a missing event shows as a failed
    // comparison and not as a hang.
    changed_.wait_for(lock, 60s, [&] { return codes_.size() >= count; });
    return codes_;
  }
  std::vector<Code> codes() {
    std::lock_guard lock(mutex_);
    return codes_;
  }
  std::vector<std::optional<operational_events::EventReason>> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Code> codes_;
  std::vector<std::optional<operational_events::EventReason>> reasons_;
};

// A JSON string result whose compact text is `bytes` long.
boost::json::value result_of_size(std::size_t bytes) {
  // Two bytes go to the quotes and the letter r needs no escaping: 847 bytes are 845 letters.
  // bytes must be at least 2.
  return boost::json::value(std::string(bytes - 2, 'r'));
}

// Length of the stored value of a result of `plain` bytes: {"velnor_ciphertext":"vlenc1:" +
// base64 of nonce, ciphertext and tag + "}.
std::size_t stored_size(std::size_t plain) { return 31 + 4 * ((plain + 28 + 2) / 3); }

class ResultWriter : public ::testing::Test {
 protected:
  ResultWriter() {
    store_.emplace(worker::WorkerStore::open(dir_.file("worker.sqlite3")));
    // The braces make an empty optional, so the default config() is used.
    open_manager({});
  }

  postgres::LocalPostgresConfig config(std::uint32_t rows = 1000,
                                       std::uint64_t bytes = 67108864) const {
    postgres::LocalPostgresConfig config;
    config.endpoints = {tcp(server_.port())};
    config.tls_ca_file = server_.ca_file();
    config.max_cache_rows = rows;
    config.max_cache_bytes = bytes;
    return config;
  }

  static postgres::LocalEndpoint tcp(std::uint16_t port) { return {"tcp", "127.0.0.1", port}; }

  // A test calls this again to change limits or endpoints; the journal and the outbox stay,
  // because the path is the same.
  void open_manager(std::optional<postgres::LocalPostgresConfig> wanted) {
    manager_.emplace(postgres::PostgresManager::open(kWriterNode, dir_.file("worker.sqlite3"),
                                                     wanted ? *wanted : config(), clock_));
  }

  // These limits stay fixed whatever config() is given, so the tests of row and byte limits change
  // the manager's configuration alone.
  result_cache::CacheSettings settings() const {
    return result_cache::CacheSettings{.cipher = store_->cipher(),
                                       .max_cache_bytes = 67108864,
                                       .retention_seconds = 604800,
                                       .max_cache_rows = 1000,
                                       .clock = &clock_};
  }

  // Puts a result of job `job_id` into the outbox through the journal.
  void enqueue(const std::string& job_id, const std::string& kind,
               const boost::json::value& result) {
    // A fresh claim for each call, so the same job can be claimed and finished again, which is how
    // a rewrite of its row is produced. Claim and completion must carry the same job and claim
    // ids.
    const std::string claim_id = codec::new_uuid_v4();
    store_->save_claim(Claim{.job_id = job_id,
                             .claim_id = claim_id,
                             .kind = kind,
                             .payload = {R"({"text":"x"})"},
                             .lease_expires_at = kWriterNow + 60});
    store_->finish_with_cache(Completion{.node_id = std::string(kWriterNode),
                                         .job_id = job_id,
                                         .claim_id = claim_id,
                                         .result = result,
                                         .error = std::nullopt},
                              kind, settings());
  }

  // Every entry of the outbox (the writer's reads see at most 8).
  std::size_t outbox_size() const {
    // Opens its own connection and counts the table directly, so the result does not depend on the
    // store's reading limit.
    sqlite::Database db = sqlite::Database::open(dir_.file("worker.sqlite3"));
    return static_cast<std::size_t>(
        db.query_value<std::int64_t>("SELECT count(*) FROM postgres_cache_outbox").value_or(0));
  }

  postgres::ProvisionRecord provision() {
    return support::provision_cache(server_, *manager_, tcp(server_.port()).candidate(),
                                    codec::new_uuid_v4());
  }

  // Runs on the fixture's runtime and returns when the pass is over, so the outbox and the table
  // can be checked right after it.
  PassOutcome pass(const postgres::WriterPacing& pacing = {}) {
    return runtime_.block_on(postgres::write_pass(*manager_, *store_, settings(), pacing));
  }

  // Job id, kind and result_bytes of every row, oldest first.
  std::string rows(const postgres::ProvisionRecord& record) const {
    return support::psql_in(server_, record,
                            "SELECT job_id,kind,result_bytes FROM compute.results ORDER BY "
                            "created_at,job_id");
  }
  // The job id breaks ties between equal created_at values, which keeps the order stable.
  std::string job_ids(const postgres::ProvisionRecord& record) const {
    return support::psql_in(server_, record,
                            "SELECT string_agg(job_id::text,',' ORDER BY created_at,job_id) FROM "
                            "compute.results");
  }

  PostgresServer& server_ = PostgresServer::shared();
  support::TempDir dir_;
  timekeeping::ManualClock clock_{kWriterNow};
  runtime::Runtime runtime_;
  std::optional<worker::WorkerStore> store_;
  std::optional<postgres::PostgresManager> manager_;
};

TEST_F(ResultWriter, EntriesBecomeSealedRowsThatOpenOnlyUnderTheirOwnLabel) {
  const postgres::ProvisionRecord record = provision();
  const std::string first = codec::new_uuid_v4();
  const std::string second = codec::new_uuid_v4();
  const boost::json::value digest = {{"sha256", "ab12"}, {"bytes", 4}};
  const boost::json::value five = {{"poster", "x"}};
  enqueue(first, "sha256", digest);
  enqueue(second, "media", five);

  EXPECT_EQ(pass(), PassOutcome::succeeded);
  EXPECT_EQ(outbox_size(), 0u);

  for (const auto& [job, kind, value] :
       {std::tuple{first, std::string("sha256"), digest}, {second, "media", five}}) {
    SCOPED_TRACE(kind);
    // Puts kind, byte count, key names and envelope on one line, separated by spaces. None of the
    // four contains a space, so the stream below can split them again.
    const std::string stored = support::psql_in(
        server_, record,
        "SELECT kind||' '||result_bytes||' '||(SELECT string_agg(k,',') FROM jsonb_object_keys("
        "result) k)||' '||(result->>'velnor_ciphertext') FROM compute.results WHERE job_id='" +
            job + "'");
    std::istringstream fields(stored);
    std::string stored_kind, keys, envelope;
    std::size_t bytes = 0;
    fields >> stored_kind >> bytes >> keys >> envelope;
    EXPECT_EQ(stored_kind, kind);
    // The names of all keys are joined by commas, so a second key beside the ciphertext would
    // break this comparison.
    EXPECT_EQ(keys, "velnor_ciphertext");
    // The braces, the quoted key, the colon and the quotes around the value take 24 characters: 22
    // before the envelope and 2 after it. So result_bytes is the length of the compact stored
    // JSON, not of the plain result.
    EXPECT_EQ(bytes, envelope.size() + 24);
    EXPECT_TRUE(envelope.starts_with("vlenc1:"));
    // The associated data is built from node, job and kind, and the same three are needed to open
    // the value.
    EXPECT_EQ(manager_->cipher().unseal_json<boost::json::value>(
                  postgres::result_associated_data(kWriterNode, job, kind), envelope),
              value);
    // Moved to another job, kind or node, the value does not open.
    for (const std::string& aad :
         {postgres::result_associated_data(kWriterNode, job, "other"),
          postgres::result_associated_data(kWriterNode, first == job ? second : first, kind),
          postgres::result_associated_data("node-2", job, kind)}) {
      // Each label differs from the right one in a single part, so each part is shown to be bound
      // on its own.
      EXPECT_EQ(support::error_of([&] {
                  (void)manager_->cipher().unseal_json<boost::json::value>(aad, envelope);
                }),
                "content authentication failed");
    }
  }
}

TEST_F(ResultWriter, RowLimitKeepsTheNewestAndARewriteCountsAsNewest) {
  // Room for three rows, so the fourth write pushes out the oldest.
  open_manager(config(3));
  const postgres::ProvisionRecord record = provision();
  std::vector<std::string> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(codec::new_uuid_v4());
    enqueue(jobs.back(), "sha256", {{"n", i}});
    // One pass for each entry, so the rows are written in the order of jobs.
    ASSERT_EQ(pass(), PassOutcome::succeeded);
  }
  EXPECT_EQ(job_ids(record), jobs[1] + "," + jobs[2] + "," + jobs[3] + "\n");

  // The table now holds jobs 1, 2 and 3. Writing job 1 again replaces its row and moves it to the
  // newest place instead of adding a fourth, so nothing is deleted.
  enqueue(jobs[1], "sha256", {{"n", 9}});
  ASSERT_EQ(pass(), PassOutcome::succeeded);
  EXPECT_EQ(job_ids(record), jobs[2] + "," + jobs[3] + "," + jobs[1] + "\n");
}

TEST_F(ResultWriter, ByteLimitDeletesTheOlderOfTwoRowsThatTogetherExceedIt) {
  // One row of 1199 bytes fits into 2048, two come to 2398 and do not.
  open_manager(config(1000, 2048));
  const postgres::ProvisionRecord record = provision();
  // The stored size of an envelope moves in steps of four; 1199 is the one nearest 1200.
  ASSERT_EQ(stored_size(847), 1199u);
  const std::string older = codec::new_uuid_v4();
  const std::string newer = codec::new_uuid_v4();
  enqueue(older, "sha256", result_of_size(847));
  ASSERT_EQ(pass(), PassOutcome::succeeded);
  // Checks the row while it is alone, so its later absence is the work of the second write.
  EXPECT_EQ(rows(record), older + "|sha256|1199\n");
  enqueue(newer, "sha256", result_of_size(847));
  ASSERT_EQ(pass(), PassOutcome::succeeded);
  EXPECT_EQ(rows(record), newer + "|sha256|1199\n");
}

TEST_F(ResultWriter, AValueExactlyAtTheLimitIsWrittenAndOneByteMoreIsDroppedUnwritten) {
  // (1484 + 28 + 2) / 3 is 504, and 31 + 4 * 504 is 2047. The bound is on the stored size, not on
  // the 1484 plain bytes.
  ASSERT_EQ(stored_size(1484), 2047u);
  for (const auto& [limit, written] : {std::pair{2047u, true}, {2046u, false}}) {
    SCOPED_TRACE(limit);
    open_manager(config(1000, limit));
    const postgres::ProvisionRecord record = provision();
    const std::string job = codec::new_uuid_v4();
    enqueue(job, "sha256", result_of_size(1484));
    // Dropping an oversized entry counts as success. It leaves the outbox unwritten, or it would
    // come back on each pass and hold up others.
    EXPECT_EQ(pass(), PassOutcome::succeeded);
    EXPECT_EQ(outbox_size(), 0u);
    EXPECT_EQ(rows(record), written ? job + "|sha256|2047\n" : "");
  }
  open_manager(config(1000, 67108864));
  // With 64 MiB for the whole cache a single value is still capped at 4 MiB. Below that cap the
  // cache size itself is the bound, as the 2047 case shows.
  EXPECT_EQ(postgres::stored_result_limit(*manager_), 4194304u);
}

TEST_F(ResultWriter, MediaEntriesAreDroppedAndMediaOrForeignRowsPurged) {
  const postgres::ProvisionRecord record = provision();
  // Two of these rows are to be purged: the kind starting with "media." and the result without the
  // ciphertext key. The kind "media" has no dot and stays.
  support::psql_in(server_, record,
                   "INSERT INTO compute.results(job_id,kind,result,result_bytes) VALUES "
                   "(gen_random_uuid(),'media.video-poster.v1','{\"velnor_ciphertext\":\"x\"}',1),"
                   "(gen_random_uuid(),'sha256','{\"plain\":1}',1),"
                   "(gen_random_uuid(),'media','{\"velnor_ciphertext\":\"x\"}',1)");
  const result_cache::CacheEntry media{codec::new_uuid_v4(), "media.video-transcode.v1",
                                       boost::json::value{{"a", 1}}};
  // Handed over directly, past the outbox. The three rows are still there afterwards, so a dropped
  // media entry does not trigger the purge either.
  runtime_.block_on(postgres::write_entry(*manager_, media));
  EXPECT_EQ(support::psql_in(server_, record, "SELECT count(*) FROM compute.results"), "3\n");

  const std::string job = codec::new_uuid_v4();
  enqueue(job, "sha256", {{"a", 1}});
  // A real write does purge: two of the three rows go and the new one joins the row of kind
  // "media".
  ASSERT_EQ(pass(), PassOutcome::succeeded);
  EXPECT_EQ(support::psql_in(server_, record,
                             "SELECT string_agg(kind,',' ORDER BY kind) FROM compute.results"),
            "media,sha256\n");
}

TEST_F(ResultWriter, AnEntryWithABadIdentityFailsAndIsNotWritten) {
  const postgres::ProvisionRecord record = provision();
  // An empty message stands for an error whose text is not compared. The bad kinds are one that is
  // empty, one with a space and one of 81 characters.
  for (const auto& [job, kind, message] :
       {std::tuple{std::string("not-a-uuid"), std::string("sha256"), std::string()},
        {codec::new_uuid_v4(), "", "invalid compute result kind"},
        {codec::new_uuid_v4(), "bad kind", "invalid compute result kind"},
        {codec::new_uuid_v4(), std::string(81, 'k'), "invalid compute result kind"}}) {
    SCOPED_TRACE(kind);
    const result_cache::CacheEntry entry{job, kind, boost::json::value{{"a", 1}}};
    const std::string error =
        support::error_of([&] { runtime_.block_on(postgres::write_entry(*manager_, entry)); });
    if (message.empty()) {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, message);
    }
  }
  EXPECT_EQ(rows(record), "");
}

TEST_F(ResultWriter, TwentyEntriesDrainEightPerPass) {
  const postgres::ProvisionRecord record = provision();
  for (int i = 0; i < 20; ++i) enqueue(codec::new_uuid_v4(), "sha256", {{"n", i}});
  // 20 entries become 12, then 4, and the last pass takes the remaining 4. A short batch is no
  // failure.
  for (const std::size_t left : {12u, 4u, 0u}) {
    ASSERT_EQ(pass(), PassOutcome::succeeded);
    EXPECT_EQ(outbox_size(), left);
  }
  EXPECT_EQ(support::psql_in(server_, record, "SELECT count(*) FROM compute.results"), "20\n");
}

TEST_F(ResultWriter, WithoutAUsableRecordThePassIsSkippedAndTheOutboxUntouched) {
  enqueue(codec::new_uuid_v4(), "sha256", {{"a", 1}});
  // Skipped is not failed: no endpoint was tried, and the entry waits in the outbox.
  EXPECT_EQ(pass(), PassOutcome::skipped);
  // A record that is provisioned but not yet acknowledged is not usable either.
  postgres::ProvisionRecord record =
      support::journal_request(*manager_, tcp(server_.port()).candidate(), codec::new_uuid_v4());
  record.generated = postgres::generate_credentials(kWriterNode, record.provisioning_id, "g");
  // Credentials marked as provisioned are not enough without the acknowledgement.
  record.generated->provisioned = true;
  manager_->write_record(record);
  EXPECT_EQ(pass(), PassOutcome::skipped);
  EXPECT_EQ(outbox_size(), 1u);
}

TEST_F(ResultWriter, OfThreeEndpointsOnlyTwoAreTriedAndBothFailuresAreMarked) {
  // Held bound and never listening: a connection to either is refused.
  const support::HeldPort held_a;
  const support::HeldPort held_b;
  const std::uint16_t dead_a = held_a.port();
  const std::uint16_t dead_b = held_b.port();
  postgres::LocalPostgresConfig wanted = config();
  // All three are configured, but the pass goes through the journal's records, so this order does
  // not decide which are tried first.
  wanted.endpoints = {tcp(dead_a), tcp(dead_b), tcp(server_.port())};
  open_manager(wanted);
  // The journal lists records in directory order: draw ids until the live one comes last.
  const std::vector<std::uint16_t> ports = {dead_a, dead_b, server_.port()};
  std::vector<postgres::ProvisionRecord> made;
  for (;;) {
    made.clear();
    for (const std::uint16_t port : ports) {
      made.push_back(
          support::journal_provisioned(*manager_, tcp(port).candidate(), codec::new_uuid_v4()));
    }
    const std::vector<postgres::ProvisionRecord> listed = manager_->records();
    if (listed.size() == 3 && listed[2].provisioning_id == made[2].provisioning_id) break;
    // Empties the whole journal, receipts included, before the next draw; otherwise old records
    // would pile up and the count of three would never be met.
    for (const auto& entry : fs::directory_iterator(manager_->journal_directory())) {
      fs::remove(entry.path());
    }
  }
  const postgres::ProvisionRecord& a = made[0];
  const postgres::ProvisionRecord& b = made[1];
  const postgres::ProvisionRecord& live = made[2];
  support::create_cache(server_, *manager_, live);
  // Read once more after the cache was created, because the rest of the test depends on the live
  // record still being last.
  const std::vector<postgres::ProvisionRecord> journal = manager_->records();
  ASSERT_EQ(journal.size(), 3u);
  ASSERT_EQ(journal[2].provisioning_id, live.provisioning_id);

  enqueue(codec::new_uuid_v4(), "sha256", {{"a", 1}});
  // The two dead records use up the pass, so it fails although a working endpoint stands third.
  EXPECT_EQ(pass(), PassOutcome::failed);
  EXPECT_EQ(outbox_size(), 1u);
  EXPECT_EQ(rows(live), "");
  EXPECT_FALSE(manager_->health(a).available);
  EXPECT_FALSE(manager_->health(b).available);
  // Never tried, so its receipt is unchanged.
  EXPECT_TRUE(manager_->health(live).available);

  // With the failed two passed over, the next pass reaches the live endpoint.
  EXPECT_EQ(pass(), PassOutcome::succeeded);
  EXPECT_EQ(outbox_size(), 0u);
}

TEST_F(ResultWriter, AnEntryWaitingForTheActivityLockRunsOutOfTime) {
  const postgres::ProvisionRecord record = provision();
  enqueue(codec::new_uuid_v4(), "sha256", {{"a", 1}});
  // Holding the idle guard blocks writers, which need the same lock.
  std::optional<async_permits::Permit> held = manager_->try_idle_guard();
  ASSERT_TRUE(held);
  postgres::WriterPacing pacing;
  // Short, because the first pass has to wait it out in full.
  pacing.entry_limit = 50ms;
  EXPECT_EQ(pass(pacing), PassOutcome::failed);
  EXPECT_EQ(outbox_size(), 1u);
  held.reset();
  // Succeeds with the clock unmoved, so running out of time at the lock did not take the only
  // endpoint out of use.
  EXPECT_EQ(pass(), PassOutcome::succeeded);
  EXPECT_EQ(rows(record).empty(), false);
}

TEST_F(ResultWriter, AnOutageIsReportedOnceAndItsEndOnce) {
  const postgres::ProvisionRecord record = provision();
  const std::string login = postgres::identifier(record.generated->username);
  server_.psql("ALTER ROLE " + login + " NOLOGIN");
  // Two entries, so that one report for the outage can be told from one report for each entry.
  enqueue(codec::new_uuid_v4(), "sha256", {{"a", 1}});
  enqueue(codec::new_uuid_v4(), "sha256", {{"b", 2}});

  EventLog log;
  worker::WakeChannel wake = worker::wake_channel();
  postgres::WriterPacing pacing;
  // The period does not end within the test, so after its first pass the task moves on a wake-up
  // or on the end of the channel.
  pacing.period = 24h;
  auto manager = std::make_shared<const postgres::PostgresManager>(*manager_);
  testing::internal::CaptureStderr();
  auto done = asio::co_spawn(asio::make_strand(runtime_.executor()),
                             postgres::write_results(manager, *store_, settings(), log.recorder(),
                                                     std::move(wake.receiver), pacing),
                             asio::use_future);
  // No wake-up has been sent yet: the task runs a first pass on its own when it starts.
  EXPECT_EQ(log.wait_for(1), std::vector<Code>{Code::postgres_failed});
  EXPECT_EQ(log.reasons()[0], operational_events::EventReason::unavailable);
  EXPECT_EQ(outbox_size(), 2u);
  EXPECT_FALSE(manager_->health(record).available);

  // Back on the server, and the endpoint's receipt due: the monitor's probe finds it healthy.
  server_.psql("ALTER ROLE " + login + " LOGIN");
  // The failure put the next check into the future. One second more than three days makes it due,
  // and the probe below can then mark the endpoint available.
  clock_.advance(std::chrono::seconds(259201));
  postgres::recovery::Pacing probing;
  probing.clock = &clock_;
  // The change is returned here and not sent to the log. The writer reports the recovery itself,
  // after a write has succeeded.
  EXPECT_EQ(runtime_.block_on(postgres::recovery::check_health(*manager_, probing)),
            std::vector<bool>{true});

  // One wake-up is enough for both waiting entries, as the counts below show.
  wake.sender();
  EXPECT_EQ(log.wait_for(2), (std::vector<Code>{Code::postgres_failed, Code::postgres_ready}));
  EXPECT_EQ(outbox_size(), 0u);
  EXPECT_EQ(support::psql_in(server_, record, "SELECT count(*) FROM compute.results"), "2\n");

  // The last sender gone, the task ends.
  wake.sender = nullptr;
  // Returns once the coroutine has ended and rethrows its error, if any. After it, nothing more is
  // printed or recorded, so the capture can be closed and the final counts hold.
  done.get();
  const std::string printed = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = printed.find(postgres::kWritesUnavailable); at != std::string::npos;
       at = printed.find(postgres::kWritesUnavailable, at + 1)) {
    ++lines;
  }
  // The line, like the event, is printed once for the outage and not again for the second entry.
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(log.codes().size(), 2u);
}

TEST(ResultWake, MessagesWakeEachAndAFullChannelDropsTheRest) {
  runtime::Runtime runtime;
  worker::WakeChannel wake = worker::wake_channel(2);
  // Sending does not block when the channel is full: two messages are kept, three are dropped.
  for (int i = 0; i < 5; ++i) wake.sender();
  const auto strand = asio::make_strand(runtime.executor());
  // True means go on, after a message or the end of the period; false means that no sender is
  // left. With 24h a true has to come from a message.
  auto wait = [&](std::chrono::steady_clock::duration period) {
    return runtime.block_on(runtime::run_on(strand, wake.receiver.wait(period)));
  };
  EXPECT_TRUE(wait(24h));
  EXPECT_TRUE(wait(24h));
  // Nothing queued any more: only the period ends the wait.
  EXPECT_TRUE(wait(1ms));
  // A wait that ended by its period leaves the channel buffering as before.
  wake.sender();
  // Three sends in a row again: two are kept and the third is dropped, so the room is back to two.
  wake.sender();
  wake.sender();
  EXPECT_TRUE(wait(24h));
  EXPECT_TRUE(wait(24h));
  EXPECT_TRUE(wait(1ms));
  worker::WakeUp copy = wake.sender;
  // The copy still holds the channel open, so clearing the original does not end it.
  wake.sender = nullptr;
  copy();
  EXPECT_TRUE(wait(24h));
  copy = nullptr;
  // With the last sender gone the wait answers false at once, without waiting for the period.
  EXPECT_FALSE(wait(24h));
}

}  // namespace
