// The CPU and memory readings a worker's heartbeat carries.
//
// A Sampler is owned by one task (the heartbeat loop); it is not thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "core/job_protocol.hpp"
#include "platform/system_load.hpp"

namespace metrics {

class Sampler {
 public:
  // Samples the machine through /proc.
  Sampler();
  // Samples through `load` (tests).
  explicit Sampler(std::unique_ptr<system_load::Sampler> load);

  // One reading: CPU percent since the previous call (none on the first) and memory percent,
  // each absent when unknown; no reading at all when both are.
  std::optional<Telemetry> sample();

 private:
  std::unique_ptr<system_load::Sampler> load_;
};

}  // namespace metrics
