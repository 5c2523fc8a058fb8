/*
 * Converts between unix seconds and date texts with integer arithmetic, and implements the system
 * and manual clocks. Both conversions split a time into a day number and a second of the day:
 * iso() goes through civil_from_days(), while parse_iso() checks the fields and returns through
 * days_from_civil(). The manual clock keeps its wall second, the fraction within it and its steady
 * time under one mutex, so readers see no half-made step.
 */
#include "core/clock.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/errors.hpp"

namespace timekeeping {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 1 January of year 1 to 1 January 1970 (proleptic Gregorian calendar).
constexpr std::int64_t kDaysFromYearOneToEpoch = 719163;
// The calendar this program writes and reads.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Division in C++ truncates toward zero, so an inexact negative quotient is lowered by one: -1 /
  // 86400 gives 0, but floor_div() gives -1, the day before the epoch.
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start on 1 March here, which puts the leap day last; January and February count to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Any five months in a row from March or August have 153 days, so this yields the day of the
  // year without a table: 0 for 1 March, 306 for 1 January.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days so far, so that dividing by 365 cannot overshoot: the
  // era's last day, 146096, becomes 145999 and gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` decimal digits from the front of `text`.
std::optional<unsigned> take_digits(std::string_view& text, std::size_t count) {
  // On failure `text` is left as it was.
  if (text.size() < count) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  text.remove_prefix(count);
  return value;
}

bool take(std::string_view& text, char expected) {
  if (text.empty() || text.front() != expected) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::int64_t SystemClock::now_unix() const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

std::chrono::steady_clock::time_point SystemClock::now_steady() const {
  return std::chrono::steady_clock::now();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::int64_t unix_seconds) : unix_seconds_(unix_seconds) {}

std::int64_t ManualClock::now_unix() const {
  std::lock_guard lock(mutex_);
  return unix_seconds_;
}

std::chrono::steady_clock::time_point ManualClock::now_steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  if (step.count() < 0) throw errors::Error("a manual clock cannot run backwards");
  std::lock_guard lock(mutex_);
  steady_ += step;
  // The fraction carries over between calls, so small steps add up: two steps of 600 ms from a
  // whole second move the wall time by 0 s, then by 1 s, with 200 ms kept.
  auto total = unix_fraction_ + step;
  unix_seconds_ += std::chrono::floor<std::chrono::seconds>(total).count();
  unix_fraction_ = total - std::chrono::floor<std::chrono::seconds>(total);
}

void ManualClock::set_unix(std::int64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  unix_seconds_ = unix_seconds;
  unix_fraction_ = std::chrono::nanoseconds{0};
}

std::string iso(std::int64_t unix_seconds) {
  const std::int64_t day = floor_div(unix_seconds, kSecondsPerDay);
  const std::int64_t second_of_day = unix_seconds - day * kSecondsPerDay;
  // This span of days is wider than the year limits below, which are the tighter bound.
  if (day > std::numeric_limits<std::int32_t>::max() - kDaysFromYearOneToEpoch ||
      day < std::numeric_limits<std::int32_t>::min() - kDaysFromYearOneToEpoch) {
    return {};
  }
  const Civil date = civil_from_days(day);
  if (date.year < kMinYear || date.year > kMaxYear) return {};
  const auto hour = second_of_day / 3600;
  const auto minute = second_of_day / 60 % 60;
  const auto second = second_of_day % 60;
  // The width of 5 includes the sign, so year -1 becomes "-0001".
  const std::string year = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                               : fmt::format("{:+05}", date.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, date.month, date.day, hour,
                     minute, second);
}

std::optional<std::int64_t> parse_iso(std::string_view text) {
  // Year: four digits, or a sign and four to six digits for years outside 0..9999.
  std::int64_t year = 0;
  const bool signed_year = !text.empty() && (text.front() == '+' || text.front() == '-');
  const bool negative = signed_year && text.front() == '-';
  if (signed_year) text.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (signed_year ? (digits < 4 || digits > 6) : digits != 4) return std::nullopt;
  // The loop has already counted these digits, so the optional has a value, and six digits at most
  // fit an unsigned.
  year = *take_digits(text, digits);
  if (negative) year = -year;
  // Refuses "+2024", and "-0000" too, since its year comes out as 0.
  if (signed_year && year >= 0 && year <= 9999) return std::nullopt;  // iso() writes no sign
  if (year < kMinYear || year > kMaxYear) return std::nullopt;

  std::optional<unsigned> month, day, hour, minute, second;
  // Every step consumes the front of `text`, so the conditions must stay in the order of the
  // fields. The last one compares all that is left, which also refuses trailing characters.
  if (!take(text, '-') || !(month = take_digits(text, 2)) || !take(text, '-') ||
      !(day = take_digits(text, 2)) || !take(text, 'T') || !(hour = take_digits(text, 2)) ||
      !take(text, ':') || !(minute = take_digits(text, 2)) || !take(text, ':') ||
      !(second = take_digits(text, 2)) || text != "+00:00") {
    return std::nullopt;
  }
  // The month is checked before days_in_month() uses it as an array index.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // For 1969-12-31T23:59:59 this is -86400 + 82800 + 3540 + 59 = -1.
  return days_from_civil(year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 +
         *second;
}

}  // namespace timekeeping
