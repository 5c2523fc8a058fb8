// When the coordinator was there to hear its workers: the moment it started, and the steps of its
// wall clock since.
//
// Stored times are wall-clock unix seconds, but a worker can only be judged by time the
// coordinator was running to hear it. This module keeps, on the request connection, the reading
// of both clocks it last settled on and the start of the coordinator as the wall clock reads it
// now. The wall clock moving more than kStepSeconds beyond the steady clock between two readings
// is a step (an operator's date, a first time synchronisation, a machine or virtual machine
// resumed from sleep or a pause): the steady clock does not count it, so neither may the rules
// about live work. Lease reaping (lease_reaping.hpp) moves the live times by each step, through
// the modules that own them, in the same transaction that takes the step here.
//
// The readings live in a TEMP table (this connection only, never in the file), so that a rolled
// back transaction rolls back the step it took together with the times it moved, and the next
// request takes it again. Functions take the caller's connection inside its transaction; the
// caller holds the database lock. Database failures are sqlite::Error.
#pragma once

#include <cstdint>

namespace sqlite {
class Database;
}

namespace timekeeping {
class Clock;
}

namespace coordinator::presence {

// A difference between the wall and the steady clock up to this many seconds either way is the
// rounding of whole seconds or a clock being slewed, not a step.
inline constexpr std::int64_t kStepSeconds = 2;

// Creates the TEMP table with the clocks' readings of now as the start. Runs once, at open.
void install(sqlite::Database& db, const timekeeping::Clock& clock);

// The coordinator's start as the wall clock now reads it (moved with every step taken): rules
// about a worker's silence count from no earlier than this.
std::int64_t since(sqlite::Database& db);

// How far the wall clock has moved beyond the steady clock since the last reading settled on,
// in whole seconds: 0 while that is within kStepSeconds either way. Changes nothing.
std::int64_t step(sqlite::Database& db, const timekeeping::Clock& clock);

// As step(); a step it finds is taken: the readings of now become the ones settled on, and the
// start moves with the wall clock. The caller moves the live times by the answer, in the same
// transaction.
std::int64_t take_step(sqlite::Database& db, const timekeeping::Clock& clock);

}  // namespace coordinator::presence
