#include "coordinator/presence.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "core/sqlite.hpp"

namespace coordinator::presence {
namespace {

using std::chrono::nanoseconds;

// The reading settled on (wall seconds, steady nanoseconds, the time away taken by then in
// nanoseconds) and the start on the wall clock.
constexpr std::string_view kCreatePresence =
    "CREATE TEMP TABLE IF NOT EXISTS presence(id INTEGER PRIMARY KEY CHECK(id=1),"
    "wall INTEGER NOT NULL,steady INTEGER NOT NULL,away INTEGER NOT NULL,since INTEGER NOT NULL)";
constexpr std::string_view kPresenceStart =
    "INSERT OR REPLACE INTO temp.presence(id,wall,steady,away,since)VALUES(1,?1,?2,?3,?1)";
constexpr std::string_view kPresenceReading =
    "SELECT wall,steady,away,since FROM temp.presence WHERE id=1";
constexpr std::string_view kPresenceSince = "SELECT since FROM temp.presence WHERE id=1";
constexpr std::string_view kTakeShift =
    "UPDATE temp.presence SET wall=?1,steady=?2,away=?3,since=?4 WHERE id=1";
constexpr std::string_view kLastAlive = "SELECT alive FROM coordinator_presence WHERE id=1";
constexpr std::string_view kMoveAlive = "UPDATE coordinator_presence SET alive=alive+?1";
constexpr std::string_view kKeepAlive =
    "INSERT INTO coordinator_presence(id,alive)VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET "
    "alive=excluded.alive";

// A step, a time away or a time down is never taken as more than this (about 35,000 years), so
// that the times it moves stay far inside the 64-bit range whatever a broken clock reads.
constexpr std::int64_t kMostStep = std::int64_t{1} << 40;

std::int64_t nanoseconds_of(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<nanoseconds>(at.time_since_epoch()).count();
}

// The whole seconds of `span`, rounded down.
std::int64_t floor_seconds(nanoseconds span) {
  return std::chrono::floor<std::chrono::seconds>(span).count();
}

struct Reading {
  std::int64_t wall;
  std::int64_t steady;  // nanoseconds
  std::int64_t away;    // nanoseconds
};

struct Settled {
  Reading reading;
  std::int64_t since;
};

Settled settled(sqlite::Database& db) {
  const auto rows =
      db.prepare(kPresenceReading).rows<std::int64_t, std::int64_t, std::int64_t, std::int64_t>();
  if (rows.empty()) throw sqlite::Error(SQLITE_ERROR, "presence reading missing");
  const auto [wall, steady, away, since] = rows.front();
  return {{wall, steady, away}, since};
}

// Beats, then reads both clocks and the time away noted so far.
Reading read_now(const Frame& frame) {
  frame.beat();
  return {frame.source().now_unix(), nanoseconds_of(frame.source().now_steady()),
          frame.away().count()};
}

void settle_frame(const Frame& frame, const Reading& reading) {
  frame.settle(reading.wall, nanoseconds(reading.steady - reading.away));
}

Shift shift_between(const Reading& was, const Reading& now) {
  std::int64_t wall_moved = 0;
  if (__builtin_sub_overflow(now.wall, was.wall, &wall_moved)) {
    wall_moved = now.wall < was.wall ? std::numeric_limits<std::int64_t>::min()
                                     : std::numeric_limits<std::int64_t>::max();
  }
  // The steady clock never goes back; its nanoseconds are rounded to the nearest second.
  const std::int64_t steady_moved =
      (std::max<std::int64_t>(now.steady - was.steady, 0) + 500'000'000) / 1'000'000'000;
  const std::int64_t drift =
      std::clamp(wall_moved, steady_moved - kMostStep, steady_moved + kMostStep) - steady_moved;
  Shift shift;
  shift.step = drift > kStepSeconds || drift < -kStepSeconds ? drift : 0;
  shift.away = std::min(floor_seconds(nanoseconds(std::max<std::int64_t>(now.away - was.away, 0))),
                        kMostStep);
  return shift;
}

}  // namespace

Frame::Frame(const timekeeping::Clock& source)
    : source_(source),
      last_beat_(source.now_steady()),
      wall_(source.now_unix()),
      settled_present_(last_beat_.time_since_epoch()) {}

std::int64_t Frame::now_unix() const {
  std::lock_guard lock(mutex_);
  return timekeeping::saturating_add(
      wall_, floor_seconds(present_locked(source_.now_steady()) - settled_present_));
}

std::chrono::steady_clock::time_point Frame::now_steady() const { return source_.now_steady(); }

void Frame::watch() const {
  std::lock_guard lock(mutex_);
  watching_ = true;
  last_beat_ = std::max(last_beat_, source_.now_steady());
}

void Frame::beat() const {
  std::lock_guard lock(mutex_);
  beat_locked(source_.now_steady());
}

nanoseconds Frame::away() const {
  std::lock_guard lock(mutex_);
  return away_;
}

void Frame::settle(std::int64_t wall, nanoseconds present) const {
  std::lock_guard lock(mutex_);
  wall_ = wall;
  settled_present_ = present;
}

nanoseconds Frame::present_locked(std::chrono::steady_clock::time_point now) const {
  if (watching_) now = std::min(now, last_beat_ + kPauseSeconds);
  return now.time_since_epoch() - away_;
}

void Frame::beat_locked(std::chrono::steady_clock::time_point now) const {
  if (now <= last_beat_) return;
  // The present time stopped at kPauseSeconds past the last beat; it goes on from there.
  if (watching_ && now - last_beat_ > kPauseSeconds) away_ += now - last_beat_ - kPauseSeconds;
  last_beat_ = now;
}

std::int64_t Shift::total() const { return timekeeping::saturating_add(step, away); }

void install(sqlite::Database& db, const Frame& frame) {
  db.execute(kCreatePresence);
  const Reading now = read_now(frame);
  db.execute(kPresenceStart, now.wall, now.steady, now.away);
  settle_frame(frame, now);
}

std::int64_t since(sqlite::Database& db) {
  const std::optional<std::int64_t> start = db.query_value<std::int64_t>(kPresenceSince);
  if (!start) throw sqlite::Error(SQLITE_ERROR, "presence reading missing");
  return *start;
}

Shift check(sqlite::Database& db, const Frame& frame) {
  const Reading now = read_now(frame);
  const Settled was = settled(db);
  settle_frame(frame, was.reading);
  return shift_between(was.reading, now);
}

Shift take(sqlite::Database& db, const Frame& frame) {
  const Reading now = read_now(frame);
  const Settled was = settled(db);
  const Shift shift = shift_between(was.reading, now);
  if (shift.none()) {
    settle_frame(frame, was.reading);
    return shift;
  }
  // The fraction of a second of time away left over is let go: the present time goes on from
  // the wall clock's reading of now.
  std::int64_t since = timekeeping::saturating_add(was.since, shift.step);
  if (shift.away != 0) since = std::max(since, now.wall);
  db.execute(kTakeShift, now.wall, now.steady, now.away, since);
  db.execute(kMoveAlive, shift.total());
  settle_frame(frame, now);
  return shift;
}

std::optional<std::int64_t> last_alive(sqlite::Database& db) {
  return db.query_value<std::int64_t>(kLastAlive);
}

std::optional<std::int64_t> time_down(sqlite::Database& db, std::int64_t now) {
  const std::optional<std::int64_t> alive = last_alive(db);
  if (!alive) return std::nullopt;
  std::int64_t down = 0;
  if (__builtin_sub_overflow(now, *alive, &down)) return now < *alive ? -kMostStep : kMostStep;
  return std::clamp(down, -kMostStep, kMostStep);
}

void keep_alive(sqlite::Database& db, std::int64_t now) { db.execute(kKeepAlive, now); }

}  // namespace coordinator::presence
