/*
 * Checks that coordinator maintenance expires Mongo grants that are past their time, both by
 * calling a single tick and by running the background task. Grants are inserted straight into the
 * database and read back as one summary string. A manual clock decides what is due, while real
 * time only bounds how long the task tests wait. Those tests spawn the task into a TaskSet, cancel
 * it, and then wait for the set to finish.
 */
#include "coordinator/maintenance.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "job_fixture.hpp"
#include "support/coordinator_setup.hpp"

namespace {

using job_fixture::kNow;

using namespace std::chrono_literals;
using coordinator::Coordinator;

// Created and updated start at 0, so a later non-zero updated value shows that a tick changed the
// row.
void add_grant(const Coordinator& state, std::string_view id, std::string_view status,
               std::int64_t expires) {
  state.db([&](sqlite::Database& db) {
    db.execute(
        "INSERT INTO mongo_grants(id,node_id,fingerprint,admin_cipher,status,expires,created,"
        "updated)VALUES(?1,'n',x'00',x'01',?2,?3,0,0)",
        id, status, expires);
  });
}

// Joins status, error code, whether the cipher is cleared, and update time: an untouched queued
// grant reads queued/-/0/0. The id must exist, as the result is dereferenced unchecked.
std::string grant(const Coordinator& state, std::string_view id) {
  return state.db([&](sqlite::Database& db) {
    auto statement = db.prepare(
        "SELECT status||'/'||COALESCE(error_code,'-')||'/'||(admin_cipher IS NULL)||'/'||updated "
        "FROM mongo_grants WHERE id=?1");
    return *statement.query_value<std::string>(id);
  });
}

// A grant is due once its expiry is equal to or below the clock, and expiring it also clears the
// cipher. A ready grant stays as it is, even 5 seconds past its time.
TEST(MaintenanceTick, ExpiresMongoGrantsWhoseTimeRanOut) {
  support::CoordinatorSetup setup;
  timekeeping::ManualClock clock(kNow);
  Coordinator state = Coordinator::open(setup.record(), clock);
  add_grant(state, "queued-due", "queued", kNow);
  add_grant(state, "claimed-due", "claimed", kNow - 5);
  add_grant(state, "queued-later", "queued", kNow + 1);
  add_grant(state, "ready-due", "ready", kNow - 5);

  coordinator::maintenance_tick(state);
  EXPECT_EQ(grant(state, "queued-due"), "expired/command_expired/1/1700000000");
  EXPECT_EQ(grant(state, "claimed-due"), "expired/command_expired/1/1700000000");
  EXPECT_EQ(grant(state, "queued-later"), "queued/-/0/0");
  EXPECT_EQ(grant(state, "ready-due"), "ready/-/0/0");

  clock.advance(1s);
  coordinator::maintenance_tick(state);
  EXPECT_EQ(grant(state, "queued-later"), "expired/command_expired/1/1700000001");
}

TEST(MaintenanceTick, DoesNothingOnAnUnusableStore) {
  support::CoordinatorSetup setup;
  Coordinator state = Coordinator::open(setup.record());
  // The exception must pass through db to the caller; the tick that follows must not throw in
  // turn.
  EXPECT_THROW(state.db([](sqlite::Database&) -> int { throw std::logic_error("broken"); }),
               std::logic_error);
  EXPECT_NO_THROW(coordinator::maintenance_tick(state));
}

TEST(MaintenanceTask, TicksAtOnceAndStopsWhenCancelledMidTick) {
  runtime::Runtime runtime;
  support::CoordinatorSetup setup;
  timekeeping::ManualClock clock(kNow);
  Coordinator state = Coordinator::open(setup.record(), clock);
  add_grant(state, "due", "queued", kNow);

  runtime::TaskSet tasks(runtime.executor());
  std::promise<void> release;
  std::promise<void> holding;
  // The test holds the database lock, so the first tick waits for it on the blocking pool while
  // the task is cancelled.
  std::thread holder([&] {
    state.db([&](sqlite::Database&) {
      holding.set_value();
      release.get_future().wait();
    });
  });
  // Spawning before the lock is held would let the first tick finish without waiting.
  holding.get_future().wait();
  tasks.spawn(coordinator::maintenance_task(state));
  std::this_thread::yield();
  tasks.cancel_all();
  // The lock is released after the cancellation, so a tick blocked on it can return and the set
  // can finish.
  release.set_value();
  holder.join();

  auto done = boost::asio::co_spawn(runtime.executor(), tasks.wait(), boost::asio::use_future);
  // The time limit turns a task that ignores cancellation into a failure instead of a hang.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  done.get();
}

TEST(MaintenanceTask, RunsTicksOnItsOwn) {
  runtime::Runtime runtime;
  support::CoordinatorSetup setup;
  timekeeping::ManualClock clock(kNow);
  Coordinator state = Coordinator::open(setup.record(), clock);
  add_grant(state, "due", "queued", kNow);

  runtime::TaskSet tasks(runtime.executor());
  tasks.spawn(coordinator::maintenance_task(state));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls until the status no longer starts with queued. The manual clock stays at kNow, so the
  // grant is due from the start and its update time is known exactly.
  while (grant(state, "due").rfind("queued", 0) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(grant(state, "due"), "expired/command_expired/1/1700000000");
  tasks.cancel_all();
  auto done = boost::asio::co_spawn(runtime.executor(), tasks.wait(), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

}  // namespace
