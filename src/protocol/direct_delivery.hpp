// Direct delivery: a producer's request, carried in a transcode job's payload under
// "output_delivery", that the finished video go straight to its own video-results endpoint, and
// the receipt that endpoint answers with. The worker delivers and keeps the receipt; the
// coordinator checks the request when the job is submitted and authenticates the receipt when the
// job completes. Both roles read the checks from here; the request itself (the Delivery record) is
// part of the video request and is decoded with it (protocol/video_request.hpp).
//
// Delivery, StoredOutput and ReceiptEnvelope are strict described records (core/json.hpp): exactly
// their keys in any order, or the array of their values in declaration order. Every check is a
// pure function that changes nothing; any thread may call them.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/artifact_descriptor.hpp"
#include "protocol/job_protocol.hpp"
#include "core/json.hpp"
#include "protocol/video_request.hpp"

// The endpoint's receipt of a delivered video. `receipt` is its HMAC-SHA256 tag, under the
// producer token, over receipt_message(); the worker checks only its form.
struct StoredOutput {
  std::string id;
  std::string job_id;
  std::string claim_id;
  std::string node_id;
  std::uint64_t size = 0;
  std::string sha256;
  std::string mime;
  std::string receipt;
};
BOOST_DESCRIBE_STRUCT(StoredOutput, (),
                      (id, job_id, claim_id, node_id, size, sha256, mime, receipt))

// The body of the endpoint's answer.
struct ReceiptEnvelope {
  StoredOutput stored_output;
};
BOOST_DESCRIBE_STRUCT(ReceiptEnvelope, (), (stored_output))

namespace worker::direct_delivery {

// The path of a job's video at the endpoint, followed there by the job id and "/".
inline constexpr std::string_view kResultsPath = "/api/v1/compute-tarvel/video-results/";
// The largest output a delivery carries, in bytes.
inline constexpr std::uint64_t kMaxOutputBytes = 67108864;

// What the worker's checks read of its configuration.
struct WorkerView {
  std::string_view coordinator_url;
  bool allow_loopback_http = false;
  std::string_view node_id;
};

// The worker's reading of a claim's delivery request at `now` (whole unix seconds), from the
// claim's payload decoded as `request`: nothing when the payload has no "output_delivery";
// otherwise the request, checked for the transcode kind, canonical ids, version 1, the token's
// form, a lifetime of at most an hour (and, with `require_live`, not yet over) and a url on the
// coordinator's origin at the job's results path. Throws "invalid output delivery" (the decoder's
// error as cause), "invalid or expired output delivery", "output delivery destination refused",
// or the URL checks' own errors.
std::optional<Delivery> parse(const WorkerView& worker, const Claim& claim,
                              const video_request::VideoRequest& request, bool require_live,
                              std::int64_t now);
// The same for a claim whose payload is decoded here; an empty payload text has no request, and
// text that is not JSON throws the syntax error.
std::optional<Delivery> parse(const WorkerView& worker, const Claim& claim, bool require_live,
                              std::int64_t now);
// Both with the fields of a worker configuration record.
template <class Config>
std::optional<Delivery> parse(const Config& config, const Claim& claim,
                              const video_request::VideoRequest& request, bool require_live,
                              std::int64_t now) {
  return parse(WorkerView{config.coordinator_url, config.allow_loopback_http, config.node_id},
               claim, request, require_live, now);
}
template <class Config>
std::optional<Delivery> parse(const Config& config, const Claim& claim, bool require_live,
                              std::int64_t now) {
  return parse(WorkerView{config.coordinator_url, config.allow_loopback_http, config.node_id},
               claim, require_live, now);
}

// A copy of the payload without its member "output_delivery", the other members in their order.
boost::json::value render_payload(const boost::json::value& payload);

// The worker's check of a receipt for the claim's staged output `descriptor`: the claim must ask
// for direct delivery (as parse() without liveness), and the receipt must decode and be bound to
// that delivery, job, claim, this node and the output's size, digest and type. Throws parse()'s
// errors, "stored output requires direct delivery", "invalid stored output receipt" (the
// decoder's error as cause) or "stored output receipt binding changed".
StoredOutput validate_stored_output(const WorkerView& worker, const Claim& claim,
                                    const ArtifactDescriptor& descriptor,
                                    const boost::json::value& stored, std::int64_t now);

// The coordinator's check of the delivery request in a job's decoded payload: version 1, canonical
// job and delivery ids, the token's form, an expiry of at least 1, and a url that is https to the
// producer's delivery host on port 443 at the job's results path, without user, password, query
// or fragment. Looks at no clock. Throws "missing delivery", a json::DecodeError, "invalid direct
// delivery" or the URL parser's error.
Delivery validate_delivery(const video_request::VideoRequest& request, std::string_view job_id);

// The text a receipt authenticates: the receipt label, job_id, claim_id, node_id, id, size in
// decimal, sha256 and mime, each followed by a line feed.
std::string receipt_message(const StoredOutput& stored);

}  // namespace worker::direct_delivery
