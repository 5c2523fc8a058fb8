/*
 * Decides whether the worker takes jobs and keeps the latest decision in a state shared by all
 * copies of a Controller. A refresh looks for the pause marker, takes the CPU, memory and power
 * readings that are due, runs them through the pure status() decision and stores the result, which
 * the GPU check may still turn down. Readings stay in the state between refreshes, so a refresh
 * that measures nothing decides on the previous ones. In server mode only the marker counts and
 * nothing is sampled.
 */
#include "worker/worker_desktop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/process_priority.hpp"
#include "worker/prepared.hpp"
#include "worker/worker_capacity.hpp"
#include "worker/worker_config.hpp"

namespace worker_desktop {
namespace {

using wire::AdmissionPriority;
using Instant = std::chrono::steady_clock::time_point;

// Sampling CPU and memory more often than this gives no better picture of the machine's load.
constexpr std::chrono::seconds kSamplingInterval{2};
// The power source is asked again only after more than this many whole seconds.
constexpr std::chrono::seconds kProbeInterval{4};
// The nice value of a desktop worker.
constexpr int kDesktopNice = 10;

// Turns NaN and infinity into no reading, so a status carries only real numbers.
std::optional<double> finite(std::optional<double> reading) {
  if (reading && std::isfinite(*reading)) return reading;
  return std::nullopt;
}

// First matching rule of the desktop decision.
AdmissionReason desktop_reason(const DesktopConfig& desktop, bool manual_pause,
                               std::optional<double> cpu, std::optional<double> memory,
                               std::optional<bool> on_battery) {
  if (manual_pause) return AdmissionReason::manual_pause;
  // An empty optional does not equal true, so an unknown power source falls through to the next
  // rule instead of counting as battery.
  if (desktop.pause_on_battery && on_battery == true) return AdmissionReason::on_battery;
  if (desktop.pause_on_battery && !on_battery) return AdmissionReason::power_unknown;
  if (!cpu) return AdmissionReason::warming_up;
  if (!memory) return AdmissionReason::telemetry_unavailable;
  // A comparison with NaN is false, so "not below the threshold" also catches it.
  if (!std::isfinite(*cpu) || !(*cpu < desktop.cpu_pause_percent)) {
    return AdmissionReason::cpu_busy;
  }
  if (!std::isfinite(*memory) || !(*memory < desktop.memory_pause_percent)) {
    return AdmissionReason::memory_busy;
  }
  return AdmissionReason::ready;
}

// The status a controller starts from, before anything was measured.
Status first_status(const DesktopConfig& desktop, std::uint32_t jobs, AdmissionPriority priority) {
  // status() also starts from this record, so the limits copied here appear in every later
  // decision as well as in the first one.
  Status first;
  first.priority = priority;
  if (!desktop.enabled) {
    first.enabled = false;
    first.accepting_jobs = true;
    first.reason = AdmissionReason::server;
    first.max_jobs = jobs;
    first.max_cpu_threads = 2;
    first.pause_on_battery = false;
    return first;
  }
  first.enabled = true;
  first.accepting_jobs = false;
  first.reason =
      desktop.pause_on_battery ? AdmissionReason::power_unknown : AdmissionReason::warming_up;
  first.max_jobs = std::min(desktop.max_jobs, jobs);
  first.max_cpu_threads = desktop.max_cpu_threads;
  first.cpu_pause_percent = desktop.cpu_pause_percent;
  first.memory_pause_percent = desktop.memory_pause_percent;
  first.gpu_pause_percent = desktop.gpu_pause_percent;
  first.gpu_memory_pause_percent = desktop.gpu_memory_pause_percent;
  first.pause_on_battery = desktop.pause_on_battery;
  return first;
}

// False for a null tool set as well, which is what lets refresh() dereference the pointer after
// this test.
bool has_available_gpu(const worker_capacity::ToolSetGpus* gpus) {
  if (gpus == nullptr) return false;
  const std::vector<worker_capacity::Gpu> devices = gpus->devices();
  return std::any_of(devices.begin(), devices.end(),
                     [](const worker_capacity::Gpu& gpu) { return gpu.available; });
}

}  // namespace

Settings Settings::of(const config::WorkerConfig& config, const worker::Prepared& prepared) {
  Settings settings;
  settings.desktop = config.desktop;
  settings.slots = config.slots;
  settings.database = config.database;
  settings.gpus = worker_capacity::gpus_of(prepared.media_tools.get());
  return settings;
}

Status status(const DesktopConfig& desktop, std::uint32_t jobs, AdmissionPriority priority,
              bool manual_pause, std::optional<double> cpu_percent,
              std::optional<double> memory_percent, std::optional<bool> on_battery) {
  Status decided = first_status(desktop, jobs, priority);
  if (!desktop.enabled) {
    decided.accepting_jobs = !manual_pause;
    decided.reason = manual_pause ? AdmissionReason::manual_pause : AdmissionReason::server;
    return decided;
  }
  decided.cpu_percent = finite(cpu_percent);
  decided.memory_percent = finite(memory_percent);
  decided.on_battery = on_battery;
  // The decision gets the raw readings, not the filtered ones stored above. A NaN CPU value is
  // thus reported as cpu_busy; filtered, it would look like a missing reading and give warming_up.
  decided.reason = desktop_reason(desktop, manual_pause, cpu_percent, memory_percent, on_battery);
  decided.accepting_jobs = decided.reason == AdmissionReason::ready;
  return decided;
}

std::uint32_t admission_slots(const Settings& settings) {
  if (!settings.desktop.enabled) return settings.slots;
  std::uint32_t available = 0;
  if (settings.gpus != nullptr) {
    for (const worker_capacity::Gpu& gpu : settings.gpus->devices()) {
      if (gpu.available) ++available;
    }
  }
  // With 3 available GPUs, max_jobs 2 and 4 slots the result is 2. With no GPU the count is raised
  // to 1, so a machine without one can still run a job.
  available = std::clamp<std::uint32_t>(available, 1, 8);
  return std::min({available, settings.desktop.max_jobs, settings.slots});
}

std::uint32_t admission_slots(const config::WorkerConfig& config,
                              const worker::Prepared& prepared) {
  return admission_slots(Settings::of(config, prepared));
}

std::optional<bool> parse_mac_power(std::string_view text) {
  // Without a newline find() gives npos and the whole text is the line.
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line == "Now drawing from 'AC Power'") return false;
  if (line == "Now drawing from 'Battery Power'") return true;
  return std::nullopt;
}

// Only the last extension is replaced; a database name without one gets the new extension
// appended.
std::filesystem::path pause_marker(const std::filesystem::path& database) {
  std::filesystem::path marker = database;
  marker.replace_extension("paused");
  return marker;
}

bool manually_paused(const std::filesystem::path& marker) {
  // lstat does not follow links, so a link counts as a marker whatever it points to. errno is read
  // right after the call, before anything else can overwrite it.
  struct stat info {};
  if (::lstat(marker.c_str(), &info) == 0) return true;
  // Only a marker known to be absent lets work in; anything unreadable errs on the side of pause.
  return errno != ENOENT;
}

// ---------------------------------------------------------------------------------------------

struct Controller::State {
  State(const DesktopConfig& desktop, std::uint32_t jobs, AdmissionPriority priority, Host host)
      : clock(host.clock),
        power(std::move(host.power)),
        priority(priority),
        sampler(host.sampler ? std::move(host.sampler)
                             : std::make_shared<system_load::ProcSampler>()),
        current(first_status(desktop, jobs, priority)) {}

  // A plain pointer: the host's clock must outlive every copy of the controller. This and the next
  // two members are const after construction, so they are read without the mutex.
  const timekeeping::Clock* const clock;
  const power_probe::Probe power;
  const AdmissionPriority priority;

  std::mutex mutex;
  // Guarded by mutex:
  std::shared_ptr<system_load::Sampler> sampler;
  Status current;
  // The readings outlive the refresh that took them, and an empty one means not measured yet or
  // not available.
  std::optional<double> cpu_reading;
  std::optional<double> memory_reading;
  // Empty until the first measurement, which makes the first desktop refresh measure at once; the
  // same holds for probed_at.
  std::optional<Instant> sampled_at;
  std::optional<Instant> probed_at;
  std::optional<bool> on_battery;
};

Controller Controller::start(const Settings& settings, Host host) {
  AdmissionPriority priority = AdmissionPriority::not_requested;
  if (settings.desktop.enabled) {
    priority = process_priority::set_nice_everywhere(kDesktopNice) ? AdmissionPriority::applied
                                                                   : AdmissionPriority::unavailable;
  }
  return Controller(settings.desktop, admission_slots(settings), priority, std::move(host));
}

Controller Controller::start(const config::WorkerConfig& config, const worker::Prepared& prepared,
                             Host host) {
  return start(Settings::of(config, prepared), std::move(host));
}

Controller::Controller(const DesktopConfig& desktop, std::uint32_t jobs, AdmissionPriority priority,
                       Host host)
    : state_(std::make_shared<State>(desktop, jobs, priority, std::move(host))) {}

Status Controller::refresh(const Settings& settings) {
  State& state = *state_;
  // One instant serves the whole refresh, so both intervals are judged against the same time.
  const Instant began = state.clock->now_steady();
  // Looked up on each refresh, without an interval, so adding or removing the marker takes effect
  // at the next one.
  const bool paused = manually_paused(pause_marker(settings.database));

  if (!settings.desktop.enabled) {
    Status decided = worker_desktop::status(settings.desktop, settings.slots, state.priority,
                                            paused, std::nullopt, std::nullopt, std::nullopt);
    std::lock_guard lock(state.mutex);
    state.current = decided;
    return decided;
  }

  bool probe_due = false;
  {
    // The sampler is shared by all copies of the controller, so its refresh and the reads that
    // follow stay under one lock.
    std::lock_guard lock(state.mutex);
    if (!state.sampled_at || began - *state.sampled_at >= kSamplingInterval) {
      state.sampler->refresh();
      state.sampled_at = began;
      std::optional<double> cpu = state.sampler->cpu_usage();
      // NaN passes through the clamp unchanged and is judged busy by the decision.
      state.cpu_reading = cpu ? std::optional<double>(std::clamp(*cpu, 0.0, 100.0)) : std::nullopt;
      // A total of 0 means no reading, which avoids a division by zero and leads to
      // telemetry_unavailable. Otherwise 6 units used of 8 give 75.0.
      const system_load::Memory memory = state.sampler->memory();
      state.memory_reading = memory.total == 0
                                 ? std::nullopt
                                 : std::optional<double>(static_cast<double>(memory.used) * 100.0 /
                                                         static_cast<double>(memory.total));
    }
    // Elapsed time is floored to whole seconds and must exceed 4, so 4.9 s is not due and 5.0 s
    // is. The sampling test above is different: exactly 2 s is already due.
    probe_due = !state.probed_at ||
                std::chrono::floor<std::chrono::seconds>(began - *state.probed_at) > kProbeInterval;
  }

  if (probe_due) {
    std::optional<std::string> text = power_probe::query(state.power);
    // A failed query or unfamiliar text replaces the earlier reading with unknown. With the
    // battery rule on, that pauses work until a later probe succeeds.
    std::optional<bool> reading = text ? parse_mac_power(*text) : std::nullopt;
    std::lock_guard lock(state.mutex);
    state.on_battery = reading;
    // Set to the start of the refresh, so time spent inside the probe counts towards the interval.
    state.probed_at = began;
  }

  // Counted afresh each time, because the number of available GPUs can differ from the one at
  // start.
  const std::uint32_t jobs = admission_slots(settings);
  Status decided;
  {
    std::lock_guard lock(state.mutex);
    // The qualified name is needed: inside the class, plain status would find the member function
    // instead.
    decided = worker_desktop::status(settings.desktop, jobs, state.priority, paused,
                                     state.cpu_reading, state.memory_reading, state.on_battery);
    state.current = decided;
  }

  // The order matters. The load query, which may run a tool, is made only for a status that would
  // accept work, and the GPU test before it rules out a null pointer. Without an available GPU the
  // query is skipped and the decision stands. The lock is already released here because gpu_busy()
  // takes the same non-recursive mutex.
  if (decided.enabled && decided.accepting_jobs && has_available_gpu(settings.gpus) &&
      !settings.gpus->any_device_eligible()) {
    return gpu_busy();
  }
  return decided;
}

Status Controller::refresh(const config::WorkerConfig& config, const worker::Prepared& prepared) {
  return refresh(Settings::of(config, prepared));
}

// Returns a copy made under the lock, so a later refresh does not change what the caller holds.
Status Controller::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->current;
}

Status Controller::gpu_busy() {
  std::lock_guard lock(state_->mutex);
  Status& current = state_->current;
  // A status that already refuses work keeps its reason: manual_pause or cpu_busy is not
  // overwritten by gpu_busy.
  if (current.accepting_jobs) {
    current.accepting_jobs = false;
    current.reason = AdmissionReason::gpu_busy;
  }
  Status answer = current;
  answer.accepting_jobs = false;
  return answer;
}

}  // namespace worker_desktop
