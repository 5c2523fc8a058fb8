// Namespace `worker_health`, the worker's health names; the record lives in protocol because the
// coordinator checks and keeps it too.
//
// The health record that a worker sends in its health report and the coordinator keeps and shows.
//
// WorkerHealth::valid is the rule the coordinator applies on intake and again to every stored
// report it reads. The record is a plain value and everything here is stateless: any thread may
// call these functions on values it owns or shares read-only.
#pragma once

#include <cstdint>
#include <optional>

#include "core/json.hpp"

namespace worker_health {

enum class HealthStage { starting, ready, recovering, draining };
VELNOR_WIRE_ENUM(HealthStage, "starting", "ready", "recovering", "draining")

enum class RepairReason {
  coordinator_unavailable,
  heartbeat_stalled,
  media_transfer_stalled,
  postgres_control_stalled,
  update_failed,
  transport_refreshed,
  worker_control_stalled,
  startup_stalled,
};
VELNOR_WIRE_ENUM(RepairReason, "coordinator_unavailable", "heartbeat_stalled",
                 "media_transfer_stalled", "postgres_control_stalled", "update_failed",
                 "transport_refreshed", "worker_control_stalled", "startup_stalled")

// Largest count or uptime a health record carries: 2^53 - 1, exact in every JSON reader.
inline constexpr std::uint64_t kMaxCount = (std::uint64_t{1} << 53) - 1;
// Latest unix time a health record carries: 9999-12-31T23:59:59Z.
inline constexpr std::int64_t kMaxUnixSeconds = 253402300799;
inline constexpr std::uint32_t kMaxContactFailures = 1000000;

// The health record of a health report, keys in wire order.
struct WorkerHealth {
  std::uint32_t schema_version = 1;
  HealthStage stage = HealthStage::starting;
  std::uint64_t uptime_seconds = 0;
  std::uint32_t consecutive_contact_failures = 0;
  std::optional<std::int64_t> last_successful_contact;
  std::uint64_t repair_count = 0;
  std::optional<std::int64_t> last_repair_at;
  std::optional<RepairReason> repair_reason;

  // True exactly when the schema version is 1, uptime and repair count are at most kMaxCount, the
  // contact failures at most kMaxContactFailures and each time present within 0..kMaxUnixSeconds.
  bool valid() const;

  friend bool operator==(const WorkerHealth&, const WorkerHealth&) = default;
};
BOOST_DESCRIBE_STRUCT(WorkerHealth, (),
                      (schema_version, stage, uptime_seconds, consecutive_contact_failures,
                       last_successful_contact, repair_count, last_repair_at, repair_reason))

}  // namespace worker_health
