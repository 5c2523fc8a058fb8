// The worker run in-process against a scripted coordinator, with the health monitor on a manual
// clock: a stall makes the watchdog ask for a restart, and the run stops its running job and ends
// with the fixed error instead of waiting for the job, in the main loop and while draining.
#include "worker/worker_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "worker/worker_health.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::LoopbackServer;
using support::ReceivedRequest;

constexpr const char* kClaim =
    R"({"job":{"job_id":"7d7c3b52-4a8e-4f53-9d55-0f3c5e1d2a10",)"
    R"("claim_id":"a1e0c1f4-6b4b-4b1e-8f55-2f9c0d4e7b21","kind":"slow","payload":{},)"
    R"("lease_expires_at":4102444800}})";

// Hands out one claim for the "slow" command, then no more; every other request succeeds.
LoopbackServer::Reply coordinator() {
  auto given = std::make_shared<bool>(false);
  return [given](const ReceivedRequest& request) {
    if (request.head.starts_with("POST /v1/nodes/claim ")) {
      const bool first = !*given;
      *given = true;
      return LoopbackServer::answer(200, first ? kClaim : R"({"job":null})");
    }
    return LoopbackServer::answer(200, "{}");
  };
}

// A restart requested in the main loop, or while draining after a stop signal: either way the
// running job is stopped, not awaited, and the run ends with the matching error.
struct RestartCase {
  bool stop_first;
  const char* error;
};

class WorkerRunRestart : public testing::TestWithParam<RestartCase> {};

TEST_P(WorkerRunRestart, StopsTheRunningJobAndEndsTheRun) {
  support::TempDir dir;
  LoopbackServer server(coordinator());
  const std::filesystem::path pid_file = dir.file("job.pid");

  config::WorkerConfig config;
  config.node_id = "node-1";
  config.label = "in-process worker";
  config.coordinator_url = server.url("/");
  config.allow_loopback_http = true;
  config.token_file = dir.file("node.token");
  support::write_private_file(config.token_file, support::random_token() + "\n");
  config.database = dir.file("worker.sqlite3");
  config.poll_seconds = 1;
  config.image_previews = false;
  config.video_processing = false;
  config::CommandConfig slow;
  slow.argv = {"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; exec /bin/sleep 60"};
  config.commands.emplace("slow", slow);

  auto clock = std::make_shared<timekeeping::ManualClock>(1800000000);
  std::promise<void> started;
  int forced_exits = 0;
  worker::RunOptions options;
  options.health.clock = clock;
  options.health.check_interval = 10ms;
  options.health.force_exit = [&forced_exits] { ++forced_exits; };
  options.started = [&started] { started.set_value(); };
  std::promise<void> draining;
  options.draining = [&draining] { draining.set_value(); };

  runtime::Runtime rt;
  std::future<int> run =
      asio::co_spawn(rt.context(), worker::run(config, std::move(options)), asio::use_future);
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);

  // The claimed job is running once its child has written its pid.
  auto written = [&pid_file] {
    std::error_code error;
    return std::filesystem::file_size(pid_file, error) > 0 && !error;
  };
  for (int i = 0; i < 300 && !written(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);

  if (GetParam().stop_first) {
    // The worker's own handler catches it: the run drains, waiting for the job.
    ::raise(SIGTERM);
    ASSERT_EQ(draining.get_future().wait_for(30s), std::future_status::ready);
    ASSERT_EQ(run.wait_for(0s), std::future_status::timeout);
  }
  // Nothing moves the monitor's clock but the test: far past every limit, the watchdog finds a
  // stall and asks for a restart.
  clock->advance(1000s);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  try {
    run.get();
    FAIL() << "the run ended with success";
  } catch (const errors::Error& error) {
    EXPECT_EQ(error.message(), GetParam().error);
  }
  EXPECT_EQ(forced_exits, 0);

  // The job was stopped, not awaited: its child is gone.
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The repair is on record for the next start.
  const worker_health::RepairJournal journal =
      worker_health::read_repair_journal(worker_health::journal_path(config.database));
  EXPECT_EQ(journal.repair_count, 1u);
  EXPECT_TRUE(journal.repair_reason.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    InLoopAndDraining, WorkerRunRestart,
    testing::Values(RestartCase{false, "worker controller requires supervised recovery"},
                    RestartCase{true, "worker draining requires supervised recovery"}));

// With an enabled `postgres` table the run opens the PostgreSQL journal at start: a journal that
// cannot be opened ends the start with its error; one that opens is there once the worker runs.
TEST(WorkerRunPostgres, OpensTheJournalAtStart) {
  support::TempDir dir;
  LoopbackServer server(coordinator());
  config::WorkerConfig config;
  config.node_id = "node-1";
  config.label = "in-process worker";
  config.coordinator_url = server.url("/");
  config.allow_loopback_http = true;
  config.token_file = dir.file("node.token");
  support::write_private_file(config.token_file, support::random_token() + "\n");
  config.database = dir.file("worker.sqlite3");
  config.poll_seconds = 1;
  config.image_previews = false;
  config.video_processing = false;
  config.postgres = postgres::LocalPostgresConfig{};
  const std::filesystem::path journal = dir.file("worker.postgres");

  {
    support::write_private_file(journal, "");
    runtime::Runtime rt;
    bool started = false;
    worker::RunOptions options;
    options.started = [&started] { started = true; };
    std::future<int> run =
        asio::co_spawn(rt.context(), worker::run(config, std::move(options)), asio::use_future);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    try {
      run.get();
      FAIL() << "the run started";
    } catch (const errors::Error& error) {
      EXPECT_EQ(error.message(), "PostgreSQL journal must be a real directory");
    }
    EXPECT_FALSE(started);
    std::filesystem::remove(journal);
  }

  runtime::Runtime rt;
  std::promise<void> started;
  worker::RunOptions options;
  options.started = [&started] { started.set_value(); };
  std::future<int> run =
      asio::co_spawn(rt.context(), worker::run(config, std::move(options)), asio::use_future);
  ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(std::filesystem::is_directory(journal));
  ::raise(SIGTERM);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
}

}  // namespace
