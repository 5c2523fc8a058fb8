// The worker's event buffer: emits per second into a real buffer file, against bare SQLite insert
// transactions of rows of the same size on a file with the same pragmas (WAL, synchronous=FULL,
// secure_delete). Both run once, one after the other, in one process on the same disk; it prints
// both rates and their ratio (buffer over bare). What the buffer adds is the sealing, the expiry,
// the counter triggers and the bound checks of each emit; every emit commits durably, as every
// bare insert does. A benchmark, not a test: it asserts nothing about speed.
//
//   event_buffer [--events N]    (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/sqlite.hpp"
#include "options.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/operational_events.hpp"

namespace {

using operational_events::Code;
using operational_events::Event;
using operational_events::Recorder;

double per_second(int count, std::chrono::steady_clock::duration elapsed) {
  return count / std::chrono::duration<double>(elapsed).count();
}

// Emits `count` fresh job events; answers the envelope size the buffer stored for them.
double run_buffer(const support::TempDir& dir, int count, std::size_t& envelope_bytes) {
  const std::filesystem::path path = dir.file("worker.events.sqlite3");
  const Recorder recorder = Recorder::open(path);
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) {
    events.push_back(Event::job(Code::job_completed, "sha256", std::chrono::milliseconds(42)));
  }
  const auto start = std::chrono::steady_clock::now();
  for (Event& event : events) recorder.emit(std::move(event));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  sqlite::Database db = sqlite::Database::open(path, sqlite::OpenMode::kReadOnly);
  const auto stored = db.query_value<std::int64_t>("SELECT COUNT(*) FROM events").value_or(0);
  if (stored != count) throw std::runtime_error("the buffer lost events");
  envelope_bytes = static_cast<std::size_t>(
      db.query_value<std::int64_t>("SELECT MAX(size) FROM events").value_or(0));
  return per_second(count, elapsed);
}

// One insert transaction per row of `bytes` characters, keyed like the buffer's rows.
double run_bare(const support::TempDir& dir, int count, std::size_t bytes) {
  sqlite::Database db = sqlite::Database::open(dir.file("bare.sqlite3"));
  db.exec(
      "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;PRAGMA secure_delete=ON;"
      "CREATE TABLE rows(id TEXT PRIMARY KEY,occurred_at INTEGER NOT NULL,"
      "value TEXT NOT NULL,size INTEGER NOT NULL);");
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(codec::new_uuid_v4());
  const std::string value(bytes, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& id : ids) {
    sqlite::Transaction transaction(db);
    db.execute("INSERT INTO rows VALUES(?1,?2,?3,?4)", id, std::int64_t{1700000000}, value,
               static_cast<std::int64_t>(bytes));
    transaction.commit();
  }
  return per_second(count, std::chrono::steady_clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int events = bench::count_option(argc, argv, "--events", 2000);
    const support::TempDir dir;
    std::size_t envelope_bytes = 0;
    const double buffer = run_buffer(dir, events, envelope_bytes);
    const double bare = run_bare(dir, events, envelope_bytes);
    std::printf("events %d, envelopes of %zu bytes\n", events, envelope_bytes);
    std::printf("emits/s into the event buffer      %.1f\n", buffer);
    std::printf("bare insert transactions/s         %.1f\n", bare);
    std::printf("buffer/bare                        %.3f\n", buffer / bare);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "event_buffer: %s\n", error.what());
    return 1;
  }
}
