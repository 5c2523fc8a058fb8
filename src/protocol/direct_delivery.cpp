/*
 * Checks where a finished video may be delivered and whether a receipt belongs to the claim it is
 * offered for. On the worker, parse tests the request against the claim, the clock and the
 * coordinator's origin, and validate_stored_output runs parse again before binding the receipt to
 * what it returned. On the coordinator, validate_delivery tests the request against a host fixed
 * at build time, and receipt_message builds the text that the receipt's tag covers. Both URL
 * checks take the expected path from results_path, so the two sides agree on it. Refusals are
 * thrown; a missing request is an empty result from parse but an error in the other two checks.
 */
#include "protocol/direct_delivery.hpp"

#include <boost/json/object.hpp>
#include <boost/url/url.hpp>
#include <exception>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "core/security.hpp"

namespace worker::direct_delivery {
namespace {

bool token_form(std::string_view token) { return codec::is_hex_digest(token); }

// The closing slash is part of the path, and callers compare the whole string, so a URL that ends
// right after the job id is refused.
std::string results_path(std::string_view job_id) {
  std::string path(kResultsPath);
  path += job_id;
  path += '/';
  return path;
}

}  // namespace

std::optional<Delivery> parse(const WorkerView& worker, const Claim& claim,
                              const video_request::VideoRequest& request, bool require_live,
                              std::int64_t now) {
  if (!request.delivery) return std::nullopt;
  Delivery delivery;
  try {
    delivery = request.delivery->get();
  } catch (const json::DecodeError&) {
    throw errors::Error("invalid output delivery", std::current_exception());
  }

  // The upper limit on expires_at holds with or without `require_live`. With `now` at 1000, 4600
  // passes and 4601 fails, while 900 passes only when liveness is not required.
  const bool request_valid = claim.kind == job_kinds::kVideoTranscode &&
                             codec::is_canonical_uuid(claim.job_id) &&
                             codec::is_canonical_uuid(claim.claim_id) && delivery.version == 1 &&
                             codec::is_canonical_uuid(delivery.id) && token_form(delivery.token) &&
                             delivery.expires_at >= 1 && delivery.expires_at <= now + 3600 &&
                             (!require_live || delivery.expires_at > now);
  if (!request_valid) throw errors::fixed_message("invalid or expired output delivery");

  const boost::urls::url base =
      security::coordinator_url(worker.coordinator_url, worker.allow_loopback_http);
  const boost::urls::url url = security::parse_url(delivery.url);
  // Both URLs are normalised: a default port is left out of each, so equal port texts mean equal
  // effective ports.
  const bool same_origin = url.scheme() == base.scheme() &&
                           url.encoded_host() == base.encoded_host() &&
                           url.has_port() == base.has_port() && url.port() == base.port();
  // Plain http needs both the configuration switch and the literal IPv4 loopback address; the name
  // localhost does not match.
  const bool transport =
      url.scheme() == "https" ||
      (url.scheme() == "http" && worker.allow_loopback_http &&
       url.host_type() == boost::urls::host_type::ipv4 && url.encoded_host() == "127.0.0.1");
  const bool bare = !url.has_userinfo() && !url.has_query() && !url.has_fragment();
  if (!same_origin || !transport || !bare || url.encoded_path() != results_path(claim.job_id)) {
    throw errors::fixed_message("output delivery destination refused");
  }
  return delivery;
}

std::optional<Delivery> parse(const WorkerView& worker, const Claim& claim, bool require_live,
                              std::int64_t now) {
  if (claim.payload.text.empty()) return std::nullopt;
  const video_request::VideoRequest request = video_request::decode(claim.payload.text);
  return parse(worker, claim, request, require_live, now);
}

boost::json::value render_payload(const boost::json::value& payload) {
  const boost::json::object* object = payload.if_object();
  // A payload that is not an object cannot hold the member, so it is returned unchanged.
  if (object == nullptr) return payload;
  // Rebuilt rather than erased from: erasing moves the last member into the gap.
  boost::json::object kept;
  for (const auto& member : *object) {
    if (member.key() != video_request::kDeliveryMember) kept.emplace(member.key(), member.value());
  }
  return kept;
}

StoredOutput validate_stored_output(const WorkerView& worker, const Claim& claim,
                                    const ArtifactDescriptor& descriptor,
                                    const boost::json::value& stored, std::int64_t now) {
  // Passing false lets a receipt be checked after its delivery has expired; the form, origin and
  // path rules still apply.
  const std::optional<Delivery> delivery = parse(worker, claim, false, now);
  if (!delivery) throw errors::fixed_message("stored output requires direct delivery");
  StoredOutput receipt;
  try {
    receipt = json::from_value<StoredOutput>(stored);
  } catch (const json::DecodeError&) {
    throw errors::Error("invalid stored output receipt", std::current_exception());
  }
  // Each field is tied to its own source: the id to the delivery, job and claim to the claim, the
  // node to the configuration, and size, digest and type to the descriptor. The descriptor's id
  // must be the claim id, so an output staged for another claim fails even if its contents match.
  // The size limits are inclusive: 67108864 passes and 67108865 fails.
  const bool bound = receipt.id == delivery->id && receipt.job_id == claim.job_id &&
                     receipt.claim_id == claim.claim_id && receipt.node_id == worker.node_id &&
                     descriptor.id == claim.claim_id && receipt.size >= 1 &&
                     receipt.size <= kMaxOutputBytes && receipt.size == descriptor.size &&
                     codec::is_hex_digest(receipt.sha256) && receipt.sha256 == descriptor.sha256 &&
                     receipt.mime == "video/mp4" && receipt.mime == descriptor.mime &&
                     codec::is_hex_digest(receipt.receipt);
  if (!bound) throw errors::fixed_message("stored output receipt binding changed");
  return receipt;
}

Delivery validate_delivery(const video_request::VideoRequest& request, std::string_view job_id) {
  if (!request.delivery) throw errors::fixed_message("missing delivery");
  // A decoding error is not wrapped here, unlike in parse, so the caller sees the DecodeError
  // itself.
  const Delivery delivery = request.delivery->get();
  if (delivery.version != 1 || !codec::is_canonical_uuid(job_id) ||
      !codec::is_canonical_uuid(delivery.id) || !token_form(delivery.token) ||
      delivery.expires_at < 1) {
    throw errors::fixed_message("invalid direct delivery");
  }
  // The host must be a name equal to the build constant, so the worker's loopback exception has no
  // counterpart here.
  const boost::urls::url url = security::parse_url(delivery.url);
  // The parser leaves a default port out, so port 443 written out reads as no port.
  const bool destination = url.scheme() == "https" &&
                           url.host_type() == boost::urls::host_type::name &&
                           url.encoded_host() == build::kProducerDeliveryHost && !url.has_port() &&
                           !url.has_userinfo() && !url.has_query() && !url.has_fragment() &&
                           url.encoded_path() == results_path(job_id);
  if (!destination) throw errors::fixed_message("invalid direct delivery");
  return delivery;
}

// The order, the decimal size and the final line feed are all part of the authenticated text.
// Changing one of them gives a different message, and tags made over the former text no longer
// match.
std::string receipt_message(const StoredOutput& stored) {
  std::string message;
  for (const std::string_view line :
       {build::kStoredOutputReceiptLabel, std::string_view(stored.job_id),
        std::string_view(stored.claim_id), std::string_view(stored.node_id),
        std::string_view(stored.id)}) {
    message += line;
    message += '\n';
  }
  message += std::to_string(stored.size);
  message += '\n';
  message += stored.sha256;
  message += '\n';
  message += stored.mime;
  message += '\n';
  return message;
}

}  // namespace worker::direct_delivery
