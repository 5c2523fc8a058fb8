/*
 * Carries out store requests one after another on a single worker thread and reports each outcome
 * through a completion. Work is dropped without a completion once its lifetime has expired or been
 * cancelled, leaving the answer to whoever owns the deadline. The system stores are opened when a
 * request first needs them, and their change observers are registered at that moment. Observers
 * reach the subscriber through a shared relay, so they do not hold the stores themselves.
 * Permissions are asked of the system anew each time, as they can change between two steps of one
 * request.
 */
#include "personal-bridge/personal_stores.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>

#include "personal-bridge/contact_query.hpp"
#include "personal-bridge/event_query.hpp"

namespace personal_bridge {
namespace {

constexpr std::size_t kMaxSources = 100;
constexpr std::size_t kSourceTitleCharacters = 200;

std::string_view permissionName(int status, bool contacts) {
  switch (status) {
    case 0:
      return "notDetermined";
    case 1:
      return "restricted";
    case 2:
      return "denied";
    case 3:
      return "fullAccess";
    case 4:
      // The same number means different things: 4 is partial but readable access for contacts, and
      // access without reading for calendars.
      return contacts ? "limited" : "writeOnly";
    default:
      return "unknown";
  }
}

// Everything but events maps to reminders, so contacts must be handled before calling this.
personal_sources::CalendarEntity calendarEntity(NativeEntity entity) {
  return entity == NativeEntity::events ? personal_sources::CalendarEntity::event
                                        : personal_sources::CalendarEntity::reminder;
}

}  // namespace

bool RequestLifetime::stillWanted() const {
  // The main queue cancels while the worker or a system callback asks, hence the lock. Exactly at
  // the deadline the request is no longer wanted.
  std::lock_guard lock(lock_);
  return !cancelled_ && clock_.now_steady() < deadline_;
}

void RequestLifetime::cancel() {
  std::lock_guard lock(lock_);
  cancelled_ = true;
}

std::string_view permissionOf(personal_sources::System& system, NativeEntity entity) {
  if (entity == NativeEntity::contacts) return permissionName(system.contact_authorization(), true);
  return permissionName(system.calendar_authorization(calendarEntity(entity)), false);
}

bool readableIn(personal_sources::System& system, NativeEntity entity) {
  const std::string_view name = permissionOf(system, entity);
  return name == "fullAccess" || (entity == NativeEntity::contacts && name == "limited");
}

// The serial work queue: one thread, one work item at a time.
struct PersonalStores::Queue {
  boost::asio::thread_pool pool{1};
};

void PersonalStores::ChangeRelay::report(NativeEntity entity) {
  std::function<void(NativeEntity)> target;
  {
    std::lock_guard lock(mutex);
    // The callback is copied under the lock and called after its release, so a callback that calls
    // onChange() does not deadlock.
    target = changed;
  }
  if (target) target(entity);
}

PersonalStores::PersonalStores(std::shared_ptr<personal_sources::System> system)
    : system_(std::move(system)), queue_(std::make_unique<Queue>()) {}

PersonalStores::~PersonalStores() {
  // Queued work holds a bare `this`, so it has to finish before the observers and the other
  // members go away.
  queue_->pool.join();
  observers_.clear();
}

boost::json::object PersonalStores::status() const {
  boost::json::object permissions;
  for (const NativeEntity entity :
       {NativeEntity::events, NativeEntity::reminders, NativeEntity::contacts}) {
    permissions[wireText(entity)] = permission(entity);
  }
  boost::json::object result;
  result["permissions"] = std::move(permissions);
  return result;
}

std::string_view PersonalStores::permission(NativeEntity entity) const {
  return permissionOf(*system_, entity);
}

bool PersonalStores::readable(NativeEntity entity) const { return readableIn(*system_, entity); }

void PersonalStores::onChange(std::function<void(NativeEntity)> changed) {
  std::lock_guard lock(relay_->mutex);
  // Observers read the callback from the relay when a change arrives, so subscribing works before
  // or after a store has been opened.
  relay_->changed = std::move(changed);
}

personal_sources::EventStore& PersonalStores::eventStore() {
  if (!events_) {
    events_ = system_->make_event_store();
    // The notification does not say which kind changed, so both are reported. The weak pointer
    // turns a notification that arrives after these stores are gone into a no-op.
    observers_.push_back(events_->observe_changes([weak = std::weak_ptr<ChangeRelay>(relay_)] {
      if (const auto relay = weak.lock()) {
        relay->report(NativeEntity::events);
        relay->report(NativeEntity::reminders);
      }
    }));
  }
  return *events_;
}

personal_sources::ContactStore& PersonalStores::contactStore() {
  if (!contacts_) {
    contacts_ = system_->make_contact_store();
    observers_.push_back(contacts_->observe_changes([weak = std::weak_ptr<ChangeRelay>(relay_)] {
      if (const auto relay = weak.lock()) relay->report(NativeEntity::contacts);
    }));
  }
  return *contacts_;
}

void PersonalStores::perform(NativeRequest request, std::shared_ptr<RequestLifetime> lifetime,
                             Completion completion) {
  boost::asio::post(queue_->pool,
                    [this, request = std::move(request), lifetime = std::move(lifetime),
                     completion = std::move(completion)] { work(request, lifetime, completion); });
}

void PersonalStores::work(const NativeRequest& request,
                          const std::shared_ptr<RequestLifetime>& lifetime,
                          const Completion& completion) {
  // A request that ran out of time while queued ends here with no completion; the bridge's timer
  // answers it.
  if (!lifetime->stillWanted() || !request.entity) return;
  const NativeEntity entity = *request.entity;
  // Every failure of the store work becomes an answer: the bridge's own failures as they are,
  // anything the system raised as "source_unavailable".
  try {
    // Handled before the readable check, since a source that is not yet readable is the very case
    // in which permission is requested.
    if (request.command == "request-permission") {
      requestPermission(entity, lifetime, completion);
      return;
    }
    if (!readable(entity)) {
      completion(BridgeFailure::permissionRequired());
      return;
    }
    if (request.command == "list-sources") {
      listSources(entity, lifetime, completion);
    } else if (request.command == "query") {
      if (entity == NativeEntity::contacts) {
        queryContacts(*this, request, lifetime, completion);
      } else {
        queryEvents(*this, request, lifetime, completion);
      }
    }
  } catch (const BridgeFailure& failure) {
    completion(failure);
  } catch (...) {
    completion(BridgeFailure::sourceUnavailable());
  }
}

void PersonalStores::requestPermission(NativeEntity entity,
                                       const std::shared_ptr<RequestLifetime>& lifetime,
                                       const Completion& completion) {
  const std::string_view name = permission(entity);
  // Write-only access to events is not enough to read them, so it prompts for full access.
  const bool prompt =
      name == "notDetermined" || (entity == NativeEntity::events && name == "writeOnly");
  // A decision already made, such as "denied" or "fullAccess", is answered as it stands without
  // asking the system again.
  if (!prompt) {
    completion(boost::json::object{{"permission", name}});
    return;
  }
  // The granted flag is not used: the status asked afterwards is what the answer reports.
  personal_sources::AccessCallback answered = [system = system_.get(), entity, lifetime,
                                               completion](bool, std::exception_ptr error) {
    if (!lifetime->stillWanted()) return;
    const std::string_view now = permissionOf(*system, entity);
    // An error counts only while the permission is still undecided; with any other status, that
    // status is the answer even if an error came along.
    if (error && now == "notDetermined") {
      completion(BridgeFailure::permissionUnavailable());
    } else {
      completion(boost::json::object{{"permission", now}});
    }
  };
  if (entity == NativeEntity::contacts) {
    contactStore().request_access(std::move(answered));
  } else if (system_->os_major_version() >= 14) {
    eventStore().request_full_access(calendarEntity(entity), std::move(answered));
  } else {
    eventStore().request_access(calendarEntity(entity), std::move(answered));
  }
}

void PersonalStores::listSources(NativeEntity entity,
                                 const std::shared_ptr<RequestLifetime>& lifetime,
                                 const Completion& completion) {
  boost::json::array sources;
  std::size_t count = 0;
  const auto add = [&](const std::string& identifier, const std::optional<std::string>& title) {
    // Identifiers that parse() would refuse as "sourceIds" are left out and not counted.
    if (!validIdentifier(identifier)) return;
    // Counting goes on past the limit so that truncation can be told: 101 valid sources list 100
    // and set "truncated", exactly 100 do not.
    if (++count > kMaxSources) return;
    sources.push_back(
        boost::json::object{{"id", identifier}, {"title", clipped(title, kSourceTitleCharacters)}});
  };
  if (entity == NativeEntity::contacts) {
    for (const auto& container : contactStore().containers()) {
      add(container.identifier, container.name);
    }
  } else {
    for (const auto& calendar : eventStore().calendars(calendarEntity(entity))) {
      add(calendar.identifier, calendar.title);
    }
  }
  if (!lifetime->stillWanted()) return;
  // Access may have been withdrawn during the read, which could leave the list empty or partial; a
  // failure is sent instead of presenting that list as the answer.
  if (!readable(entity)) {
    completion(BridgeFailure::permissionChanged());
    return;
  }
  completion(boost::json::object{{"sources", std::move(sources)},
                                 {"permission", permission(entity)},
                                 {"truncated", count > kMaxSources}});
}

}  // namespace personal_bridge
