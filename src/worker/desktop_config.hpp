// The `desktop` table of worker.toml: whether the worker runs in desktop mode and the limits and
// thresholds its desktop admission then applies.
//
// A plain record; every key has a default, so an absent or empty table passes validation. Any
// thread may read a record it owns or shares read-only.
#pragma once

#include <cstdint>

#include "core/json.hpp"

namespace worker_desktop {

struct DesktopConfig {
  // In server mode (false) the other keys are still checked but change nothing.
  bool enabled = false;
  std::uint32_t max_jobs = 8;
  std::uint32_t max_cpu_threads = 1;
  // New jobs are held back while the sampled use is at or above these percentages.
  std::uint8_t cpu_pause_percent = 60;
  std::uint8_t memory_pause_percent = 85;
  // GPU admission thresholds of media work.
  std::uint8_t gpu_pause_percent = 70;
  std::uint8_t gpu_memory_pause_percent = 85;
  // Hold back new jobs on battery power or when the power source is unknown.
  bool pause_on_battery = true;

  // Checks every key whether or not `enabled` is set; throws errors::Error with the first
  // failing rule's message.
  void validate() const;
};
BOOST_DESCRIBE_STRUCT(DesktopConfig, (),
                      (enabled, max_jobs, max_cpu_threads, cpu_pause_percent, memory_pause_percent,
                       gpu_pause_percent, gpu_memory_pause_percent, pause_on_battery))
constexpr json::Options json_options(const DesktopConfig*) { return {.defaulted = "*"}; }

}  // namespace worker_desktop
