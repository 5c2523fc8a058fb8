/*
 * Takes CPU and memory readings from a load source under one mutex, so callers on different
 * threads take turns. Each reading decides from the last refresh time whether the CPU is due, then
 * measures memory, and returns nothing if neither gave a figure. An exception from the source ends
 * the readings of every handle on that state.
 */
#include "telemetry/metrics_sampler.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace metrics {

struct Sampler::State {
  State(std::unique_ptr<system_load::Sampler> source, const timekeeping::Clock& time)
      : load(std::move(source)), clock(time) {}

  std::mutex mutex;
  // Everything below is read and written only while `mutex` is held.
  std::unique_ptr<system_load::Sampler> load;
  const timekeeping::Clock& clock;
  std::optional<std::chrono::steady_clock::time_point> last_cpu_refresh;
  bool poisoned = false;
};

Sampler::Sampler() : Sampler(std::make_unique<system_load::ProcSampler>()) {}

Sampler::Sampler(std::unique_ptr<system_load::Sampler> load, const timekeeping::Clock& clock)
    : state_(std::make_shared<State>(std::move(load), clock)) {}

std::optional<Telemetry> Sampler::sample() const {
  State& state = *state_;
  const std::lock_guard lock(state.mutex);
  if (state.poisoned) return std::nullopt;
  try {
    const auto now = state.clock.now_steady();
    Telemetry reading;
    // After a refresh at 1,000 ms, a call at 1,150 ms skips the CPU and one at 1,200 ms refreshes
    // it. The first call is due because no time is stored yet.
    const bool cpu_due =
        !state.last_cpu_refresh ||
        (now >= *state.last_cpu_refresh && now - *state.last_cpu_refresh >= kMinCpuRefreshInterval);
    if (cpu_due) {
      state.load->refresh_cpu();
      state.last_cpu_refresh = now;
      if (const std::optional<double> usage = state.load->cpu_usage()) {
        reading.cpu_percent = *usage < 0 ? 0.0 : (*usage > 100 ? 100.0 : *usage);
      }
    }
    state.load->refresh_memory();
    const system_load::Memory memory = state.load->memory();
    if (memory.total > 0) {
      // Capping used at total keeps the result at 100 or below; 6 of 8 gives 75.
      const double used = static_cast<double>(std::min(memory.used, memory.total));
      reading.memory_percent = used * 100.0 / static_cast<double>(memory.total);
    }
    if (!reading.cpu_percent && !reading.memory_percent) return std::nullopt;
    return reading;
  } catch (...) {
    // The load source may have been left half refreshed: its figures are not trusted again.
    state.poisoned = true;
    return std::nullopt;
  }
}

}  // namespace metrics
