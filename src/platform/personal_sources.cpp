#include "platform/personal_sources.hpp"

#include <time.h>

#include <cstdint>

namespace personal_sources {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12, any day count).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The local time zone's offset from UTC at the UTC instant `t`, in seconds.
std::int64_t local_offset(std::int64_t t) {
  const time_t value = static_cast<time_t>(t);
  struct tm parts {};
  if (::localtime_r(&value, &parts) == nullptr) return 0;
  return parts.tm_gmtoff;
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (cancel_) cancel_();
    cancel_ = std::move(other.cancel_);
    other.cancel_ = nullptr;
  }
  return *this;
}

Subscription::~Subscription() {
  if (cancel_) cancel_();
}

std::optional<Instant> date_from_components(const DateComponents& components) {
  if (!components.year || !components.month || !components.day) return std::nullopt;
  const std::int64_t month_index = std::int64_t{*components.month} - 1;
  const std::int64_t year = *components.year + floor_div(month_index, 12);
  const std::int64_t month = month_index - floor_div(month_index, 12) * 12 + 1;
  if (year < -9999 || year > 99999) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, 1) + *components.day - 1;
  const std::int64_t wall = days * 86400 + std::int64_t{components.hour.value_or(0)} * 3600 +
                            std::int64_t{components.minute.value_or(0)} * 60 +
                            components.second.value_or(0);
  std::int64_t utc;
  if (components.utc_offset_seconds) {
    utc = wall - *components.utc_offset_seconds;
  } else {
    // The offset depends on the instant itself: take it at the wall time read as UTC, then again
    // at the instant that gives, which settles every case but the skipped hour of a change.
    utc = wall - local_offset(wall);
    utc = wall - local_offset(utc);
  }
  return Instant(std::chrono::seconds(utc));
}

}  // namespace personal_sources
