// The file-backed stand-in for the desktop's personal stores, and due-date arithmetic.
#include "platform/personal_sources_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using personal_sources::CalendarEntity;
using personal_sources::Instant;

// Builds a UTC instant without consulting the local time zone, because sys_days counts days from
// 1970-01-01 UTC. The hour is added as a duration, so at(2024, 3, 1, 9) is 09:00 UTC on March 1st.
Instant at(int year, unsigned month, unsigned day, int hour = 0) {
  return Instant(std::chrono::sys_days(std::chrono::year(year) / month / day)) +
         std::chrono::hours(hour);
}

// Replaces the fixture whole, as an editor saving it would.
void write_fixture(const support::TempDir& dir, const std::string& text) {
  // The temporary file lies in the same directory as the fixture, so the rename stays within one
  // file system and can swap the file in a single step.
  const auto temporary = dir.file("fixture.tmp");
  // The stream is an unnamed object that ends with this statement, which flushes and closes it. A
  // named stream could still hold the text in its buffer when the rename happens.
  std::ofstream(temporary) << text;
  std::filesystem::rename(temporary, dir.file(personal_sources_fixture::kFileName));
}

// The outcome of a permission prompt.
struct Answer {
  // The two flags are separate because a refusal is not an error: a denied prompt leaves both
  // false, while a prompt that breaks down sets failed.
  bool granted;
  bool failed;
};

// Turns the call-back into a future. After the return only the call-back holds the promise, so a
// store that discards it unanswered breaks the promise and wakes the waiter with an exception
// instead of leaving it blocked.
std::future<Answer> prompt(personal_sources::ContactStore& store) {
  // The promise is shared because std::promise can only be moved; a lambda that owned it by value
  // could not be copied, as a std::function requires.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  store.request_access([promise](bool granted, std::exception_ptr error) {
    // A promise takes one value, so a second answer to the same prompt would throw here.
    promise->set_value({granted, error != nullptr});
  });
  return answer;
}

// The event-store form of the helper above. The flag picks which of the store's two requests is
// made; both report through the same kind of call-back.
std::future<Answer> prompt(personal_sources::EventStore& store, CalendarEntity entity,
                           bool full_access = true) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  // This local copy of the call-back also owns the promise, but it ends on return, so from then on
  // the promise lives only as long as the store's copy.
  auto done = [promise](bool granted, std::exception_ptr error) {
    promise->set_value({granted, error != nullptr});
  };
  if (full_access) {
    store.request_full_access(entity, done);
  } else {
    store.request_access(entity, done);
  }
  return answer;
}

// Waits with a limit so that a missing answer is reported as a failure. A broken promise also
// counts as ready, and then get() throws. It uses up the future, so call this once for each
// prompt.
Answer get(std::future<Answer>& answer) {
  EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
  return answer.get();
}

// Reduces what the store delivers to strings that compare in one step, in delivery order, so the
// order is tested too. The suffix is whole hours since 1970: an event at 2024-03-02 09:00 UTC with
// identifier "other" gives "other@474825", and one without a start gives its bare identifier.
std::vector<std::string> event_ids(personal_sources::EventStore& store, Instant start, Instant end,
                                   std::vector<std::string> calendars) {
  std::vector<std::string> ids;
  store.enumerate_events(start, end, calendars, [&](const personal_sources::Event& event) {
    ids.push_back(event.item_identifier +
                  (event.start
                       ? "@" + std::to_string(std::chrono::duration_cast<std::chrono::hours>(
                                                  event.start->time_since_epoch())
                                                  .count())
                       : ""));
    return true;
  });
  return ids;
}

// Covers both ways of having no fixture: no directory at all, and a directory that lacks the file.
// They must behave alike.
TEST(PersonalSourcesFixture, WithoutAFixtureTheMachineHasNoPersonalData) {
  support::TempDir empty;
  for (const auto& system : {personal_sources_fixture::open(std::nullopt),
                             personal_sources_fixture::open(empty.path())}) {
    EXPECT_EQ(system->calendar_authorization(CalendarEntity::event), 0);
    EXPECT_EQ(system->calendar_authorization(CalendarEntity::reminder), 0);
    EXPECT_EQ(system->contact_authorization(), 0);
    auto events = system->make_event_store();
    EXPECT_TRUE(events->calendars(CalendarEntity::event).empty());
    auto answer = prompt(*events, CalendarEntity::event);
    const Answer answered = get(answer);
    // With no data behind it the request ends in an error, not in a refusal; a scripted "denied"
    // would leave failed false.
    EXPECT_FALSE(answered.granted);
    EXPECT_TRUE(answered.failed);
    EXPECT_TRUE(system->make_contact_store()->containers().empty());
  }
}

TEST(PersonalSourcesFixture, ServesCalendarsEventsAndContacts) {
  support::TempDir dir;
  // Several optional fields are left out on purpose: the title of c2, the name of a2, the times of
  // "open", the given name of p1 and the system version. The checks below pin what each omission
  // reads as.
  write_fixture(dir, R"({
    "authorization": {"events": 3, "reminders": 4, "contacts": 2},
    "calendars": [{"identifier": "c1", "title": "Home"}, {"identifier": "c2"}],
    "reminder_lists": [{"identifier": "r1", "title": "Errands"}],
    "events": [
      {"calendar": "c1", "item_identifier": "daily", "start": "2024-03-01T09:00:00+00:00",
       "end": "2024-03-01T10:00:00+00:00", "recurrence": {"every_seconds": 86400, "count": 5}},
      {"calendar": "c2", "item_identifier": "other", "start": "2024-03-02T09:00:00+00:00",
       "end": "2024-03-02T10:00:00+00:00"},
      {"calendar": "c1", "item_identifier": "open"}],
    "containers": [{"identifier": "a1", "name": "Home"}, {"identifier": "a2"}],
    "contacts": [{"container": "a2", "identifier": "p2", "given_name": "Bo"},
                 {"container": "a1", "identifier": "p1", "family_name": "Lee",
                  "organization_name": "Acme", "job_title": "Chef"}]})");
  const auto system = personal_sources_fixture::open(dir.path());
  EXPECT_EQ(system->calendar_authorization(CalendarEntity::event), 3);
  EXPECT_EQ(system->calendar_authorization(CalendarEntity::reminder), 4);
  EXPECT_EQ(system->contact_authorization(), 2);
  // The fixture names no version, so this is the default.
  EXPECT_EQ(system->os_major_version(), 14);

  const auto events = system->make_event_store();
  const auto calendars = events->calendars(CalendarEntity::event);
  ASSERT_EQ(calendars.size(), 2u);
  EXPECT_EQ(calendars[0].title, "Home");
  EXPECT_EQ(calendars[1].identifier, "c2");
  EXPECT_EQ(events->calendars(CalendarEntity::reminder).at(0).identifier, "r1");

  // Occurrences overlapping [March 2nd 09:30, March 4th 09:00) share the item identifier; the
  // event without times is always delivered.
  const int base = static_cast<int>(
      std::chrono::duration_cast<std::chrono::hours>(at(2024, 3, 1).time_since_epoch()).count());
  // The daily series runs at 09:00 to 10:00 on March 1st to 5th. March 1st is over before the
  // window opens, March 2nd still overlaps it by half an hour, March 3rd lies inside, and March
  // 4th starts exactly at the excluded end.
  EXPECT_EQ(event_ids(*events, at(2024, 3, 2, 9) + 30min, at(2024, 3, 4, 9), {"c1"}),
            (std::vector<std::string>{"daily@" + std::to_string(base + 24 + 9),
                                      "daily@" + std::to_string(base + 48 + 9), "open"}));
  // The window also covers two occurrences of "daily", and "open" would come through any window,
  // so only the calendar filter keeps them out.
  EXPECT_EQ(event_ids(*events, at(2024, 3, 1), at(2024, 3, 3), {"c2"}),
            (std::vector<std::string>{"other@" + std::to_string(base + 24 + 9)}));

  const auto contacts = system->make_contact_store();
  const auto containers = contacts->containers();
  ASSERT_EQ(containers.size(), 2u);
  EXPECT_EQ(containers[0].name, "Home");
  // A missing container name stays absent, whereas the missing given name of the contact below
  // reads as an empty string.
  EXPECT_EQ(containers[1].name, std::nullopt);
  std::vector<personal_sources::Contact> found;
  // The contact of the other container comes first in the file, so a store that ignored the
  // container argument would be caught by the size check.
  contacts->enumerate_contacts("a1", [&](const personal_sources::Contact& contact) {
    found.push_back(contact);
    return true;
  });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].identifier, "p1");
  EXPECT_EQ(found[0].given_name, "");
  EXPECT_EQ(found[0].job_title, "Chef");
}

TEST(PersonalSourcesFixture, DeliversIncompleteRemindersOnAnotherThread) {
  support::TempDir dir;
  // Of the five reminders two qualify. The others each miss for one reason: completed, in another
  // list, or without a due date.
  write_fixture(dir, R"({
    "reminders": [
      {"list": "r1", "item_identifier": "in", "due": {"year": 2024, "month": 3, "day": 2,
       "utc_offset_seconds": 0}, "priority": 1},
      {"list": "r1", "item_identifier": "at-end", "due": {"year": 2024, "month": 3, "day": 3,
       "utc_offset_seconds": 0}},
      {"list": "r1", "item_identifier": "done", "completed": true,
       "due": {"year": 2024, "month": 3, "day": 2, "utc_offset_seconds": 0}},
      {"list": "r2", "item_identifier": "elsewhere",
       "due": {"year": 2024, "month": 3, "day": 2, "utc_offset_seconds": 0}},
      {"list": "r1", "item_identifier": "undated"}]})");
  const auto system = personal_sources_fixture::open(dir.path());
  const auto events = system->make_event_store();
  // Carries the thread identifier along with the result, since the thread can only be observed
  // inside the call-back. An empty optional stands for a failed fetch.
  std::promise<std::pair<std::thread::id, std::optional<std::vector<personal_sources::Reminder>>>>
      promise;
  auto delivered = promise.get_future();
  // The call-back refers to the local promise, so the test has to wait for the delivery before
  // that promise goes out of scope.
  events->fetch_incomplete_reminders(at(2024, 3, 1), at(2024, 3, 3), {"r1"}, [&](auto reminders) {
    promise.set_value({std::this_thread::get_id(), std::move(reminders)});
  });
  ASSERT_EQ(delivered.wait_for(30s), std::future_status::ready);
  const auto [thread, reminders] = delivered.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  ASSERT_TRUE(reminders);
  ASSERT_EQ(reminders->size(), 2u);
  EXPECT_EQ((*reminders)[0].item_identifier, "in");
  EXPECT_EQ((*reminders)[0].priority, 1);
  EXPECT_EQ((*reminders)[0].due->day, 2);
  // Due exactly at the end of the window and still delivered: unlike the event window, this one
  // includes its end.
  EXPECT_EQ((*reminders)[1].item_identifier, "at-end");

  // The event store made before this rewrite is used again, so it has to pick up the new content
  // without being reopened.
  write_fixture(dir, R"({"reminder_fetch_fails": true, "contacts_fail": true})");
  std::promise<bool> failed;
  auto none = failed.get_future();
  // The test is for an absent result. An empty list would give false here, so a failure cannot
  // pass for a period without reminders.
  events->fetch_incomplete_reminders(at(2024, 3, 1), at(2024, 3, 3), {"r1"},
                                     [&](auto reminders) { failed.set_value(!reminders); });
  ASSERT_EQ(none.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(none.get());
  EXPECT_ANY_THROW(system->make_contact_store()->containers());
}

// A series must stop before an occurrence would leave the range of Instant, even when its count
// asks for more and the step alone is near the limit of 64 bits.
TEST(PersonalSourcesFixture, RecurrencesEndWhereAnInstantEnds) {
  // A series starting 2024-03-01 09:00 UTC; an Instant holds about 9.2e12 seconds either way.
  const Instant first = at(2024, 3, 1, 9);
  const std::int64_t first_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(first.time_since_epoch()).count();
  constexpr std::int64_t kTera = 1'000'000'000'000;
  // Computes the expected string for occurrence k. The integer division drops the remainder just
  // as the cast to hours in event_ids does, which matters because 1e12 is not a multiple of 3600.
  // For k = 1 and that step the result is "s@278252578".
  const auto occurrence = [&](std::int64_t step, std::int64_t k) {
    return "s@" + std::to_string((first_seconds + k * step) / 3600);
  };
  struct Case {
    std::string name;
    std::int64_t step;
    std::uint32_t count;
    Instant from;
    Instant to;
    std::vector<std::string> expected;
  };
  // As the window's end this sets no practical limit, leaving the count and the range of Instant
  // to stop the series.
  const Instant forever = Instant::max();
  // For the two largest steps only the first occurrence can be represented; adding 2^63-1 to the
  // start would overflow 64 bits. Their expectation uses occurrence(0, 0), since the step plays no
  // part when k is 0.
  const std::vector<Case> cases = {
      {"step of 2^62", std::int64_t{1} << 62, 4, at(2024, 1, 1), forever, {occurrence(0, 0)}},
      {"step of 2^63-1",
       std::numeric_limits<std::int64_t>::max(),
       4,
       at(2024, 1, 1),
       forever,
       {occurrence(0, 0)}},
      {"step of 2^62, first outside the window",
       std::int64_t{1} << 62,
       4,
       at(2025, 1, 1),
       forever,
       {}},
      // Ten occurrences fit below 9.2e12 seconds; the eleventh would not.
      {"step of 1e12", kTera, 40, at(2024, 1, 1), forever,
       [&] {
         // The last one, k = 9, lies at about 9.0017e12 seconds and fits; the count of 40 is never
         // reached.
         std::vector<std::string> all;
         for (int k = 0; k < 10; ++k) all.push_back(occurrence(kTera, k));
         return all;
       }()},
      {"step of 1e12, window of two",
       kTera,
       40,
       at(2024, 1, 1),
       first + std::chrono::seconds(kTera + 1),
       {occurrence(kTera, 0), occurrence(kTera, 1)}},
      {"step of 1e12, window past the first", kTera, 40, first + std::chrono::seconds(kTera),
       forever,
       [&] {
         // Starts at k = 1: the window opens exactly when that occurrence starts, long after the
         // first one has ended.
         std::vector<std::string> rest;
         for (int k = 1; k < 10; ++k) rest.push_back(occurrence(kTera, k));
         return rest;
       }()},
  };
  support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The step goes in as a bare JSON integer. 2^63-1 has to be read as a 64-bit integer, because
    // a double would round it up to 2^63.
    write_fixture(dir, R"({"calendars": [{"identifier": "c"}], "events": [
      {"calendar": "c", "item_identifier": "s", "start": "2024-03-01T09:00:00+00:00",
       "end": "2024-03-01T10:00:00+00:00",
       "recurrence": {"every_seconds": )" +
                           std::to_string(c.step) + R"(, "count": )" + std::to_string(c.count) +
                           "}}]}");
    // What open() returns is a temporary that ends with this statement, so the event store has to
    // keep working without it.
    const auto events = personal_sources_fixture::open(dir.path())->make_event_store();
    EXPECT_EQ(event_ids(*events, c.from, c.to, {"c"}), c.expected);
  }
}

TEST(PersonalSourcesFixture, PromptsAnswerAsScripted) {
  support::TempDir dir;
  // The file starts events at 4 and gives no status for reminders or contacts, so the values 3 and
  // 2 seen later come from the answers, not from the file.
  write_fixture(dir, R"({"authorization": {"events": 4},
    "prompts": {"events": "granted", "reminders": "never", "contacts": "denied"}})");
  const auto system = personal_sources_fixture::open(dir.path());
  const auto events = system->make_event_store();
  const auto contacts = system->make_contact_store();

  auto granted = prompt(*events, CalendarEntity::event);
  EXPECT_TRUE(get(granted).granted);
  EXPECT_EQ(system->calendar_authorization(CalendarEntity::event), 3);

  // A prompt that is never answered drops its call-back uncalled.
  auto never = prompt(*events, CalendarEntity::reminder);
  // Calls get() directly because the exception is the expected result: it arrives when the last
  // owner of the promise is destroyed.
  EXPECT_THROW(never.get(), std::future_error);
  auto denied = prompt(*contacts);
  const Answer answer = get(denied);
  EXPECT_FALSE(answer.granted);
  EXPECT_FALSE(answer.failed);
  EXPECT_EQ(system->contact_authorization(), 2);

  // The answer holds until the file's own status for the entity changes.
  write_fixture(dir, R"({"authorization": {"events": 1}, "os_version": 13,
    "prompts": {"events": "error"}})");
  EXPECT_EQ(system->calendar_authorization(CalendarEntity::event), 1);
  EXPECT_EQ(system->os_major_version(), 13);
  auto unavailable = prompt(*events, CalendarEntity::event);  // no full-access request on 13
  EXPECT_TRUE(get(unavailable).failed);
  // The older request exists on version 13, so this one reaches the scripted "error".
  auto failed = prompt(*events, CalendarEntity::event, false);
  EXPECT_TRUE(get(failed).failed);
}

// Status queries cannot report an error, so they answer -1 for an unreadable fixture, while store
// calls throw.
TEST(PersonalSourcesFixture, ABrokenFixtureFailsStoreCallsAndStatusIsUnknown) {
  support::TempDir dir;
  write_fixture(dir, R"({"calendars": [{"title": "no identifier"}]})");
  const auto system = personal_sources_fixture::open(dir.path());
  EXPECT_EQ(system->calendar_authorization(CalendarEntity::event), -1);
  EXPECT_ANY_THROW(system->make_event_store()->calendars(CalendarEntity::event));
  // An unknown key spoils the whole file: the contact store throws although the key has nothing to
  // do with contacts.
  write_fixture(dir, R"({"unknown": 1})");
  EXPECT_ANY_THROW(system->make_contact_store()->containers());
}

// Collects the change notifications of one side.
struct Notified {
  // Guards count, which the call-back may change from another thread than the one that reads it.
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  // The call-back keeps a pointer to this object, so the object must stay in place and outlive the
  // subscription that holds the call-back.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex);
      ++count;
      changed.notify_all();
    };
  }
  // Counts from the beginning and not from the call, so a notification that came before the wait
  // is not missed. Returns false if the number is not reached within 30 seconds.
  bool wait_for(int expected) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return count >= expected; });
  }
  // Reads the count as it stands, without waiting; use it after wait_for to check that there were
  // no extra notifications.
  int seen() {
    std::lock_guard lock(mutex);
    return count;
  }
};

TEST(PersonalSourcesFixture, NotifiesTheSideThatChanged) {
  support::TempDir dir;
  write_fixture(dir, R"({"contacts": [{"container": "a", "identifier": "p"}]})");
  const auto system = personal_sources_fixture::open(dir.path());
  const auto events = system->make_event_store();
  const auto contacts = system->make_contact_store();
  // Declared before the subscriptions, so these objects are destroyed after them and no call-back
  // can reach one that is gone.
  Notified calendar_side;
  Notified contact_side;
  Notified dropped;
  auto calendar_subscription = events->observe_changes(calendar_side.callback());
  auto contact_subscription = contacts->observe_changes(contact_side.callback());
  auto dropped_subscription = contacts->observe_changes(dropped.callback());
  // Assigning an empty subscription ends the old one before any change is written, so its count
  // has to stay at zero.
  dropped_subscription = personal_sources::Subscription();

  // The same content again, then a changed contact: only the contact side hears of it, once.
  write_fixture(dir, R"({"contacts": [{"container": "a", "identifier": "p"}]})");
  // Whether the two writes are noticed separately or as one, the contacts differ only once from
  // what was there at the start.
  write_fixture(dir, R"({"contacts": [{"container": "a", "identifier": "q"}]})");
  ASSERT_TRUE(contact_side.wait_for(1));
  // The contacts repeat the last write exactly. Only the reminder status differs, which belongs to
  // the calendar side.
  write_fixture(dir, R"({"contacts": [{"container": "a", "identifier": "q"}],
                         "authorization": {"reminders": 3}})");
  ASSERT_TRUE(calendar_side.wait_for(1));
  EXPECT_EQ(contact_side.seen(), 1);
  EXPECT_EQ(calendar_side.seen(), 1);
  EXPECT_EQ(dropped.seen(), 0);
}

TEST(PersonalSourcesFixture, DueDatesFromComponents) {
  using personal_sources::date_from_components;
  using personal_sources::DateComponents;
  // The fields run from year to second, followed by the offset from UTC in seconds.
  EXPECT_EQ(date_from_components({2024, 3, 1, 9, 30, 15, 0}), at(2024, 3, 1, 9) + 30min + 15s);
  // The offset is subtracted: 09:00 at one hour behind UTC is 10:00 UTC. The missing minute and
  // second count as zero.
  EXPECT_EQ(date_from_components({2024, 3, 1, 9, std::nullopt, std::nullopt, -3600}),
            at(2024, 3, 1, 10));
  // Fields carry over as the platform's calendars do.
  EXPECT_EQ(date_from_components({2023, 13, 1, 0, 0, 0, 0}), at(2024, 1, 1));
  // February 2024 has 29 days, so the 30th is one day past its end. In the same way month 13 runs
  // into the next January and month 0 falls back to the previous December.
  EXPECT_EQ(date_from_components({2024, 2, 30, 0, 0, 0, 0}), at(2024, 3, 1));
  EXPECT_EQ(date_from_components({2024, 0, 1, 0, 0, 0, 0}), at(2023, 12, 1));
  // Year and day have no default, unlike minute and second: without either there is no date.
  EXPECT_EQ(date_from_components({2024, 3, std::nullopt, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(date_from_components({std::nullopt, 3, 1, 0, 0, 0, 0}), std::nullopt);
  // This year would lie about 6.2e12 seconds from 1970, still inside an Instant, so the accepted
  // years end earlier than the type does.
  EXPECT_EQ(date_from_components({200000, 3, 1, 0, 0, 0, 0}), std::nullopt);
  // Carrying such fields over must end in no date, not in a wrapped value that looks valid.
  EXPECT_EQ(date_from_components({2024, 2147483647, 2147483647, 2147483647, 0, 0, 0}),
            std::nullopt);
  // Without an offset the local time zone applies: some instant within a day of the UTC reading.
  const auto local = date_from_components({2024, 3, 1, 12, 0, 0, std::nullopt});
  ASSERT_TRUE(local);
  // Real zones lie between 12 hours behind and 14 hours ahead of UTC, so the bound holds wherever
  // the test runs.
  EXPECT_LE(std::chrono::abs(*local - at(2024, 3, 1, 12)), std::chrono::hours(26));
}

}  // namespace
