// When the coordinator was there to hear its workers: the clock its rules read, the moment it
// started or came back, the steps of its wall clock and the time it was away since, and its last
// moment alive kept in the file for the next start.
//
// Stored times are wall-clock unix seconds, but a worker can only be judged by time the
// coordinator was running to hear it. Two things break the link between the two:
// - a step: the wall clock moves more than kStepSeconds beyond the steady clock between two
//   readings (an operator's date, a first time synchronisation, a machine or virtual machine
//   resumed from sleep). Real time did not pass as the wall clock says.
// - time away: the process itself was paused (SIGSTOP, a frozen container, a debugger, a long
//   stall), which the steady clock counts like any other time. Real time passed, but nobody was
//   there to hear. A gap of more than kPauseSeconds between two signs of life (Frame::beat, from
//   the 1 s maintenance tick and every check below) is time away, but for its first
//   kPauseSeconds.
// Together they are a shift. Lease reaping (lease_reaping.hpp) moves the live times by each shift,
// through the modules that own them, in the same transaction that takes it here, before any rule
// reads them.
//
// Every rule reads Frame, a clock that answers the reading last settled on plus the present time
// since (the steady time, less the time away): a shift not yet taken is not seen, so the live
// times and the clock that judges them always agree, inside a write group as between two. Frame
// never runs more than kPauseSeconds past the last sign of life, so a rule read during a pause
// that is not yet noticed does not count it either.
//
// The reading settled on lives in a TEMP table (this connection only, never in the file), so that
// a rolled back transaction rolls back the shift it took together with the times it moved, and
// the next check takes it again; every check sets Frame to the stored reading. The last moment
// alive lives in the file (`coordinator_presence`), written with the commits the coordinator makes
// anyway and by the maintenance tick while live times wait; the next start moves the live times
// by the time from it, so that a restart, however long and however the clock moved meanwhile,
// costs no lease any of its term.
//
// Functions take the caller's connection inside its transaction; the caller holds the database
// lock. Database failures are sqlite::Error. Frame may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/clock.hpp"

namespace sqlite {
class Database;
}

namespace coordinator::presence {

// A difference between the wall and the steady clock up to this many seconds either way is the
// rounding of whole seconds or a clock being slewed, not a step.
inline constexpr std::int64_t kStepSeconds = 2;
// A gap between two signs of life longer than this is time away, less this much. The maintenance
// tick beats every second, so only a process that did not run at all for this long reaches it.
inline constexpr std::chrono::seconds kPauseSeconds{5};

// While live times wait and no group commits, the maintenance tick keeps the moment alive at least
// this often (seconds): a restart charges the workers no more of the time down than this.
inline constexpr std::int64_t kAliveSeconds = 5;

// The clock of the coordinator's rules (see above). now_steady() is the source's.
class Frame final : public timekeeping::Clock {
 public:
  explicit Frame(const timekeeping::Clock& source);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  std::int64_t now_unix() const override;
  std::chrono::steady_clock::time_point now_steady() const override;

  // The clocks the frame follows.
  const timekeeping::Clock& source() const { return source_; }

  // From now on, gaps between signs of life count as time away. Until then (a coordinator whose
  // maintenance task does not run, as in tests that move a manual clock by hand) nothing is ever
  // taken as time away.
  void watch() const;
  // A sign of life: the process runs now. Notes a gap since the last one as time away.
  void beat() const;

  // The time away noted so far.
  std::chrono::nanoseconds away() const;

  // Settles the frame on a wall reading and the present time it was taken at.
  void settle(std::int64_t wall, std::chrono::nanoseconds present) const;

 private:
  // The present time: the source's steady time less the time away noted so far, in nanoseconds
  // since the source's epoch, never more than kPauseSeconds past the last sign of life.
  std::chrono::nanoseconds present_locked(std::chrono::steady_clock::time_point now) const;
  void beat_locked(std::chrono::steady_clock::time_point now) const;

  const timekeeping::Clock& source_;
  mutable std::mutex mutex_;
  mutable bool watching_ = false;
  mutable std::chrono::steady_clock::time_point last_beat_;
  mutable std::chrono::nanoseconds away_{0};
  mutable std::int64_t wall_ = 0;
  mutable std::chrono::nanoseconds settled_present_{0};
};

// What a check found since the reading settled on, in whole seconds.
struct Shift {
  // How far the wall clock moved beyond the steady clock: 0 within kStepSeconds either way.
  std::int64_t step = 0;
  // The time away noted since, in whole seconds (a fraction waits for the next one).
  std::int64_t away = 0;

  // How far the live times that count the coordinator's presence move: both.
  std::int64_t total() const;
  bool none() const { return step == 0 && away == 0; }
};

// since() as an SQL expression, for statements that date a rule by it.
#define PRESENCE_SINCE "(SELECT since FROM temp.presence WHERE id=1)"

// Creates the TEMP table with the clocks' readings of now as the start, and settles `frame` on
// it. Runs once, at open.
void install(sqlite::Database& db, const Frame& frame);

// The coordinator's start, or its return from its latest time away, as the wall clock now reads it
// (moved with every step taken): rules about a worker's silence count from no earlier than this.
std::int64_t since(sqlite::Database& db);

// A sign of life, then the shift since the reading settled on. Changes nothing stored; settles
// `frame` on the stored reading.
Shift check(sqlite::Database& db, const Frame& frame);

// As check(); a shift it finds is taken: the readings of now become the ones settled on (and
// `frame` with them), the start moves with the step, and time away makes now the start. The caller
// moves the live times by the answer, in the same transaction.
Shift take(sqlite::Database& db, const Frame& frame);

// The last moment the coordinator was known alive, as the previous run's frame read it, or
// nullopt when the file has none (written before it was kept).
std::optional<std::int64_t> last_alive(sqlite::Database& db);
// The time from the last moment alive to `now` (negative when the clock was set back meanwhile),
// bounded as a shift is; nullopt when the file has no such moment.
std::optional<std::int64_t> time_down(sqlite::Database& db, std::int64_t now);
// Keeps `now` as the last moment alive.
void keep_alive(sqlite::Database& db, std::int64_t now);

}  // namespace coordinator::presence
