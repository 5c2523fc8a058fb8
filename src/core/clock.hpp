// Time for the whole program: an injectable clock, and RFC 3339 texts of unix times.
//
// Code that applies a rule about time (leases, freshness windows, retention, deadlines) reads it
// from a Clock it was given, never from the system directly, so tests can set and advance time
// with a ManualClock instead of sleeping. Stored times are whole unix seconds (signed 64-bit).
//
// Thread-safety: every Clock may be read from any number of threads at once; ManualClock may also
// be set and advanced concurrently with readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace timekeeping {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current UTC time in whole unix seconds, rounded down.
  virtual std::int64_t now_unix() const = 0;
  // The current monotonic time, for intervals and deadlines; unaffected by changes of the wall
  // clock.
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  std::int64_t now_unix() const override;
  std::chrono::steady_clock::time_point now_steady() const override;
};

// One SystemClock shared by the whole process.
const Clock& system_clock();

// A clock that moves only when told to: the wall time starts at the given unix second, the
// monotonic time at an arbitrary fixed point.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_seconds);

  std::int64_t now_unix() const override;
  std::chrono::steady_clock::time_point now_steady() const override;

  // Moves both the wall and the monotonic time forward by `step` (not negative).
  void advance(std::chrono::nanoseconds step);
  // Sets the wall time to the start of the given unix second, as a clock adjustment would; the
  // monotonic time does not move.
  void set_unix(std::int64_t unix_seconds);

 private:
  mutable std::mutex mutex_;
  std::int64_t unix_seconds_;
  std::chrono::nanoseconds unix_fraction_{0};  // within the current second: [0, 1s)
  std::chrono::steady_clock::time_point steady_;
};

// The RFC 3339 text of a unix time in UTC, "YYYY-MM-DDTHH:MM:SS+00:00": always the "+00:00"
// offset, never "Z" or fractions. Years 0 to 9999 have four digits; other years a sign and at
// least four digits ("-0001", "+10000"). Times outside years -262143 to 262142 give "".
std::string iso(std::int64_t unix_seconds);

// The inverse of iso(): accepts exactly the texts iso() writes and returns their unix time;
// nullopt for anything else.
std::optional<std::int64_t> parse_iso(std::string_view text);

// The unix time `offset` seconds from `now`, held at the ends of the signed 64-bit range instead of
// wrapping, for the edges of time windows around an untrusted or far-off time.
inline std::int64_t saturating_add(std::int64_t now, std::int64_t offset) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(now, offset, &sum)) return sum;
  return offset < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
}

// The tick of a periodic schedule that follows the one `due`: due + period, or, when that has
// already passed at `now`, the first later point of the same grid at or after `now`, so missed
// ticks are skipped instead of fired in a burst. `period` must be positive.
inline std::chrono::steady_clock::time_point next_on_grid(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::time_point now) {
  due += period;
  if (due >= now) return due;
  const auto missed = (now - due + period - std::chrono::steady_clock::duration(1)) / period;
  return due + missed * period;
}

}  // namespace timekeeping
