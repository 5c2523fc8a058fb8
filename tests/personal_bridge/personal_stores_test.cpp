// Permissions, permission prompts, source lists and change reports of PersonalStores.
#include "personal-bridge/personal_stores.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <mutex>
#include <vector>

#include "stores_harness.hpp"

namespace {

using namespace std::chrono_literals;
using harness::failure;
using harness::result;
using personal_bridge::NativeEntity;

// These request lines share the id "p" and differ only in their entity. The harness runs each
// through personal_bridge::parse before queuing it, so an edit here has to keep them valid
// requests.
const char* const kEventsPermission =
    R"({"id":"p","command":"request-permission","entity":"events"})";
const char* const kRemindersPermission =
    R"({"id":"p","command":"request-permission","entity":"reminders"})";
const char* const kContactsPermission =
    R"({"id":"p","command":"request-permission","entity":"contacts"})";

// Gives the entire expected result object, so a comparison with it also fails when a result
// carries an extra key.
boost::json::object permission(const char* name) { return {{"permission", name}}; }

TEST(PersonalStores, StatusNamesEveryPermissionWithoutMakingAStore) {
  harness::Stores h;
  h.fake->events_status = 0;
  h.fake->reminders_status = 0;
  h.fake->contacts_status = 0;
  EXPECT_EQ(h.stores->status(), (boost::json::object{{"permissions",
                                                      {{"events", "notDetermined"},
                                                       {"reminders", "notDetermined"},
                                                       {"contacts", "notDetermined"}}}}));
  // One raw status is applied to both kinds of source because they name some numbers differently:
  // 4 is "writeOnly" for calendar data but "limited" for contacts.
  struct Case {
    int status;
    const char* calendar;
    const char* contacts;
  };
  // Status 0 was covered above. The values 5 and -1 lie just outside the named range 0 to 4 on
  // either side, and both must fall back to "unknown".
  for (const Case& c : {Case{1, "restricted", "restricted"}, Case{2, "denied", "denied"},
                        Case{3, "fullAccess", "fullAccess"}, Case{4, "writeOnly", "limited"},
                        Case{5, "unknown", "unknown"}, Case{-1, "unknown", "unknown"}}) {
    h.fake->events_status = c.status;
    h.fake->contacts_status = c.status;
    EXPECT_EQ(h.stores->permission(NativeEntity::events), c.calendar) << c.status;
    EXPECT_EQ(h.stores->permission(NativeEntity::contacts), c.contacts) << c.status;
  }
  // The same number splits here: limited contacts can still be read, while write-only events
  // cannot.
  h.fake->contacts_status = 4;
  h.fake->events_status = 4;
  EXPECT_TRUE(h.stores->readable(NativeEntity::contacts));
  EXPECT_FALSE(h.stores->readable(NativeEntity::events));
  // Checked last so that the counts cover every status, permission and readable call above.
  EXPECT_EQ(h.fake->event_stores_made, 0);
  EXPECT_EQ(h.fake->contact_stores_made, 0);
}

TEST(PersonalStores, WriteOnlyEventsPromptForFullAccess) {
  harness::Stores h;
  // For events, 4 (write-only) still leads to a prompt. Reminders with the same status are
  // answered without one, as DecidedPermissionsAreAnsweredWithoutAPrompt shows.
  h.fake->events_status = 4;
  auto done = h.start(kEventsPermission, h.lifetime(personal_bridge::kPermissionTimeLimit));
  const auto prompts = h.fake->wait_for_prompts(1);
  // An ASSERT rather than an EXPECT, because the lines below index prompts[0] and must not run on
  // an empty list.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].call, "full_access event");
  // The status has to change before the prompt is answered, since the reply reports the status
  // read after the answer. In the other order the work could still read 4.
  h.fake->events_status = 3;
  prompts[0].done(true, nullptr);
  EXPECT_EQ(result(done.get()), permission("fullAccess"));
}

TEST(PersonalStores, EarlierSystemsAskTheOldWay) {
  harness::Stores h;
  // With version 13 the prompt is the "access" call instead of the "full_access" call seen in the
  // test above.
  h.fake->os_version = 13;
  h.fake->reminders_status = 0;
  auto done = h.start(kRemindersPermission);
  const auto prompts = h.fake->wait_for_prompts(1);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].call, "access reminder");
  // The granted flag is not what is reported: the status afterwards is.
  h.fake->reminders_status = 2;
  prompts[0].done(true, nullptr);
  EXPECT_EQ(result(done.get()), permission("denied"));
}

TEST(PersonalStores, DecidedPermissionsAreAnsweredWithoutAPrompt) {
  harness::Stores h;
  // The pointer lets one table set the status of whichever entity its request names. It points
  // into the fake, which h keeps alive for the whole test.
  struct Case {
    const char* line;
    std::atomic<int>* status;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {kRemindersPermission, &h.fake->reminders_status, 4, "writeOnly"},
      {kRemindersPermission, &h.fake->reminders_status, 2, "denied"},
      {kEventsPermission, &h.fake->events_status, 1, "restricted"},
      {kEventsPermission, &h.fake->events_status, 3, "fullAccess"},
      {kContactsPermission, &h.fake->contacts_status, 4, "limited"},
      {kContactsPermission, &h.fake->contacts_status, 9, "unknown"},
  };
  for (const Case& c : cases) {
    *c.status = c.value;
    // Nobody answers prompts in this test, so a request that did prompt would get no completion
    // and run would fail after its 30 seconds.
    EXPECT_EQ(result(h.run(c.line)), permission(c.name)) << c.line << " " << c.value;
  }
  // Every request has completed by now, so a zero wait is enough to show that none of the six
  // prompted.
  EXPECT_TRUE(h.fake->wait_for_prompts(1, 0s).empty());
}

TEST(PersonalStores, AFailedPromptWhileUndecidedIsPermissionUnavailable) {
  harness::Stores h;
  h.fake->contacts_status = 0;
  auto failed = h.start(kContactsPermission);
  auto prompts = h.fake->wait_for_prompts(1);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].call, "contacts");
  // The status is still 0 when the error arrives, and that is what turns the error into a failure.
  prompts[0].done(false, std::make_exception_ptr(std::runtime_error("prompt failed")));
  EXPECT_EQ(failure(failed.get()),
            "permission_unavailable: macOS could not request this permission. Try again in the "
            "installed Velnor app.");

  // An error after which the status is decided reports the status.
  auto decided = h.start(kContactsPermission);
  // The fake's list keeps the first request's prompt, so the second request's prompt is number 2,
  // at index 1.
  prompts = h.fake->wait_for_prompts(2);
  ASSERT_EQ(prompts.size(), 2u);
  h.fake->contacts_status = 2;
  prompts[1].done(false, std::make_exception_ptr(std::runtime_error("prompt failed")));
  EXPECT_EQ(result(decided.get()), permission("denied"));
}

TEST(PersonalStores, APromptAnsweredAfterTheDeadlineHasNoEffect) {
  harness::Stores h;
  h.fake->events_status = 0;
  auto done = h.start(kEventsPermission, h.lifetime(personal_bridge::kPermissionTimeLimit));
  const auto prompts = h.fake->wait_for_prompts(1);
  ASSERT_EQ(prompts.size(), 1u);
  // The lifetime ends exactly this long after the clock's start, so advancing by the full limit
  // lands on the deadline itself, which already counts as expired.
  h.clock.advance(personal_bridge::kPermissionTimeLimit);
  h.fake->events_status = 3;
  prompts[0].done(true, nullptr);
  EXPECT_FALSE(harness::ready(done));

  // Cancelled work ends as well, before it touches a store.
  auto cancelled = h.lifetime();
  cancelled->cancel();
  auto never = h.start(R"({"id":"l","command":"list-sources","entity":"contacts"})", cancelled);
  // Without the drain, an unready future could just mean that the cancelled work had not had its
  // turn yet.
  h.drain();
  EXPECT_FALSE(harness::ready(never));
  // The drain lists events, so it cannot raise this count itself.
  EXPECT_EQ(h.fake->contact_stores_made, 0);
}

TEST(PersonalStores, ListSourcesNeedsReadableSources) {
  harness::Stores h;
  // Two different unreadable statuses, write-only events and denied contacts, must give the same
  // failure.
  h.fake->events_status = 4;
  h.fake->contacts_status = 2;
  for (const char* line : {R"({"id":"l","command":"list-sources","entity":"events"})",
                           R"({"id":"l","command":"list-sources","entity":"contacts"})"}) {
    EXPECT_EQ(failure(h.run(line)),
              "permission_required: Allow access to this source in macOS before using it.");
  }

  // Limited contacts may be listed.
  h.fake->contacts_status = 4;
  // The second container has no title. It must still be listed, with "" as its title.
  h.fake->containers = {{"a1", std::string("Home")}, {"a2", std::nullopt}};
  EXPECT_EQ(result(h.run(R"({"id":"l","command":"list-sources","entity":"contacts"})")),
            (boost::json::object{
                {"sources", {{{"id", "a1"}, {"title", "Home"}}, {{"id", "a2"}, {"title", ""}}}},
                {"permission", "limited"},
                {"truncated", false}}));
}

TEST(PersonalStores, ListSourcesGivesAtMostHundredValidSources) {
  harness::Stores h;
  const auto list = [&] {
    return result(h.run(R"({"id":"l","command":"list-sources","entity":"reminders"})"));
  };
  // Exactly 100 valid entries, the most a reply may hold.
  for (int i = 0; i < 100; ++i) {
    h.fake->reminder_lists.push_back({fmt::format("r{}", i), fmt::format("List {}", i)});
  }
  // Invalid identifiers are skipped and not counted.
  h.fake->reminder_lists.push_back({"", "empty"});
  h.fake->reminder_lists.push_back({std::string(513, 'x'), "long"});
  h.fake->reminder_lists.push_back({"bad\x01", "control"});
  boost::json::object listed = list();
  EXPECT_EQ(listed.at("sources").as_array().size(), 100u);
  // The list has 103 entries, but the three invalid ones do not count as left out, so nothing was
  // truncated.
  EXPECT_EQ(listed.at("truncated"), false);
  EXPECT_EQ(listed.at("permission"), "fullAccess");
  EXPECT_EQ(listed.at("sources").as_array()[99],
            (boost::json::object{{"id", "r99"}, {"title", "List 99"}}));

  // This is the 101st valid entry: the reply stays at 100 sources and now says it is truncated.
  h.fake->reminder_lists.push_back({"r100", std::string(300, 'T')});
  listed = list();
  EXPECT_EQ(listed.at("sources").as_array().size(), 100u);
  EXPECT_EQ(listed.at("truncated"), true);

  h.fake->reminder_lists = {{"r", std::string(300, 'T')}};
  // A long title is cut to 200 characters, whereas an overlong identifier drops its source.
  EXPECT_EQ(list().at("sources").as_array()[0].at("title").as_string(), std::string(200, 'T'));
}

TEST(PersonalStores, AccessRevokedWhileListingIsPermissionRequired) {
  harness::Stores h;
  h.fake->calendars = {{"c1", "Home"}};
  // Access is full when the request starts and becomes denied during the read, so only a status
  // check after the read can notice. The message differs from the one for access missing from the
  // start.
  h.fake->on_read = [&] { h.fake->events_status = 2; };
  EXPECT_EQ(failure(h.run(R"({"id":"l","command":"list-sources","entity":"events"})")),
            "permission_required: Access to this source changed in macOS.");
}

TEST(PersonalStores, StoreErrorsAreSourceUnavailable) {
  harness::Stores h;
  h.fake->containers_fail = true;
  EXPECT_EQ(failure(h.run(R"({"id":"l","command":"list-sources","entity":"contacts"})")),
            "source_unavailable: macOS could not read the selected sources. Check access and try "
            "again.");
}

TEST(PersonalStores, ReportsChangesOfTheStoresItUsed) {
  harness::Stores h;
  std::mutex mutex;
  std::vector<NativeEntity> reported;
  h.stores->onChange([&](NativeEntity entity) {
    // The lock allows the callback to run on a thread other than the test's.
    std::lock_guard lock(mutex);
    reported.push_back(entity);
  });
  // No store was made yet, so nothing is subscribed.
  h.fake->notify_events_changed();
  h.fake->notify_contacts_changed();
  EXPECT_TRUE(reported.empty());

  h.run(R"({"id":"l","command":"list-sources","entity":"events"})");
  h.run(R"({"id":"l","command":"list-sources","entity":"contacts"})");
  h.fake->notify_events_changed();
  h.fake->notify_contacts_changed();
  // One change of the event store is reported for events and then for reminders, so two
  // notifications give three reports.
  EXPECT_EQ(reported, (std::vector<NativeEntity>{NativeEntity::events, NativeEntity::reminders,
                                                 NativeEntity::contacts}));
  EXPECT_EQ(h.fake->event_stores_made, 1);
  EXPECT_EQ(h.fake->contact_stores_made, 1);

  // Released stores unsubscribe.
  h.stores.reset();
  // A subscription that outlived the stores would add two more reports here, making 5 instead of
  // 3.
  h.fake->notify_events_changed();
  EXPECT_EQ(reported.size(), 3u);
}

}  // namespace
