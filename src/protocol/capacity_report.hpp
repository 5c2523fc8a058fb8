// The capacity report that a worker sends and the coordinator reads: the worker's desktop
// admission status and its GPUs.
//
// Capacity::valid is the one rule set for a report: the worker applies it before sending, and the
// coordinator's capacity intake and scheduler apply it again to every report they read. The
// report's assembly from the media layer is the worker's own (worker/worker_capacity.hpp).
//
// Records are plain values and everything here is stateless: any thread may call these functions
// on values it owns or shares read-only.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "protocol/wire_enums.hpp"

namespace worker_desktop {

// Why the worker accepts work or not.
enum class AdmissionReason {
  server,
  ready,
  manual_pause,
  warming_up,
  cpu_busy,
  memory_busy,
  gpu_busy,
  on_battery,
  power_unknown,
  telemetry_unavailable,
};
VELNOR_WIRE_ENUM(AdmissionReason, "server", "ready", "manual_pause", "warming_up", "cpu_busy",
                 "memory_busy", "gpu_busy", "on_battery", "power_unknown", "telemetry_unavailable")

// The admission status, as the worker reports it inside its capacity report.
struct Status {
  bool enabled = false;
  bool accepting_jobs = false;
  AdmissionReason reason = AdmissionReason::server;
  // Outcome of the priority step at start.
  wire::AdmissionPriority priority = wire::AdmissionPriority::not_requested;
  std::uint32_t max_jobs = 1;
  // The table's value in desktop mode, 2 in server mode.
  std::uint32_t max_cpu_threads = 2;
  // Thresholds in use: present exactly in desktop mode.
  std::optional<std::uint8_t> cpu_pause_percent;
  std::optional<std::uint8_t> memory_pause_percent;
  std::optional<std::uint8_t> gpu_pause_percent;
  std::optional<std::uint8_t> gpu_memory_pause_percent;
  bool pause_on_battery = false;
  // Last load readings in percent.
  std::optional<double> cpu_percent;
  std::optional<double> memory_percent;
  // Last power reading: true on battery, null when unknown.
  std::optional<bool> on_battery;

  // The rule set every reader of a status applies (worker, capacity intake, scheduler): job and
  // thread bounds, accepting exactly for `server` and `ready`, each reason in its own mode,
  // thresholds present exactly in desktop mode and in range, readings finite and 0 to 100.
  bool valid() const;
};
BOOST_DESCRIBE_STRUCT(Status, (),
                      (enabled, accepting_jobs, reason, priority, max_jobs, max_cpu_threads,
                       cpu_pause_percent, memory_pause_percent, gpu_pause_percent,
                       gpu_memory_pause_percent, pause_on_battery, cpu_percent, memory_percent,
                       on_battery))

}  // namespace worker_desktop

namespace worker_capacity {

// One GPU as the worker reports it.
struct Gpu {
  std::string id;
  std::string backend;
  std::optional<std::uint32_t> index;
  std::string model;
  bool available = false;
  bool active = false;
  std::optional<std::uint8_t> utilization_percent;
  std::optional<std::uint8_t> memory_percent;

  // The list as a JSON array of objects with every member present (absent values as null), in
  // list order. Checks no ranges.
  static boost::json::value to_value(std::span<const Gpu> gpus);
};
BOOST_DESCRIBE_STRUCT(Gpu, (),
                      (id, backend, index, model, available, active, utilization_percent,
                       memory_percent))

// What a worker can take on.
struct Capacity {
  worker_desktop::Status desktop;
  std::vector<Gpu> gpus;

  // Decodes a report from JSON text with the strict record rules; throws json::DecodeError.
  static Capacity from_json(std::string_view text);

  // True exactly when the status is valid, there are at most 8 GPUs, each GPU's backend, index and
  // id form a canonical row, its load figures are at most 100, its model is 1 to 192 bytes of
  // UTF-8 with at most 96 characters and no control character, and no two GPUs share an id.
  bool valid() const;
};
BOOST_DESCRIBE_STRUCT(Capacity, (), (desktop, gpus))

// The most GPUs one report may list.
inline constexpr std::size_t kMaxGpus = 8;

}  // namespace worker_capacity
