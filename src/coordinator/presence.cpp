#include "coordinator/presence.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "core/clock.hpp"
#include "core/sqlite.hpp"

namespace coordinator::presence {
namespace {

// The reading settled on (wall seconds, steady nanoseconds) and the start on the wall clock.
constexpr std::string_view kCreatePresence =
    "CREATE TEMP TABLE IF NOT EXISTS presence(id INTEGER PRIMARY KEY CHECK(id=1),"
    "wall INTEGER NOT NULL,steady INTEGER NOT NULL,since INTEGER NOT NULL)";
constexpr std::string_view kPresenceStart =
    "INSERT OR REPLACE INTO temp.presence(id,wall,steady,since)VALUES(1,?1,?2,?1)";
constexpr std::string_view kPresenceReading = "SELECT wall,steady FROM temp.presence WHERE id=1";
constexpr std::string_view kPresenceSince = "SELECT since FROM temp.presence WHERE id=1";
constexpr std::string_view kTakeStep =
    "UPDATE temp.presence SET wall=?1,steady=?2,since=since+?3 WHERE id=1";

// A step is never taken as more than this (about 35,000 years), so that the times it moves stay
// far inside the 64-bit range whatever a broken clock reads.
constexpr std::int64_t kMostStep = std::int64_t{1} << 40;

std::int64_t steady_nanoseconds(const timekeeping::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now_steady().time_since_epoch())
      .count();
}

struct ClockReading {
  std::int64_t wall;
  std::int64_t steady;
};

ClockReading read_clocks(const timekeeping::Clock& clock) {
  return {clock.now_unix(), steady_nanoseconds(clock)};
}

// The step between the reading settled on and `now`, as step() answers it.
std::int64_t step_to(sqlite::Database& db, const ClockReading& now) {
  const auto settled = db.prepare(kPresenceReading).rows<std::int64_t, std::int64_t>();
  if (settled.empty()) throw sqlite::Error(SQLITE_ERROR, "presence reading missing");
  const auto [wall, steady] = settled.front();
  std::int64_t wall_moved = 0;
  if (__builtin_sub_overflow(now.wall, wall, &wall_moved)) {
    wall_moved = now.wall < wall ? std::numeric_limits<std::int64_t>::min()
                                 : std::numeric_limits<std::int64_t>::max();
  }
  // The steady clock never goes back; its nanoseconds are rounded to the nearest second.
  const std::int64_t steady_moved =
      (std::max<std::int64_t>(now.steady - steady, 0) + 500'000'000) / 1'000'000'000;
  const std::int64_t drift =
      std::clamp(wall_moved, steady_moved - kMostStep, steady_moved + kMostStep) - steady_moved;
  return drift > kStepSeconds || drift < -kStepSeconds ? drift : 0;
}

}  // namespace

void install(sqlite::Database& db, const timekeeping::Clock& clock) {
  db.execute(kCreatePresence);
  const ClockReading now = read_clocks(clock);
  db.execute(kPresenceStart, now.wall, now.steady);
}

std::int64_t since(sqlite::Database& db) {
  const std::optional<std::int64_t> start = db.query_value<std::int64_t>(kPresenceSince);
  if (!start) throw sqlite::Error(SQLITE_ERROR, "presence reading missing");
  return *start;
}

std::int64_t step(sqlite::Database& db, const timekeeping::Clock& clock) {
  return step_to(db, read_clocks(clock));
}

std::int64_t take_step(sqlite::Database& db, const timekeeping::Clock& clock) {
  const ClockReading now = read_clocks(clock);
  const std::int64_t moved = step_to(db, now);
  if (moved != 0) db.execute(kTakeStep, now.wall, now.steady, moved);
  return moved;
}

}  // namespace coordinator::presence
