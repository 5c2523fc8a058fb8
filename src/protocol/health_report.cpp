/*
 * Checks a health record's version, counts and times against fixed bounds.
 */
#include "protocol/health_report.hpp"

namespace worker_health {

bool WorkerHealth::valid() const {
  // An absent time passes, and both 0 and kMaxUnixSeconds are still in range.
  const auto valid_time = [](const std::optional<std::int64_t>& time) {
    return !time || (*time >= 0 && *time <= kMaxUnixSeconds);
  };
  return schema_version == 1 && uptime_seconds <= kMaxCount &&
         consecutive_contact_failures <= kMaxContactFailures &&
         valid_time(last_successful_contact) && repair_count <= kMaxCount &&
         valid_time(last_repair_at);
}

}  // namespace worker_health
