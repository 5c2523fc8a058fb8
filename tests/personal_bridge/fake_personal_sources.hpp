// A scripted stand-in for the desktop's personal stores, for the bridge's unit tests.
//
// The test fills in statuses and data before the work runs, or changes them from hooks that the
// stores call while they work. Prompts are recorded and answered by the test from its own thread.
// Reminder fetches are delivered at once on a thread of their own unless held, then by the test.
// Change notifications are sent by the test.
//
// Data members are guarded by `mutex`; methods take it themselves. Threads started by the fake
// are joined when it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/personal_sources.hpp"

namespace fake {

class PersonalSources final : public personal_sources::System {
 public:
  // A prompt the stores showed: which call ("full_access event", "access reminder",
  // "contacts"), and the call-back to answer it with.
  struct Prompt {
    std::string call;
    personal_sources::AccessCallback done;
  };

  ~PersonalSources() override;

  // Statuses: events, reminders, contacts.
  std::atomic<int> events_status{3};
  std::atomic<int> reminders_status{3};
  std::atomic<int> contacts_status{3};
  std::atomic<int> os_version{14};

  std::mutex mutex;
  std::vector<personal_sources::Calendar> calendars;
  std::vector<personal_sources::Calendar> reminder_lists;
  std::vector<personal_sources::Event> events;
  // None: the fetch fails.
  std::optional<std::vector<personal_sources::Reminder>> reminders{std::in_place};
  std::vector<personal_sources::Container> containers;
  bool containers_fail = false;
  // Contacts by account identifier, in store order.
  std::map<std::string, std::vector<personal_sources::Contact>> contacts;
  // Called inside calendars() and containers(), and before each event or contact is handed out.
  std::function<void()> on_read;
  // When set, reminder fetches wait for deliver_reminders().
  bool hold_reminders = false;

  // Stores made so far.
  int event_stores_made = 0;
  int contact_stores_made = 0;

  // Waits until `count` prompts were shown, then returns them; empty when the time ran out.
  std::vector<Prompt> wait_for_prompts(std::size_t count,
                                       std::chrono::seconds timeout = std::chrono::seconds(10));
  // Waits until `count` reminder fetches are held; false when the time ran out.
  bool wait_for_held(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10));
  // Delivers the held reminder fetches, on this thread.
  void deliver_reminders();
  // Sends a change notification of the event stores or of the contact stores.
  void notify_events_changed();
  void notify_contacts_changed();
  // Window and calendars of the last events enumeration or reminders fetch.
  std::optional<std::pair<personal_sources::Instant, personal_sources::Instant>> last_window;
  std::vector<std::string> last_calendars;

  int calendar_authorization(personal_sources::CalendarEntity entity) override;
  int contact_authorization() override;
  int os_major_version() override;
  std::unique_ptr<personal_sources::EventStore> make_event_store() override;
  std::unique_ptr<personal_sources::ContactStore> make_contact_store() override;

  // Used by the fake's stores.
  void record_prompt(std::string call, personal_sources::AccessCallback done);
  void fetch(personal_sources::Instant start, personal_sources::Instant end,
             std::vector<std::string> lists,
             std::function<void(std::optional<std::vector<personal_sources::Reminder>>)> done);
  personal_sources::Subscription subscribe(bool contacts, std::function<void()> changed);
  void read_hook();

 private:
  std::condition_variable prompted_;  // a prompt was shown or a fetch held
  std::vector<Prompt> prompts_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> threads_;
  std::map<int, std::pair<bool, std::function<void()>>> subscribers_;
  int next_subscriber_ = 0;
};

}  // namespace fake
