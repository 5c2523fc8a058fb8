/*
 * Answers requests for calendar events or reminders through one entry that checks the request and
 * resolves the selected calendars or lists. Events are then enumerated and answered before
 * queryEvents returns. Reminders are fetched asynchronously, and deliverReminders finishes the
 * work from copies held by the callback. Both paths collect items paired with their time text,
 * stop at the limit, and let answer sort them and build the result. Each ends with the same two
 * tests, that the request is still wanted and that the source is still readable, before
 * completing.
 */
#include "personal-bridge/event_query.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace personal_bridge {
namespace {

constexpr std::size_t kTitleCharacters = 500;

// Items with the text they are ordered by ("start" or "due"): fixed-width UTC texts, so text
// order is time order.
using Timed = std::vector<std::pair<std::string, boost::json::object>>;

// Sorts only what was collected, so a truncated answer need not hold the earliest items: with a
// limit of 2 and store order 10:00, 09:00, 08:00 it lists 09:00 and 10:00. The stable sort keeps
// store order between equal times.
boost::json::object answer(Timed items, bool truncated) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::array listed;
  for (auto& item : items) listed.push_back(std::move(item.second));
  return boost::json::object{{"items", std::move(listed)}, {"truncated", truncated}};
}

void queryCalendarEvents(PersonalStores& stores, const NativeRequest& request,
                         const std::set<std::string>& wanted,
                         const std::vector<std::string>& calendars,
                         const std::shared_ptr<RequestLifetime>& lifetime,
                         const Completion& completion) {
  Timed items;
  bool truncated = false;
  stores.eventStore().enumerate_events(
      *request.start, *request.end, calendars, [&](const personal_sources::Event& event) {
        if (!lifetime->stillWanted()) return false;
        // Returning true skips this event and goes on, while false ends the enumeration. The
        // calendar is tested again here although the enumeration was given the selected ones.
        if (!event.calendar || !wanted.contains(*event.calendar) || !event.start || !event.end) {
          return true;
        }
        std::string start = internetDate(*event.start);
        // Occurrences of a recurring event share their item identifier; the start tells them
        // apart.
        boost::json::object item{
            {"id", clipped(event.item_identifier, kIdentifierCharacters) + "@" + start},
            {"sourceId", *event.calendar},
            {"title", clipped(event.title, kTitleCharacters)},
            {"start", start},
            {"end", internetDate(*event.end)},
            {"allDay", event.all_day}};
        // `start` is moved only now, after the item has taken its copies for "id" and "start".
        items.emplace_back(std::move(start), std::move(item));
        // Reaching the limit counts as truncated even if this was the last event.
        if (items.size() >= static_cast<std::size_t>(request.limit)) {
          truncated = true;
          return false;
        }
        return true;
      });
  boost::json::object result = answer(std::move(items), truncated);
  if (!lifetime->stillWanted()) return;
  // Access may have been lost during the enumeration, which could then look like an empty
  // calendar. The failure goes through completion here, not as an exception.
  if (!stores.readable(NativeEntity::events)) {
    completion(BridgeFailure::permissionChanged());
    return;
  }
  completion(std::move(result));
}

// The rest of a reminders query, on the thread that delivers the fetch.
void deliverReminders(personal_sources::System& system, const NativeRequest& request,
                      const std::set<std::string>& wanted,
                      const std::optional<std::vector<personal_sources::Reminder>>& delivered,
                      const std::shared_ptr<RequestLifetime>& lifetime,
                      const Completion& completion) {
  if (!lifetime->stillWanted()) return;
  // No value means the fetch itself failed; an empty list is a normal result and gives an answer
  // without items.
  if (!delivered) {
    completion(BridgeFailure::reminderListsUnavailable());
    return;
  }
  Timed items;
  bool truncated = false;
  for (const personal_sources::Reminder& reminder : *delivered) {
    if (!lifetime->stillWanted()) return;
    // A due date needs year, month and day to be placed in the window; a missing time of day does
    // not exclude the reminder at this step.
    if (!reminder.list || !wanted.contains(*reminder.list) || reminder.completed || !reminder.due ||
        !reminder.due->year || !reminder.due->month || !reminder.due->day) {
      continue;
    }
    const auto due = personal_sources::date_from_components(*reminder.due);
    // The window is half-open: a reminder due exactly at start is kept, one due exactly at end is
    // left out, so adjoining windows do not both return it.
    if (!due || *due < *request.start || *due >= *request.end) continue;
    std::string dueText = internetDate(*due);
    boost::json::object item{{"id", clipped(reminder.item_identifier, kIdentifierCharacters)},
                             {"sourceId", *reminder.list},
                             {"title", clipped(reminder.title, kTitleCharacters)},
                             {"due", dueText},
                             {"complete", false},
                             {"priority", reminder.priority}};
    items.emplace_back(std::move(dueText), std::move(item));
    if (items.size() >= static_cast<std::size_t>(request.limit)) {
      truncated = true;
      break;
    }
  }
  boost::json::object result = answer(std::move(items), truncated);
  if (!lifetime->stillWanted()) return;
  // Asks the system directly, as the fetch callback carries only the system and not the stores.
  if (!readableIn(system, NativeEntity::reminders)) {
    completion(BridgeFailure::permissionChanged());
    return;
  }
  completion(std::move(result));
}

}  // namespace

void queryEvents(PersonalStores& stores, const NativeRequest& request,
                 const std::shared_ptr<RequestLifetime>& lifetime, const Completion& completion) {
  // Both paths dereference start and end without testing them again, the reminders path even after
  // this function has returned.
  if (!request.entity || !request.start || !request.end) throw BridgeFailure::invalidRequest();
  const bool reminders = *request.entity == NativeEntity::reminders;
  const std::set<std::string> wanted(request.sourceIds.begin(), request.sourceIds.end());
  std::vector<std::string> kept;
  std::set<std::string> keptSet;
  const auto type = reminders ? personal_sources::CalendarEntity::reminder
                              : personal_sources::CalendarEntity::event;
  for (const auto& calendar : stores.eventStore().calendars(type)) {
    if (wanted.contains(calendar.identifier)) {
      kept.push_back(calendar.identifier);
      keptSet.insert(calendar.identifier);
    }
  }
  // One missing calendar or list fails the whole query, before anything is read from the others.
  // An empty selection passes, as both sets are empty.
  if (keptSet != wanted) throw BridgeFailure::calendarMissing();

  if (!reminders) {
    queryCalendarEvents(stores, request, wanted, kept, lifetime, completion);
    return;
  }
  stores.eventStore().fetch_incomplete_reminders(
      *request.start, *request.end, kept,
      [system = &stores.system(), request, wanted, lifetime,
       completion](std::optional<std::vector<personal_sources::Reminder>> delivered) {
        // This runs on a system thread, outside perform's error handling.
        try {
          deliverReminders(*system, request, wanted, delivered, lifetime, completion);
        } catch (...) {
          if (lifetime->stillWanted()) completion(BridgeFailure::sourceUnavailable());
        }
      });
}

}  // namespace personal_bridge
