/*
 * Checks the controller, the shared state that passes a pending restart command between the parts
 * of a node. A request sets the command, activity updates decide when it counts as drained, and a
 * release with the matching id clears it. Waiters learn of changes through a signal, and events go
 * to a recorder if one is attached. Copies share all this through const methods, so a coroutine
 * can hold its own copy.
 */
#include "node/node_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace {

namespace asio = boost::asio;
using node_control::Controller;
using node_restart_protocol::CommandMetadata;
using operational_events::Code;

CommandMetadata command(std::string id, wire::RestartAction action) {
  CommandMetadata metadata;
  metadata.command_id = std::move(id);
  metadata.action = action;
  return metadata;
}

TEST(Controller, ActivityDrainsByActionTasksAndClaims) {
  using wire::RestartAction;
  struct Case {
    std::optional<RestartAction> pending;
    std::size_t running;
    std::size_t claims;
    bool drained;
    std::uint32_t active;
  };
  // A plain restart drains only with no running tasks and no claims; a forced one ignores claims
  // but still waits for running tasks. The active count comes from claims alone and stops at 32,
  // so 40 claims give 32 and one running task gives 0.
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0, false, 0},           {RestartAction::restart, 0, 0, true, 0},
      {RestartAction::restart, 0, 3, false, 3}, {RestartAction::force_restart, 0, 3, true, 3},
      {RestartAction::restart, 1, 0, false, 0}, {RestartAction::force_restart, 1, 0, false, 0},
      {std::nullopt, 0, 40, false, 32},         {RestartAction::force_restart, 0, 40, true, 32},
  };
  for (const Case& c : cases) {
    const Controller controller;
    if (c.pending) controller.request(command("c-1", *c.pending));
    controller.activity(c.running, c.claims);
    EXPECT_EQ(controller.active_jobs(), c.active) << c.running << " " << c.claims;
    EXPECT_EQ(controller.pending().has_value(), c.pending.has_value());
    if (controller.pending()) {
      EXPECT_EQ(controller.pending()->drained, c.drained) << c.running << " " << c.claims;
    }
  }
}

TEST(Controller, DrainedStaysUntilANewRequest) {
  const Controller controller;
  controller.request(command("c-1", wire::RestartAction::restart));
  controller.activity(0, 0);
  // New work does not undo a drain that was already reached; only the next request starts again
  // undrained.
  controller.activity(2, 5);
  EXPECT_TRUE(controller.pending()->drained);
  controller.request(command("c-2", wire::RestartAction::restart));
  EXPECT_EQ(controller.pending()->command_id, "c-2");
  EXPECT_FALSE(controller.pending()->drained);
}

TEST(Controller, ReleaseClearsOnlyItsOwnCommand) {
  const Controller controller;
  controller.request(command("c-1", wire::RestartAction::force_restart));
  controller.release("c-2");
  ASSERT_TRUE(controller.pending());
  EXPECT_EQ(controller.pending()->command_id, "c-1");
  // Ids are compared exactly, so a difference in case leaves the command pending.
  controller.release("C-1");
  EXPECT_TRUE(controller.pending());
  controller.release("c-1");
  EXPECT_FALSE(controller.pending());
}

asio::awaitable<void> release_later(Controller controller) {
  // The delay gives the caller time to start waiting, so the release wakes a waiter instead of
  // only leaving a permit behind.
  co_await runtime::wait_for(std::chrono::milliseconds(20));
  controller.release("not-pending");
}

// The signal keeps one permit: given while nobody waits, it lets the next waiter pass, and only
// one waiter; a release of another id still signals.
TEST(Controller, ChangedWakesOneWaiterAndKeepsOnePermit) {
  runtime::Runtime rt;
  const Controller controller;
  // One request and two releases signal three times with nobody waiting. They merge into one
  // permit, which the first wait uses up at once.
  controller.request(command("c-1", wire::RestartAction::restart));
  controller.release("another");
  controller.release("and-another");
  rt.block_on(controller.changed());
  ASSERT_TRUE(controller.pending());

  // No permit is left: a wait now ends only when a signal comes.
  auto second_pass = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    runtime::Raced<void, void> raced = co_await runtime::race(
        executor, controller.changed(), runtime::wait_for(std::chrono::milliseconds(50)));
    co_return raced.first_won();
  };
  // False means that the 50 millisecond timer won, so no second permit was stored.
  EXPECT_FALSE(rt.block_on(second_pass()));

  // A waiter is woken by a release of another id.
  auto woken = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, release_later(controller), asio::detached);
    co_await controller.changed();
    co_return true;
  };
  EXPECT_TRUE(rt.block_on(woken()));
  EXPECT_TRUE(controller.pending());
}

TEST(Controller, EventsGoToTheAttachedRecorder) {
  const Controller controller;
  // Nothing is attached yet: nothing is recorded and nothing fails.
  controller.event(Code::control_failed);

  std::mutex mutex;
  std::vector<Code> seen;
  controller.events(operational_events::Recorder([&](operational_events::Event event) {
    std::lock_guard lock(mutex);
    seen.push_back(event.code);
  }));
  // The request records its own event before the explicit one. The earlier control_failed is
  // missing from the list, so events from before the attachment are not replayed.
  controller.request(command("c-1", wire::RestartAction::restart));
  controller.event(Code::control_executing);
  EXPECT_EQ(seen, (std::vector<Code>{Code::control_requested, Code::control_executing}));
}

TEST(Controller, ReportingIsSharedByCopies) {
  const Controller controller;
  // The copy is made before the switch is set, so seeing it on proves shared state and not a
  // copied value.
  const Controller copy = controller;
  EXPECT_FALSE(copy.reporting());
  controller.set_reporting(true);
  EXPECT_TRUE(copy.reporting());
}

}  // namespace
