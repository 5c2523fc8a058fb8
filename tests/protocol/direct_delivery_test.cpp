// The artifact descriptor and the direct-delivery records: their JSON forms, the media type rule,
// and the worker's and the coordinator's checks of a delivery request and its receipt.
#include "protocol/direct_delivery.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "protocol/artifact_descriptor.hpp"
#include "core/build_constants.hpp"
#include "core/json.hpp"
#include "protocol/video_request.hpp"
#include "support/errors.hpp"

namespace {

using support::error_of;
using worker::direct_delivery::WorkerView;

// A fixed clock handed to the checks, so expiry cases do not depend on when the test runs.
constexpr std::int64_t kNow = 1700000000;
const std::string kJob = "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001";
const std::string kClaim = "7f0d3c2a-1b4e-4c5d-8e6f-9a0b1c2d3e4f";
const std::string kDelivery = "5a1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
const std::string kToken(64, 'a');
const std::string kDigest(64, 'b');
const std::string kReceipt(64, 'c');

// Builds the one URL shape the checks accept: origin, fixed path, job id and a closing slash.
// Passing another origin or job spoils just that part.
std::string results_url(const std::string& origin, const std::string& job = kJob) {
  return origin + "/api/v1/compute-tarvel/video-results/" + job + "/";
}

// Writes the object form of a request. The url goes in unescaped, and extra lands right before the
// closing brace, so it has to begin with a comma.
std::string delivery_json(const std::string& url, std::int64_t expires_at = kNow + 600,
                          const std::string& extra = "") {
  return R"({"version":1,"id":")" + kDelivery + R"(","url":")" + url + R"(","token":")" + kToken +
         R"(","expires_at":)" + std::to_string(expires_at) + extra + "}";
}

// The payload is raw JSON text and is not checked here, which lets cases pass arrays or malformed
// requests.
Claim claim_with(const std::string& payload, const std::string& kind = "media.video-transcode.v1") {
  return Claim{kJob, kClaim, kind, json::RawValue{payload}, kNow + 100};
}

// The two views differ in coordinator address and in the flag, which is set for the plain http
// loopback address.
const WorkerView kWorker{"https://coord.example/", false, "node-a"};
const WorkerView kLoopback{"http://127.0.0.1:8100/", true, "node-a"};

// Gives the refusal text of parse, or an empty string when the request is accepted or absent.
// Tests that must tell those two apart call parse directly.
std::string parse_error(const WorkerView& worker, const Claim& claim, bool live = true) {
  return error_of([&] { worker::direct_delivery::parse(worker, claim, live, kNow); });
}

TEST(ArtifactDescriptor, ReadsObjectAndArrayFormsStrictly) {
  // The keys are deliberately out of record order. Both forms must give the same record, and
  // writing it back restores the order id, size, sha256, mime, which is also the order of the
  // array form.
  const std::string object =
      R"({"mime":"video/mp4","sha256":")" + kDigest + R"(","size":1,"id":")" + kJob + R"("})";
  const std::string array = R"([")" + kJob + R"(",1,")" + kDigest + R"(","video/mp4"])";
  const auto from_object = json::from_text<ArtifactDescriptor>(object);
  EXPECT_EQ(from_object, json::from_text<ArtifactDescriptor>(array));
  EXPECT_EQ(json::to_text(from_object), R"({"id":")" + kJob + R"(","size":1,"sha256":")" + kDigest +
                                            R"(","mime":"video/mp4"})");

  // In turn: an unknown key, a repeated key, a missing key, an array too short, an array too long,
  // a negative size and a fractional size.
  for (const std::string& bad : std::vector<std::string>{
           R"({"id":"a","size":1,"sha256":"b","mime":"c","name":"d"})",
           R"({"id":"a","size":1,"size":1,"sha256":"b","mime":"c"})",
           R"({"id":"a","size":1,"sha256":"b"})", R"(["a",1,"b"])", R"(["a",1,"b","c","d"])",
           R"({"id":"a","size":-1,"sha256":"b","mime":"c"})",
           R"({"id":"a","size":1.5,"sha256":"b","mime":"c"})"}) {
    EXPECT_THROW(json::from_text<ArtifactDescriptor>(bad), json::DecodeError) << bad;
  }
}

TEST(ArtifactDescriptor, MediaTypeRule) {
  using coordinator::artifacts::mime_valid;
  // With the flag set, video/webm is refused although video/mp4 and image/jpeg pass. With it
  // clear, lower-case video subtypes pass, even an empty one, and images do not.
  EXPECT_TRUE(mime_valid("image/jpeg", true));
  EXPECT_TRUE(mime_valid("video/mp4", true));
  EXPECT_FALSE(mime_valid("video/webm", true));
  EXPECT_FALSE(mime_valid("video/MP4", true));
  EXPECT_TRUE(mime_valid("video/", false));
  EXPECT_TRUE(mime_valid("video/x-matroska+v1.2", false));
  EXPECT_FALSE(mime_valid("image/jpeg", false));
  EXPECT_FALSE(mime_valid("video/MP4", false));
  EXPECT_FALSE(mime_valid("video", false));
  // The limit is on the whole text: 6 characters of "video/" plus 74 make 80, and one more is
  // refused.
  EXPECT_TRUE(mime_valid("video/" + std::string(74, 'a'), false));
  EXPECT_FALSE(mime_valid("video/" + std::string(75, 'a'), false));
}

TEST(DirectDeliveryParse, PayloadWithoutRequestGivesNone) {
  // A missing member, or a payload that is no object, means that no direct delivery was asked for
  // and is no error. A member that is present but null is a malformed request and throws.
  EXPECT_FALSE(
      worker::direct_delivery::parse(kWorker, claim_with(R"({"profile":"x"})"), true, kNow));
  EXPECT_FALSE(worker::direct_delivery::parse(kWorker, claim_with("[1,2]"), true, kNow));
  EXPECT_EQ(parse_error(kWorker, claim_with(R"({"output_delivery":null})")),
            "invalid output delivery");
}

TEST(DirectDeliveryParse, RequestRules) {
  const std::string url = results_url("https://coord.example");
  auto payload = [](const std::string& delivery) {
    return R"({"input_artifact":1,"output_delivery":)" + delivery + "}";
  };
  const auto accepted =
      worker::direct_delivery::parse(kWorker, claim_with(payload(delivery_json(url))), true, kNow);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id, kDelivery);
  EXPECT_EQ(accepted->url, url);

  // The array form in the table's order.
  const std::string array = R"([1,")" + kDelivery + R"(",")" + url + R"(",")" + kToken + R"(",)" +
                            std::to_string(kNow + 1) + "]";
  // The order is version, id, url, token, expires_at. An expiry one second ahead of the clock
  // still counts as live.
  EXPECT_TRUE(worker::direct_delivery::parse(kWorker, claim_with(payload(array)), true, kNow));

  // An empty error means the request is accepted. The live flag decides whether an expiry that has
  // been reached is refused.
  struct Case {
    std::string name;
    Claim claim;
    bool live;
    std::string error;
  };
  const std::string https_port = results_url("https://coord.example:8443");
  // The upper bound on the expiry holds whatever the flag says: kNow + 3600 passes, and kNow +
  // 3601 fails even when not live. The lower bound holds only for a live check, where an expiry
  // equal to kNow is already over. Destinations are compared strictly, so another port, a query, a
  // bare # or an upper-case job id is refused.
  const std::vector<Case> cases = {
      {"unknown key", claim_with(payload(delivery_json(url, kNow + 600, R"(,"x":1)"))), true,
       "invalid output delivery"},
      {"poster", claim_with(payload(delivery_json(url)), "media.video-poster.v1"), true,
       "invalid or expired output delivery"},
      {"an hour and a second", claim_with(payload(delivery_json(url, kNow + 3601))), false,
       "invalid or expired output delivery"},
      {"an hour", claim_with(payload(delivery_json(url, kNow + 3600))), true, ""},
      {"over, live", claim_with(payload(delivery_json(url, kNow))), true,
       "invalid or expired output delivery"},
      {"over, not live", claim_with(payload(delivery_json(url, kNow))), false, ""},
      {"other port", claim_with(payload(delivery_json(https_port))), true,
       "output delivery destination refused"},
      {"query", claim_with(payload(delivery_json(url + "?a=1"))), true,
       "output delivery destination refused"},
      {"empty fragment", claim_with(payload(delivery_json(url + "#"))), true,
       "output delivery destination refused"},
      {"upper-case job",
       claim_with(payload(delivery_json(
           results_url("https://coord.example", "0B3C1B2E-6D1F-4BB2-9A51-2A51A0B2C001")))),
       true, "output delivery destination refused"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(parse_error(kWorker, test.claim, test.live), test.error) << test.name;
  }
}

TEST(DirectDeliveryParse, LoopbackHttpOnlyOnTheExactAddress) {
  const std::string good = results_url("http://127.0.0.1:8100");
  const auto payload = R"({"output_delivery":)" + delivery_json(good) + "}";
  EXPECT_TRUE(worker::direct_delivery::parse(kLoopback, claim_with(payload), true, kNow));
  // The host is compared as written and not resolved: localhost is refused even though it commonly
  // names the same machine.
  const auto named =
      R"({"output_delivery":)" + delivery_json(results_url("http://localhost:8100")) + "}";
  EXPECT_EQ(parse_error(kLoopback, claim_with(named)), "output delivery destination refused");
}

TEST(DirectDelivery, RenderPayloadKeepsTheOtherMembersInOrder) {
  const boost::json::value payload =
      boost::json::parse(R"({"input_artifact":1,"output_delivery":2,"profile":"p"})");
  // The member is dropped by name, whatever its value; the 2 here is no valid request. Values that
  // are no object come back unchanged.
  EXPECT_EQ(json::serialize(worker::direct_delivery::render_payload(payload)),
            R"({"input_artifact":1,"profile":"p"})");
  EXPECT_EQ(json::serialize(worker::direct_delivery::render_payload(boost::json::value(3))), "3");
}

TEST(DirectDelivery, StoredOutputBinding) {
  const Claim claim = claim_with(R"({"output_delivery":)" +
                                 delivery_json(results_url("https://coord.example")) + "}");
  // The artifact's id is the claim id, and its size, digest and type are the values the receipt
  // has to repeat.
  const ArtifactDescriptor output{kClaim, 1000, kDigest, "video/mp4"};
  StoredOutput receipt{kDelivery, kJob, kClaim, "node-a", 1000, kDigest, "video/mp4", kReceipt};
  // Runs the check with worker, claim, output and clock held still, so the receipt alone decides
  // the result.
  auto check = [&](const StoredOutput& stored) {
    return error_of([&] {
      worker::direct_delivery::validate_stored_output(kWorker, claim, output,
                                                      json::to_value(stored), kNow);
    });
  };
  EXPECT_EQ(check(receipt), "");
  EXPECT_EQ(json::to_text(receipt).substr(0, 7), R"({"id":")");

  // Each copy below departs from the good receipt in one member, so the refusal can be traced to
  // that member.
  StoredOutput smaller = receipt;
  smaller.size = 999;
  EXPECT_EQ(check(smaller), "stored output receipt binding changed");
  StoredOutput upper = receipt;
  // The receipt has to be lower-case hex; the same digit in upper case is refused.
  upper.receipt = std::string(64, 'C');
  EXPECT_EQ(check(upper), "stored output receipt binding changed");
  StoredOutput other_node = receipt;
  other_node.node_id = "node-b";
  EXPECT_EQ(check(other_node), "stored output receipt binding changed");

  // An undeclared key fails while the record is decoded, before the bindings are compared, hence
  // the different message.
  boost::json::value extra = json::to_value(receipt);
  extra.as_object()["extra"] = 1;
  EXPECT_EQ(error_of([&] {
              worker::direct_delivery::validate_stored_output(kWorker, claim, output, extra, kNow);
            }),
            "invalid stored output receipt");
  // The receipt itself is good, but this claim's payload has no delivery request for it to answer.
  EXPECT_EQ(error_of([&] {
              worker::direct_delivery::validate_stored_output(kWorker, claim_with("{}"), output,
                                                              json::to_value(receipt), kNow);
            }),
            "stored output requires direct delivery");

  // The endpoint's reply body.
  const auto envelope =
      json::from_text<ReceiptEnvelope>(" {\"stored_output\":" + json::to_text(receipt) + "}\n");
  // The space before the body and the newline after it do not disturb decoding.
  EXPECT_EQ(envelope.stored_output.receipt, kReceipt);
}

// Unlike the worker's parse, this check takes no worker view and no time. The accepted host comes
// from a build constant, and the job id is passed in beside the decoded payload.
TEST(DirectDelivery, CoordinatorCheckRequiresTheProducerHostOnPort443) {
  const std::string host = "https://" + std::string(build::kProducerDeliveryHost);
  // Decoding and checking run under one error_of, so a refusal may come from either step.
  auto check = [](const std::string& payload, const std::string& job = kJob) {
    return error_of(
        [&] { worker::direct_delivery::validate_delivery(video_request::decode(payload), job); });
  };
  auto with = [](const std::string& delivery) { return R"({"output_delivery":)" + delivery + "}"; };
  EXPECT_EQ(check(with(delivery_json(results_url(host)))), "");
  // Writing out 443 is the same as leaving the port away, since it is the default for https.
  EXPECT_EQ(check(with(delivery_json(results_url(host + ":443")))), "");
  // No clock: an old request still reads.
  EXPECT_EQ(check(with(delivery_json(results_url(host), 1))), "");

  EXPECT_EQ(check("{}"), "missing delivery");
  EXPECT_EQ(check(with(delivery_json(results_url(host + ":8443")))), "invalid direct delivery");
  EXPECT_EQ(check(with(delivery_json(results_url("https://other.example")))),
            "invalid direct delivery");
  EXPECT_EQ(check(with(
                delivery_json(results_url("http://" + std::string(build::kProducerDeliveryHost))))),
            "invalid direct delivery");
  EXPECT_EQ(check(with(delivery_json(
                results_url("https://user@" + std::string(build::kProducerDeliveryHost))))),
            "invalid direct delivery");
  // A bare question mark is enough for a refusal, even with no query after it.
  EXPECT_EQ(check(with(delivery_json(results_url(host) + "?"))), "invalid direct delivery");
  // Expiry 1 was accepted above, so the bound without a clock lies between 0 and 1.
  EXPECT_EQ(check(with(delivery_json(results_url(host), 0))), "invalid direct delivery");
  // The URL still holds the good job id, while the job handed in beside it is another text.
  EXPECT_EQ(check(with(delivery_json(results_url(host))), "not-a-uuid"), "invalid direct delivery");
  // Only the fact of a refusal is pinned here, not its wording. The expiry of 600 is long past,
  // which this check accepts, so the extra key is the cause.
  EXPECT_NE(check(with(delivery_json(results_url(host), 600, R"(,"x":1)"))), "");
  // Two requests in one payload: neither is taken.
  EXPECT_NE(check(R"({"output_delivery":)" + delivery_json(results_url(host)) +
                  R"(,"output_delivery":)" + delivery_json(results_url(host)) + "}"),
            "");
}

TEST(DirectDelivery, ReceiptMessageHasEightLines) {
  // The initializer follows the member order, delivery id first, then job and claim.
  const StoredOutput stored{kDelivery, kJob,    kClaim,      "node-a",
                            1234,      kDigest, "video/mp4", kReceipt};
  // The message order differs from the record: label, job, claim, node, delivery, size, digest,
  // type. Each line ends in a newline, the last included, and the receipt value itself is left
  // out. Changing the order or the final newline changes the bytes that the receipt stands for.
  EXPECT_EQ(worker::direct_delivery::receipt_message(stored),
            std::string(build::kStoredOutputReceiptLabel) + "\n" + kJob + "\n" + kClaim +
                "\nnode-a\n" + kDelivery + "\n1234\n" + kDigest + "\nvideo/mp4\n");
}

}  // namespace
