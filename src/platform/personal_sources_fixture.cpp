/*
 * Serves calendar, reminder and contact data out of one JSON file behind the personal_sources
 * interfaces. open() builds a System around one Shared object, and the stores it makes hold that
 * same object, so a prompt answered through a store shows in the System's status. Store calls
 * decode the file again and convert its records, with no cache between calls. Two threads work
 * behind them: a call-back thread runs prompt answers and reminder fetches in the order posted,
 * and a watcher thread, started by the first subscription, compares snapshots of the file and runs
 * the change functions itself. Shared's mutex guards the answers and subscribers, and the watcher
 * holds it while notifying.
 */
#include "platform/personal_sources_fixture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

namespace personal_sources_fixture {

using personal_sources::AccessCallback;
using personal_sources::CalendarEntity;
using personal_sources::Instant;

// The fixture file's records. Every key may be left out.
enum class PromptAnswer { granted, denied, error, never };
VELNOR_WIRE_ENUM(PromptAnswer, "granted", "denied", "error", "never")

struct FixtureAuthorization {
  int events = 0;
  int reminders = 0;
  int contacts = 0;
};
BOOST_DESCRIBE_STRUCT(FixtureAuthorization, (), (events, reminders, contacts))
constexpr json::Options json_options(const FixtureAuthorization*) { return {.defaulted = "*"}; }

// An entity left out stays distinct from a scripted one here; prompt() then treats it like
// "error".
struct FixturePrompts {
  std::optional<PromptAnswer> events;
  std::optional<PromptAnswer> reminders;
  std::optional<PromptAnswer> contacts;
};
BOOST_DESCRIBE_STRUCT(FixturePrompts, (), (events, reminders, contacts))

struct FixtureCalendar {
  std::string identifier;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(FixtureCalendar, (), (identifier, title))
constexpr json::Options json_options(const FixtureCalendar*) { return {.defaulted = "title"}; }

struct FixtureRecurrence {
  // Zero or a negative value means the event does not recur, and count is then ignored.
  std::int64_t every_seconds = 0;
  // Counts the first occurrence too: 5 gives the event itself and four repeats. With a positive
  // step, 0 yields no occurrence at all for an event that has both times.
  std::uint32_t count = 1;
};
BOOST_DESCRIBE_STRUCT(FixtureRecurrence, (), (every_seconds, count))

struct FixtureEvent {
  // An event without a calendar passes the calendar filter whatever the caller selected.
  std::optional<std::string> calendar;
  std::string item_identifier;
  std::optional<std::string> title;
  // Kept as text and parsed only during enumeration, so a malformed time does not stop the file
  // from loading; it makes enumerate_events throw when it reaches that event.
  std::optional<std::string> start;
  std::optional<std::string> end;
  bool all_day = false;
  std::optional<FixtureRecurrence> recurrence;
};
BOOST_DESCRIBE_STRUCT(FixtureEvent, (),
                      (calendar, item_identifier, title, start, end, all_day, recurrence))
constexpr json::Options json_options(const FixtureEvent*) { return {.defaulted = "all_day"}; }

struct FixtureDue {
  std::optional<int> year;
  std::optional<int> month;
  std::optional<int> day;
  std::optional<int> hour;
  std::optional<int> minute;
  std::optional<int> second;
  std::optional<int> utc_offset_seconds;
};
BOOST_DESCRIBE_STRUCT(FixtureDue, (), (year, month, day, hour, minute, second, utc_offset_seconds))

struct FixtureReminder {
  std::optional<std::string> list;
  std::string item_identifier;
  std::optional<std::string> title;
  bool completed = false;
  std::optional<FixtureDue> due;
  int priority = 0;
};
BOOST_DESCRIBE_STRUCT(FixtureReminder, (), (list, item_identifier, title, completed, due, priority))
constexpr json::Options json_options(const FixtureReminder*) {
  return {.defaulted = "completed priority"};
}

struct FixtureContainer {
  std::string identifier;
  std::optional<std::string> name;
};
BOOST_DESCRIBE_STRUCT(FixtureContainer, (), (identifier, name))

struct FixtureContact {
  // Matched by exact text against the identifier the caller passes; nothing checks that the
  // containers list has such an entry.
  std::string container;
  std::string identifier;
  std::string given_name;
  std::string family_name;
  std::string organization_name;
  std::string job_title;
};
BOOST_DESCRIBE_STRUCT(FixtureContact, (),
                      (container, identifier, given_name, family_name, organization_name,
                       job_title))
constexpr json::Options json_options(const FixtureContact*) {
  return {.defaulted = "given_name family_name organization_name job_title"};
}

// The default values double as the empty machine that load() returns without a directory or file,
// so changing one changes what such a machine reports.
struct Fixture {
  int os_version = 14;
  FixtureAuthorization authorization;
  FixturePrompts prompts;
  std::vector<FixtureCalendar> calendars;
  std::vector<FixtureCalendar> reminder_lists;
  std::vector<FixtureEvent> events;
  std::vector<FixtureReminder> reminders;
  std::vector<FixtureContainer> containers;
  std::vector<FixtureContact> contacts;
  bool reminder_fetch_fails = false;
  // Makes listing containers and contacts throw; contact status and prompts still work.
  bool contacts_fail = false;
};
BOOST_DESCRIBE_STRUCT(Fixture, (),
                      (os_version, authorization, prompts, calendars, reminder_lists, events,
                       reminders, containers, contacts, reminder_fetch_fails, contacts_fail))
constexpr json::Options json_options(const Fixture*) { return {.defaulted = "*"}; }

namespace {

// A fixture is test data of modest size; anything larger is refused rather than read.
constexpr std::uintmax_t kMaxFixtureBytes = 16 * 1024 * 1024;

// The status a granted or denied prompt leaves behind.
constexpr int kFullAccess = 3;
constexpr int kDenied = 2;

// Reminders belong to the calendar side, so a change to them notifies the event store's observers.
enum class Side { calendar, contact };

// Index of each entity in per-entity tables: events, reminders, contacts.
constexpr std::size_t kEvents = 0;
constexpr std::size_t kReminders = 1;
constexpr std::size_t kContacts = 2;

std::size_t index_of(CalendarEntity entity) {
  return entity == CalendarEntity::event ? kEvents : kReminders;
}

// The file's text, or none when it does not exist.
std::optional<std::string> read_fixture_text(const std::filesystem::path& path) {
  // The error_code form lets an absent file be told apart from real failures such as a denied
  // permission, which are thrown.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (error) {
    throw errors::context_io("read personal-sources fixture",
                             std::make_exception_ptr(errors::OsError(error.value())));
  }
  // A file of exactly 16777216 bytes is still accepted.
  if (size > kMaxFixtureBytes) throw errors::fixed_message("personal-sources fixture too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw errors::fixed_message("read personal-sources fixture");
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may shrink between the size check and the read; cutting the text to the bytes
  // received keeps padding zeros out of the decoder.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The fixture as it is now; an empty machine without a directory or a file. Throws when the file
// cannot be read or decoded.
Fixture load(const std::optional<std::filesystem::path>& directory) {
  if (!directory) return {};
  const auto text = read_fixture_text(*directory / kFileName);
  // Only an absent file counts as empty. A file that exists with no content still goes to the
  // decoder.
  if (!text) return {};
  return errors::with_context("read personal-sources fixture",
                              [&] { return json::from_text<Fixture>(*text); });
}

Instant instant_of(const std::string& text) {
  const auto seconds = timekeeping::parse_iso(text);
  if (!seconds) throw errors::fixed_message("invalid time in personal-sources fixture");
  return Instant(std::chrono::seconds(*seconds));
}

// `first` moved on by `k` steps of `step_seconds`, or nothing when that leaves what an Instant
// holds.
std::optional<Instant> occurrence(Instant first, std::int64_t step_seconds, std::uint32_t k) {
  std::int64_t offset = 0;
  std::int64_t micros = 0;
  // The steps run left to right and stop at the first overflow, so no step uses a wrapped value.
  // With a step of 86400 and k = 2 the offset is 172800 seconds, then 172800000000 microseconds,
  // which is added to the first time. k = 0 gives the first time back.
  if (__builtin_mul_overflow(step_seconds, std::int64_t{k}, &offset) ||
      __builtin_mul_overflow(offset, std::int64_t{1'000'000}, &offset) ||
      __builtin_add_overflow(first.time_since_epoch().count(), offset, &micros)) {
    return std::nullopt;
  }
  return Instant(std::chrono::microseconds(micros));
}

// An absent time stays absent, which enumerate_events treats as an event it cannot place; a time
// that is present but malformed throws.
std::optional<Instant> optional_instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return instant_of(*text);
}

// What the watcher compares to decide which side changed.
struct Snapshot {
  std::string calendar;
  std::string contact;
};

// Builds the texts from decoded records, so reformatting the file without changing a value is no
// change. The commas keep status pairs apart: 1 and 12 give "1,12,", 11 and 2 give "11,2,". The OS
// version and the prompts are left out, so editing them notifies nobody.
Snapshot snapshot_of(const Fixture& fixture) {
  Snapshot snapshot;
  snapshot.calendar = std::to_string(fixture.authorization.events) + "," +
                      std::to_string(fixture.authorization.reminders) + "," +
                      json::to_text(fixture.calendars) + json::to_text(fixture.reminder_lists) +
                      json::to_text(fixture.events) + json::to_text(fixture.reminders) +
                      (fixture.reminder_fetch_fails ? "1" : "0");
  snapshot.contact = std::to_string(fixture.authorization.contacts) + "," +
                     json::to_text(fixture.containers) + json::to_text(fixture.contacts) +
                     (fixture.contacts_fail ? "1" : "0");
  return snapshot;
}

// One thread that runs the stand-in's call-backs in order, as the system's threads would.
class CallbackThread {
 public:
  CallbackThread() : thread_([this] { run(); }) {}
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;
  // Waits for a running call-back; those not yet started are dropped.
  ~CallbackThread() {
    {
      // Setting the flag under the mutex keeps run() from missing it between testing its condition
      // and going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, so this destructor must not run on the call-back thread.
    thread_.join();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // The condition covers spurious wake-ups as well as tasks posted before the thread first
        // waits.
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        // Tested before the queue is touched, which is what drops the tasks still waiting.
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the mutex released, so a task may post another one. An exception that escapes a
      // task would end the process, as it would leave the thread's function.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// State shared by the System and its stores.
class Shared {
 public:
  explicit Shared(std::optional<std::filesystem::path> directory)
      : directory_(std::move(directory)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // The watcher uses the members, so it is joined before any of them is destroyed.
  ~Shared() { stop_watching(); }

  const std::optional<std::filesystem::path>& directory() const { return directory_; }

  // The status of an entity (index), with a prompt's answer applied while the file's own value
  // is the one it answered; -1 when the file cannot be read.
  int status(std::size_t entity) {
    int base;
    try {
      const Fixture fixture = load(directory_);
      base = entity == kEvents      ? fixture.authorization.events
             : entity == kReminders ? fixture.authorization.reminders
                                    : fixture.authorization.contacts;
    } catch (...) {
      // Callers get a status value rather than an exception, whatever made the load fail.
      return -1;
    }
    std::lock_guard lock(mutex_);
    const auto& answered = answered_[entity];
    // If the file says 0 and the prompt was granted, the record is {0, 3} and the result is 3.
    // Once the file says 2, the bases differ and 2 is returned. The record is not erased, so it
    // applies again if the file goes back to 0.
    if (answered && answered->base == base) return answered->status;
    return base;
  }

  // Shows the scripted prompt of an entity (index).
  void prompt(std::size_t entity, AccessCallback done) {
    Fixture fixture;
    try {
      fixture = load(directory_);
    } catch (...) {
      fail_prompt(std::move(done));
      return;
    }
    const auto& scripted = entity == kEvents      ? fixture.prompts.events
                           : entity == kReminders ? fixture.prompts.reminders
                                                  : fixture.prompts.contacts;
    // Taken from the same load as the script, so the answer is tied to the status the file held at
    // that moment.
    const int base = entity == kEvents      ? fixture.authorization.events
                     : entity == kReminders ? fixture.authorization.reminders
                                            : fixture.authorization.contacts;
    switch (scripted.value_or(PromptAnswer::error)) {
      case PromptAnswer::granted:
      case PromptAnswer::denied: {
        const bool granted = scripted == PromptAnswer::granted;
        {
          std::lock_guard lock(mutex_);
          // Stored before the call-back is posted, so a call-back that asks for the status already
          // sees the answer. An earlier answer for the entity is overwritten.
          answered_[entity] = Answered{base, granted ? kFullAccess : kDenied};
        }
        callbacks_.post([done = std::move(done), granted] { done(granted, nullptr); });
        return;
      }
      case PromptAnswer::error:
        fail_prompt(std::move(done));
        return;
      case PromptAnswer::never:
        // Drops the call-back without calling it; the caller must cope with an answer that does
        // not come.
        return;
    }
  }

  // Posts the failure instead of calling back directly, so the caller is not re-entered from
  // within its own request.
  void fail_prompt(AccessCallback done) {
    callbacks_.post([done = std::move(done)] {
      done(false, std::make_exception_ptr(errors::fixed_message("permission prompt failed")));
    });
  }

  void post(std::function<void()> task) { callbacks_.post(std::move(task)); }

  // Registers a notification function of one side; the returned subscription removes it.
  personal_sources::Subscription subscribe(const std::shared_ptr<Shared>& self, Side side,
                                           std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    // Identifiers only count up, so removing an old subscription cannot hit a newer subscriber.
    const std::uint64_t id = next_subscriber_++;
    subscribers_.emplace(id, std::make_pair(side, std::move(changed)));
    if (!watching_) start_watching();
    // The weak pointer lets a subscription outlive the shared state and keeps it from holding that
    // state alive; removal then does nothing.
    return personal_sources::Subscription([weak = std::weak_ptr<Shared>(self), id] {
      if (auto shared = weak.lock()) {
        // The watcher holds this mutex while notifying, so removal waits for a notification in
        // progress, and the function is not called after removal returns.
        std::lock_guard lock(shared->mutex_);
        shared->subscribers_.erase(id);
      }
    });
  }

 private:
  struct Answered {
    int base;    // the file's status when the prompt was answered
    int status;  // the status the answer left
  };

  // Called with mutex_ held. Without a directory, or when inotify is unavailable, nothing is
  // ever notified.
  void start_watching() {
    // Set before anything can fail, so a failed start is not tried again by later subscriptions.
    watching_ = true;
    if (!directory_) return;
    // Non-blocking, because watch() reads until the queue is empty and must then get an error
    // rather than hang.
    inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The directory is watched, not the file: the file may not exist yet, and replacing it by a
    // rename would leave a watch on the old one.
    if (inotify_fd_ < 0 || wake_fd_ < 0 ||
        ::inotify_add_watch(inotify_fd_, directory_->c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
      close_descriptors();
      return;
    }
    try {
      // The baseline is read after the watch is in place. An edit in between still raises an
      // event, and if the baseline already holds it, the comparison finds no difference.
      last_ = snapshot_of(load(directory_));
    } catch (...) {
      // With no baseline, the first version that can be read counts as a change on both sides.
      last_.reset();
    }
    watcher_ = std::thread([this] { watch(); });
  }

  void stop_watching() {
    // The thread exists only if start_watching() got through all its steps; otherwise there is
    // nothing to wake.
    if (watcher_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
      // Joined before the descriptors are closed, since the thread polls them, and without mutex_
      // held, since the watcher may need it to finish notifying.
      watcher_.join();
    }
    close_descriptors();
  }

  void close_descriptors() {
    // Either descriptor may be -1 when only the other could be opened.
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    inotify_fd_ = wake_fd_ = -1;
  }

  void watch() {
    // Aligned because the bytes are read in place as inotify_event records. The size must hold at
    // least one event with its name, or the read would fail.
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
      pollfd ready[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is looked at first, so file changes pending at shutdown are not reported.
      if (ready[1].revents != 0) return;
      // Gathers a whole burst of events into one comparison, so several writes in quick succession
      // may lead to a single notification.
      bool ours = false;
      for (;;) {
        const ssize_t n = ::read(inotify_fd_, buffer.data(), buffer.size());
        // Normally reached when the queue is drained and the non-blocking read fails; the loop
        // then returns to poll.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
          // Events about the directory itself carry no name, so the length is tested before the
          // name is read.
          if (event->len > 0 && std::string_view(event->name) == kFileName) ours = true;
          // The length includes the padding after the name. The file's name has 21 characters and
          // a terminator; Linux pads that to 32 bytes, so with the 16-byte header the next record
          // starts 48 bytes on.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (ours) compare_and_notify();
    }
  }

  void compare_and_notify() {
    std::optional<Snapshot> now;
    try {
      // A deleted file loads as the empty machine, so deletion is compared, and reported, like any
      // other edit.
      now = snapshot_of(load(directory_));
    } catch (...) {
      return;  // a half-written or broken file: wait for the next write
    }
    std::set<Side> changed;
    if (!last_ || last_->calendar != now->calendar) changed.insert(Side::calendar);
    if (!last_ || last_->contact != now->contact) changed.insert(Side::contact);
    // Updated before notifying. A failed load returns earlier and keeps the old snapshot, so a
    // file that is broken and then restored unchanged notifies nobody.
    last_ = std::move(now);
    std::lock_guard lock(mutex_);
    for (const auto& [id, subscriber] : subscribers_) {
      // Runs on the watcher thread with mutex_ held. The function must not ask for a status,
      // subscribe or remove a subscription, because each of these locks the same mutex and would
      // block. Handing the work to another thread avoids that.
      if (changed.contains(subscriber.first)) subscriber.second();
    }
  }

  const std::optional<std::filesystem::path> directory_;
  std::mutex mutex_;  // guards answered_, subscribers_, watching_; held while notifying
  // Indexed by kEvents, kReminders and kContacts.
  std::optional<Answered> answered_[3];
  // Ordered by identifier, so subscribers are notified in the order they subscribed.
  std::map<std::uint64_t, std::pair<Side, std::function<void()>>> subscribers_;
  std::uint64_t next_subscriber_ = 0;
  bool watching_ = false;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::optional<Snapshot> last_;  // used by the watcher thread only, once it runs
  std::thread watcher_;
  // Declared last and so destroyed first: a running call-back finishes while the other members
  // still exist.
  CallbackThread callbacks_;
};

// Holds no data of its own, only a share of the common state, so it stays usable after the System
// has been released.
class FixtureEventStore final : public personal_sources::EventStore {
 public:
  explicit FixtureEventStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void request_full_access(CalendarEntity entity, AccessCallback done) override {
    // Stays 0 when the file cannot be read, which sends the request down the failing path below.
    int version = 0;
    try {
      version = load(shared_->directory()).os_version;
    } catch (...) {
    }
    // 13 fails here without touching the stored answers; 14 goes on to the scripted prompt.
    if (version < 14) {
      shared_->fail_prompt(std::move(done));
      return;
    }
    shared_->prompt(index_of(entity), std::move(done));
  }

  void request_access(CalendarEntity entity, AccessCallback done) override {
    shared_->prompt(index_of(entity), std::move(done));
  }

  std::vector<personal_sources::Calendar> calendars(CalendarEntity entity) override {
    const Fixture fixture = load(shared_->directory());
    const auto& source =
        entity == CalendarEntity::event ? fixture.calendars : fixture.reminder_lists;
    std::vector<personal_sources::Calendar> out;
    for (const auto& calendar : source) out.push_back({calendar.identifier, calendar.title});
    return out;
  }

  void enumerate_events(Instant start, Instant end, const std::vector<std::string>& calendars,
                        const std::function<bool(const personal_sources::Event&)>& each) override {
    const Fixture fixture = load(shared_->directory());
    const std::set<std::string> selected(calendars.begin(), calendars.end());
    for (const FixtureEvent& source : fixture.events) {
      // An empty selection does not mean all calendars: it lets through only events that name
      // none.
      if (source.calendar && !selected.contains(*source.calendar)) continue;
      personal_sources::Event event{source.calendar,
                                    source.item_identifier,
                                    source.title,
                                    optional_instant(source.start),
                                    optional_instant(source.end),
                                    source.all_day};
      // Without both times the event cannot be tested against the window, so it is delivered once
      // and its recurrence is ignored.
      if (!event.start || !event.end) {
        if (!each(event)) return;
        continue;
      }
      const bool recurs = source.recurrence && source.recurrence->every_seconds > 0;
      const std::uint32_t count = recurs ? source.recurrence->count : 1;
      const std::int64_t step = recurs ? source.recurrence->every_seconds : 0;
      // Occurrences are computed from the first times, not from the previous occurrence, because
      // event.start and event.end are overwritten in the loop.
      const Instant first_start = *event.start;
      const Instant first_end = *event.end;
      for (std::uint32_t k = 0; k < count; ++k) {
        // Occurrences only grow later: the first one past what an Instant holds ends the series.
        event.start = occurrence(first_start, step, k);
        event.end = occurrence(first_end, step, k);
        // The window's end is exclusive. Since later occurrences start later still, the series can
        // stop here instead of running through its full count.
        if (!event.start || !event.end || *event.start >= end) break;
        // For a window from 09:00 to 10:00, an occurrence ending at exactly 09:00 is skipped and
        // one ending at 09:01 is delivered. When the caller returns false, the whole enumeration
        // stops, not just this series.
        if (*event.end > start && !each(event)) return;
      }
    }
  }

  void fetch_incomplete_reminders(
      Instant start, Instant end, const std::vector<std::string>& lists,
      std::function<void(std::optional<std::vector<personal_sources::Reminder>>)> done) override {
    // The task carries copies only: it may run after this store is gone.
    shared_->post([directory = shared_->directory(), start, end,
                   selected = std::set<std::string>(lists.begin(), lists.end()),
                   done = std::move(done)] {
      // Empty means the fetch failed; an engaged but empty vector means that nothing matched.
      std::optional<std::vector<personal_sources::Reminder>> delivered;
      try {
        const Fixture fixture = load(directory);
        if (!fixture.reminder_fetch_fails) {
          delivered.emplace();
          for (const FixtureReminder& source : fixture.reminders) {
            if (source.completed || (source.list && !selected.contains(*source.list))) continue;
            std::optional<personal_sources::DateComponents> due;
            if (source.due) {
              due = personal_sources::DateComponents{source.due->year,
                                                     source.due->month,
                                                     source.due->day,
                                                     source.due->hour,
                                                     source.due->minute,
                                                     source.due->second,
                                                     source.due->utc_offset_seconds};
            }
            const auto at = due ? personal_sources::date_from_components(*due) : std::nullopt;
            // Drops reminders without a due date or whose parts give no instant. Both ends count
            // here, unlike in enumerate_events: a reminder due exactly at the end is kept.
            if (!at || *at < start || *at > end) continue;
            delivered->push_back({source.list, source.item_identifier, source.title,
                                  source.completed, due, source.priority});
          }
        }
      } catch (...) {
        // Discards reminders gathered before the failure, so the caller does not take a partial
        // list for a full one.
        delivered.reset();
      }
      // Outside the try block, so an exception from the call-back itself is not taken for a failed
      // fetch.
      done(std::move(delivered));
    });
  }

  personal_sources::Subscription observe_changes(std::function<void()> changed) override {
    return shared_->subscribe(shared_, Side::calendar, std::move(changed));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class FixtureContactStore final : public personal_sources::ContactStore {
 public:
  explicit FixtureContactStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void request_access(AccessCallback done) override { shared_->prompt(kContacts, std::move(done)); }

  std::vector<personal_sources::Container> containers() override {
    const Fixture fixture = load(shared_->directory());
    // Checked after the load, so a file that cannot be read reports its own error first.
    if (fixture.contacts_fail) throw errors::fixed_message("contact store unavailable");
    std::vector<personal_sources::Container> out;
    for (const auto& container : fixture.containers) {
      out.push_back({container.identifier, container.name});
    }
    return out;
  }

  void enumerate_contacts(
      const std::string& container,
      const std::function<bool(const personal_sources::Contact&)>& each) override {
    const Fixture fixture = load(shared_->directory());
    if (fixture.contacts_fail) throw errors::fixed_message("contact store unavailable");
    for (const FixtureContact& source : fixture.contacts) {
      if (source.container != container) continue;
      const personal_sources::Contact contact{source.identifier, source.given_name,
                                              source.family_name, source.organization_name,
                                              source.job_title};
      // The caller ends the enumeration by returning false.
      if (!each(contact)) return;
    }
  }

  personal_sources::Subscription observe_changes(std::function<void()> changed) override {
    return shared_->subscribe(shared_, Side::contact, std::move(changed));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class FixtureSystem final : public personal_sources::System {
 public:
  explicit FixtureSystem(std::optional<std::filesystem::path> directory)
      : shared_(std::make_shared<Shared>(std::move(directory))) {}

  int calendar_authorization(CalendarEntity entity) override {
    return shared_->status(index_of(entity));
  }
  int contact_authorization() override { return shared_->status(kContacts); }
  int os_major_version() override {
    try {
      return load(shared_->directory()).os_version;
    } catch (...) {
      // An unreadable file gives 0, whereas an absent one gives the default of 14.
      return 0;
    }
  }
  std::unique_ptr<personal_sources::EventStore> make_event_store() override {
    // Each call makes a new store on the same shared state, so stores see each other's prompt
    // answers and share one watcher.
    return std::make_unique<FixtureEventStore>(shared_);
  }
  std::unique_ptr<personal_sources::ContactStore> make_contact_store() override {
    return std::make_unique<FixtureContactStore>(shared_);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<personal_sources::System> open(std::optional<std::filesystem::path> directory) {
  return std::make_shared<FixtureSystem>(std::move(directory));
}

std::shared_ptr<personal_sources::System> from_environment() {
  const char* directory = std::getenv(kDirectoryVariable);
  // A variable set to nothing is treated like an unset one; as a path it would make the file name
  // relative to the working directory.
  if (directory == nullptr || *directory == '\0') return open(std::nullopt);
  return open(std::filesystem::path(directory));
}

}  // namespace personal_sources_fixture
