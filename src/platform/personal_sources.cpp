#include "platform/personal_sources.hpp"

#include <time.h>

#include <cstdint>

namespace personal_sources {
namespace {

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
  using namespace std::chrono;
  if (!components.year || !components.month || !components.day) return std::nullopt;
  if (*components.year < -30000 || *components.year > 30000) return std::nullopt;
  // Month arithmetic carries over into the year, and day arithmetic into months.
  const year_month month =
      year(*components.year) / January + months(std::int64_t{*components.month} - 1);
  if (!month.ok()) return std::nullopt;
  const std::int64_t days_since_epoch =
      sys_days(month / 1).time_since_epoch().count() + std::int64_t{*components.day} - 1;
  const std::int64_t wall =
      days_since_epoch * 86400 + std::int64_t{components.hour.value_or(0)} * 3600 +
      std::int64_t{components.minute.value_or(0)} * 60 + components.second.value_or(0);
  std::int64_t utc;
  if (components.utc_offset_seconds) {
    utc = wall - *components.utc_offset_seconds;
  } else {
    // The offset depends on the instant itself: take it at the wall time read as UTC, then again
    // at the instant that gives, which settles every case but the skipped hour of a change.
    utc = wall - local_offset(wall);
    utc = wall - local_offset(utc);
  }
  // Far-off days and hours can leave what an Instant holds (about 292,000 years either way).
  constexpr std::int64_t kMaxSeconds = std::int64_t{9'000'000'000'000};
  if (utc < -kMaxSeconds || utc > kMaxSeconds) return std::nullopt;
  return Instant(std::chrono::seconds(utc));
}

}  // namespace personal_sources
