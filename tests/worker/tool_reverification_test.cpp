// Tool re-verification against real files: a replaced FFmpeg, a vanished interpreter, a worker
// that holds a claim, and the pause between GPU-driven refreshes. Checks come every few
// milliseconds here; the tests wait for the task's own reports, never for time.
#include "worker/tool_reverification.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_video::MediaTool;
using media_video::MediaTools;
using worker::ReverifyCheck;
using worker::Snapshot;

class ReverificationTest : public ::testing::Test {
 protected:
  ReverificationTest() : store_(worker::WorkerStore::open(dir_.file("worker.sqlite3"))) {
    config_.node_id = "node-a";
    config_.database = dir_.file("worker.sqlite3");
    config_.coordinator_url = "https://127.0.0.1:1/";
    options_.period = 5ms;
    options_.checked = [this](ReverifyCheck check) {
      std::lock_guard lock(mutex_);
      checks_.push_back(check);
      changed_.notify_all();
    };
  }

  ~ReverificationTest() override { stop(); }

  // Starts the task on `snapshot`; every later publish is recorded.
  void start(Snapshot snapshot) {
    watch_.emplace(std::move(snapshot));
    watch_->subscribe([this] {
      std::lock_guard lock(mutex_);
      published_.push_back(watch_->current());
      changed_.notify_all();
    });
    tasks_.emplace(runtime_.executor());
    tasks_->spawn(worker::reverify_tools(*watch_, store_, std::nullopt, options_));
  }

  void stop() {
    if (!tasks_) return;
    tasks_->cancel_all();
    runtime_.block_on(tasks_->wait());
    tasks_.reset();
  }

  // Waits until `count` checks ended as `check`; false after a minute without them.
  bool wait_for_checks(ReverifyCheck check, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] {
      return static_cast<std::size_t>(std::count(checks_.begin(), checks_.end(), check)) >= count;
    });
  }

  std::vector<Snapshot> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }

  runtime::Runtime runtime_{2, 2};
  support::TempDir dir_;
  worker::WorkerStore store_;
  config::WorkerConfig config_;
  worker::ReverifyOptions options_;
  std::optional<worker::ConfigWatch> watch_;
  std::optional<runtime::TaskSet> tasks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReverifyCheck> checks_;  // guarded by mutex_
  std::vector<Snapshot> published_;    // guarded by mutex_
};

TEST_F(ReverificationTest, AReplacedFfmpegIsWithdrawnBeforeTheToolsArePreparedAgain) {
  // An attested FFmpeg: a copy whose digest was recorded.
  const fs::path copy = dir_.file("ffmpeg");
  fs::copy_file("/usr/bin/ffmpeg", copy);
  const std::string bytes = support::read_file(copy);
  Snapshot snapshot{config_, {}};
  snapshot.config.video_processing = true;
  snapshot.prepared.media_tools = std::make_shared<MediaTools>(
      MediaTools::cpu(MediaTool{copy, codec::hex_digest(crypto::sha256(bytes))},
                      MediaTool{"/usr/bin/ffprobe", std::nullopt}));
  start(snapshot);
  ASSERT_TRUE(wait_for_checks(ReverifyCheck::unchanged, 2));
  EXPECT_TRUE(published().empty());

  std::ofstream(copy, std::ios::app) << "changed";
  ASSERT_TRUE(wait_for_checks(ReverifyCheck::refreshed, 1));
  stop();
  const std::vector<Snapshot> seen = published();
  ASSERT_EQ(seen.size(), 2u);
  // First the withdrawal, then the tool set that preparation found.
  EXPECT_FALSE(seen[0].prepared.media_tools);
  ASSERT_TRUE(seen[1].prepared.media_tools);
  EXPECT_EQ(seen[1].prepared.media_tools->ffmpeg.path, fs::canonical("/usr/bin/ffmpeg"));
}

TEST_F(ReverificationTest, AVanishedInterpreterWithdrawsItsCommandAtOnce) {
  config_.video_processing = false;
  config::CommandConfig command;
  command.managed_python = true;
  command.argv = {dir_.file("project/.venv/bin/python").string()};
  command.working_directory = dir_.file("project");
  config_.commands["a"] = command;
  Snapshot snapshot{config_, {}};
  snapshot.prepared.python_ready = {"a"};
  testing::internal::CaptureStderr();
  start(snapshot);
  ASSERT_TRUE(wait_for_checks(ReverifyCheck::refreshed, 1));
  stop();
  testing::internal::GetCapturedStderr();
  const std::vector<Snapshot> seen = published();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen[0].prepared.python_ready.empty());
  // Preparation could not bring it back (no signed uv here).
  EXPECT_TRUE(seen[1].prepared.python_ready.empty());
}

TEST_F(ReverificationTest, AWorkerHoldingAClaimNeverReverifies) {
  Claim claim;
  claim.job_id = codec::new_uuid_v4();
  claim.claim_id = codec::new_uuid_v4();
  claim.kind = "sha256";
  claim.payload.text = R"({"text":"a"})";
  store_.save_claim(claim);
  // No tool set at all would be refreshed at once by an idle worker.
  Snapshot snapshot{config_, {}};
  snapshot.config.video_processing = true;
  start(snapshot);
  ASSERT_TRUE(wait_for_checks(ReverifyCheck::skipped, 3));
  stop();
  EXPECT_TRUE(published().empty());
}

TEST_F(ReverificationTest, ADetectedGpuRefreshesOnlyAfterThePause) {
  options_.inventory.devices = {
      {media_video::gpu::Backend::nvidia_uuid("GPU-aaaaaaaa-0000-0000-0000-000000000000", 0),
       "Test GPU"}};
  options_.gpu_refresh = 24h;
  Snapshot snapshot{config_, {}};
  snapshot.config.video_processing = true;
  snapshot.prepared.media_tools = std::make_shared<MediaTools>(MediaTools::cpu(
      MediaTool{"/usr/bin/ffmpeg", std::nullopt}, MediaTool{"/usr/bin/ffprobe", std::nullopt}));
  start(snapshot);
  ASSERT_TRUE(wait_for_checks(ReverifyCheck::unchanged, 3));
  stop();
  EXPECT_TRUE(published().empty());

  options_.gpu_refresh = 0s;
  start(snapshot);
  ASSERT_TRUE(wait_for_checks(ReverifyCheck::refreshed, 1));
  stop();
  const std::vector<Snapshot> seen = published();
  // With no pause every check refreshes again, so a later round may have begun publishing by
  // the time the task stops; the first round is the one looked at.
  ASSERT_GE(seen.size(), 2u);
  // The tool set still verified, so nothing was withdrawn.
  EXPECT_TRUE(seen[0].prepared.media_tools);
  EXPECT_TRUE(seen[1].prepared.media_tools);
}

}  // namespace
