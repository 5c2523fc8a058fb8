#include "worker/worker_health.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "core/security.hpp"

namespace worker_health {

namespace asio = boost::asio;

namespace {

using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The limits the watchdog applies, in elapsed seconds.
constexpr std::uint64_t kProgressWindow = 120;
constexpr std::uint64_t kUpdateWindow = 330;
constexpr std::uint64_t kHeartbeatWindow = 120;
constexpr std::uint64_t kStartupLimit = 300;

// Linux keeps at most 15 characters of a thread name; a longer one is cut, and a refusal is no
// reason to stop.
void name_thread(std::string_view name) {
  std::string kept(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The stop channel of the watchdog: it carries no messages, only its closing.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }
  // True when the channel closed within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return closed; });
  }
};

}  // namespace

struct Inner {
  std::filesystem::path journal_path;
  std::shared_ptr<const timekeeping::Clock> clock;
  std::chrono::steady_clock::time_point start;

  std::atomic<std::uint64_t> heartbeat_mark{0};
  std::atomic<std::uint64_t> progress_deadline{kProgressWindow};
  std::atomic<bool> ready{false};
  std::atomic<bool> draining{false};
  std::atomic<bool> restart_requested{false};

  std::mutex health_mutex;
  std::optional<std::int64_t> last_successful_contact;
  std::optional<std::int64_t> last_repair_at;
  std::uint64_t repair_count = 0;
  std::uint32_t consecutive_contact_failures = 0;
  HealthStage stage = HealthStage::starting;
  std::optional<RepairReason> repair_reason;

  // The tasks waiting for a restart request. The flag is set before the list is woken, and a
  // waiter looks at the flag again after joining the list, so no request is missed.
  std::mutex waiters_mutex;
  std::list<std::shared_ptr<Waiter>> waiters;

  // The receipt of the last journal write, if one was started.
  std::mutex receipt_mutex;
  std::optional<std::future<void>> receipt;

  // Whole seconds since start; 0 while the clock reads earlier than the start.
  std::uint64_t elapsed() const {
    const auto now = clock->now_steady();
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
  }
  std::int64_t unix_now() const {
    return std::clamp<std::int64_t>(clock->now_unix(), 0, kMaxUnixSeconds);
  }
  // Only under health_mutex.
  HealthStage stage_after_contact(bool succeeded) const {
    if (draining.load(std::memory_order_relaxed)) return HealthStage::draining;
    if (!ready.load(std::memory_order_relaxed)) return HealthStage::starting;
    return succeeded ? HealthStage::ready : HealthStage::recovering;
  }
  void wake_waiters() {
    std::lock_guard lock(waiters_mutex);
    for (const auto& waiter : waiters) waiter->try_send(boost::system::error_code());
  }
};

// --- Records and the journal file ---

std::filesystem::path journal_path(const std::filesystem::path& database) {
  std::filesystem::path path = database;
  path.replace_extension("health.json");
  return path;
}

RepairJournal read_repair_journal(const std::filesystem::path& path) {
  // Whatever is wrong with the file, the worker starts with the empty history and the next
  // repair replaces the file.
  try {
    const security::File file = security::private_file(path);
    if (file.size() > kMaxJournalBytes) return {};
    RepairJournal journal =
        json::from_text<RepairJournal>(security::read_at_most(file, kMaxJournalBytes + 1));
    journal.repair_count = std::min(journal.repair_count, kMaxCount);
    return journal;
  } catch (...) {
    return {};
  }
}

void write_repair_journal(const std::filesystem::path& path, const RepairJournal& journal) {
  if (!path.has_parent_path() || path == path.root_path()) {
    throw errors::fixed_message("worker state directory missing");
  }
  const std::filesystem::path directory = path.parent_path();
  security::DirectoryRefusals refusals;
  refusals.not_directory = "worker recovery state directory must be private";
  refusals.not_private = "worker recovery state directory must be private";
  security::check_private_directory(directory, refusals);

  security::write_private_file(directory, path, json::to_text(journal), ".tmp",
                               /*overwrite=*/true);
}

// --- Probe ---

void Probe::ready() const {
  const std::uint64_t now = inner_->elapsed();
  inner_->progress_deadline.store(saturating_add(now, kProgressWindow), std::memory_order_relaxed);
  inner_->heartbeat_mark.store(now, std::memory_order_relaxed);
  inner_->ready.store(true, std::memory_order_relaxed);
  std::lock_guard lock(inner_->health_mutex);
  inner_->stage =
      inner_->consecutive_contact_failures != 0 ? HealthStage::recovering : HealthStage::ready;
}

void Probe::progress() const {
  inner_->progress_deadline.store(saturating_add(inner_->elapsed(), kProgressWindow),
                                  std::memory_order_relaxed);
}

void Probe::update_started() const {
  inner_->progress_deadline.store(saturating_add(inner_->elapsed(), kUpdateWindow),
                                  std::memory_order_relaxed);
}

void Probe::heartbeat_tick() const {
  inner_->heartbeat_mark.store(inner_->elapsed(), std::memory_order_relaxed);
}

void Probe::contact(bool succeeded) const {
  const std::int64_t now = inner_->unix_now();
  std::lock_guard lock(inner_->health_mutex);
  if (succeeded) {
    inner_->consecutive_contact_failures = 0;
    inner_->last_successful_contact = now;
  } else if (inner_->consecutive_contact_failures < kMaxContactFailures) {
    ++inner_->consecutive_contact_failures;
  }
  inner_->stage = inner_->stage_after_contact(succeeded);
}

void Probe::draining() const {
  inner_->draining.store(true, std::memory_order_relaxed);
  progress();
  std::lock_guard lock(inner_->health_mutex);
  inner_->stage = HealthStage::draining;
}

WorkerHealth Probe::snapshot() const {
  WorkerHealth health;
  health.uptime_seconds = std::min(inner_->elapsed(), kMaxCount);
  std::lock_guard lock(inner_->health_mutex);
  health.stage = inner_->stage;
  health.consecutive_contact_failures = inner_->consecutive_contact_failures;
  health.last_successful_contact = inner_->last_successful_contact;
  health.repair_count = inner_->repair_count;
  health.last_repair_at = inner_->last_repair_at;
  health.repair_reason = inner_->repair_reason;
  return health;
}

RepairJournal Probe::record_repair(RepairReason reason) const {
  const std::int64_t now = inner_->unix_now();
  std::lock_guard lock(inner_->health_mutex);
  inner_->repair_count = std::min(inner_->repair_count + 1, kMaxCount);
  inner_->last_repair_at = now;
  inner_->repair_reason = reason;
  return RepairJournal{inner_->repair_count, inner_->last_repair_at, inner_->repair_reason};
}

void Probe::request_restart(RepairReason reason) const {
  request_restart_with(reason, [](const std::filesystem::path& path, const RepairJournal& journal) {
    try {
      write_repair_journal(path, journal);
    } catch (...) {
      std::fputs("worker recovery receipt unavailable; job journal preserved\n", stderr);
    }
  });
}

void Probe::request_restart_with(
    RepairReason reason,
    std::function<void(const std::filesystem::path&, const RepairJournal&)> action) const {
  const RepairJournal journal = record_repair(reason);
  std::promise<void> receipt;
  {
    std::lock_guard lock(inner_->receipt_mutex);
    inner_->receipt = receipt.get_future();
  }
  inner_->restart_requested.store(true, std::memory_order_release);
  inner_->wake_waiters();

  // The journal is written on its own thread so that the watchdog's grace period starts now. If
  // the thread cannot start, this repair goes unrecorded on disk and the broken receipt releases
  // whoever waits for it.
  try {
    std::thread([path = inner_->journal_path, journal, action = std::move(action),
                 receipt = std::move(receipt)]() mutable {
      name_thread("worker-recovery-receipt");
      try {
        action(path, journal);
      } catch (...) {
      }
      receipt.set_value();
    }).detach();
  } catch (const std::system_error&) {
  }
}

namespace {

// Holds its own reference to the state: the Probe it was asked through may be gone before the
// wait ends.
asio::awaitable<void> wait_for_restart(std::shared_ptr<Inner> inner) {
  if (inner->restart_requested.load(std::memory_order_acquire)) co_return;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, 1);
  std::list<std::shared_ptr<Waiter>>::iterator place;
  {
    std::lock_guard lock(inner->waiters_mutex);
    if (inner->restart_requested.load(std::memory_order_acquire)) co_return;
    place = inner->waiters.insert(inner->waiters.end(), waiter);
  }
  // Leaves the list however the wait ends, cancellation included.
  struct Leave {
    Inner& inner;
    std::list<std::shared_ptr<Waiter>>::iterator place;
    ~Leave() {
      std::lock_guard lock(inner.waiters_mutex);
      inner.waiters.erase(place);
    }
  } leave{*inner, place};
  while (!inner->restart_requested.load(std::memory_order_acquire)) {
    co_await waiter->async_receive(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> Probe::restart_requested() const { return wait_for_restart(inner_); }

bool Probe::restart_is_requested() const {
  return inner_->restart_requested.load(std::memory_order_acquire);
}

std::optional<RepairReason> Probe::stall() const {
  const std::uint64_t now = inner_->elapsed();
  if (inner_->ready.load(std::memory_order_relaxed)) {
    const std::uint64_t mark = inner_->heartbeat_mark.load(std::memory_order_relaxed);
    if (now > mark && now - mark > kHeartbeatWindow) return RepairReason::heartbeat_stalled;
    if (now > inner_->progress_deadline.load(std::memory_order_relaxed)) {
      return RepairReason::worker_control_stalled;
    }
    return std::nullopt;
  }
  if (now > kStartupLimit) return RepairReason::startup_stalled;
  return std::nullopt;
}

const std::filesystem::path& Probe::journal() const { return inner_->journal_path; }

// --- Monitor and the watchdog thread ---

struct Monitor::Watchdog {
  std::shared_ptr<Inner> inner;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::thread thread;
  std::chrono::milliseconds receipt_wait{};
};

namespace {

void watch(Probe probe, std::shared_ptr<StopSignal> stop, Settings settings) {
  name_thread("worker-recovery");
  while (true) {
    if (stop->wait_for(settings.check_interval)) return;
    if (const std::optional<RepairReason> reason = probe.stall()) {
      probe.request_restart(*reason);
      break;
    }
  }
  // One restart per life: from here on the watchdog only waits for the worker to stop.
  if (stop->wait_for(settings.exit_grace)) return;
  if (settings.force_exit) {
    settings.force_exit();
  } else {
    ::_exit(1);
  }
}

}  // namespace

Monitor::Monitor(Probe probe, std::unique_ptr<Watchdog> watchdog)
    : probe_(std::move(probe)), watchdog_(std::move(watchdog)) {}

Monitor::Monitor(Monitor&&) noexcept = default;

Monitor Monitor::start(const std::filesystem::path& database, Settings settings) {
  auto inner = std::make_shared<Inner>();
  inner->journal_path = journal_path(database);
  inner->clock = settings.clock ? settings.clock
                                : std::shared_ptr<const timekeeping::Clock>(
                                      std::shared_ptr<void>(), &timekeeping::system_clock());
  inner->start = inner->clock->now_steady();
  const RepairJournal history = read_repair_journal(inner->journal_path);
  inner->repair_count = history.repair_count;
  inner->last_repair_at = history.last_repair_at;
  inner->repair_reason = history.repair_reason;

  auto watchdog = std::make_unique<Watchdog>();
  watchdog->inner = inner;
  Probe probe(std::move(inner));
  watchdog->receipt_wait = settings.receipt_wait;
  try {
    watchdog->thread = std::thread(watch, probe, watchdog->stop, std::move(settings));
  } catch (const std::system_error& error) {
    throw errors::OsError(error.code().value());
  }
  return Monitor(std::move(probe), std::move(watchdog));
}

Monitor::~Monitor() {
  if (!watchdog_) return;  // moved from
  watchdog_->stop->close();
  if (watchdog_->thread.joinable()) watchdog_->thread.join();
  // An orderly stop after a repair gives the journal write a moment to finish.
  Inner& inner = *watchdog_->inner;
  std::lock_guard lock(inner.receipt_mutex);
  if (std::optional<std::future<void>> receipt = std::exchange(inner.receipt, {})) {
    receipt->wait_for(watchdog_->receipt_wait);
  }
}

}  // namespace worker_health
