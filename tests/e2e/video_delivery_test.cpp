// A transcode job delivered straight to the producer's video-results endpoint, through the real
// velnor-compute coordinator: the input is in the coordinator's store, the endpoint stands behind
// the TLS front on https://localhost (the test build's delivery host), and the completion carries
// the endpoint's receipt, which the coordinator authenticates before the job completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "coordinator/coordinator.hpp"
#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/security.hpp"
#include "protocol/direct_delivery.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/environment.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/stored_artifacts.hpp"
#include "support/tls_front.hpp"

namespace {

using namespace std::chrono_literals;
using support::HttpAnswer;

constexpr std::string_view kTranscode = "media.video-transcode.v1";

// Runs `task` to completion on an io_context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

TEST(DirectDeliveryEndToEnd, ATranscodeCompletesWithTheEndpointsReceipt) {
  if (build::kProducerDeliveryHost != "localhost") {
    GTEST_SKIP() << "only the test build delivers to localhost";
  }
  support::CoordinatorSetup setup({"node-a"});
  setup.capabilities = {"sha256", "text_stats", std::string(kTranscode)};
  setup.write_config();

  // The producer uploaded the input before submitting: stored here as the upload leaves it.
  const std::string job = codec::new_uuid_v4();
  const std::string video = "not really a video, but bytes all the same";
  ArtifactDescriptor input;
  {
    const coordinator::Coordinator state = coordinator::Coordinator::open(setup.record());
    input = support::store_input(state, job, coordinator::now(), video);
  }
  support::BackgroundProcess process(setup.command());
  ASSERT_TRUE(setup.wait_listening(process)) << process.stderr_text();

  // The producer's endpoint: it answers a delivery with a receipt signed under the producer token.
  std::mutex mutex;
  StoredOutput issued;  // guarded by mutex
  support::LoopbackServer endpoint([&](const support::ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    issued.size = request.body.size();
    issued.sha256 = codec::hex_digest(crypto::sha256(request.body));
    issued.mime = "video/mp4";
    issued.receipt = codec::hex_digest(
        crypto::hmac_sha256(codec::as_bytes(setup.producer_token),
                            codec::as_bytes(worker::direct_delivery::receipt_message(issued))));
    return support::LoopbackServer::answer(200, json::to_text(ReceiptEnvelope{issued}),
                                           {"Content-Type: application/json"});
  });
  support::TlsFront front(endpoint.port());

  const std::string path = "/api/v1/compute-tarvel/video-results/" + job + "/";
  const Delivery delivery{1, codec::new_uuid_v4(), support::TlsFront::url(path),
                          support::random_token(), coordinator::now() + 600};
  HttpAnswer answer = setup.send(
      "POST", "/v1/nodes/heartbeat", setup.node_tokens.at("node-a"),
      R"({"node_id":"node-a","label":"worker","capabilities":["media.video-transcode.v1"],)"
      R"("version":"1.0","slots":1,"active_jobs":[],"sync_cursor":0})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string payload = support::video_payload(
      input, ",\"profile\":\"mp4-h264-720p\",\"output_delivery\":" + json::to_text(delivery));
  answer = setup.send(
      "POST", "/v1/jobs", setup.producer_token,
      R"({"id":")" + job + R"(","kind":"media.video-transcode.v1","payload":)" + payload + "}");
  ASSERT_EQ(answer.status, 202) << answer.body;

  answer = setup.send("POST", "/v1/nodes/claim", setup.node_tokens.at("node-a"),
                      R"({"node_id":"node-a"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Claim claim = json::from_value<Claim>(boost::json::parse(answer.body).at("job"));
  {
    std::lock_guard lock(mutex);
    issued.id = delivery.id;
    issued.job_id = job;
    issued.claim_id = claim.claim_id;
    issued.node_id = "node-a";
  }

  // The delivery itself, over https to the front, trusting the test authority as a worker
  // process would: through SSL_CERT_FILE.
  const support::ScopedEnvironment trust("SSL_CERT_FILE", front.ca_certificate().string());
  security::Request put;
  put.method = "PUT";
  put.url = security::parse_url(delivery.url);
  put.headers.push_back({"Authorization", "Bearer " + delivery.token});
  put.headers.push_back({"Content-Type", "video/mp4"});
  put.body = "the rendered video";
  const security::Response delivered = run(security::client().send(put, 65536));
  ASSERT_EQ(delivered.head.status, 200u) << delivered.body;
  const ReceiptEnvelope envelope = json::from_text<ReceiptEnvelope>(delivered.body);
  const std::vector<support::ReceivedRequest> received = endpoint.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].head.substr(0, received[0].head.find('\r')), "PUT " + path + " HTTP/1.1");

  auto complete = [&](const StoredOutput& stored) {
    const boost::json::object result{{"profile", "mp4-h264-720p"},
                                     {"stored_output", json::to_value(stored)}};
    const Completion report{"node-a", job, claim.claim_id, result, std::nullopt};
    return setup.send("POST", "/v1/nodes/complete", setup.node_tokens.at("node-a"),
                      json::to_text(report));
  };
  // A receipt the endpoint did not issue is refused, and the job keeps running.
  StoredOutput forged = envelope.stored_output;
  forged.size += 1;
  answer = complete(forged);
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_EQ(answer.body, R"({"error":"artifact transfer unavailable or invalid"})");

  answer = complete(envelope.stored_output);
  ASSERT_EQ(answer.status, 200) << answer.body;
  answer = setup.send("GET", "/v1/jobs/" + job, setup.producer_token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const boost::json::value view = boost::json::parse(answer.body);
  EXPECT_EQ(view.at("status"), "completed");
  EXPECT_EQ(view.at("result").at("stored_output"), json::to_value(envelope.stored_output));

  process.send_signal(SIGTERM);
  EXPECT_EQ(process.wait_exit(30s), 0) << process.stderr_text();
}

}  // namespace
