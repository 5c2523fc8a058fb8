// The Linux stand-in for the desktop's calendar, reminder and contact stores: one JSON file.
//
// The file is "personal-sources.json" in the directory named by the environment variable
// VELNOR_PERSONAL_SOURCES_DIR. Every call reads it afresh, so an edited file takes effect at once.
// Without the variable or the file the machine has no personal data: every status is "not
// determined", every prompt fails and every list is empty. A file that cannot be read or decoded
// makes store calls fail and status values unknown (-1).
//
// The file is a strict record (every key optional):
//
//   {"os_version": 14,
//    "authorization": {"events": 3, "reminders": 0, "contacts": 4},
//    "prompts": {"events": "granted", "reminders": "never", "contacts": "error"},
//    "calendars": [{"identifier": "c1", "title": "Home"}],
//    "reminder_lists": [{"identifier": "r1", "title": "Errands"}],
//    "events": [{"calendar": "c1", "item_identifier": "e1", "title": "Standup",
//                "start": "2024-03-01T09:00:00+00:00", "end": "2024-03-01T09:15:00+00:00",
//                "all_day": false, "recurrence": {"every_seconds": 86400, "count": 5}}],
//    "reminders": [{"list": "r1", "item_identifier": "m1", "title": "Milk", "completed": false,
//                   "due": {"year": 2024, "month": 3, "day": 2, "hour": 9,
//                           "utc_offset_seconds": 0}, "priority": 1}],
//    "containers": [{"identifier": "a1", "name": "Home"}],
//    "contacts": [{"container": "a1", "identifier": "p1", "given_name": "Ana",
//                  "family_name": "Lee", "organization_name": "", "job_title": "Chef"}],
//    "reminder_fetch_fails": false, "contacts_fail": false}
//
// Prompts answer as scripted per entity: "granted" sets the status to 3, "denied" to 2 (both
// kept in memory until the file's own status for that entity changes), "error" calls back with an
// error and "never" never calls back; unscripted prompts fail. The full-access request is only
// offered by systems of major version 14 and later; elsewhere it fails.
//
// Events: every event of the selected calendars (and those with none) that overlaps the window,
// each recurrence occurrence as its own event with the same item identifier. Events without a
// start or an end are always delivered. Reminders: the incomplete ones of the selected lists (and
// those with none) whose due date lies in the window, both ends included; they are delivered on
// the stand-in's call-back thread, or none when "reminder_fetch_fails" is set.
//
// Change notifications: the first subscription starts a watcher thread (inotify on the directory).
// When the file is written or replaced, the watcher compares the calendar side (statuses of events
// and reminders, calendars, reminder lists, events, reminders) and the contact side (its status,
// accounts and contacts) with what it saw last and notifies the subscribers of each side that
// changed.
//
// Thread-safety: the System and its stores may be used from any thread. Call-backs run on one
// call-back thread of the System; the System's destruction waits for a running call-back and
// drops those not yet started, so it must not be released from inside a call-back.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/personal_sources.hpp"

namespace personal_sources_fixture {

inline constexpr const char* kDirectoryVariable = "VELNOR_PERSONAL_SOURCES_DIR";
inline constexpr const char* kFileName = "personal-sources.json";

// The stand-in for the fixture in `directory`, or for an empty machine when absent.
std::shared_ptr<personal_sources::System> open(std::optional<std::filesystem::path> directory);

// The stand-in for the directory named by the environment, or for an empty machine.
std::shared_ptr<personal_sources::System> from_environment();

}  // namespace personal_sources_fixture
