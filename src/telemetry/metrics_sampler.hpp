// The CPU and memory readings a worker's heartbeat carries.
//
// Includes core, protocol and platform (the machine's load source, system_load, that the readings
// are taken from).
//
// A Sampler is a shared handle: copies share one state behind one mutex, so any task may take a
// reading and readings on one sampler never overlap. CPU figures are refreshed at most once per
// 200 ms of the monotonic clock it was given; a reading that comes sooner (or after the clock went
// backwards) carries no CPU value and leaves the last refresh where it was, so the next CPU value
// still covers the whole time since that refresh. Memory is measured on every reading.
//
// A load source that fails during a reading leaves the sampler poisoned: it answers no reading for
// the rest of its life.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "protocol/job_protocol.hpp"
#include "platform/system_load.hpp"

namespace metrics {

// Shortest time between two CPU refreshes.
inline constexpr std::chrono::milliseconds kMinCpuRefreshInterval{200};

class Sampler {
 public:
  // Samples the machine through /proc on the system clock.
  Sampler();
  // Samples through `load` on `clock` (tests); `clock` must outlive every copy.
  explicit Sampler(std::unique_ptr<system_load::Sampler> load,
                   const timekeeping::Clock& clock = timekeeping::system_clock());

  // One reading: CPU percent of all processors since the previous CPU refresh, clamped to 0 to
  // 100 (none on the first refresh, within 200 ms of the last one, or when the system reports
  // none) and memory percent (none when the total is unknown); no reading at all when both are
  // absent or the sampler is poisoned. Callable from any thread.
  std::optional<Telemetry> sample() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace metrics
