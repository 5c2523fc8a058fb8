// The worker's artifact transfers over loopback HTTP: the input download with its retries,
// header checks, streaming verification and spool hold; the output upload to the coordinator;
// and the direct delivery to an https endpoint behind the TLS front on 127.0.0.1:443.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "protocol/direct_delivery.hpp"
#include "protocol/video_request.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_front.hpp"
#include "worker/artifact_download.hpp"
#include "worker/artifact_spool.hpp"
#include "worker/output_delivery.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace transfer = coordinator::artifacts::transfer;
using support::LoopbackServer;
using support::ReceivedRequest;
using support::ScriptedReply;

const std::string kTransferJob = "6f1d2c3b-4a59-4e68-9f7a-0b1c2d3e4f50";
// Differs from the job id, so a path or descriptor that mixes up the two shows in the comparisons.
const std::string kClaim = "0b7e2a51-93cd-4f0e-8a61-2c4d5e6f7a8b";
const std::string kTransferToken = "worker-token-0123456789abcdef0123456789";
const std::string kInput = "the input video bytes";
const std::string kOutput = "the rendered output";

// Cuts the head at the first carriage return, which leaves the method, path and version.
std::string first_line(const ReceivedRequest& request) {
  return request.head.substr(0, request.head.find('\r'));
}

// Tests start a loopback server, point config_ at it and run the transfer coroutines to their end
// on runtime_. The spool lives in the test's own temporary directory. The client is a plain member
// so that a test can replace it with one that trusts another certificate.
class TransferTest : public ::testing::Test {
 protected:
  TransferTest() {
    config_.node_id = "node-a";
    config_.database = dir_.file("worker.sqlite3");
    config_.allow_loopback_http = true;
    // A placeholder address until point_at gives the real one. Tests that make a request must call
    // point_at first.
    config_.coordinator_url = "http://127.0.0.1:9/";
  }

  void point_at(const LoopbackServer& server) { config_.coordinator_url = server.url("/"); }

  // The delivery argument is raw JSON put in before the closing brace, so it must start with its
  // own comma. The default input id is the job's id, which is the only one the download accepts.
  Claim claim(const std::string& input_id = kTransferJob, const std::string& delivery = "") const {
    const std::string payload =
        R"({"input_artifact":{"id":")" + input_id + R"(","size":)" + std::to_string(kInput.size()) +
        R"(,"sha256":")" + codec::sha256_hex(kInput) +
        R"(","mime":"video/mp4"},"profile":"mp4-h264-720p")" + delivery + "}";
    return Claim{kTransferJob, kClaim, std::string(transfer::kTranscodeKind),
                 json::RawValue{payload}, 0};
  }

  // A claim whose input is `input` (its own size and digest).
  Claim claim_of_input(const std::string& input) const {
    const std::string payload = R"({"input_artifact":{"id":")" + kTransferJob + R"(","size":)" +
                                std::to_string(input.size()) + R"(,"sha256":")" +
                                codec::sha256_hex(input) +
                                R"(","mime":"video/mp4"},"profile":"mp4-h264-720p"})";
    return Claim{kTransferJob, kClaim, std::string(transfer::kTranscodeKind),
                 json::RawValue{payload}, 0};
  }

  // With no argument the digest is that of kInput. A test serving other bytes must pass their
  // digest, or the header will disagree with the claim.
  static std::vector<std::string> input_headers(std::string_view digest = "") {
    return {"X-Velnor-Artifact-Id: " + kTransferJob, "Content-Type: video/mp4",
            "X-Velnor-SHA256: " + std::string(digest.empty() ? codec::sha256_hex(kInput) : digest)};
  }

  // Runs the coroutine to its end on the calling thread, so the references to claim and request
  // stay valid for as long as it needs them. The returned object owns the file and the spool hold.
  transfer::DownloadedInput download(const Claim& claim) {
    const video_request::VideoRequest request = video_request::decode(claim.payload.text);
    return runtime_.block_on(
        transfer::download_input(config_, client_, kTransferToken, claim, request));
  }

  // Directory iteration includes names that begin with a dot, so a leftover temporary download is
  // counted too.
  std::size_t spool_entries() {
    const fs::path spool = transfer::worker_spool(config_);
    return std::distance(fs::directory_iterator(spool), fs::directory_iterator());
  }

  // Writes kOutput as the rendered file, stages it and then removes the rendered file, which
  // leaves just the output and its journal in the spool.
  transfer::PendingOutput stage(const Claim& claim) {
    const fs::path rendered = transfer::worker_spool(config_) / "rendered";
    support::write_private_file(rendered, kOutput);
    const boost::json::value result = boost::json::object{{"profile", "mp4-h264-720p"},
                                                          {"output_artifact",
                                                           {{"id", kClaim},
                                                            {"size", kOutput.size()},
                                                            {"sha256", codec::sha256_hex(kOutput)},
                                                            {"mime", "video/mp4"}}}};
    transfer::PendingOutput staged = transfer::stage_output(config_, claim, rendered, result);
    fs::remove(rendered);
    return staged;
  }

  // Takes all it needs from the staged output and does not use it up, so one staging can be
  // delivered several times with different answers.
  Completion deliver(const transfer::PendingOutput& output) {
    return runtime_.block_on(worker::deliver_output(config_, output.claim, output.completion,
                                                    output.path, output.descriptor, client_,
                                                    kTransferToken));
  }

  support::TempDir dir_;
  config::WorkerConfig config_;
  runtime::Runtime runtime_{2, 2};
  security::Client client_ = security::client();
};

TEST_F(TransferTest, DownloadVerifiesTheInputAndHoldsTheSpoolWhileItLives) {
  LoopbackServer server(
      [](const ReceivedRequest&) { return LoopbackServer::answer(200, kInput, input_headers()); });
  point_at(server);
  {
    transfer::DownloadedInput input = download(claim());
    EXPECT_EQ(support::read_file(input.path()), kInput);
    EXPECT_EQ(input.path().parent_path(), transfer::worker_spool(config_));
    EXPECT_TRUE(input.path().filename().string().starts_with(".artifact-input-"));
    // The reservation total is shared by all downloads in the process. It covers the input's size
    // and a fixed allowance, and it must be back at zero after each test or later downloads would
    // find less room.
    EXPECT_EQ(transfer::InputReservation::reserved(), kInput.size() + transfer::kInputAllowance);
    // The sweep cannot run while the input is held.
    EXPECT_FALSE(transfer::recover_worker(config_));
  }
  // The block's end destroyed the download, which must remove the file, return the reservation and
  // release the spool, so the recovery below can now run.
  EXPECT_EQ(spool_entries(), 0u);
  EXPECT_EQ(transfer::InputReservation::reserved(), 0u);
  EXPECT_TRUE(transfer::recover_worker(config_));
  const auto received = server.requests();
  // One request means the first answer was accepted with no retry.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(first_line(received[0]),
            "GET /v1/nodes/node-a/jobs/" + kTransferJob + "/claims/" + kClaim + "/input HTTP/1.1");
  EXPECT_NE(received[0].head.find("Authorization: Bearer " + kTransferToken), std::string::npos);
}

TEST_F(TransferTest, ALargeInputArrivesWholeAndInOrder) {
  // Several of the download's write batches, and a part of one.
  std::string input;
  // Counting numbers make each stretch of the input different, so a swapped, lost or repeated
  // batch changes the content. A single repeated letter would hide a swap.
  for (int i = 0; input.size() < 700000; ++i) input += std::to_string(i) + ",";
  LoopbackServer server([&](const ReceivedRequest&) {
    return LoopbackServer::answer(200, input, input_headers(codec::sha256_hex(input)));
  });
  point_at(server);
  transfer::DownloadedInput downloaded = download(claim_of_input(input));
  // A plain truth check is used because EXPECT_EQ would print both 700000-byte strings on failure.
  EXPECT_TRUE(support::read_file(downloaded.path()) == input);
  // The file is handed over rewound, for its reader.
  EXPECT_EQ(::lseek(downloaded.file().fd(), 0, SEEK_CUR), 0);
}

TEST_F(TransferTest, ACancelledDownloadLeavesNothingBehind) {
  const std::string input(700000, 'v');
  ScriptedReply reply = LoopbackServer::answer(200, input, input_headers(codec::sha256_hex(input)));
  // All but the last bytes arrive, then nothing more: the download waits until it is cancelled.
  std::string sent;
  // The pieces are joined first so that the cut falls at the very end of the reply, leaving the
  // body 1000 bytes short wherever the pieces were split.
  for (const std::string& piece : reply.pieces) sent += piece;
  reply.pieces = {sent.substr(0, sent.size() - 1000)};
  // The connection stays open after the last piece. If it closed, the download would end with an
  // error and not be cancelled.
  reply.hold_after = true;
  LoopbackServer server([&](const ReceivedRequest&) { return reply; });
  point_at(server);
  const Claim leased = claim_of_input(input);
  const video_request::VideoRequest request = video_request::decode(leased.payload.text);
  // The coroutine reads the captured variables through the lambda object, so the lambda has a name
  // and outlives block_on. A temporary one could be destroyed while the coroutine still runs.
  const auto attempt = [&]() -> asio::awaitable<bool> {
    // The runtime has more than one thread, and the strand keeps the two racing operations from
    // running their handlers at the same time.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    asio::awaitable<transfer::DownloadedInput> downloading =
        transfer::download_input(config_, client_, kTransferToken, leased, request);
    asio::awaitable<void> patience = runtime::wait_for(std::chrono::milliseconds(500));
    const runtime::Raced<transfer::DownloadedInput, void> raced =
        co_await runtime::race(strand, std::move(downloading), std::move(patience));
    // False means the 500 ms timer finished first and the download was the one cancelled.
    co_return raced.first_won();
  };
  EXPECT_FALSE(runtime_.block_on(attempt()));
  // The request did reach the server, so the cancellation happened during the transfer and not
  // before it.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(spool_entries(), 0u);
  EXPECT_EQ(transfer::InputReservation::reserved(), 0u);
}

TEST_F(TransferTest, DownloadRetriesBusyAnswers) {
  int answered = 0;
  LoopbackServer server([&](const ReceivedRequest&) {
    // The counter is raised before the comparison: answers 1 and 2 are 503 and the third carries
    // the input, which gives the three requests expected below.
    return ++answered <= 2 ? LoopbackServer::answer(503, "busy")
                           : LoopbackServer::answer(200, kInput, input_headers());
  });
  point_at(server);
  EXPECT_EQ(support::read_file(download(claim()).path()), kInput);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(TransferTest, DownloadRefusalsLeaveNothingBehind) {
  // One letter changes case and the length stays the same, so neither size nor headers reveal it
  // and only the digest of the received bytes can.
  std::string changed = kInput;
  changed[0] = 'T';
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::size_t requests;
    std::string error;
  };
  // The request count tells a final refusal from one worth repeating: 404 and bad headers end
  // after one request, while 429 is tried five times. An id sent twice is refused even though both
  // values agree. A digest header that differs from the claim gives a different error from bytes
  // that fail their digest.
  const std::vector<Case> cases = {
      {"not found", LoopbackServer::answer(404, ""), 1, "input artifact receipt changed"},
      {"busy five times", LoopbackServer::answer(429, ""), 5, "input artifact receipt changed"},
      {"no digest",
       LoopbackServer::answer(200, kInput,
                              {"X-Velnor-Artifact-Id: " + kTransferJob, "Content-Type: video/mp4"}),
       1, "invalid artifact response headers"},
      {"two ids",
       LoopbackServer::answer(
           200, kInput,
           {"X-Velnor-Artifact-Id: " + kTransferJob, "X-Velnor-Artifact-Id: " + kTransferJob,
            "Content-Type: video/mp4", "X-Velnor-SHA256: " + codec::sha256_hex(kInput)}),
       1, "invalid artifact response headers"},
      {"gzip",
       [] {
         std::vector<std::string> headers = input_headers();
         headers.push_back("Content-Encoding: gzip");
         return LoopbackServer::answer(200, kInput, headers);
       }(),
       1, "invalid artifact response"},
      {"other digest", LoopbackServer::answer(200, kInput, input_headers(std::string(64, 'a'))), 1,
       "input artifact receipt changed"},
      {"changed byte", LoopbackServer::answer(200, changed, input_headers()), 1,
       "input artifact integrity failed"},
  };
  for (const Case& c : cases) {
    // Each case has its own server, so its request count starts at zero.
    LoopbackServer server([&](const ReceivedRequest&) { return c.reply; });
    point_at(server);
    EXPECT_EQ(support::error_of([&] { download(claim()); }), c.error) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    EXPECT_EQ(spool_entries(), 0u) << c.name;
    EXPECT_EQ(transfer::InputReservation::reserved(), 0u) << c.name;
  }
}

TEST_F(TransferTest, DownloadIsRefusedBeforeAnyRequest) {
  LoopbackServer server([](const ReceivedRequest&) { return LoopbackServer::answer(500, ""); });
  point_at(server);
  // The claim id stands in as the input id here. The descriptor must name the job, so this is
  // refused without contacting the server.
  EXPECT_EQ(support::error_of([&] { download(claim(kClaim)); }),
            "invalid input artifact descriptor");
  {
    // Other downloads have reserved nearly the whole budget.
    const transfer::InputReservation others =
        transfer::InputReservation::reserve(transfer::kInputBudget - transfer::kInputAllowance);
    // The reservation has to succeed for the next check to mean anything. What it leaves cannot
    // cover the input's 21 bytes and the allowance, and the amount is returned when the block
    // ends.
    ASSERT_TRUE(others);
    EXPECT_EQ(support::error_of([&] { download(claim()); }), "worker artifact storage is busy");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TransferTest, OutputUploadChecksTheStoredDescriptor) {
  // The server's handler captures both variables by reference, so each step below sets the next
  // answer by assigning to them before it calls deliver.
  std::string reply;
  int status = 200;
  LoopbackServer server([&](const ReceivedRequest&) {
    return LoopbackServer::answer(status, reply, {"Content-Type: application/json"});
  });
  point_at(server);
  const transfer::PendingOutput staged = stage(claim());
  const std::string stored = json::to_text(staged.descriptor);

  reply = R"({"artifact":)" + stored + "}";
  const Completion completion = deliver(staged);
  // An upload to the coordinator adds nothing to the completion, so it must come back exactly as
  // it was staged.
  EXPECT_EQ(json::to_text(completion), json::to_text(staged.completion));
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(first_line(received[0]),
            "PUT /v1/nodes/node-a/jobs/" + kTransferJob + "/claims/" + kClaim + "/output HTTP/1.1");
  EXPECT_NE(received[0].head.find("X-Velnor-SHA256: " + codec::sha256_hex(kOutput)),
            std::string::npos);
  EXPECT_EQ(received[0].body, kOutput);

  // Exactly 4096 bytes are read; one more is too many.
  reply = R"({"artifact":)" + stored + "}";
  // The spaces go in just after the opening brace, where JSON allows them, so the reply grows to
  // 4096 bytes without changing its meaning.
  reply.insert(1, std::string(4096 - reply.size(), ' '));
  EXPECT_NO_THROW(deliver(staged));
  // The reply is now 4097 bytes and still valid JSON, so the length alone is what gets it refused.
  reply.insert(1, " ");
  EXPECT_EQ(support::error_of([&] { deliver(staged); }), "artifact receipt too large");

  ArtifactDescriptor other = staged.descriptor;
  // The receipt is well formed and the id and digest still match. One byte of difference in the
  // size is enough to refuse it.
  other.size += 1;
  reply = R"({"artifact":)" + json::to_text(other) + "}";
  EXPECT_EQ(support::error_of([&] { deliver(staged); }), "output artifact receipt changed");
  reply = R"({"stored":)" + stored + "}";
  EXPECT_EQ(support::error_of([&] { deliver(staged); }), "missing artifact receipt");

  // These statuses mean the claim is no longer this worker's. They raise a type of their own, so a
  // caller can tell them from a passing failure.
  for (const int refused : {409, 404}) {
    status = refused;
    EXPECT_THROW(deliver(staged), transfer::Fenced) << refused;
  }
  // A busy coordinator gives an ordinary error, not Fenced, so the staged output can be offered
  // again.
  for (const int busy : {429, 503}) {
    status = busy;
    EXPECT_EQ(support::error_of([&] { deliver(staged); }), "output artifact upload unavailable")
        << busy;
  }
}

TEST_F(TransferTest, DirectDeliveryRecordsTheEndpointsReceiptOnce) {
  if (build::kProducerDeliveryHost != "localhost") {
    GTEST_SKIP() << "only the test build delivers to localhost";
  }
  const std::string path = "/api/v1/compute-tarvel/video-results/" + kTransferJob + "/";
  const std::string delivery_id = codec::new_uuid_v4();
  const std::string producer_token(64, 'd');
  // Staging here takes no manual clock, so the delivery's expiry is set from the current time.
  const std::int64_t now = std::time(nullptr);

  std::mutex mutex;
  // The third value, the claim id, starts empty and is filled in below, first with a wrong id and
  // then with the right one.
  StoredOutput issued{delivery_id, kTransferJob,        "",
                      "node-a",    kOutput.size(),      codec::sha256_hex(kOutput),
                      "video/mp4", std::string(64, 'e')};
  int status = 200;
  LoopbackServer endpoint([&](const ReceivedRequest&) {
    const std::lock_guard lock(mutex);
    return LoopbackServer::answer(status, json::to_text(ReceiptEnvelope{issued}),
                                  {"Content-Type: application/json"});
  });
  // The endpoint speaks plain HTTP behind this front, so its recorded requests can be read as
  // usual while the worker connects over https.
  support::TlsFront front(endpoint.port());
  security::ClientSettings trusting;
  trusting.extra_trust_anchors = front.ca_certificate();
  // Replacing the fixture's client makes deliver() trust the front's certificate authority;
  // otherwise the TLS handshake would fail.
  client_ = security::client(trusting);
  config_.coordinator_url = support::TlsFront::url("/");
  config_.allow_loopback_http = false;

  const Delivery delivery{1, delivery_id, support::TlsFront::url(path), producer_token, now + 600};
  // The output_delivery member sends deliver_output to the endpoint instead of the coordinator. It
  // must be in the claim before staging, because the journal keeps the claim.
  const transfer::PendingOutput staged =
      stage(claim(kTransferJob, ",\"output_delivery\":" + json::to_text(delivery)));

  // A receipt for another claim is refused and nothing is recorded.
  issued.claim_id = codec::new_uuid_v4();
  EXPECT_EQ(support::error_of([&] { deliver(staged); }), "stored output receipt binding changed");
  // The journal is read again from disk, so this shows that the refused receipt never got there.
  EXPECT_TRUE(transfer::pending_outputs(config_)[0].completion.result->as_object().contains(
      "output_artifact"));

  {
    const std::lock_guard lock(mutex);
    issued.claim_id = kClaim;
  }
  // The same staged output is delivered again. The refusal recorded nothing, so this attempt
  // starts as the first one did.
  const Completion completion = deliver(staged);
  const boost::json::object& result = completion.result->as_object();
  EXPECT_FALSE(result.contains("output_artifact"));
  EXPECT_EQ(result.at("stored_output"), json::to_value(issued));
  const auto received = endpoint.requests();
  // One request brought the refused receipt and one the accepted one. The checks below look at the
  // second.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(first_line(received[1]), "PUT " + path + " HTTP/1.1");
  // The endpoint is sent the token from the delivery, not the worker's own coordinator token.
  EXPECT_NE(received[1].head.find("Authorization: Bearer " + producer_token), std::string::npos);
  EXPECT_NE(received[1].head.find("X-Velnor-Claim-ID: " + kClaim), std::string::npos);
  EXPECT_EQ(received[1].body, kOutput);

  // The journal now holds the receipt: delivering again reuses it without a request.
  const transfer::PendingOutput recorded = transfer::pending_outputs(config_).at(0);
  // This completion comes from the journal and already has stored_output, which is why it can be
  // returned as it is.
  EXPECT_EQ(json::to_text(deliver(recorded)), json::to_text(completion));
  EXPECT_EQ(endpoint.requests().size(), 2u);

  // An endpoint that refuses the claim fences it.
  status = 410;
  // The older staged value is used on purpose: its completion still has output_artifact, so a
  // request is made and meets the 410. The exception is the direct delivery's own Fenced type, not
  // the one from the coordinator upload.
  EXPECT_THROW(deliver(staged), worker::direct_delivery::Fenced);
}

}  // namespace
