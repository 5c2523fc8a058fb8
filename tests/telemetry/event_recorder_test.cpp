// The worker's sealed event buffer on real SQLite files: opening and its file rules, the bounds
// (rows seeded by SQL through a second connection), drop counting, batches and acknowledgements.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/sqlite.hpp"
#include "core/worker_crypto.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/operational_events.hpp"

namespace {

using operational_events::Batch;
using operational_events::Code;
using operational_events::Event;
using operational_events::Recorder;

// Largest drop count a batch may report. It is unsigned here, so the tests cast it to std::int64_t
// when it meets the signed value column of counters.
constexpr std::uint64_t kMaxLoss = operational_events::kMaxLossCount;

// Turns the outcome of a call into text, so one comparison checks both that it threw and with
// which message. A call that returns normally gives "no error", which matches none of the expected
// messages.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Keeps the order of the batch, so comparing two id lists checks the sequence as well as the
// membership.
std::vector<std::string> ids_of(const Batch& batch) {
  std::vector<std::string> ids;
  for (const Event& event : batch.events) ids.push_back(event.id);
  return ids;
}

// Same mapping for events a test emitted itself, so that the expected list is built the way the
// actual one is.
std::vector<std::string> ids_of(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const Event& event : events) ids.push_back(event.id);
  return ids;
}

// googletest builds a new fixture for each test, so each starts in its own directory with no
// buffer, lock or key files. The helpers read the database through their own connections, even
// while a Recorder holds the buffer. They therefore see committed state, not what the recorder
// still keeps in memory; several tests depend on that difference.
class EventRecorder : public testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.file("worker.events.sqlite3"); }

  // A second connection to the buffer, as another process would have.
  sqlite::Database raw() const {
    // Opened for reading and writing, since tests also use this connection to plant rows, alter
    // counters and hold the write lock.
    sqlite::Database db = sqlite::Database::open(path(), sqlite::OpenMode::kReadWrite);
    // Waits up to five seconds for a lock held by another connection instead of failing the test
    // at once.
    db.set_busy_timeout(std::chrono::milliseconds(5000));
    return db;
  }

  // A missing key answers -1, so an absent counter cannot pass for the zero that tests expect of a
  // fresh one.
  std::int64_t counter(std::string_view key) const {
    sqlite::Database db = raw();
    return db.query_value<std::int64_t>("SELECT value FROM counters WHERE key=?1", key)
        .value_or(-1);
  }

  // Counts the table itself rather than reading the queued counter, so a test can check one
  // against the other.
  std::int64_t rows() const {
    return raw().query_value<std::int64_t>("SELECT COUNT(*) FROM events").value_or(-1);
  }

  // The query yields an optional; an empty one compares unequal to 1 and so reads as not buffered.
  bool buffered(std::string_view id) const {
    return raw().query_value<std::int64_t>("SELECT COUNT(*) FROM events WHERE id=?1", id) == 1;
  }

  // Seeds `count` rows that are not real envelopes, each declaring `size` bytes; answers their
  // ids, oldest first.
  std::vector<std::string> seed(int count, std::int64_t size) const {
    // A single transaction covers the whole loop: the row bound test seeds 50000 rows, and a
    // commit for each would be slow. The declared size is independent of the short text stored, so
    // a few rows can stand for many megabytes.
    sqlite::Database db = raw();
    sqlite::Transaction transaction(db);
    std::vector<std::string> ids;
    sqlite::Statement insert = db.prepare("INSERT INTO events VALUES(?1,?2,'seeded',?3)");
    // The rows share one time, so tests that expect the first seeded id to be evicted first depend
    // on insertion order, not on occurred_at.
    const std::int64_t now = timekeeping::system_clock().now_unix();
    for (int i = 0; i < count; ++i) {
      ids.push_back(codec::new_uuid_v4());
      insert.run(ids.back(), now, size);
    }
    transaction.commit();
    return ids;
  }

  // Answers the events in the order they were emitted, which is the order a batch is expected to
  // return them in.
  std::vector<Event> emit(const Recorder& recorder, int count) const {
    std::vector<Event> events;
    for (int i = 0; i < count; ++i) {
      events.push_back(Event::make(Code::job_started));
      recorder.emit(events.back());
    }
    return events;
  }

  support::TempDir dir_;
};

// Uses the free page count as the witness for compaction. The first open meets free pages and no
// marker and must leave zero pages; the second meets free pages with the marker set and must leave
// them alone.
TEST_F(EventRecorder, FirstOpenMakesAPrivateFileCompactsOnceAndMarks) {
  // Free pages of an earlier life of the file: a compaction leaves none behind.
  {
    sqlite::Database db = sqlite::Database::open(path());
    db.exec("CREATE TABLE junk(x BLOB);");
    // One mebibyte of zeros spreads over many pages. Dropping the table moves them to SQLite's
    // free list instead of shrinking the file.
    db.execute("INSERT INTO junk VALUES(zeroblob(1048576))");
    db.exec("DROP TABLE junk;");
    // Guards the premise: if there were no free pages now, the zero expected after the open would
    // prove nothing.
    ASSERT_GT(db.query_value<std::int64_t>("PRAGMA freelist_count"), 0);
  }
  ::chmod(path().c_str(), 0600);
  {
    // The mode was set to 600 just before, because an existing file with wider access is refused,
    // as ExistingFileMustBePrivate shows.
    const Recorder recorder = Recorder::open(path());
    EXPECT_TRUE(recorder.buffered());
    EXPECT_EQ(raw().query_value<std::int64_t>("PRAGMA freelist_count"), 0);
    // This row marks the sealing as done. LegacyPlainRowsAreSealedOnOpen deletes it to put a
    // buffer back into the state before sealing.
    EXPECT_EQ(counter("content_encryption_v1"), 1);
    EXPECT_EQ(counter("queued"), 0);
    EXPECT_EQ(counter("bytes"), 0);
    EXPECT_EQ(counter("dropped"), 0);
    EXPECT_EQ(raw().pragma("journal_mode"), "wal");
    EXPECT_TRUE(std::filesystem::exists(dir_.file("worker.events.content.key")));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("worker.events.content.initialized")));
  }
  // Marked and nothing to seal: a later open does not compact again.
  {
    // The first recorder has gone out of scope, so the new free pages are made between two
    // openings.
    sqlite::Database db = raw();
    db.exec("CREATE TABLE junk(x BLOB);");
    db.execute("INSERT INTO junk VALUES(zeroblob(1048576))");
    db.exec("DROP TABLE junk;");
  }
  const Recorder again = Recorder::open(path());
  // The pages freed above are still there, which shows that the second open did not rewrite the
  // file.
  EXPECT_GT(raw().query_value<std::int64_t>("PRAGMA freelist_count"), 0);
}

// Covers the lock file beside the database as well. lstat does not follow links, so the mode read
// belongs to the entry at that path itself, and the mask 0777 leaves the permission bits.
TEST_F(EventRecorder, NewFileIsCreatedWithMode600) {
  const Recorder recorder = Recorder::open(path());
  struct stat status {};
  ASSERT_EQ(::lstat(path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((path().string() + ".lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(EventRecorder, ExistingFileMustBePrivate) {
  // SQLite takes a file of zero length for an empty database, so the mode is the one thing that
  // keeps this file from opening.
  std::ofstream(path()) << "";
  ::chmod(path().c_str(), 0644);
  EXPECT_EQ(failure_of([&] { (void)Recorder::open(path()); }),
            "private file must belong to service account, have one link and mode 600");
  // Nothing is held after a failed open: a corrected file opens.
  ::chmod(path().c_str(), 0600);
  EXPECT_TRUE(Recorder::open(path()).buffered());
}

// Rebuilds a buffer from before sealing: a first open creates the tables and keys, then a plain
// row goes in and the marker comes out. The next open must replace the text by an envelope and
// adjust the sizes to match.
TEST_F(EventRecorder, LegacyPlainRowsAreSealedOnOpen) {
  const Event event = Event::make(Code::worker_ready);
  { const Recorder recorder = Recorder::open(path()); }
  std::string text;
  event.write_json(text);
  {
    sqlite::Database db = raw();
    // The size declared here is that of the plain text. It has to change on open, because the
    // envelope that replaces the text has its own length.
    db.execute("INSERT INTO events VALUES(?1,?2,?3,?4)", event.id, event.occurred_at, text,
               static_cast<std::int64_t>(text.size()));
    db.exec("DELETE FROM counters WHERE key='content_encryption_v1';");
  }
  const Recorder recorder = Recorder::open(path());
  const auto stored = raw().query_value<std::string>("SELECT event_json FROM events");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("vlenc1:"));
  // With a single row in the table, the bytes counter must equal the length of that one envelope,
  // as must the row's own size column.
  EXPECT_EQ(counter("bytes"), static_cast<std::int64_t>(stored->size()));
  EXPECT_EQ(raw().query_value<std::int64_t>("SELECT size FROM events"),
            static_cast<std::int64_t>(stored->size()));
  // No plain copy is left in the file or its log.
  for (const char* suffix : {"", "-wal"}) {
    // Reads raw bytes because a query shows live rows alone, while the old text could linger in
    // free pages or in the write-ahead log.
    std::ifstream in(path().string() + suffix, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(text), std::string::npos) << suffix;
  }
  // The id survives the sealing, and the new envelope opens again when a batch is taken.
  EXPECT_EQ(ids_of(recorder.batch("node-1")), std::vector<std::string>{event.id});
}

// The rule concerns the directory, so no buffer file is created beforehand. The cases are a
// directory with group access, a link to a directory, and the file system root as the buffer path.
TEST_F(EventRecorder, ParentDirectoryMustBePrivateAndReal) {
  const std::filesystem::path open_dir = dir_.file("open");
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0750);
  const std::filesystem::path real = dir_.file("real");
  std::filesystem::create_directory(real);
  ::chmod(real.c_str(), 0700);
  // The target has mode 0700 and would do by itself, so the refusal of this case comes from the
  // link.
  std::filesystem::create_directory_symlink(real, dir_.file("linked"));

  for (const auto& directory : {open_dir, dir_.file("linked")}) {
    EXPECT_EQ(failure_of([&] { (void)Recorder::open(directory / "worker.events.sqlite3"); }),
              "event state directory must be private")
        << directory;
  }
  EXPECT_EQ(failure_of([&] { (void)Recorder::open("/"); }), "event state directory unavailable");
}

// Where open throws, open_or_disabled prints one line and answers a recorder without a buffer.
// Such a recorder must still accept events, count them as lost and build a valid batch.
TEST_F(EventRecorder, UnopenableBufferRunsDisabledWithItsLine) {
  const std::filesystem::path open_dir = dir_.file("open");
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  // Capturing starts before the open because the line is printed during it.
  testing::internal::CaptureStderr();
  const Recorder recorder = Recorder::open_or_disabled(open_dir / "worker.events.sqlite3");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "operational event buffer unavailable; compute remains enabled\n");
  EXPECT_FALSE(recorder.buffered());
  EXPECT_FALSE(recorder.reporting());

  // With nowhere to store them, the three events become a drop count of 3 that the recorder itself
  // keeps. The batch reports it with no events, nothing queued and buffer_available false.
  emit(recorder, 3);
  const Batch batch = recorder.batch("node-1");
  EXPECT_TRUE(batch.events.empty());
  EXPECT_EQ(batch.dropped_count, 3u);
  EXPECT_EQ(batch.queued_count, 0u);
  EXPECT_FALSE(batch.buffer_available);
  EXPECT_TRUE(batch.valid(timekeeping::system_clock().now_unix()));
  // A matching list is accepted and deletes nothing; a foreign one is not.
  EXPECT_NO_THROW(recorder.acknowledge(batch, {}));
  // The batch handed out no events, so an id of any kind is foreign to it.
  EXPECT_EQ(failure_of([&] { recorder.acknowledge(batch, {codec::new_uuid_v4()}); }),
            "event acknowledgment mismatch");
}

// Uses a real child process, so the exclusion is tested between processes and not just between two
// recorders in one.
TEST_F(EventRecorder, SecondProcessRunsDisabledWhileTheFirstHoldsTheBuffer) {
  const Recorder first = Recorder::open(path());
  // Carries the child's standard error to the parent, which cannot capture another process's
  // output with the googletest helper.
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit, so neither the destructor of its inherited copy of first nor the
  // rest of the test program runs in it. Status 0 means the second recorder was disabled, as
  // expected; 1 means it got the buffer.
  if (child == 0) {
    ::dup2(err[1], 2);
    const Recorder second = Recorder::open_or_disabled(path());
    ::_exit(second.buffered() ? 1 : 0);
  }
  ::close(err[1]);
  std::string printed;
  char piece[256];
  // The loop ends when the last write end is closed, which is why the parent closed its own copy
  // first; otherwise read would wait forever. Draining the pipe before waitpid also keeps a child
  // with much output from blocking on a full pipe.
  for (ssize_t got; (got = ::read(err[0], piece, sizeof piece)) > 0;) printed.append(piece, got);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal, for which the exit status would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process opened the buffer";
  EXPECT_EQ(printed, "operational event buffer unavailable; compute remains enabled\n");
  EXPECT_TRUE(first.buffered());
}

// 50000 rows of 10 declared bytes make 500000 bytes, far below the byte bound, so the row bound
// alone is at work. The emitted event would be row 50001; one eviction brings the count back to
// 50000.
TEST_F(EventRecorder, OneMoreThanTheRowBoundEvictsExactlyTheOldest) {
  const Recorder recorder = Recorder::open(path());
  const std::vector<std::string> seeded = seed(50000, 10);
  const Event event = Event::make(Code::worker_started);
  recorder.emit(event);
  EXPECT_EQ(rows(), 50000);
  EXPECT_EQ(counter("queued"), 50000);
  EXPECT_EQ(counter("dropped"), 1);
  EXPECT_FALSE(buffered(seeded.front()));
  // The second oldest row is still there, so the eviction did not go further than needed.
  EXPECT_TRUE(buffered(seeded[1]));
  EXPECT_TRUE(buffered(event.id));
}

TEST_F(EventRecorder, BytesOverTheBoundEvictOldestFirst) {
  const Recorder recorder = Recorder::open(path());
  // Eight rows fill the 32 MiB exactly; one more event passes it.
  const std::vector<std::string> seeded = seed(8, 4194304);
  const Event event = Event::make(Code::worker_started);
  recorder.emit(event);
  EXPECT_EQ(rows(), 8);
  EXPECT_EQ(counter("dropped"), 1);
  EXPECT_FALSE(buffered(seeded[0]));
  EXPECT_TRUE(buffered(seeded[1]));
  EXPECT_TRUE(buffered(event.id));
  EXPECT_LE(counter("bytes"), operational_events::kMaxBufferedBytes);
  const std::int64_t size =
      raw().query_value<std::int64_t>("SELECT size FROM events WHERE id=?1", event.id).value_or(0);
  // Seven seeded rows remain, 29360128 bytes, plus the stored size of the new event. The counter
  // must have lost the evicted row's declared size and gained that of the envelope.
  EXPECT_EQ(counter("bytes"), 7 * 4194304 + size);
}

// The counter starts one below the limit and three more events are lost. Plain addition would end
// at the limit plus 2; the stored value must stop at the limit.
TEST_F(EventRecorder, DroppedStopsAtTheLargestExactInteger) {
  const Recorder recorder = Recorder::open(path());
  raw().execute("UPDATE counters SET value=?1 WHERE key='dropped'",
                static_cast<std::int64_t>(kMaxLoss - 1));
  // Fills the row bound, so each of the three emits evicts one row and counts one drop.
  seed(50000, 10);
  emit(recorder, 3);
  EXPECT_EQ(counter("dropped"), static_cast<std::int64_t>(kMaxLoss));
  // The seeded rows are not envelopes and batch would drop them as unreadable. Removing them
  // leaves the three real events and the saturated count to look at.
  raw().exec("DELETE FROM events WHERE event_json='seeded';");
  EXPECT_EQ(recorder.batch("node-1").dropped_count, kMaxLoss);
}

// Separates two cases that both store nothing: an event past its age is a loss and is counted,
// while a second emit of the same id is no loss and leaves the count alone.
TEST_F(EventRecorder, InvalidOrRepeatedEvents) {
  const Recorder recorder = Recorder::open(path());
  Event old = Event::make(Code::update_failed);
  // One second past the greatest age, so the event is refused at emit and no row is written.
  old.occurred_at -= operational_events::kMaxAgeSeconds + 1;
  recorder.emit(old);
  EXPECT_EQ(rows(), 0);
  // No event has been stored yet, but the batch already includes the loss.
  EXPECT_EQ(recorder.batch("node-1").dropped_count, 1u);

  const Event event = Event::make(Code::worker_ready);
  recorder.emit(event);
  recorder.emit(event);
  EXPECT_EQ(rows(), 1);
  const Batch batch = recorder.batch("node-1");
  EXPECT_EQ(ids_of(batch), std::vector<std::string>{event.id});
  EXPECT_EQ(batch.events.front(), event);
  // The earlier drop went in with the first commit and is counted once.
  EXPECT_EQ(batch.dropped_count, 1u);
  EXPECT_EQ(counter("dropped"), 1);
}

// Follows one lost event from the recorder's memory into the counters table. The batch must report
// 1 at each stage: before the move, after it, and after a further commit.
TEST_F(EventRecorder, DropsWhileTheBufferIsBusyMoveInOnce) {
  const Recorder recorder = Recorder::open(path());
  {
    sqlite::Database other = raw();
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the emit
    // below cannot store its event.
    other.exec("BEGIN IMMEDIATE;");
    recorder.emit(Event::make(Code::worker_started));
    // This read works beside the open write transaction because the buffer is in WAL mode, where
    // readers do not wait for the writer.
    EXPECT_EQ(rows(), 0);
    other.exec("COMMIT;");
  }
  // The table still says 0 while the batch says 1, so the loss is held by the recorder until a
  // write succeeds.
  EXPECT_EQ(counter("dropped"), 0);
  EXPECT_EQ(recorder.batch("node-1").dropped_count, 1u);

  const Event event = Event::make(Code::worker_ready);
  recorder.emit(event);
  // The successful emit stored the event and moved the pending loss in with it, so the table now
  // holds the 1.
  EXPECT_EQ(counter("dropped"), 1);
  Batch batch = recorder.batch("node-1");
  EXPECT_EQ(batch.dropped_count, 1u);
  EXPECT_EQ(ids_of(batch), std::vector<std::string>{event.id});
  emit(recorder, 1);
  // If the pending count were not cleared after the move, this second commit would add it again
  // and the batch would report 2.
  EXPECT_EQ(recorder.batch("node-1").dropped_count, 1u);
}

TEST_F(EventRecorder, BatchTakesTheOldest32) {
  const Recorder recorder = Recorder::open(path());
  const std::vector<Event> events = emit(recorder, 40);
  const Batch batch = recorder.batch("node-1");
  EXPECT_EQ(batch.node_id, "node-1");
  // Of 40 emitted events the batch must hold the first 32 in emission order.
  EXPECT_EQ(ids_of(batch), ids_of(std::vector<Event>(events.begin(), events.begin() + 32)));
  // Counts the whole buffer, including the 32 handed out, not the 8 left behind.
  EXPECT_EQ(batch.queued_count, 40u);
  EXPECT_EQ(batch.dropped_count, 0u);
  EXPECT_TRUE(batch.buffer_available);
  EXPECT_TRUE(batch.valid(timekeeping::system_clock().now_unix()));
  // Taking a batch removes nothing.
  EXPECT_EQ(rows(), 40);
}

// Works out from the stored sizes how many rows fit and expects batch to stop at the same place.
// The rows are inserted directly because the test needs envelopes larger than emit makes.
TEST_F(EventRecorder, BatchStopsBeforeTheRowThatPassesTheEnvelopeBound) {
  { const Recorder recorder = Recorder::open(path()); }
  // Events sealed with trailing blanks, as a reader accepts them, make large envelopes.
  const worker_crypto::Cipher cipher = worker_crypto::Cipher::open(path());
  std::vector<std::int64_t> sizes;
  std::vector<std::string> ids;
  {
    sqlite::Database db = raw();
    for (int i = 0; i < 16; ++i) {
      const Event event = Event::make(Code::job_completed);
      std::string text;
      event.write_json(text);
      // Adds 1500 to 1650 blanks, 10 more for each row, so the envelopes grow and a sum over the
      // wrong rows would not match by chance.
      text.append(1500 + 10 * i, ' ');
      const std::string envelope =
          cipher.seal_text(worker_crypto::associated_data(build::kEventLabel, event.id), text);
      db.execute("INSERT INTO events VALUES(?1,?2,?3,?4)", event.id, event.occurred_at, envelope,
                 static_cast<std::int64_t>(envelope.size()));
      sizes.push_back(static_cast<std::int64_t>(envelope.size()));
      ids.push_back(event.id);
    }
  }
  std::size_t fit = 0;
  // Adds sizes from the oldest on while the sum stays within 31744; a sum of exactly 31744 still
  // fits. The first row that would pass the limit ends the count, even if a later one were
  // smaller.
  for (std::int64_t total = 0; fit < sizes.size() && total + sizes[fit] <= 31744; ++fit) {
    total += sizes[fit];
  }
  // At least one row has to be left over, or the test would pass without reaching the bound.
  ASSERT_LT(fit, sizes.size());
  const Recorder recorder = Recorder::open(path());
  const Batch batch = recorder.batch("node-1");
  EXPECT_EQ(ids_of(batch), std::vector<std::string>(ids.begin(), ids.begin() + fit));
  EXPECT_EQ(batch.queued_count, 16u);
}

// For each kind of damage, the middle of three rows is replaced behind the recorder's back. The
// batch must remove that row, count it once and still deliver its neighbours.
TEST_F(EventRecorder, RowsThatNoLongerOpenAreDroppedAndCounted) {
  // make receives the cipher, the row's id, its envelope and that of the row before it, and
  // answers the text to store instead.
  struct Damage {
    const char* name;
    std::function<std::string(const worker_crypto::Cipher&, const std::string& id,
                              const std::string& envelope, const std::string& neighbour)>
        make;
  };
  const std::vector<Damage> damages = {
      {"altered byte",
       [](const auto&, const auto&, const std::string& envelope, const auto&) {
         std::string altered = envelope;
         // Index 20 lies past the seven characters of the vlenc1: prefix. Choosing between A and B
         // guarantees that the byte really changes.
         altered[20] = altered[20] == 'A' ? 'B' : 'A';
         return altered;
       }},
      {"moved from another row", [](const auto&, const auto&, const auto&,
                                    const std::string& neighbour) { return neighbour; }},
      {"plain text", [](const auto&, const auto&, const auto&, const auto&) { return "{}"; }},
      {"sealed but no event",
       [](const worker_crypto::Cipher& cipher, const std::string& id, const auto&, const auto&) {
         // This envelope is sealed with the right key for the right row, so it opens; the row
         // fails afterwards, because the content is not an event.
         return cipher.seal_text(worker_crypto::associated_data(build::kEventLabel, id),
                                 R"({"id":"x"})");
       }},
      {"beyond any batch",
       [](const auto&, const auto&, const auto&, const auto&) { return std::string(40000, 'A'); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // A directory for each case, so that the drop count of one does not carry over into the next.
    support::TempDir dir;
    const std::filesystem::path path = dir.file("worker.events.sqlite3");
    const Recorder recorder = Recorder::open(path);
    std::vector<Event> events;
    for (int i = 0; i < 3; ++i) {
      events.push_back(Event::make(Code::job_started));
      recorder.emit(events.back());
    }
    const worker_crypto::Cipher cipher = worker_crypto::Cipher::open(path);
    sqlite::Database db = sqlite::Database::open(path, sqlite::OpenMode::kReadWrite);
    const std::string id = events[1].id;
    const std::string envelope =
        *db.query_value<std::string>("SELECT event_json FROM events WHERE id=?1", id);
    const std::string neighbour =
        *db.query_value<std::string>("SELECT event_json FROM events WHERE id=?1", events[0].id);
    // The statement sets event_json alone; the size column is not given the length of the
    // replacement.
    db.execute("UPDATE events SET event_json=?1 WHERE id=?2",
               damage.make(cipher, id, envelope, neighbour), id);

    const Batch batch = recorder.batch("node-1");
    EXPECT_EQ(ids_of(batch), (std::vector<std::string>{events[0].id, events[2].id}));
    EXPECT_EQ(batch.dropped_count, 1u);
    EXPECT_EQ(batch.queued_count, 2u);
    // The row is gone from the table, not just skipped. Otherwise it would be met again by the
    // next batch and counted twice.
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM events WHERE id=?1", id), 0);
    // Counted once: the next batch finds nothing more to drop.
    EXPECT_EQ(recorder.batch("node-1").dropped_count, 1u);
  }
}

// The content_encryption_v1 marker stays in place here, unlike in LegacyPlainRowsAreSealedOnOpen,
// so the open has to deal with plain rows in a marked buffer too.
TEST_F(EventRecorder, ReopeningDropsRowsThatCouldNeverBeSent) {
  std::vector<Event> events;
  {
    const Recorder recorder = Recorder::open(path());
    events = emit(recorder, 3);
  }
  const Event plain = Event::make(Code::worker_ready);
  std::string text;
  plain.write_json(text);
  {
    sqlite::Database db = raw();
    // Another row's envelope, and plain rows left by an older version: one an event, one not.
    const std::string moved =
        *db.query_value<std::string>("SELECT event_json FROM events WHERE id=?1", events[0].id);
    // The envelope is intact but bound to the id of events[0], so it does not open in the row of
    // events[1].
    db.execute("UPDATE events SET event_json=?1 WHERE id=?2", moved, events[1].id);
    db.execute("INSERT INTO events VALUES(?1,?2,?3,?4)", plain.id, plain.occurred_at, text,
               static_cast<std::int64_t>(text.size()));
    db.execute("INSERT INTO events VALUES(?1,?2,'not an event',12)", codec::new_uuid_v4(),
               plain.occurred_at);
  }
  const Recorder recorder = Recorder::open(path());
  EXPECT_TRUE(recorder.buffered());
  const Batch batch = recorder.batch("node-1");
  // Five rows were in the table. The moved envelope and the text that is no event are dropped,
  // which leaves two original events and the plain one, last because it was inserted last.
  EXPECT_EQ(ids_of(batch), (std::vector<std::string>{events[0].id, events[2].id, plain.id}));
  EXPECT_EQ(batch.dropped_count, 2u);
  EXPECT_EQ(batch.queued_count, 3u);
}

// An acknowledgement may name any distinct ids of the batch, in any order. One wrong entry refuses
// the whole list, and no row may be deleted.
TEST_F(EventRecorder, AcknowledgeIsAllOrNothing) {
  const Recorder recorder = Recorder::open(path());
  const std::vector<Event> events = emit(recorder, 40);
  const Batch batch = recorder.batch("node-1");
  ASSERT_EQ(batch.events.size(), 32u);
  std::vector<std::string> all = ids_of(batch);
  std::vector<std::string> too_many = all;
  // The thirty-third event is buffered but was not in the batch, so the list is one longer than
  // the batch allows.
  too_many.push_back(events[32].id);

  // In order: an unknown id after a good one, a repeated id, the whole batch plus one more, and an
  // id that is buffered but was not handed out.
  const std::vector<std::vector<std::string>> refused = {
      {all[0], codec::new_uuid_v4()},
      {all[0], all[1], all[0]},
      too_many,
      {events[39].id},
  };
  for (const auto& ids : refused) {
    EXPECT_EQ(failure_of([&] { recorder.acknowledge(batch, ids); }),
              "event acknowledgment mismatch");
    // Some refused lists begin with good ids, so a full table shows that nothing was deleted
    // before the bad one was found.
    EXPECT_EQ(rows(), 40);
  }

  // A part of the batch, out of order, is accepted and removes just those two rows.
  recorder.acknowledge(batch, {all[3], all[0]});
  EXPECT_EQ(rows(), 38);
  EXPECT_FALSE(buffered(all[0]));
  EXPECT_FALSE(buffered(all[3]));
  EXPECT_TRUE(buffered(all[1]));
  // Ids already gone are no error.
  recorder.acknowledge(batch, all);
  // 40 rows less the 32 of the batch. Two of those had gone already, and the queued counter must
  // not subtract them again.
  EXPECT_EQ(rows(), 8);
  EXPECT_EQ(counter("queued"), 8);
}

// A recorder built on a callback has no database: each event goes to the callback during emit, so
// seen can be checked right after it.
TEST_F(EventRecorder, SinkRecorderHandsEventsOverAndBuffersNothing) {
  std::vector<Code> seen;
  const Recorder recorder([&](Event event) { seen.push_back(event.code); });
  recorder.emit(Event::make(Code::worker_ready));
  EXPECT_EQ(seen, std::vector<Code>{Code::worker_ready});
  EXPECT_FALSE(recorder.buffered());
  EXPECT_FALSE(recorder.batch("node-1").buffer_available);
}

// The switch starts off and belongs to state that the copies share. It is set through one and read
// through the other in both directions.
TEST_F(EventRecorder, ReportingSwitchIsSharedByCopies) {
  const Recorder recorder = Recorder::open(path());
  const Recorder copy = recorder;
  EXPECT_FALSE(copy.reporting());
  recorder.set_reporting(true);
  EXPECT_TRUE(copy.reporting());
  copy.set_reporting(false);
  EXPECT_FALSE(recorder.reporting());
}

}  // namespace
