/*
 * Keeps operational events sealed in a SQLite buffer until they are acknowledged, and checks the
 * records that carry them. Recorder::emit seals an event and inserts it, expiring old rows and
 * evicting the oldest beyond the bounds in the same transaction. Recorder::batch opens the rows at
 * the front of the queue and leaves the readable ones in place; Recorder::acknowledge deletes the
 * confirmed ids. Losses wait in an atomic count until a commit of emit moves them into the
 * counters table, and batch reports the sum of both.
 */
#include "telemetry/operational_events.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/config.hpp"
#include "protocol/job_kinds.hpp"
#include "core/security.hpp"
#include "core/sqlite.hpp"
#include "core/worker_crypto.hpp"

namespace operational_events {

// Codes without a case fall to info, so a new code for a failure needs a case of its own here.
Level level_of(Code code) {
  switch (code) {
    case Code::coordinator_unavailable:
    case Code::transport_refreshed:
    case Code::update_failed:
    case Code::media_upload_retry:
    case Code::event_buffer_pressure:
      return Level::warning;
    case Code::job_failed:
    case Code::postgres_failed:
    case Code::control_failed:
    case Code::mongo_failed:
      return Level::error;
    default:
      return Level::info;
  }
}

// Compares the exact text; an unlisted job kind becomes `other`, so the raw text does not reach
// the event.
EventKind kind_of(std::string_view job_kind) {
  static constexpr std::pair<std::string_view, EventKind> kKinds[] = {
      {job_kinds::kSha256, EventKind::sha256},
      {job_kinds::kTextStats, EventKind::text_stats},
      {job_kinds::kImagePreview, EventKind::image_preview},
      {job_kinds::kVideoTranscode, EventKind::video_transcode},
      {job_kinds::kVideoPoster, EventKind::video_poster},
      {job_kinds::kMetricsStore, EventKind::metrics_store},
      {job_kinds::kEventsStore, EventKind::event_store},
      {job_kinds::kEventsQuery, EventKind::event_query},
  };
  for (const auto& [text, kind] : kKinds) {
    if (text == job_kind) return kind;
  }
  return EventKind::other;
}

// The random id later serves as the buffer's primary key, as part of the data the envelope is
// bound to and as the handle for acknowledgement. The time comes from the system clock, while
// store_event checks it against the recorder's own clock, so the two must lie within the accepted
// window of each other.
Event Event::make(Code code) {
  Event event;
  event.id = codec::new_uuid_v4();
  event.occurred_at = timekeeping::system_clock().now_unix();
  event.code = code;
  event.level = level_of(code);
  event.version = std::string(build::kVersion);
  return event;
}

Event Event::job(Code code, std::string_view job_kind,
                 std::optional<std::chrono::nanoseconds> elapsed) {
  Event event = make(code);
  event.kind = kind_of(job_kind);
  if (elapsed) {
    // The cast truncates: 1,999,999 ns gives 1 ms. A negative time is raised to 0 before the
    // conversion to unsigned, which would otherwise make it huge, and the upper cap keeps the
    // value within what Event::valid accepts.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count();
    event.duration_ms = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), kMaxDurationMs);
  }
  // Only these two codes set an outcome here; for others the field keeps its default.
  if (code == Code::job_completed) event.outcome = EventOutcome::succeeded;
  if (code == Code::job_failed) event.outcome = EventOutcome::failed;
  return event;
}

namespace {

// Accepts 1 to 32 ASCII letters, digits, dots and hyphens: "1.4.0-rc1" passes and "1.4 beta" fails
// on its space. The explicit ranges do not depend on the locale.
bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  return std::all_of(version.begin(), version.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '-';
  });
}

// The written text of a record is at most `limit` bytes; a writer that fails counts as too long.
template <class Record>
bool text_within(const Record& record, std::size_t limit) {
  try {
    std::string text;
    text.reserve(128);
    record.write_json(text);
    return text.size() <= limit;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Runs both when an event enters the buffer and for each event of a batch under validation, so an
// event that was accepted once can fail later through age alone.
bool Event::valid(std::int64_t now) const {
  if (!codec::is_canonical_uuid(id)) return false;
  if (occurred_at < timekeeping::saturating_add(now, -kMaxAgeSeconds) ||
      occurred_at > timekeeping::saturating_add(now, kMaxAheadSeconds)) {
    return false;
  }
  if (duration_ms && *duration_ms > kMaxDurationMs) return false;
  if (!valid_version(version)) return false;
  // The size is measured on the written JSON, so this check comes last, after the cheaper field
  // checks.
  return text_within(*this, kMaxEventBytes);
}

void Event::write_json(std::string& out) const { json::append_text(out, *this); }

boost::json::value Event::to_value() const { return json::to_value(*this); }

Event Event::from_json(std::string_view text) { return json::from_text<Event>(text); }

Event Event::from_value(const boost::json::value& value) { return json::from_value<Event>(value); }

Event Event::from_bson(std::span<const std::uint8_t> document) {
  return json::from_bson<Event>(document);
}

Event Event::read_json(std::string_view text) { return json::from_text_with_path<Event>(text); }

bool Batch::valid(std::int64_t now) const {
  if (!config::valid_identifier(node_id)) return false;
  if (dropped_count > kMaxLossCount || queued_count > kMaxQueuedCount ||
      events.size() > kMaxBatchEvents) {
    return false;
  }
  // Without a buffer there can be no events and no backlog, but a dropped count is still allowed:
  // Recorder::batch reports in-memory losses in just this form.
  if (!buffer_available && (!events.empty() || queued_count != 0)) return false;
  for (const Event& event : events) {
    if (!event.valid(now)) return false;
  }
  // Compares each pair of ids once. The work is quadratic but bounded, because the event count was
  // checked above.
  for (std::size_t i = 0; i < events.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (events[j].id == events[i].id) return false;
    }
  }
  return text_within(*this, kMaxBatchBytes);
}

void Batch::write_json(std::string& out) const { json::append_text(out, *this); }

Batch Batch::read_json(std::string_view text) { return json::from_text_with_path<Batch>(text); }

void Ack::write_json(std::string& out) const { json::append_text(out, *this); }

Ack Ack::read_json(std::string_view text) { return json::from_text<Ack>(text); }

namespace {

constexpr std::string_view kDirectoryUnavailable = "event state directory unavailable";
constexpr std::string_view kDirectoryNotPrivate = "event state directory must be private";
constexpr std::string_view kBufferUnavailableLine =
    "operational event buffer unavailable; compute remains enabled\n";
constexpr std::string_view kJournalUnavailable = "event journal unavailable";

// The counter rows are filled from the existing table before the triggers are created, and OR
// IGNORE leaves them alone on later opens. From then on the triggers adjust `queued` and `bytes`
// within the transaction of each insert or delete. No trigger watches updates, so code that
// changes `size` must correct `bytes` itself.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;PRAGMA secure_delete=ON;"
    "CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY KEY,occurred_at INTEGER NOT NULL,"
    "event_json TEXT NOT NULL,size INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_age ON events(occurred_at);"
    "CREATE TABLE IF NOT EXISTS counters(key TEXT PRIMARY KEY,value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO counters VALUES('dropped',0);"
    "INSERT OR IGNORE INTO counters SELECT 'queued',COUNT(*) FROM events;"
    "INSERT OR IGNORE INTO counters SELECT 'bytes',COALESCE(SUM(size),0) FROM events;"
    "CREATE TRIGGER IF NOT EXISTS event_added AFTER INSERT ON events BEGIN "
    "UPDATE counters SET value=value+1 WHERE key='queued';"
    "UPDATE counters SET value=value+NEW.size WHERE key='bytes';END;"
    "CREATE TRIGGER IF NOT EXISTS event_removed AFTER DELETE ON events BEGIN "
    "UPDATE counters SET value=value-1 WHERE key='queued';"
    "UPDATE counters SET value=value-OLD.size WHERE key='bytes';END;";

// The comparison is strict, so an event exactly at the age limit stays, in agreement with
// Event::valid.
constexpr std::string_view kExpire = "DELETE FROM events WHERE occurred_at<?1";
// A repeated id is ignored: the first row stays, the insert trigger does not fire, and the
// counters remain right.
constexpr std::string_view kInsert = "INSERT OR IGNORE INTO events VALUES(?1,?2,?3,?4)";
constexpr std::string_view kQueued = "SELECT value FROM counters WHERE key='queued'";
constexpr std::string_view kBytes = "SELECT value FROM counters WHERE key='bytes'";
constexpr std::string_view kDropped = "SELECT value FROM counters WHERE key='dropped'";
// Oldest means first inserted: rowid order follows insertion, whatever occurred_at says.
constexpr std::string_view kOldest = "SELECT id,size FROM events ORDER BY rowid LIMIT 1";
constexpr std::string_view kDelete = "DELETE FROM events WHERE id=?1";
constexpr std::string_view kAddDropped =
    "UPDATE counters SET value=MIN(9007199254740991,value+?1) WHERE key='dropped'";
constexpr std::string_view kNext = "SELECT id,event_json FROM events ORDER BY rowid LIMIT 32";

// Each operand is capped before the addition, so the sum cannot wrap in 64 bits and the result
// stays within the loss limit.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return std::min(kMaxLossCount, std::min(a, kMaxLossCount) + std::min(b, kMaxLossCount));
}

// Binds an envelope to its row id, so sealing and opening must pass the same id; an envelope moved
// to another row does not open.
std::string event_data(std::string_view id) {
  return worker_crypto::associated_data(build::kEventLabel, id);
}

// The value of one counter row; a missing row is a damaged buffer.
std::int64_t counter(sqlite::Database& db, std::string_view query) {
  const std::optional<std::int64_t> value = db.query_value<std::int64_t>(query);
  if (!value) throw sqlite::Error(SQLITE_CORRUPT, "event buffer counter missing");
  return *value;
}

// Deletes the events older than 7 days before `now`; answers how many went.
std::uint64_t expire(sqlite::Database& db, std::int64_t now) {
  db.execute(kExpire, timekeeping::saturating_add(now, -kMaxAgeSeconds));
  return static_cast<std::uint64_t>(db.changes());
}

// The cap comes before the conversion to signed; a larger count could turn negative and lower the
// stored total.
void add_dropped(sqlite::Database& db, std::uint64_t count) {
  db.execute(kAddDropped, static_cast<std::int64_t>(std::min(count, kMaxLossCount)));
}

// Evicts the oldest events until the buffer is within its row and byte bounds; answers how many
// went. Works on the counters read once and lowered per deletion, never on a count of the table.
std::uint64_t evict_over_bounds(sqlite::Database& db) {
  std::int64_t queued = counter(db, kQueued);
  std::int64_t bytes = counter(db, kBytes);
  std::uint64_t evicted = 0;
  // Either bound alone keeps the loop going. If one row is too many and the bytes fit, a single
  // deletion ends it.
  while (queued > kMaxBufferedEvents || bytes > kMaxBufferedBytes) {
    sqlite::Statement oldest = db.prepare(kOldest);
    // Counters that claim an excess over an empty table would loop forever, so this is reported as
    // corruption.
    if (!oldest.query()) throw sqlite::Error(SQLITE_CORRUPT, "event buffer counters disagree");
    const auto id = oldest.column<std::string>(0);
    const auto size = oldest.column<std::int64_t>(1);
    // Ends the read before the delete changes the same table.
    oldest.reset();
    db.execute(kDelete, id);
    ++evicted;
    --queued;
    bytes -= size;
  }
  return evicted;
}

// Deletes, and counts as dropped, every row that could never be sent: an envelope that does not
// open as an event of its row, or a plain row (left by an older version) that is no event. Sealing
// the plain rows proves every row on the way and would refuse the whole buffer for one such row.
void drop_unreadable_rows(sqlite::Database& db, const worker_crypto::Cipher& cipher) {
  sqlite::Transaction transaction(db);
  std::vector<std::string> unreadable;
  {
    // The CASE yields NULL for a value that is not text or exceeds the limit, so such a value is
    // never loaded and its row counts as unreadable.
    sqlite::Statement next = db.prepare(
        "SELECT rowid,id,CASE WHEN typeof(event_json)='text' AND "
        "length(CAST(event_json AS BLOB))<=67108911 THEN event_json ELSE NULL END "
        "FROM events WHERE rowid>?1 ORDER BY rowid LIMIT 1");
    // Each query resumes after the last rowid seen, so only one stored value is held at a time.
    // Automatically assigned rowids start at 1, so 0 precedes them.
    std::int64_t last = 0;
    while (next.query(last)) {
      last = next.column<std::int64_t>(0);
      std::string id = next.column<std::string>(1);
      const auto value = next.column<std::optional<std::string>>(2);
      next.reset();
      bool readable = false;
      if (value) {
        // Opening the value is only a test and the result is thrown away. An errors::Error marks
        // the row unreadable; an exception of another type leaves before the commit, so nothing is
        // deleted.
        try {
          if (value->starts_with(worker_crypto::kEnvelopeTag)) {
            (void)cipher.unseal_json<Event>(event_data(id), *value);
          } else {
            (void)Event::from_json(*value);
          }
          readable = true;
        } catch (const errors::Error&) {
        }
      }
      if (!readable) unreadable.push_back(std::move(id));
    }
  }
  // The deletions wait until the walk is over, and commit together with the count of what was
  // lost.
  for (const std::string& id : unreadable) db.execute(kDelete, id);
  add_dropped(db, unreadable.size());
  transaction.commit();
}

// Creates the buffer file 0600 unless it exists; an existing one must be a private file. Any
// handle opened for the test is closed at once.
void create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes the test for existence and the creation one step, so two openers cannot both
  // believe they created the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  // Only an existing file leads on to the privacy check; any other failure is thrown from errno
  // before another call can change it.
  if (errno != EEXIST) throw errors::last_os_error();
  security::private_file(path).close();
}

}  // namespace

struct Recorder::State {
  // Declared first so that it is released last, after the connection has closed.
  security::File lock;
  // Set only by a successful open. While it is empty, batch reports the buffer as unavailable and
  // acknowledge deletes nothing.
  std::optional<sqlite::GuardedDatabase> store;
  // Filled together with `store`; without it store_event refuses the event and emit counts a drop.
  std::optional<worker_crypto::Cipher> cipher;
  const timekeeping::Clock* clock = &timekeeping::system_clock();
  // When set, emit passes events here and skips validation, sealing and drop counting.
  std::function<void(Event)> sink;
  // Events lost before they reached the buffer; moved into it by the next commit of emit.
  std::atomic<std::uint64_t> pending{0};
  std::atomic<bool> reporting{false};

  // Raises the pending drop count by one, never past 2^53 - 1.
  void count_drop() {
    std::uint64_t seen = pending.load();
    // A failed exchange reloads `seen`, so the limit is tested again against the current value; a
    // plain increment could step past it.
    while (seen < kMaxLossCount && !pending.compare_exchange_weak(seen, seen + 1)) {
    }
  }

  // Seals `event` into the buffer; throws whatever stops it.
  void store_event(const Event& event);
};

// Validation and sealing finish before the store is entered, so a refused event starts no
// transaction. Whatever is thrown here becomes one pending drop in emit.
void Recorder::State::store_event(const Event& event) {
  const std::int64_t now = clock->now_unix();
  if (!event.valid(now)) throw errors::Error("invalid structured event");
  if (!cipher) throw errors::Error("event encryption unavailable");
  std::string text;
  text.reserve(128);
  event.write_json(text);
  const std::string envelope = cipher->seal_text(event_data(event.id), text);
  if (!store) throw errors::Error(std::string(kJournalUnavailable));

  store->run([&](sqlite::Database& db) {
    sqlite::Transaction transaction(db);
    std::uint64_t lost = expire(db, now);
    // The stored size is that of the envelope, not of the plain JSON, so the byte bound limits the
    // sealed text.
    db.execute(kInsert, event.id, event.occurred_at, envelope,
               static_cast<std::int64_t>(envelope.size()));
    // Eviction follows the insert so that the new row is counted against the bounds; rows that
    // expired above no longer weigh in.
    lost = saturating_sum(lost, evict_over_bounds(db));
    // Drops counted in memory go in with this commit and leave the memory count only once it
    // held; drops added meanwhile stay for the next one.
    const std::uint64_t moved = std::min(pending.load(), kMaxLossCount);
    // With 2 rows expired, 1 evicted and 3 drops pending, 6 is added here and 3 is taken off the
    // pending count after the commit. If the commit throws, those 3 stay pending.
    add_dropped(db, saturating_sum(lost, moved));
    transaction.commit();
    pending.fetch_sub(moved);
  });
}

Recorder::Recorder() : state_(std::make_shared<State>()) {}

Recorder::Recorder(std::function<void(Event)> sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

// The order of steps matters: the directory check and the lock come before the file is created or
// opened, unreadable rows go before the migration, and the encryption marker is written last. A
// throw at any step leaves no recorder behind.
Recorder Recorder::open(const std::filesystem::path& path, const timekeeping::Clock& clock) {
  // Refuses an empty path and a bare "/", which name no file.
  if (!path.has_relative_path()) throw errors::Error(std::string(kDirectoryUnavailable));
  const std::filesystem::path directory = security::parent_directory(path);
  const security::DirectoryRefusals refusals{.not_directory = kDirectoryNotPrivate,
                                             .not_private = kDirectoryNotPrivate};
  security::check_private_directory(directory, refusals);

  auto state = std::make_shared<State>();
  state->clock = &clock;
  // Moves into the shared state, so the lock is held until the last handle on that state is gone.
  state->lock = security::database_lock(path);
  create_private_file(path);

  sqlite::Database db = sqlite::Database::open(path, sqlite::OpenMode::kReadWrite);
  // Set before the schema runs, because those statements already need database locks.
  db.set_busy_timeout(kBufferBusyTimeout);
  db.exec(kSchema);

  worker_crypto::Cipher cipher = worker_crypto::Cipher::open(path);
  drop_unreadable_rows(db, cipher);
  const bool sealed =
      worker_crypto::migrate_column(db, cipher, "events", "id", "event_json", build::kEventLabel);
  if (sealed) {
    // Sealing changed the stored text, so sizes are measured afresh. The cast makes LENGTH count
    // bytes rather than characters, and the second statement rebuilds the byte total that no
    // trigger adjusts on update.
    db.execute("UPDATE events SET size=LENGTH(CAST(event_json AS BLOB))");
    db.execute(
        "UPDATE counters SET value=(SELECT COALESCE(SUM(size),0) FROM events) WHERE key='bytes'");
  }
  const bool unmarked =
      db.query_value<bool>(
            "SELECT NOT EXISTS(SELECT 1 FROM counters WHERE key='content_encryption_v1')")
          .value_or(true);
  // No plain copy of a sealed row may survive in free pages or the log; a new buffer compacts
  // once, on its first open.
  worker_crypto::compact_migration(db, sealed || unmarked);
  // Written after the compaction, so an open that is cut short before this point compacts again
  // next time.
  db.execute("INSERT OR IGNORE INTO counters VALUES('content_encryption_v1',1)");

  state->store.emplace(std::move(db), std::string(kJournalUnavailable));
  state->cipher.emplace(std::move(cipher));
  return Recorder(std::move(state));
}

Recorder Recorder::open_or_disabled(const std::filesystem::path& path,
                                    const timekeeping::Clock& clock) {
  try {
    return open(path, clock);
  } catch (...) {
    // The cause is not shown: it may name paths of the state directory.
    std::fwrite(kBufferUnavailableLine.data(), 1, kBufferUnavailableLine.size(), stderr);
    std::fflush(stderr);
    // This recorder still takes events: each one fails in store_event and raises the pending
    // count, which batch goes on reporting.
    Recorder disabled;
    disabled.state_->clock = &clock;
    return disabled;
  }
}

void Recorder::emit(Event event) const {
  if (state_->sink) {
    state_->sink(std::move(event));
    return;
  }
  try {
    // Nothing thrown by storing reaches the caller; the event becomes one counted loss.
    state_->store_event(event);
  } catch (...) {
    state_->count_drop();
  }
}

Batch Recorder::batch(std::string_view node_id) const {
  State& state = *state_;
  Batch batch;
  batch.node_id = std::string(node_id);
  if (!state.store) {
    // The count is read and not cleared, so the same losses appear again in the next batch.
    batch.dropped_count = std::min(state.pending.load(), kMaxLossCount);
    batch.queued_count = 0;
    batch.buffer_available = false;
    return batch;
  }
  const std::int64_t now = state.clock->now_unix();
  const auto [dropped, queued] = state.store->run([&](sqlite::Database& db) {
    sqlite::Transaction transaction(db);
    std::uint64_t lost = expire(db, now);

    // The rows are collected first, so the select has ended before unreadable rows are deleted
    // below.
    std::vector<std::pair<std::string, std::string>> rows;
    {
      sqlite::Statement next = db.prepare(kNext);
      for (bool row = next.query(); row; row = next.step()) {
        std::string envelope;
        // A value that is not text is not read, and the envelope stays empty.
        if (next.column_type(1) == sqlite::Type::kText) envelope = next.column<std::string>(1);
        rows.emplace_back(next.column<std::string>(0), std::move(envelope));
      }
    }
    std::size_t total = 0;
    for (const auto& [id, envelope] : rows) {
      // A row that no longer opens, or that no batch could ever carry, would stop every later
      // batch until it expired: it goes now, counted as lost, and its neighbours go out.
      std::optional<Event> event;
      if (envelope.size() <= kMaxBatchEnvelopeBytes) {
        // With a limit of 100 bytes, envelopes of 60, 30 and 20 send the first two and leave the
        // third queued, while one of 120 skips this test and is deleted as lost. The total never
        // exceeds the limit, so the subtraction cannot wrap.
        if (envelope.size() > kMaxBatchEnvelopeBytes - total) break;
        try {
          if (!state.cipher) throw errors::Error("event encryption unavailable");
          event = state.cipher->unseal_json<Event>(event_data(id), envelope);
        } catch (const errors::Error&) {
        }
      }
      if (!event) {
        db.execute(kDelete, id);
        lost = saturating_sum(lost, 1);
        continue;
      }
      total += envelope.size();
      batch.events.push_back(std::move(*event));
    }
    add_dropped(db, lost);
    // Read after the deletions, so the backlog leaves out expired and unreadable rows but still
    // includes the events of this batch.
    const std::int64_t queued_rows = counter(db, kQueued);
    const std::int64_t dropped_rows = counter(db, kDropped);
    transaction.commit();
    // Read under the mutex: an emit moves drops from memory into the store and lowers the memory
    // count in one hold of it, so no drop is seen twice or missed here.
    const std::uint64_t lost_total = saturating_sum(
        static_cast<std::uint64_t>(std::max<std::int64_t>(dropped_rows, 0)), state.pending.load());
    return std::pair(lost_total, queued_rows);
  });
  batch.dropped_count = dropped;
  batch.queued_count =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(queued, 0, kMaxQueuedCount));
  batch.buffer_available = true;
  return batch;
}

// Checks the whole list before deleting anything, so one wrong id rejects the acknowledgement and
// keeps every event. An empty list is accepted and removes nothing.
void Recorder::acknowledge(const Batch& batch, const std::vector<std::string>& ids) const {
  const auto in_batch = [&](const std::string& id) {
    return std::any_of(batch.events.begin(), batch.events.end(),
                       [&](const Event& event) { return event.id == id; });
  };
  bool matches = ids.size() <= batch.events.size();
  for (std::size_t i = 0; matches && i < ids.size(); ++i) {
    // The search covers only the ids before position i and returns that position when none is
    // equal. For a, b, a the third id is found at position 0, so the list is refused.
    matches =
        in_batch(ids[i]) && std::find(ids.begin(), ids.begin() + i, ids[i]) == ids.begin() + i;
  }
  if (!matches) throw errors::Error("event acknowledgment mismatch");
  if (!state_->store) return;
  state_->store->run([&](sqlite::Database& db) {
    sqlite::Transaction transaction(db);
    // An id whose row has already expired or been evicted matches nothing, which is no error. The
    // delete trigger lowers the counters.
    for (const std::string& id : ids) db.execute(kDelete, id);
    transaction.commit();
  });
}

// The release store pairs with the acquire load in reporting(), so a task that sees the switch on
// also sees what was written before it was set.
void Recorder::set_reporting(bool on) const {
  state_->reporting.store(on, std::memory_order_release);
}

bool Recorder::reporting() const { return state_->reporting.load(std::memory_order_acquire); }

// False for a recorder built on a sink as well as for a disabled one.
bool Recorder::buffered() const { return state_->store.has_value(); }

}  // namespace operational_events
