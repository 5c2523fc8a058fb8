// A video job's output through the worker's artifact spool against the real velnor-compute
// coordinator: the input is downloaded from the claim's input route, a test media runner stages a
// fixed output with its journal, the output upload task delivers it (across a coordinator restart)
// and journals the completion, the completion sender posts it and deletes the staged files. A
// second claim whose lease ended while the coordinator was down is fenced and dropped.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <string>

#include "coordinator/coordinator.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "protocol/video_request.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/stored_artifacts.hpp"
#include "support/temp_dir.hpp"
#include "worker/artifact_download.hpp"
#include "worker/artifact_spool.hpp"
#include "worker/claim_cycle.hpp"
#include "worker/output_upload.hpp"
#include "worker/worker_health.hpp"
#include "worker/worker_store.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace transfer = coordinator::artifacts::transfer;
using namespace std::chrono_literals;

constexpr std::string_view kTranscodeKind = "media.video-transcode.v1";

// Stands in for the media subsystem: downloads the input, checks it, and stages a fixed output.
asio::awaitable<void> test_media_runner(const config::WorkerConfig& config,
                                        const security::Client& client, const std::string& token,
                                        const Claim& claim, const std::string& expected_input) {
  const video_request::VideoRequest request = video_request::decode(claim.payload.text);
  transfer::DownloadedInput input =
      co_await transfer::download_input(config, client, token, claim, request);
  const std::string received =
      co_await runtime::blocking([&input] { return support::read_file(input.path()); });
  if (received != expected_input) throw std::runtime_error("downloaded input differs");
  const std::string output = "rendered output of " + claim.claim_id;
  const fs::path rendered = transfer::worker_spool(config) / ("render-" + claim.claim_id);
  const boost::json::value result =
      boost::json::object{{"profile", "mp4-h264-720p"},
                          {"output_artifact",
                           {{"id", claim.claim_id},
                            {"size", output.size()},
                            {"sha256", codec::hex_digest(crypto::sha256(output))},
                            {"mime", "video/mp4"}}}};
  co_await runtime::blocking([&] {
    support::write_private_file(rendered, output);
    transfer::stage_output(config, claim, rendered, result);
    fs::remove(rendered);
  });
}

bool has_spool_files(const fs::path& spool, const std::string& claim_id) {
  return fs::exists(spool / ("artifact-output-" + claim_id)) ||
         fs::exists(spool / ("artifact-outbox-" + claim_id + ".json"));
}

// One worker's side: its configuration, claim journal and output upload task.
struct WorkerSide {
  WorkerSide(const std::string& node_id, std::uint16_t port, const std::string& token)
      : monitor(start_monitor(config_for(node_id, port, dir))),
        store(worker::WorkerStore::open(dir.file("worker.sqlite3"))),
        task{.config = config_for(node_id, port, dir),
             .store = store,
             .transport = worker::Transport{security::client()},
             .token = token,
             .probe = monitor.probe(),
             .events = {},
             .wake = nullptr} {}

  static config::WorkerConfig config_for(const std::string& node_id, std::uint16_t port,
                                         const support::TempDir& dir) {
    config::WorkerConfig config;
    config.node_id = node_id;
    config.allow_loopback_http = true;
    config.coordinator_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    config.database = dir.file("worker.sqlite3");
    return config;
  }
  static worker_health::Monitor start_monitor(const config::WorkerConfig& config) {
    worker_health::Settings settings;
    settings.check_interval = 24h;
    return worker_health::Monitor::start(config.database, std::move(settings));
  }

  support::TempDir dir;
  worker_health::Monitor monitor;
  worker::WorkerStore store;
  worker::UploadTask task;
};

TEST(MediaOutputEndToEnd, StagedOutputIsUploadedCompletedAndDeleted) {
  support::CoordinatorSetup setup({"node-a", "node-b"});
  setup.capabilities = {"sha256", "text_stats", std::string(kTranscodeKind)};
  // The workers' side keeps the address across the coordinator's restart.
  setup.hold_port();
  setup.write_config();

  const std::vector<std::string> jobs = {codec::new_uuid_v4(), codec::new_uuid_v4()};
  const std::vector<std::string> nodes = {"node-a", "node-b"};
  const std::string video = "not really a video, but bytes all the same";
  std::vector<ArtifactDescriptor> inputs;
  {
    const coordinator::Coordinator state = coordinator::Coordinator::open(setup.record());
    for (const std::string& job : jobs) {
      inputs.push_back(support::store_input(state, job, coordinator::now(), video));
    }
  }
  auto process = std::make_unique<support::BackgroundProcess>(setup.command());
  ASSERT_TRUE(setup.wait_listening(*process)) << process->stderr_text();

  // node-a keeps its claim to the end; node-b's claim is taken back while the coordinator is down.
  std::vector<Claim> claims;
  std::vector<std::unique_ptr<WorkerSide>> workers;
  runtime::Runtime runtime{2, 2};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& token = setup.node_tokens.at(nodes[i]);
    support::HttpAnswer answer =
        setup.send("POST", "/v1/nodes/heartbeat", token,
                   R"({"node_id":")" + nodes[i] +
                       R"(","label":"worker","capabilities":["media.video-transcode.v1"],)"
                       R"("version":"1.0","slots":1,"active_jobs":[],"sync_cursor":0})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string payload = support::video_payload(inputs[i], ",\"profile\":\"mp4-h264-720p\"");
    answer = setup.send("POST", "/v1/jobs", setup.producer_token,
                        R"({"id":")" + jobs[i] +
                            R"(","kind":"media.video-transcode.v1","payload":)" + payload + "}");
    ASSERT_EQ(answer.status, 202) << answer.body;
    answer = setup.send("POST", "/v1/nodes/claim", token, R"({"node_id":")" + nodes[i] + R"("})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    claims.push_back(json::from_value<Claim>(boost::json::parse(answer.body).at("job")));
    ASSERT_EQ(claims[i].job_id, jobs[i]);

    workers.push_back(std::make_unique<WorkerSide>(nodes[i], setup.port(), token));
    WorkerSide& side = *workers.back();
    side.store.save_claim(claims[i]);
    runtime.block_on(
        test_media_runner(side.task.config, side.task.transport.client, token, claims[i], video));
    // The downloaded input is gone with its job; the staged output and its journal stay.
    const fs::path spool = transfer::worker_spool(side.task.config);
    EXPECT_EQ(std::distance(fs::directory_iterator(spool), fs::directory_iterator()), 2);
  }
  const Claim& kept = claims[0];
  const Claim& fenced = claims[1];
  WorkerSide& a = *workers[0];
  WorkerSide& b = *workers[1];
  const fs::path spool_a = transfer::worker_spool(a.task.config);
  const fs::path spool_b = transfer::worker_spool(b.task.config);

  // The coordinator stops mid-upload: the pass fails and the output stays pending.
  process->send_signal(SIGTERM);
  ASSERT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
  process.reset();
  EXPECT_EQ(support::error_of([&] { runtime.block_on(worker::upload_pass(a.task)); }),
            "media output upload remains queued");
  EXPECT_TRUE(a.store.pending().empty());
  EXPECT_TRUE(has_spool_files(spool_a, kept.claim_id));

  {
    const coordinator::Coordinator state = coordinator::Coordinator::open(setup.record());
    state.db([&](sqlite::Database& db) {
      // Taken back as the upkeep takes back a lapsed lease: a restart alone renews every lease.
      db.execute(
          "UPDATE jobs SET status='queued',node_id=NULL,claim_id=NULL,lease_until=NULL WHERE "
          "id=?1",
          fenced.job_id);
    });
  }
  process = std::make_unique<support::BackgroundProcess>(setup.command());
  ASSERT_TRUE(setup.wait_listening(*process)) << process->stderr_text();

  // The claim taken back fences node-b's output: claim and files are dropped, nothing is sent.
  runtime.block_on(worker::upload_pass(b.task));
  EXPECT_TRUE(b.store.active().empty());
  EXPECT_FALSE(has_spool_files(spool_b, fenced.claim_id));

  runtime.block_on(worker::upload_pass(a.task));
  EXPECT_EQ(a.store.active(), std::vector<std::string>{kept.claim_id});
  const auto pending = a.store.pending();
  ASSERT_EQ(pending.size(), 1u);
  const boost::json::value artifact = pending[0].second.result->at("output_artifact");
  EXPECT_EQ(artifact.at("id"), boost::json::value(kept.claim_id));
  EXPECT_TRUE(has_spool_files(spool_a, kept.claim_id));
  // A second pass delivers nothing again: the completion is journaled already.
  runtime.block_on(worker::upload_pass(a.task));

  const std::string& token_a = setup.node_tokens.at("node-a");
  runtime.block_on(worker::send_completions(a.store, a.task.transport.client, a.task.config,
                                            token_a, a.monitor.probe()));
  EXPECT_TRUE(a.store.active().empty());
  EXPECT_FALSE(has_spool_files(spool_a, kept.claim_id));

  support::HttpAnswer answer = setup.send("GET", "/v1/jobs/" + kept.job_id, setup.producer_token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const boost::json::value view = boost::json::parse(answer.body);
  EXPECT_EQ(view.at("status"), "completed");
  EXPECT_EQ(view.at("result").at("output_artifact"), artifact);
  answer = setup.send("GET", "/v1/artifacts/outputs/" + kept.job_id, setup.producer_token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "rendered output of " + kept.claim_id);

  process->send_signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
}

}  // namespace
