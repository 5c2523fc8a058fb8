// The desktop's calendar, reminder and contact stores, as the personal-sources bridge uses them:
// authorization status and permission prompts, calendars and reminder lists, events, incomplete
// reminders, contacts accounts and contacts, and change notifications.
//
// The home platform serves these from its own frameworks. Here they are reached through the
// interfaces below: the file-backed stand-in of personal_sources_fixture serves them on Linux and
// tests use a fake. The code above this layer does not know which one it talks to.
//
// Authorization status values follow the home platform's numbering: 0 not determined,
// 1 restricted, 2 denied, 3 full access (authorized, for contacts), 4 write-only (limited, for
// contacts); a system may report other values.
//
// Thread-safety: a System may be used from any thread. A store is used by one thread at a time
// (its owner's work queue); its call-backs and change notifications arrive on other threads.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace personal_sources {

// A point in time, to the microsecond.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// What a calendar of the event store holds.
enum class CalendarEntity { event, reminder };

// A calendar (events) or a reminder list (reminders).
struct Calendar {
  std::string identifier;
  std::string title;
};

// One event, or one occurrence of a recurring event: every occurrence shares its item identifier.
struct Event {
  std::optional<std::string> calendar;  // the calendar's identifier, when the event has one
  std::string item_identifier;
  std::optional<std::string> title;
  std::optional<Instant> start;
  std::optional<Instant> end;
  bool all_day = false;
};

// A due date as a reminder keeps it: calendar fields, any of which may be missing. The time zone
// is given by its offset from UTC; without one the current calendar (local time) applies.
struct DateComponents {
  std::optional<int> year;
  std::optional<int> month;
  std::optional<int> day;
  std::optional<int> hour;
  std::optional<int> minute;
  std::optional<int> second;
  std::optional<int> utc_offset_seconds;
};

struct Reminder {
  std::optional<std::string> list;  // the reminder list's identifier, when it has one
  std::string item_identifier;
  std::optional<std::string> title;
  bool completed = false;
  std::optional<DateComponents> due;
  int priority = 0;
};

// A contacts account.
struct Container {
  std::string identifier;
  std::optional<std::string> name;
};

// The five fields of a contact that the bridge may read; the others are never fetched.
struct Contact {
  std::string identifier;
  std::string given_name;
  std::string family_name;
  std::string organization_name;
  std::string job_title;
};

// The answer to a permission prompt: called once, on any thread, with the granted flag and the
// error the system reported (null when none).
using AccessCallback = std::function<void(bool granted, std::exception_ptr error)>;

// A change-notification subscription; destroying it unsubscribes, after which the notification
// function is no longer called.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) {
    other.cancel_ = nullptr;
  }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

 private:
  std::function<void()> cancel_;
};

// The calendar-and-reminder store.
class EventStore {
 public:
  virtual ~EventStore() = default;

  // Asks for full access to events or reminders (systems of major version 14 and later); shows
  // the system prompt if needed.
  virtual void request_full_access(CalendarEntity entity, AccessCallback done) = 0;
  // Asks for access to events or reminders the way earlier systems do.
  virtual void request_access(CalendarEntity entity, AccessCallback done) = 0;
  // The current calendars or reminder lists, in the store's order. Throws on a store failure.
  virtual std::vector<Calendar> calendars(CalendarEntity entity) = 0;
  // Calls `each` synchronously, on the calling thread, once per event of the given calendars that
  // the store selects for [start, end), until `each` returns false.
  virtual void enumerate_events(Instant start, Instant end,
                                const std::vector<std::string>& calendars,
                                const std::function<bool(const Event&)>& each) = 0;
  // Fetches the incomplete reminders due in the window from the given lists. Returns at once;
  // `done` is called once, on another thread, with the reminders or with none when the fetch
  // failed.
  virtual void fetch_incomplete_reminders(
      Instant start, Instant end, const std::vector<std::string>& lists,
      std::function<void(std::optional<std::vector<Reminder>>)> done) = 0;
  // Calls `changed`, on some thread, after any change of this store's data.
  virtual Subscription observe_changes(std::function<void()> changed) = 0;
};

// The contact store.
class ContactStore {
 public:
  virtual ~ContactStore() = default;

  // Asks for access to contacts; shows the system prompt if needed.
  virtual void request_access(AccessCallback done) = 0;
  // Every contacts account, in the store's order. Throws on a store failure.
  virtual std::vector<Container> containers() = 0;
  // Calls `each` synchronously once per contact of the account until `each` returns false.
  // Throws on a store failure.
  virtual void enumerate_contacts(const std::string& container,
                                  const std::function<bool(const Contact&)>& each) = 0;
  // Calls `changed`, on some thread, after any change of any contact store's data.
  virtual Subscription observe_changes(std::function<void()> changed) = 0;
};

// The system: authorization status at class level (no store, no prompt) and the stores.
class System {
 public:
  virtual ~System() = default;

  virtual int calendar_authorization(CalendarEntity entity) = 0;
  virtual int contact_authorization() = 0;
  // The major version of the operating system, which decides how access is asked for.
  virtual int os_major_version() = 0;
  virtual std::unique_ptr<EventStore> make_event_store() = 0;
  virtual std::unique_ptr<ContactStore> make_contact_store() = 0;
};

// The instant a due date names: hours, minutes and seconds default to 0 and out-of-range fields
// carry over (month 13 is January of the next year), as the platform's calendars do. None when
// the year, month or day is missing, the year lies outside -30000 to 30000 or the
// date beyond what an Instant holds.
std::optional<Instant> date_from_components(const DateComponents& components);

}  // namespace personal_sources
