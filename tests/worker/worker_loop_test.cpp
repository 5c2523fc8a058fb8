// The pieces the worker's main loop is built from: the back-off rule, the configuration snapshot
// channel, the operator-command controller and the running-job set.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "node/node_control.hpp"
#include "worker/config_watch.hpp"
#include "worker/job_set.hpp"
#include "worker/worker_run.hpp"

namespace {

namespace asio = boost::asio;

TEST(RetryDelay, DoublesUpToThirtyTwoSecondsPlusJitter) {
  struct Case {
    std::uint32_t failures;
    std::uint32_t jitter;
    std::uint32_t seconds;
  } cases[] = {
      {1, 0, 2},  {1, 3, 5},
      {2, 0, 4},  {2, 3, 7},
      {3, 0, 8},  {3, 3, 11},
      {5, 0, 32}, {5, 3, 35},
      {6, 3, 35}, {std::numeric_limits<std::uint32_t>::max(), 3, 35},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(worker::retry_delay_seconds(c.failures, c.jitter), c.seconds)
        << c.failures << " failures, jitter " << c.jitter;
  }
}

TEST(ConfigWatch, SubscribersSeeEachPublishAndTheClose) {
  worker::Snapshot initial;
  initial.config.label = "first";
  const worker::ConfigWatch watch(initial);
  int calls = 0;
  watch.subscribe([&] { ++calls; });

  watch.publish([](worker::Snapshot& snapshot) { snapshot.config.label = "second"; });
  EXPECT_EQ(watch.current().config.label, "second");
  EXPECT_EQ(watch.version(), 1u);
  EXPECT_EQ(calls, 1);

  // A copy of the handle is the same channel.
  const worker::ConfigWatch copy = watch;
  watch.close();
  EXPECT_TRUE(copy.closed());
  EXPECT_EQ(calls, 2);

  // After the close nothing changes and nobody is called.
  copy.publish([](worker::Snapshot& snapshot) { snapshot.config.label = "third"; });
  EXPECT_EQ(watch.current().config.label, "second");
  EXPECT_EQ(watch.version(), 1u);
  EXPECT_EQ(calls, 2);
}

node_restart_protocol::CommandMetadata command(std::string id, bool force) {
  node_restart_protocol::CommandMetadata metadata;
  metadata.command_id = std::move(id);
  metadata.action = force ? wire::RestartAction::force_restart : wire::RestartAction::restart;
  return metadata;
}

TEST(OperatorCommands, ActivityMarksAPendingCommandDrained) {
  struct Case {
    bool force;
    std::size_t running;
    std::size_t journaled;
    bool drained;
  } cases[] = {
      {false, 0, 0, true}, {false, 0, 1, false}, {false, 1, 0, false},
      {true, 0, 3, true},  {true, 1, 0, false},
  };
  for (const Case& c : cases) {
    const node_control::Controller controller;
    controller.request(command("command-1", c.force));
    controller.activity(c.running, c.journaled);
    ASSERT_TRUE(controller.pending());
    EXPECT_EQ(controller.pending()->drained, c.drained)
        << c.force << " " << c.running << " " << c.journaled;
  }

  // Without a pending command nothing is drained; the active (claim) count is capped.
  const node_control::Controller idle;
  idle.activity(0, 40);
  EXPECT_FALSE(idle.pending());
  EXPECT_EQ(idle.active_jobs(), node_control::kMaxActive);
}

TEST(OperatorCommands, RequestingAndReleasingSignalTheWaiter) {
  runtime::Runtime rt;
  const node_control::Controller controller;
  EXPECT_FALSE(controller.pending());
  controller.request(command("command-2", true));
  ASSERT_TRUE(controller.pending());
  EXPECT_EQ(controller.pending()->action, wire::RestartAction::force_restart);
  controller.release("command-2");
  EXPECT_FALSE(controller.pending());
  // Two signals while nobody waited leave one permit: the first wait passes at once.
  rt.block_on(controller.changed());
}

// A job counts as running until its outcome is settled, and its outcome reaches the owner.
TEST(JobSet, JobsCountUntilSettledAndReportTheirOutcomes) {
  runtime::Runtime rt;
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> outcomes;
  };
  auto seen = std::make_shared<Seen>();
  auto failing = []() -> asio::awaitable<void> {
    throw errors::fixed_message("cannot persist computation result");
    co_return;
  };
  auto forever = []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto body = [&]() -> asio::awaitable<std::size_t> {
    // Named before the co_await below: g++ 12 destroys a capturing lambda written inside it twice.
    auto record = [seen](std::uint64_t generation, std::exception_ptr outcome) {
      std::string text = "ok";
      if (outcome) {
        try {
          std::rethrow_exception(outcome);
        } catch (const std::exception& error) {
          text = error.what();
        }
      }
      std::lock_guard lock(seen->mutex);
      seen->outcomes.push_back(text);
    };
    worker::JobSet jobs(co_await asio::this_coro::executor, record);
    jobs.spawn(failing());
    jobs.spawn(forever());
    // The failed job has ended, but it still counts until the owner settles it.
    for (;;) {
      {
        std::lock_guard lock(seen->mutex);
        if (!seen->outcomes.empty()) break;
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    const std::size_t before_settling = jobs.size();
    EXPECT_TRUE(jobs.settle(0));
    EXPECT_EQ(jobs.size(), 1u);
    // Stopping forgets the endless job; its late outcome is refused.
    co_await jobs.stop();
    EXPECT_EQ(jobs.size(), 0u);
    EXPECT_FALSE(jobs.settle(0));
    co_return before_settling;
  };
  EXPECT_EQ(rt.block_on(body()), 2u);
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->outcomes.size(), 2u);
  EXPECT_EQ(seen->outcomes[0], "cannot persist computation result");
  EXPECT_NE(seen->outcomes[1], "ok");
}

}  // namespace
