/*
 * Serves calendar, reminder and contact reads from data held in one PersonalSources. The two store
 * classes keep only a reference to it, so each store made reads the same lists and adds to the
 * same prompts and subscribers. Data is copied out under the mutex and handed on after its
 * release, so read hooks, item call-backs and reminder call-backs may lock it themselves. Change
 * call-backs are the exception: they run with the mutex held.
 */
#include "fake_personal_sources.hpp"

#include <stdexcept>

namespace fake {
namespace {

std::string entityName(personal_sources::CalendarEntity entity) {
  return entity == personal_sources::CalendarEntity::event ? "event" : "reminder";
}

class EventStore final : public personal_sources::EventStore {
 public:
  explicit EventStore(PersonalSources& fake) : fake_(fake) {}

  void request_full_access(personal_sources::CalendarEntity entity,
                           personal_sources::AccessCallback done) override {
    fake_.record_prompt("full_access " + entityName(entity), std::move(done));
  }
  void request_access(personal_sources::CalendarEntity entity,
                      personal_sources::AccessCallback done) override {
    fake_.record_prompt("access " + entityName(entity), std::move(done));
  }
  std::vector<personal_sources::Calendar> calendars(
      personal_sources::CalendarEntity entity) override {
    // The hook runs before the lock is taken, because read_hook locks the same non-recursive
    // mutex. Lists the hook changes are already seen by this call.
    fake_.read_hook();
    std::lock_guard lock(fake_.mutex);
    return entity == personal_sources::CalendarEntity::event ? fake_.calendars
                                                             : fake_.reminder_lists;
  }
  void enumerate_events(personal_sources::Instant start, personal_sources::Instant end,
                        const std::vector<std::string>& calendars,
                        const std::function<bool(const personal_sources::Event&)>& each) override {
    // The walk uses a snapshot, so a hook that changes the events affects the next enumeration,
    // not this one. The window and calendars are recorded but not applied: an event outside them
    // is handed out too.
    std::vector<personal_sources::Event> events;
    {
      std::lock_guard lock(fake_.mutex);
      events = fake_.events;
      fake_.last_window = {start, end};
      fake_.last_calendars = calendars;
    }
    for (const auto& event : events) {
      fake_.read_hook();
      if (!each(event)) return;
    }
  }
  void fetch_incomplete_reminders(
      personal_sources::Instant start, personal_sources::Instant end,
      const std::vector<std::string>& lists,
      std::function<void(std::optional<std::vector<personal_sources::Reminder>>)> done) override {
    fake_.fetch(start, end, lists, std::move(done));
  }
  personal_sources::Subscription observe_changes(std::function<void()> changed) override {
    return fake_.subscribe(false, std::move(changed));
  }

 private:
  // Not owned: the PersonalSources must outlive each store made from it.
  PersonalSources& fake_;
};

class ContactStore final : public personal_sources::ContactStore {
 public:
  explicit ContactStore(PersonalSources& fake) : fake_(fake) {}

  void request_access(personal_sources::AccessCallback done) override {
    fake_.record_prompt("contacts", std::move(done));
  }
  std::vector<personal_sources::Container> containers() override {
    fake_.read_hook();
    std::lock_guard lock(fake_.mutex);
    // Checked after the hook, so a hook can make this very call fail.
    if (fake_.containers_fail) throw std::runtime_error("contact store failed");
    return fake_.containers;
  }
  void enumerate_contacts(
      const std::string& container,
      const std::function<bool(const personal_sources::Contact&)>& each) override {
    std::vector<personal_sources::Contact> contacts;
    {
      std::lock_guard lock(fake_.mutex);
      const auto found = fake_.contacts.find(container);
      // An unknown container leaves the list empty: nothing is handed out and nothing is thrown.
      if (found != fake_.contacts.end()) contacts = found->second;
    }
    for (const auto& contact : contacts) {
      fake_.read_hook();
      if (!each(contact)) return;
    }
  }
  personal_sources::Subscription observe_changes(std::function<void()> changed) override {
    return fake_.subscribe(true, std::move(changed));
  }

 private:
  PersonalSources& fake_;
};

}  // namespace

PersonalSources::~PersonalSources() {
  // Joined without holding the mutex, since a delivery thread needs it to copy the reminders.
  // Deliveries still held at this point are dropped without calling their call-backs.
  for (auto& thread : threads_) thread.join();
}

int PersonalSources::calendar_authorization(personal_sources::CalendarEntity entity) {
  return entity == personal_sources::CalendarEntity::event ? events_status.load()
                                                           : reminders_status.load();
}

int PersonalSources::contact_authorization() { return contacts_status; }

int PersonalSources::os_major_version() { return os_version; }

std::unique_ptr<personal_sources::EventStore> PersonalSources::make_event_store() {
  std::lock_guard lock(mutex);
  ++event_stores_made;
  return std::make_unique<EventStore>(*this);
}

std::unique_ptr<personal_sources::ContactStore> PersonalSources::make_contact_store() {
  std::lock_guard lock(mutex);
  ++contact_stores_made;
  return std::make_unique<ContactStore>(*this);
}

void PersonalSources::record_prompt(std::string call, personal_sources::AccessCallback done) {
  std::lock_guard lock(mutex);
  prompts_.push_back({std::move(call), std::move(done)});
  prompted_.notify_all();
}

std::vector<PersonalSources::Prompt> PersonalSources::wait_for_prompts(
    std::size_t count, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex);
  // Prompts stay in the list after they are answered, so `count` is a total since the start: to
  // wait for a second prompt, pass 2. More than `count` may be returned.
  if (!prompted_.wait_for(lock, timeout, [&] { return prompts_.size() >= count; })) return {};
  return prompts_;
}

void PersonalSources::fetch(
    personal_sources::Instant start, personal_sources::Instant end, std::vector<std::string> lists,
    std::function<void(std::optional<std::vector<personal_sources::Reminder>>)> done) {
  std::lock_guard lock(mutex);
  last_window = {start, end};
  last_calendars = std::move(lists);
  // The reminders are read when the delivery runs, not when the fetch is made, so a test can
  // change them while the fetch is held. The inner lock ends before `done` runs.
  auto delivery = [this, done = std::move(done)] {
    std::optional<std::vector<personal_sources::Reminder>> delivered;
    {
      std::lock_guard lock(mutex);
      delivered = reminders;
    }
    done(std::move(delivered));
  };
  if (hold_reminders) {
    held_.push_back(std::move(delivery));
    prompted_.notify_all();
  } else {
    // The new thread may start at once, but it waits for the mutex until this method returns.
    threads_.emplace_back(std::move(delivery));
  }
}

bool PersonalSources::wait_for_held(std::size_t count, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex);
  return prompted_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
}

void PersonalSources::deliver_reminders() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex);
    // Swapped out first, because each delivery locks the mutex. A fetch held while these run lands
    // in the emptied list and waits for the next call.
    held.swap(held_);
  }
  for (auto& delivery : held) delivery();
}

personal_sources::Subscription PersonalSources::subscribe(bool contacts,
                                                          std::function<void()> changed) {
  std::lock_guard lock(mutex);
  const int id = next_subscriber_++;
  subscribers_.emplace(id, std::make_pair(contacts, std::move(changed)));
  // Removal takes the mutex, so it waits for a notification under way on another thread; once it
  // returns, `changed` is not called again.
  return personal_sources::Subscription([this, id] {
    std::lock_guard lock(mutex);
    subscribers_.erase(id);
  });
}

void PersonalSources::notify_events_changed() {
  // The mutex stays held during the call-backs, so a subscriber must not end its subscription or
  // call the fake's locking methods from inside one.
  std::lock_guard lock(mutex);
  for (const auto& [id, subscriber] : subscribers_) {
    if (!subscriber.first) subscriber.second();
  }
}

void PersonalSources::notify_contacts_changed() {
  std::lock_guard lock(mutex);
  for (const auto& [id, subscriber] : subscribers_) {
    if (subscriber.first) subscriber.second();
  }
}

void PersonalSources::read_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex);
    // Copied so that the hook runs unlocked, may change the data, and stays alive even if it
    // replaces on_read.
    hook = on_read;
  }
  if (hook) hook();
}

}  // namespace fake
