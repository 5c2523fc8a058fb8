// CPU and memory load of the whole machine.
//
// A Sampler is refreshed now and then; CPU usage is the share of non-idle CPU time between its
// last two refreshes, so the first refresh yields none. ProcSampler reads /proc/stat and
// /proc/meminfo; an unreadable or unexpected file gives no CPU usage and a memory total of 0, never
// an error. The parsers are exposed for tests.
//
// A Sampler is not thread-safe: its owner serialises refresh() and the reads (desktop admission
// does so under its own mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace system_load {

// Cumulative CPU time of all processors, in clock ticks.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle and waiting for I/O
  std::uint64_t total = 0;  // every state but guest time (already counted as user time)
};

// Memory figures in bytes.
struct Memory {
  std::uint64_t used = 0;
  std::uint64_t total = 0;
};

// The aggregate "cpu" line of /proc/stat, or nullopt when the text has none that parses.
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
// Used (total less available) and total memory from /proc/meminfo text, or nullopt without
// MemTotal. Kernels without MemAvailable count free memory as available.
std::optional<Memory> parse_meminfo(std::string_view meminfo);
// Percentage of non-idle time between two readings; nullopt when no time passed or the counters
// went backwards.
std::optional<double> cpu_usage(const CpuTimes& before, const CpuTimes& after);

class Sampler {
 public:
  virtual ~Sampler() = default;
  // Takes new CPU and memory figures.
  virtual void refresh() {
    refresh_cpu();
    refresh_memory();
  }
  // Takes new CPU figures only (the usage then covers the time since the previous CPU refresh).
  virtual void refresh_cpu() {}
  // Takes new memory figures only.
  virtual void refresh_memory() {}
  // Overall CPU usage in percent between the last two refreshes, or nullopt.
  virtual std::optional<double> cpu_usage() const = 0;
  // Memory figures of the last refresh; total 0 when unknown.
  virtual Memory memory() const = 0;
};

class ProcSampler final : public Sampler {
 public:
  void refresh_cpu() override;
  void refresh_memory() override;
  std::optional<double> cpu_usage() const override { return usage_; }
  Memory memory() const override { return memory_; }

 private:
  std::optional<CpuTimes> last_;
  std::optional<double> usage_;
  Memory memory_;
};

}  // namespace system_load
