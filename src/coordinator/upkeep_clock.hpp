// When the upkeep that every reaping request runs first can next change something.
//
// The upkeep steps are time rules over a few columns: running leases end, the media leases of a
// silent node are cut, queued previews pass their dispatch deadline, finished ordinary jobs and
// node reports pass their retention, media failure marks, artifact rows and MongoDB grants their
// expiry, metrics storage jobs their lifetime or their retry delay, dirty samples wait for the
// spacing after the last batch, open restart commands reach their expiry and node-control reports
// their retention. Each rule's moment (the first second at which it acts on a row) comes from the
// module that owns the rule, as an SQL function of the row's stored time defined by install(), so
// that a rule and its moment change together.
// After a full pass the clock holds the earliest moment at which any of them can act again,
// computed from those columns; from then on triggers on the connection (TEMP, so they exist only
// for this connection and never reach the file) lower it at every change to those columns, and set
// it to "now" at changes the rules cannot date (a report of a node whose enrolment the trigger
// cannot see, an orphaned failure mark or artifact row). The moment is never later than the true
// one: skipping the steps until the clock reaches it changes nothing a full pass would have
// changed, except the deletion of samples past their hour, which nothing shows or queues.
//
// The lease cut and the preview deadline count from no earlier than the coordinator's start
// (lease_reaping.hpp), which their moments read too; the start only ever moves later between two
// full passes, which only puts a rule off, so the moment may come early, never late. A shift of the
// clock (presence.hpp) moves the stored times, and the triggers lower the moment with them; the
// pass after a shift is a full one anyway (hurry()).
//
// The moment lives in a TEMP table, so a rolled-back transaction rolls it back too. Functions take
// the caller's connection inside its transaction; the caller holds the database lock. Database
// failures are sqlite::Error.
#pragma once

#include <cstdint>

namespace sqlite {
class Database;
}

namespace config {
struct CoordinatorConfig;
}

namespace coordinator::upkeep_clock {

// Defines the rules' moment functions and creates the TEMP table and triggers on the connection,
// with the upkeep due at once. Runs once, after every table the triggers watch exists.
void install(sqlite::Database& db, const config::CoordinatorConfig& config);

// Makes the next pass a full one.
void hurry(sqlite::Database& db);

// True when the upkeep may change something at `now`.
bool due(sqlite::Database& db, std::int64_t now);

// Records, after a full pass, the earliest moment at which the upkeep can act again.
void settle(sqlite::Database& db);

// True when the stored moment is no later than the one settle() would compute from the rows now:
// every change since the last pass lowered it as far as that change needed.
bool keeps_up(sqlite::Database& db);

}  // namespace coordinator::upkeep_clock
