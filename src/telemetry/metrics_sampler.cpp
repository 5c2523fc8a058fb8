#include "telemetry/metrics_sampler.hpp"

#include <algorithm>
#include <utility>

namespace metrics {

Sampler::Sampler() : load_(std::make_unique<system_load::ProcSampler>()) {}

Sampler::Sampler(std::unique_ptr<system_load::Sampler> load) : load_(std::move(load)) {}

std::optional<Telemetry> Sampler::sample() {
  load_->refresh();
  Telemetry reading;
  reading.cpu_percent = load_->cpu_usage();
  const system_load::Memory memory = load_->memory();
  if (memory.total > 0) {
    const double used = static_cast<double>(std::min(memory.used, memory.total));
    reading.memory_percent = used * 100.0 / static_cast<double>(memory.total);
  }
  if (!reading.cpu_percent && !reading.memory_percent) return std::nullopt;
  return reading;
}

}  // namespace metrics
