// The worker's view of its own health, and the watchdog that restarts a stuck worker.
//
// A Monitor owns the one health state of a worker process and the watchdog thread
// "worker-recovery". The watchdog looks every 5 s for three stalls: start-up not finished 300 s
// after start, the heartbeat task not stepping for more than 120 s, and the main loop's progress
// deadline passed. On a stall it records the repair in health.json (on a thread of its own), asks
// the worker to stop through Probe::restart_requested, and ends the process with status 1 if the
// worker has not dropped its Monitor 30 s later. The repair journal carries the repair count, time
// and reason into the next process; nothing else survives.
//
// Probes are cheap reference-counted handles to the state; every copy acts on the same state and
// any thread or task may call any Probe operation at once. progress() and heartbeat_tick() are
// single lock-free stores; the other operations hold a short internal mutex and take no other lock.
// The state lives until the last Probe, the watchdog and any receipt thread are gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "protocol/health_report.hpp"
#include "core/json.hpp"

namespace worker_health {

// Largest health.json that is read.
inline constexpr std::uint64_t kMaxJournalBytes = 4096;

// The content of health.json: what the next process needs to know about past repairs.
struct RepairJournal {
  std::uint64_t repair_count = 0;
  std::optional<std::int64_t> last_repair_at;
  std::optional<RepairReason> repair_reason;

  friend bool operator==(const RepairJournal&, const RepairJournal&) = default;
};
BOOST_DESCRIBE_STRUCT(RepairJournal, (), (repair_count, last_repair_at, repair_reason))

// health.json beside the worker database: its extension replaced by "health.json".
std::filesystem::path journal_path(const std::filesystem::path& database);

// The journal at `path`, or the empty history when it is missing, not private, larger than 4096
// bytes or not a valid journal. The repair count is capped at kMaxCount. Never throws.
RepairJournal read_repair_journal(const std::filesystem::path& path);

// Replaces the journal at `path` durably with the compact JSON of `journal`. The parent directory
// must be private ("worker state directory missing", "worker recovery state directory must be
// private"); other failures are the operating system's. No temporary file is left behind.
void write_repair_journal(const std::filesystem::path& path, const RepairJournal& journal);

// What the monitor runs on. Tests shorten the waits, set the time and catch the forced exit.
struct Settings {
  // Null means the system clock. Must outlive the monitor and every Probe.
  std::shared_ptr<const timekeeping::Clock> clock;
  std::chrono::milliseconds check_interval{std::chrono::seconds(5)};
  // How long a requested restart may take before the process is ended.
  std::chrono::milliseconds exit_grace{std::chrono::seconds(30)};
  // How long stopping the monitor waits for a pending journal write.
  std::chrono::milliseconds receipt_wait{250};
  // Ends the process when a requested restart did not happen; null means _exit(1).
  std::function<void()> force_exit;
};

struct Inner;

class Probe {
 public:
  explicit Probe(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  // Start-up has finished: renews both deadlines and enters ready, or recovering while contact
  // failures are counted.
  void ready() const;
  // The main loop advanced: the progress deadline becomes now + 120 s.
  void progress() const;
  // An update check begins: the progress deadline becomes now + 330 s.
  void update_started() const;
  // The heartbeat task stepped.
  void heartbeat_tick() const;
  // Reports one heartbeat attempt and moves the stage accordingly (draining stays draining).
  void contact(bool succeeded) const;
  // The orderly stop began: the stage becomes draining for good.
  void draining() const;
  // The health record now.
  WorkerHealth snapshot() const;
  // Counts a repair now and returns the journal that records it.
  RepairJournal record_repair(RepairReason reason) const;
  // Records the repair, asks the worker to stop and writes health.json on the thread
  // "worker-recovery-receipt"; a write failure prints one line and changes nothing else.
  void request_restart(RepairReason reason) const;
  // As request_restart, with `action` run on the receipt thread in place of the journal write.
  void request_restart_with(
      RepairReason reason,
      std::function<void(const std::filesystem::path&, const RepairJournal&)> action) const;
  // Completes once a restart has been requested (at once if it already was).
  boost::asio::awaitable<void> restart_requested() const;
  // Whether a restart has been requested.
  bool restart_is_requested() const;
  // The stall the watchdog would act on now, or nullopt.
  std::optional<RepairReason> stall() const;
  // Where this worker's repair journal lives.
  const std::filesystem::path& journal() const;

 private:
  std::shared_ptr<Inner> inner_;
};

class Monitor {
 public:
  // Builds the state seeded from the journal beside `database` and starts the watchdog thread.
  // Throws only when the thread cannot be started (the operating system's error).
  static Monitor start(const std::filesystem::path& database, Settings settings = {});

  Monitor(Monitor&&) noexcept;
  Monitor& operator=(Monitor&&) = delete;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Stops the watchdog and waits for it, then gives a pending journal write up to 250 ms.
  ~Monitor();

  const Probe& probe() const { return probe_; }

 private:
  struct Watchdog;
  Monitor(Probe probe, std::unique_ptr<Watchdog> watchdog);

  Probe probe_;
  std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace worker_health
