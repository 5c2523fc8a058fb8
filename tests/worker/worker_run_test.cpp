// The worker run in-process against a scripted coordinator, with the health monitor on a manual
// clock: a stall makes the watchdog ask for a restart, and the run stops its running job and ends
// with the fixed error instead of waiting for the job, in the main loop and while draining. A
// forced operator restart cancels the running job and drops its claim, and the run takes no work
// while the command is pending.
#include "worker/worker_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "node/node_control_host.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_dir.hpp"
#include "worker/artifact_spool.hpp"
#include "worker/worker_health.hpp"
#include "worker/worker_store.hpp"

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

// True once no process `pid` is left, not even a zombie, within `patience`.
bool reaped(pid_t pid, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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

  // The job was stopped, not awaited: its child is gone. The process layer reaps it on a pool
  // thread, which may come after the run has ended; till then it lingers as a zombie that kill()
  // still finds. The wait stays well inside the child's own 60 s.
  EXPECT_TRUE(reaped(child, 20s)) << "job child " << child << " still there";

  // The repair is on record for the next start. The journal is written on a thread of its own,
  // which may finish after the run has ended.
  worker_health::RepairJournal journal;
  const auto journal_deadline = std::chrono::steady_clock::now() + 20s;
  do {
    journal = worker_health::read_repair_journal(worker_health::journal_path(config.database));
    if (journal.repair_count == 1u) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < journal_deadline);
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

// The request line's path of a received request.
std::string path_of(const ReceivedRequest& request) {
  const std::size_t start = request.head.find(' ') + 1;
  return request.head.substr(start, request.head.find(' ', start) - start);
}

// A coordinator that allows node control, hands out one "slow" job, and once `offer` is set hands
// out one forced restart command for `boot`, granting it without a password.
class RestartingCoordinator {
 public:
  explicit RestartingCoordinator(const std::string& boot)
      : server_([this](const ReceivedRequest& request) { return reply(request); }) {
    command_["command_id"] = codec::new_uuid_v4();
    command_["claim_id"] = codec::new_uuid_v4();
    command_["action"] = "force_restart";
    command_["prepare_boot_startup"] = false;
    command_["expected_boot_id"] = boot;
    command_["expires_at"] = timekeeping::system_clock().now_unix() + 120;
  }

  std::string url() const { return server_.url("/"); }
  void offer() { offer_ = true; }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const ReceivedRequest& request : requests()) n += path_of(request) == path;
    return n;
  }

 private:
  support::ScriptedReply reply(const ReceivedRequest& request) {
    const std::string path = path_of(request);
    if (path == "/v1/nodes/heartbeat") {
      return LoopbackServer::answer(200, R"({"ok":true,"node_control_reporting":true})");
    }
    // Staged outputs stay staged: the output route is unavailable.
    if (path.starts_with("/v1/artifacts/")) return LoopbackServer::answer(503, "{}");
    if (path == "/v1/nodes/claim") {
      const bool first = !job_given_.exchange(true);
      return LoopbackServer::answer(200, first ? kClaim : R"({"job":null})");
    }
    if (path == "/v1/nodes/control/poll") {
      boost::json::object poll;
      poll["command"] = nullptr;
      if (offer_ && !claimed_) poll["command"] = command_;
      return LoopbackServer::answer(200, boost::json::serialize(poll));
    }
    if (path == "/v1/nodes/control/claim") {
      claimed_ = true;
      boost::json::object grant;
      grant["command_id"] = command_.at("command_id");
      grant["claim_id"] = command_.at("claim_id");
      grant["sudo_password"] = nullptr;
      grant["expires_at"] = command_.at("expires_at");
      return LoopbackServer::answer(200, boost::json::serialize(grant));
    }
    return LoopbackServer::answer(200, R"({"ok":true})");
  }

  boost::json::object command_;
  std::atomic<bool> offer_{false};
  std::atomic<bool> claimed_{false};
  std::atomic<bool> job_given_{false};
  LoopbackServer server_;
};

// Journals a video claim and stages its rendered output, as a media job leaves it before upload.
std::string stage_video_output(const config::WorkerConfig& config) {
  namespace transfer = coordinator::artifacts::transfer;
  const std::string job_id = codec::new_uuid_v4();
  const std::string claim_id = codec::new_uuid_v4();
  boost::json::object payload;
  payload["input_artifact"] = {
      {"id", job_id}, {"size", 10}, {"sha256", std::string(64, 'a')}, {"mime", "video/mp4"}};
  const Claim claim{job_id, claim_id, std::string(transfer::kTranscodeKind),
                    json::RawValue{boost::json::serialize(payload)},
                    timekeeping::system_clock().now_unix() + 600};
  worker::WorkerStore::open(config.database).save_claim(claim);
  const std::string bytes = "rendered video";
  const std::filesystem::path rendered = transfer::worker_spool(config) / ("render-" + claim_id);
  support::write_private_file(rendered, bytes);
  const boost::json::value result =
      boost::json::object{{"output_artifact",
                           {{"id", claim_id},
                            {"size", bytes.size()},
                            {"sha256", codec::hex_digest(crypto::sha256(bytes))},
                            {"mime", "video/mp4"}}}};
  transfer::stage_output(config, claim, rendered, result);
  std::filesystem::remove(rendered);
  return claim_id;
}

// With a staged output waiting for its upload, the forced restart keeps that claim (and only it).
class WorkerRunCommands : public ::testing::TestWithParam<bool> {};

TEST_P(WorkerRunCommands, AForcedRestartCancelsTheRunningJobAndDropsItsClaim) {
  const bool staged_output = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "the sudo stand-in is installed by root";
  support::PlatformStandIns stand_ins;
  { std::ofstream(stand_ins.paths().boot_id) << "0f6c7a54-9d1e-4b8a-a2c3-5e6f70819203\n"; }
  RestartingCoordinator server(node_control::boot_id(stand_ins.paths().boot_id));
  support::TempDir dir;
  const std::filesystem::path pid_file = dir.file("job.pid");

  config::WorkerConfig config;
  config.node_id = "node-1";
  config.label = "in-process worker";
  config.coordinator_url = server.url();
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
  config.slots = 2;
  std::vector<std::string> kept;
  if (staged_output) kept.push_back(stage_video_output(config));

  std::promise<void> started;
  worker::RunOptions options;
  options.started = [&started] { started.set_value(); };
  // The command's host: the stand-ins' sudo and boot identity, and a host fit for a restart.
  options.commands.period = 100ms;
  options.commands.host.paths = stand_ins.paths();
  options.commands.host.inspect =
      [](std::uint32_t active) -> asio::awaitable<node_restart_protocol::ControlPreflight> {
    node_restart_protocol::ControlPreflight preflight;
    preflight.platform = wire::Platform::linux_;
    preflight.persistence = wire::Persistence::systemd_system;
    preflight.filevault = wire::FileVaultState::not_applicable;
    preflight.sudo = wire::SudoAccess::passwordless;
    preflight.active_jobs = active;
    co_return preflight;
  };

  std::optional<runtime::Runtime> rt(std::in_place);
  std::future<int> run =
      asio::co_spawn(rt->context(), worker::run(config, std::move(options)), asio::use_future);
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);

  auto written = [&pid_file] {
    std::error_code error;
    return std::filesystem::file_size(pid_file, error) > 0 && !error;
  };
  for (int i = 0; i < 300 && !written(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(written());
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);

  // The command does not wait for the job: once the worker has reported it executing, sudo has
  // been asked to restart and the job is gone.
  server.offer();
  for (int i = 0; i < 300 && server.count("/v1/nodes/control/complete") == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(server.count("/v1/nodes/control/complete"), 1U);
  for (int i = 0; i < 300 && stand_ins.sudo_argv().empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stand_ins.sudo_argv(),
            (std::vector<std::string>{stand_ins.paths().sudo.native(), "-k", "-p", "", "-n", "--",
                                      stand_ins.paths().shutdown.native(), "-r", "now"}));
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The next heartbeat lists no claim, and while the command is pending nothing is claimed.
  const std::size_t claims = server.count("/v1/nodes/claim");
  const std::size_t beats = server.count("/v1/nodes/heartbeat");
  for (int i = 0; i < 300 && server.count("/v1/nodes/heartbeat") == beats; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  std::string beat;
  for (const ReceivedRequest& request : server.requests()) {
    if (path_of(request) == "/v1/nodes/heartbeat") beat = request.body;
  }
  ASSERT_FALSE(beat.empty());
  boost::json::array listed;
  for (const std::string& id : kept) listed.emplace_back(id);
  EXPECT_EQ(boost::json::parse(beat).at("active_jobs"), listed);
  EXPECT_EQ(server.count("/v1/nodes/claim"), claims);

  ::raise(SIGTERM);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  rt.reset();
  const worker::WorkerStore store = worker::WorkerStore::open(config.database);
  EXPECT_EQ(store.active(), kept);
  EXPECT_TRUE(store.pending().empty());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutAStagedOutput, WorkerRunCommands, ::testing::Bool());

}  // namespace
