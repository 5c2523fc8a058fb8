/*
 * Checks conversion between Unix seconds and ISO text, the manual and system clocks, and the
 * arithmetic that picks the next tick of a periodic grid. Conversion is tested in both directions:
 * iso() gives an empty string outside its calendar range, and parse_iso() gives nullopt for text
 * that iso() would not write. The manual clock test depends on call order, since each step builds
 * on the time left by the previous one.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace {

using namespace std::chrono_literals;

struct IsoCase {
  std::int64_t unix_seconds;
  const char* text;
};

// Each text here must come out of iso() and go back through parse_iso() unchanged.
const IsoCase kIsoCases[] = {
    {0, "1970-01-01T00:00:00+00:00"},
    {-1, "1969-12-31T23:59:59+00:00"},
    {1700000000, "2023-11-14T22:13:20+00:00"},
    {1797192822, "2026-12-13T20:13:42+00:00"},
    {951825600, "2000-02-29T12:00:00+00:00"},
    {-2203891200, "1900-03-01T00:00:00+00:00"},
    {-62167219200, "0000-01-01T00:00:00+00:00"},
    {-62167219201, "-0001-12-31T23:59:59+00:00"},
    {253402300799, "9999-12-31T23:59:59+00:00"},
    {253402300800, "+10000-01-01T00:00:00+00:00"},
    {8210266876799, "+262142-12-31T23:59:59+00:00"},
    {-8334601228800, "-262143-01-01T00:00:00+00:00"},
};

TEST(Clock, IsoWritesAndReadsBack) {
  for (const auto& c : kIsoCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timekeeping::iso(c.unix_seconds), c.text);
    EXPECT_EQ(timekeeping::parse_iso(c.text), c.unix_seconds);
  }
  // A sweep across leap days, month ends and negative times.
  for (std::int64_t t = -4'000'000'000; t < 4'000'000'000; t += 7'777'777) {
    // The step of 7,777,777 s is 90 days plus 29 min 37 s, so both the date and the time of day
    // change from one sample to the next. ASSERT ends the sweep at the first mismatch.
    ASSERT_EQ(timekeeping::parse_iso(timekeeping::iso(t)), t) << t;
  }
}

TEST(Clock, IsoOutsideCalendarIsEmpty) {
  // The first two values lie one second past either end of the range: 8210266876799 still prints
  // in kIsoCases, 8210266876800 does not. The integer limits must be refused as well, not wrapped
  // into some valid date.
  for (std::int64_t t :
       {std::int64_t{8210266876800}, std::int64_t{-8334601228801},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(timekeeping::iso(t), "") << t;
  }
}

TEST(Clock, ParseIsoAcceptsOnlyWhatIsoWrites) {
  // Several rows name a real instant in a spelling iso() does not use, such as "Z" for the offset
  // or a plus sign on a four-digit year. Others name no calendar date, such as 29 February 2023.
  for (const char* text : {
           "2026-12-13T20:13:42Z",
           "2026-12-13T20:13:42+01:00",
           "2026-12-13T20:13:42.5+00:00",
           "2026-12-13t20:13:42+00:00",
           "2026-12-13 20:13:42+00:00",
           "+2026-12-13T20:13:42+00:00",
           "-0000-01-01T00:00:00+00:00",
           "10000-01-01T00:00:00+00:00",
           "2023-02-29T00:00:00+00:00",
           "2026-13-01T00:00:00+00:00",
           "2026-12-00T00:00:00+00:00",
           "2026-12-13T24:00:00+00:00",
           "2026-12-13T23:59:60+00:00",
           "2026-1-13T20:13:42+00:00",
           "2026-12-13T20:13:42+00:00 ",
           "+262143-01-01T00:00:00+00:00",
           "",
       }) {
    EXPECT_EQ(timekeeping::parse_iso(text), std::nullopt) << text;
  }
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  timekeeping::ManualClock clock(1'700'000'000);
  const auto steady = clock.now_steady();

  clock.advance(600ms);
  EXPECT_EQ(clock.now_unix(), 1'700'000'000);
  clock.advance(600ms);  // fractions add up across calls
  EXPECT_EQ(clock.now_unix(), 1'700'000'001);
  // Steady readings are compared only by difference, so the test does not depend on where the
  // steady clock starts.
  EXPECT_EQ(clock.now_steady() - steady, 1200ms);

  // Setting the wall time is a clock adjustment: intervals measured on the steady clock go on.
  clock.set_unix(1'600'000'000);
  EXPECT_EQ(clock.now_unix(), 1'600'000'000);
  EXPECT_EQ(clock.now_steady() - steady, 1200ms);
  // By now 1600 ms have been advanced in total, but the wall time restarts from set_unix(), so the
  // earlier 1200 ms must not add a second here.
  clock.advance(400ms);
  EXPECT_EQ(clock.now_unix(), 1'600'000'000);

  EXPECT_THROW(clock.advance(-1s), errors::Error);
}

TEST(Clock, ManualClockAdvancesFromManyThreads) {
  timekeeping::ManualClock clock(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < 1000; ++i) {
        // 4 threads x 1000 calls x 250 ms make exactly 1000 s, so a single lost update leaves the
        // final reading short.
        clock.advance(250ms);
        (void)clock.now_unix();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.now_unix(), 1000);
}

TEST(Clock, SystemClockReadsWallTime) {
  // Reading the C library clock on both sides keeps the test valid when the second changes between
  // calls.
  const std::int64_t before = std::time(nullptr);
  const std::int64_t now = timekeeping::system_clock().now_unix();
  const std::int64_t after = std::time(nullptr);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Clock, NextOnGridSkipsMissedTicks) {
  using std::chrono::milliseconds;
  // The expected result is the first grid point at or after now, but not start itself: offset 0
  // gives 1000 ms, and 4500 ms gives 5000 ms.
  const std::chrono::steady_clock::time_point start{std::chrono::seconds(100)};
  struct Case {
    milliseconds now;   // after start
    milliseconds next;  // after start
  } cases[] = {
      {milliseconds(0), milliseconds(1000)},     // on time: the next grid point
      {milliseconds(999), milliseconds(1000)},   // late but before the next point
      {milliseconds(1000), milliseconds(1000)},  // exactly at the next point
      {milliseconds(1001), milliseconds(2000)},  // one tick missed: skipped
      {milliseconds(4500), milliseconds(5000)},  // several missed: no burst
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timekeeping::next_on_grid(start, milliseconds(1000), start + c.now), start + c.next)
        << c.now.count();
  }
}

}  // namespace
