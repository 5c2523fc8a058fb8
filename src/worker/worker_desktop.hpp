// Desktop admission: whether the worker may take more work now, and how many jobs it may run.
//
// In server mode (the `desktop` table not enabled) the worker admits up to its slots unless it is
// paused by hand. In desktop mode it lowers its scheduling priority once at start and admits work
// only while the machine's CPU and memory load stay below the table's thresholds, it draws mains
// power (with the battery rule), and at least one of its available GPUs is eligible under the GPU
// thresholds. A file beside the worker database with the extension "paused" (the manual pause
// marker) pauses either mode; the worker never creates or removes it.
//
// status() is the decision, a pure function of its inputs. A Controller holds the admission state
// and measures: it is a shared handle, and copies refer to the same state. Every method may be
// called from any thread. The state's mutex is held only for assignments and the sampler refresh,
// never across the power probe or the GPU load query; two refreshes may overlap, and the later
// store wins. refresh() blocks (the power probe may take its whole 2 s), so asynchronous callers
// run it on the blocking pool. The status record and its rules (Status, AdmissionReason) are in
// protocol/capacity_report.hpp, since the coordinator reads them too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol/capacity_report.hpp"
#include "core/clock.hpp"
#include "protocol/wire_enums.hpp"
#include "platform/power_probe.hpp"
#include "platform/system_load.hpp"
#include "worker/desktop_config.hpp"

namespace config {
struct WorkerConfig;
}
namespace worker {
struct Prepared;
}
namespace worker_capacity {
class ToolSetGpus;
}

namespace worker_desktop {

// What admission reads of the worker configuration, gathered for one call.
struct Settings {
  DesktopConfig desktop;
  std::uint32_t slots = 1;
  // The worker database; the manual pause marker is named after it.
  std::filesystem::path database;
  // The GPU side of the current media tool set, or null without one. Must outlive the call.
  const worker_capacity::ToolSetGpus* gpus = nullptr;

  // The settings of `config` with what has been `prepared` for it; `gpus` points into the prepared
  // media tools, so `prepared` must outlive them.
  static Settings of(const config::WorkerConfig& config, const worker::Prepared& prepared);
};

// What a Controller measures with. Tests replace the parts that cannot be controlled here.
struct Host {
  const timekeeping::Clock* clock = &timekeeping::system_clock();
  // Null means the machine's own (/proc) sampler.
  std::shared_ptr<system_load::Sampler> sampler;
  power_probe::Probe power;
};

// The decision. Server mode: `jobs` jobs, no thresholds or readings, `manual_pause` or `server`.
// Desktop mode: the smaller of the table's max_jobs and `jobs`, the table's limits, the finite
// readings, the power reading as given, and the first reason that applies: manual pause, on
// battery or power unknown (battery rule only), no CPU reading (warming up), no memory reading,
// CPU busy, memory busy (a reading equal to its threshold, or one not finite, is busy), else ready.
Status status(const DesktopConfig& desktop, std::uint32_t jobs, wire::AdmissionPriority priority,
              bool manual_pause, std::optional<double> cpu_percent,
              std::optional<double> memory_percent, std::optional<bool> on_battery);

// The admitted job count: `slots` in server mode; in desktop mode the smallest of the table's
// max_jobs, `slots` and the available GPUs of the tool set clamped to 1..8 (no GPU counts as 1).
std::uint32_t admission_slots(const Settings& settings);
std::uint32_t admission_slots(const config::WorkerConfig& config, const worker::Prepared& prepared);

// Reads the first line of the power probe's text: "Now drawing from 'AC Power'" is false (mains),
// "Now drawing from 'Battery Power'" is true, anything else unknown.
std::optional<bool> parse_mac_power(std::string_view text);

// The manual pause marker of the worker database `database` (worker.sqlite3 -> worker.paused).
std::filesystem::path pause_marker(const std::filesystem::path& database);
// True when the marker exists as anything, a dangling link included, or its status cannot be
// read for a reason other than its absence.
bool manually_paused(const std::filesystem::path& marker);

class Controller {
 public:
  // In desktop mode lowers the priority of the whole process to nice 10 (`applied`, or
  // `unavailable` when refused); server mode leaves it (`not_requested`). Then builds the
  // controller with admission_slots() as its job count.
  static Controller start(const Settings& settings, Host host = {});
  static Controller start(const config::WorkerConfig& config, const worker::Prepared& prepared,
                          Host host = {});

  // A controller with its first status: desktop mode starts not accepting (`power_unknown` with
  // the battery rule, else `warming_up`); server mode accepts `jobs` jobs. Nothing is measured.
  Controller(const DesktopConfig& desktop, std::uint32_t jobs, wire::AdmissionPriority priority,
             Host host = {});

  // Measures what is due (CPU and memory at most every 2 s, the power probe after more than 4 s),
  // decides, stores and returns the new status; in desktop mode a status that accepts work is
  // then turned into `gpu_busy` when no available GPU is eligible under the current load. Never
  // throws for anything it measures.
  Status refresh(const Settings& settings);
  Status refresh(const config::WorkerConfig& config, const worker::Prepared& prepared);

  // The current status, without measuring.
  Status status() const;

  // Marks the GPUs as too busy until the next refresh: a status that accepts work becomes
  // `gpu_busy`. Returns the current status, never accepting.
  Status gpu_busy();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace worker_desktop
