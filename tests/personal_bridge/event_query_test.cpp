// Calendar-event and reminder queries over the fake personal sources.
#include "personal-bridge/event_query.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include "stores_harness.hpp"

namespace {

using namespace std::chrono_literals;
using harness::failure;
using harness::result;
using personal_bridge::parseDate;
using personal_sources::Instant;

// Dereferences without a check, so text must be a date that parseDate accepts.
Instant at(const char* text) { return *parseDate(text); }

// The window is fixed at 1 to 8 March 2024 in UTC, and the tests pick their dates around those two
// ends.
std::string query(const char* entity, const std::string& sources, int limit = 100) {
  return std::string(R"({"id":"q","command":"query","entity":")") + entity + R"(","sourceIds":)" +
         sources + R"(,"start":"2024-03-01T00:00:00Z","end":"2024-03-08T00:00:00Z","limit":)" +
         std::to_string(limit) + "}";
}

// Without an end the event lasts one hour. The title is built from id, so tests can tell events
// apart by either.
personal_sources::Event event(const char* calendar, const char* id, const char* start,
                              const char* end = nullptr) {
  personal_sources::Event event;
  event.calendar = calendar;
  event.item_identifier = id;
  event.title = std::string("Event ") + id;
  event.start = at(start);
  event.end = end ? at(end) : at(start) + 1h;
  return event;
}

std::vector<std::string> texts(const boost::json::object& result, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : result.at("items").as_array()) {
    out.emplace_back(item.at(key).as_string());
  }
  return out;
}

// An empty day makes a due date that names a month but no day.
personal_sources::DateComponents due(int year, int month, std::optional<int> day, int hour = 0,
                                     int minute = 0) {
  return {year, month, day, hour, minute, 0, 0};
}

// Starts as not completed with priority 5; a test that needs something else changes the returned
// value.
personal_sources::Reminder reminder(const char* list, const char* id,
                                    std::optional<personal_sources::DateComponents> when) {
  return {std::string(list), id, std::string("Reminder ") + id, false, when, 5};
}

class EventQuery : public ::testing::Test {
 protected:
  EventQuery() {
    h.fake->calendars = {{"c1", "Home"}, {"c2", "Work"}, {"c3", "Other"}};
    h.fake->reminder_lists = {{"r1", "Errands"}, {"r2", "Work"}};
  }
  harness::Stores h;
};

TEST_F(EventQuery, EventItemsCarryTheirFields) {
  auto all_day = event("c1", "e1", "2024-03-02T00:00:00Z", "2024-03-03T00:00:00Z");
  all_day.all_day = true;
  // An event without a title is still returned, with an empty string in its place.
  all_day.title.reset();
  h.fake->events = {all_day};
  EXPECT_EQ(result(h.run(query("events", R"(["c1"])"))),
            (boost::json::object{{"items",
                                  {{{"id", "e1@2024-03-02T00:00:00Z"},
                                    {"sourceId", "c1"},
                                    {"title", ""},
                                    {"start", "2024-03-02T00:00:00Z"},
                                    {"end", "2024-03-03T00:00:00Z"},
                                    {"allDay", true}}}},
                                 {"truncated", false}}));
  // The requested window must reach the store unchanged at both ends.
  ASSERT_TRUE(h.fake->last_window);
  EXPECT_EQ(h.fake->last_window->first, at("2024-03-01T00:00:00Z"));
  EXPECT_EQ(h.fake->last_window->second, at("2024-03-08T00:00:00Z"));
}

TEST_F(EventQuery, ReachingTheLimitSetsTruncated) {
  h.fake->events = {event("c1", "a", "2024-03-01T10:00:00Z"),
                    event("c1", "b", "2024-03-02T10:00:00Z"),
                    event("c1", "c", "2024-03-03T10:00:00Z")};
  // Reaching the limit counts as truncated even when nothing is left: three events give true with
  // limit 3 and false with limit 4.
  const auto answer = result(h.run(query("events", R"(["c1"])", 3)));
  EXPECT_EQ(answer.at("items").as_array().size(), 3u);
  EXPECT_EQ(answer.at("truncated"), true);
  EXPECT_EQ(result(h.run(query("events", R"(["c1"])", 4))).at("truncated"), false);
}

TEST_F(EventQuery, OccurrencesOfARecurringEventGetTheirOwnIds) {
  // Both occurrences share the identifier daily, so the start time is appended to keep the item
  // ids distinct.
  h.fake->events = {event("c1", "daily", "2024-03-01T09:00:00Z"),
                    event("c1", "daily", "2024-03-02T09:00:00Z")};
  EXPECT_EQ(texts(result(h.run(query("events", R"(["c1"])"))), "id"),
            (std::vector<std::string>{"daily@2024-03-01T09:00:00Z", "daily@2024-03-02T09:00:00Z"}));
}

// With limit 3 the store's first three, d, b and c, are taken and then sorted by start. a starts
// earliest but comes fourth, so it is dropped; sorting before applying the limit would keep a and
// lose d.
TEST_F(EventQuery, TheLimitAppliesInStoreOrderThenItemsAreSorted) {
  h.fake->events = {
      event("c1", "d", "2024-03-04T09:00:00Z"), event("c2", "b", "2024-03-02T09:00:00Z"),
      event("c1", "c", "2024-03-03T09:00:00Z"), event("c1", "a", "2024-03-01T09:00:00Z")};
  const auto answer = result(h.run(query("events", R"(["c1","c2"])", 3)));
  EXPECT_EQ(texts(answer, "start"),
            (std::vector<std::string>{"2024-03-02T09:00:00Z", "2024-03-03T09:00:00Z",
                                      "2024-03-04T09:00:00Z"}));
  // Equal starts keep the store's order.
  h.fake->events = {event("c1", "x", "2024-03-02T09:00:00Z"),
                    event("c1", "y", "2024-03-02T09:00:00Z"),
                    event("c1", "w", "2024-03-01T09:00:00Z")};
  EXPECT_EQ(texts(result(h.run(query("events", R"(["c1"])"))), "title"),
            (std::vector<std::string>{"Event w", "Event x", "Event y"}));
}

// The fake delivers an event from c3 although c1 was asked for, so the query must filter by
// calendar itself. Incomplete events are dropped one at a time without failing the query.
TEST_F(EventQuery, EventsWithoutCalendarStartOrEndOrFromAnotherCalendarAreSkipped) {
  auto no_calendar = event("c1", "n", "2024-03-01T09:00:00Z");
  no_calendar.calendar.reset();
  auto no_start = event("c1", "s", "2024-03-01T09:00:00Z");
  no_start.start.reset();
  auto no_end = event("c1", "e", "2024-03-01T09:00:00Z");
  no_end.end.reset();
  h.fake->events = {no_calendar, no_start, no_end, event("c3", "o", "2024-03-01T09:00:00Z"),
                    event("c1", "kept", "2024-03-01T09:00:00Z")};
  EXPECT_EQ(texts(result(h.run(query("events", R"(["c1"])"))), "title"),
            std::vector<std::string>{"Event kept"});
}

TEST_F(EventQuery, AMissingCalendarFailsTheWholeQuery) {
  h.fake->events = {event("c1", "a", "2024-03-01T09:00:00Z")};
  EXPECT_EQ(failure(h.run(query("events", R"(["c1","gone"])"))),
            "source_missing: A selected calendar or list is no longer available. Choose your "
            "sources again.");
  // The unset window shows that the store was not asked for events: the selected calendars are
  // checked first, and one missing id stops the query.
  EXPECT_FALSE(h.fake->last_window);
  // Reminder lists are looked up among reminder lists only.
  EXPECT_EQ(failure(h.run(query("reminders", R"(["c1"])"))).substr(0, 15), "source_missing:");
  // The kept calendars are passed in the store's order.
  h.run(query("events", R"(["c3","c1"])"));
  EXPECT_EQ(h.fake->last_calendars, (std::vector<std::string>{"c1", "c3"}));
}

TEST_F(EventQuery, AccessLostDuringTheQueryIsPermissionRequired) {
  h.fake->events = {event("c1", "a", "2024-03-01T09:00:00Z")};
  // The status changes during the read, so a check made after reading must turn the event already
  // found into a failure.
  h.fake->on_read = [&] { h.fake->events_status = 0; };
  EXPECT_EQ(failure(h.run(query("events", R"(["c1"])"))),
            "permission_required: Access to this source changed in macOS.");
}

TEST_F(EventQuery, WorkPastTheDeadlineEndsWithoutAnAnswer) {
  h.fake->events = {event("c1", "a", "2024-03-01T09:00:00Z"),
                    event("c1", "b", "2024-03-01T10:00:00Z")};
  std::atomic<bool> fired{false};
  // The first read uses up the whole time limit, and exchange keeps later reads from moving the
  // clock again. The request then stays unanswered instead of returning the events it read.
  h.fake->on_read = [&] {
    if (!fired.exchange(true)) h.clock.advance(personal_bridge::kRequestTimeLimit);
  };
  auto done = h.start(query("events", R"(["c1"])"));
  h.drain();
  EXPECT_FALSE(harness::ready(done));
}

TEST_F(EventQuery, RemindersDueInsideTheWindow) {
  personal_sources::Reminder completed = reminder("r1", "done", due(2024, 3, 2));
  completed.completed = true;
  personal_sources::Reminder no_list = reminder("r1", "nolist", due(2024, 3, 2));
  no_list.list.reset();
  personal_sources::DateComponents offset = due(2024, 3, 5, 10);
  // 10:00 at an offset of 3600 seconds is 09:00 UTC, the due value expected below.
  offset.utc_offset_seconds = 3600;
  // The window includes its start and excludes its end: at-start, due 1 March 00:00, is kept,
  // while at-end, due 8 March 00:00, is not. before misses the start by one minute. A reminder is
  // also dropped if it is completed, has no list, belongs to a list not asked for, or has a due
  // date that is absent or lacks a day.
  h.fake->reminders = std::vector<personal_sources::Reminder>{
      reminder("r1", "at-end", due(2024, 3, 8)),
      reminder("r1", "at-start", due(2024, 3, 1)),
      completed,
      reminder("r1", "dayless", due(2024, 3, std::nullopt)),
      reminder("r1", "undated", std::nullopt),
      no_list,
      reminder("r2", "other-list", due(2024, 3, 3)),
      reminder("r1", "offset", offset),
      reminder("r1", "before", due(2024, 2, 29, 23, 59)),
  };
  const auto answer = result(h.run(query("reminders", R"(["r1"])")));
  EXPECT_EQ(texts(answer, "id"), (std::vector<std::string>{"at-start", "offset"}));
  EXPECT_EQ(answer.at("items").as_array()[1], (boost::json::object{{"id", "offset"},
                                                                   {"sourceId", "r1"},
                                                                   {"title", "Reminder offset"},
                                                                   {"due", "2024-03-05T09:00:00Z"},
                                                                   {"complete", false},
                                                                   {"priority", 5}}));
  EXPECT_EQ(answer.at("truncated"), false);
}

TEST_F(EventQuery, ReminderLimitInDeliveredOrderThenSortedByDue) {
  // third, first and second fill the limit of 3 in delivery order, so zeroth is lost although it
  // is due earliest; sorting by due date comes after.
  h.fake->reminders = std::vector<personal_sources::Reminder>{
      reminder("r1", "third", due(2024, 3, 4)), reminder("r2", "first", due(2024, 3, 2)),
      reminder("r1", "second", due(2024, 3, 3)), reminder("r1", "zeroth", due(2024, 3, 1))};
  const auto answer = result(h.run(query("reminders", R"(["r1","r2"])", 3)));
  EXPECT_EQ(texts(answer, "id"), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(answer.at("truncated"), true);
}

TEST_F(EventQuery, AFetchWithoutListsIsSourceUnavailable) {
  // An absent value stands for a failed fetch, which must be told apart from a fetch that found no
  // reminders.
  h.fake->reminders.reset();
  EXPECT_EQ(failure(h.run(query("reminders", R"(["r1"])"))),
            "source_unavailable: macOS could not read the selected reminder lists.");
}

TEST_F(EventQuery, RemindersDeliveredLateOrAfterAccessEndsAreHandled) {
  h.fake->reminders = std::vector<personal_sources::Reminder>{reminder("r1", "a", due(2024, 3, 2))};
  {
    std::lock_guard lock(h.fake->mutex);
    // Holding the reminders until deliver_reminders() lets the test choose what happens between a
    // request and its data. The flag stays set for both requests below.
    h.fake->hold_reminders = true;
  }
  auto late = h.start(query("reminders", R"(["r1"])"));
  h.drain();
  // The deadline passes before the data comes, so the late delivery must not produce an answer.
  h.clock.advance(personal_bridge::kRequestTimeLimit);
  h.fake->deliver_reminders();
  EXPECT_FALSE(harness::ready(late));

  auto revoked = h.start(query("reminders", R"(["r1"])"));
  h.drain();
  // Access has to end before the delivery, so that the query meets the new status when its data
  // arrives. This request also shows that the timed-out one does not keep the next from running.
  h.fake->reminders_status = 2;
  h.fake->deliver_reminders();
  // ASSERT rather than EXPECT, since get() on a result that is not ready would block the test.
  ASSERT_TRUE(harness::ready(revoked));
  EXPECT_EQ(failure(revoked.get()), "permission_required: Access to this source changed in macOS.");
}

}  // namespace
