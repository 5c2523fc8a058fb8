/*
 * Sends a staged output along one of two roads and returns the completion to record. Without a
 * delivery request in the claim, the file goes through upload_output and the completion comes back
 * unchanged. With one, deliver_directly looks for a recorded receipt, checks descriptor and file,
 * sends a PUT, reads a bounded answer and validates the receipt before persisting it. The error
 * type steers the caller: Fenced ends the claim's delivery, while other errors leave room for
 * another attempt.
 */
#include "worker/output_delivery.hpp"

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <span>

#include "core/codec.hpp"
#include "protocol/direct_delivery.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "worker/artifact_download.hpp"
#include "worker/artifact_spool.hpp"

namespace worker {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace transfer = coordinator::artifacts::transfer;

namespace {

// kTransferLimit caps the request and is shortened when the delivery expires sooner. kPieceLimit
// starts anew for each read of the answer, so it bounds a silent endpoint and not the answer as a
// whole.
constexpr std::chrono::seconds kTransferLimit{180};
constexpr std::chrono::seconds kPieceLimit{15};

errors::Error fail(std::string_view message) { return errors::fixed_message(message); }

// What the delivery checks read of the configuration.
worker::direct_delivery::WorkerView worker_view(const config::WorkerConfig& config) {
  return {config.coordinator_url, config.allow_loopback_http, config.node_id};
}

// Clamps where plain signed subtraction would overflow, which is undefined. Overflow with a
// negative b means the result is too large: the maximum minus -1 stays the maximum, and the
// minimum minus 1 stays the minimum.
std::int64_t saturating_minus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Rebuilds the record from the decoded envelope, so only the fields named here reach the
// validation and the journal.
boost::json::value stored_output_value(const StoredOutput& stored) {
  boost::json::object object;
  object["id"] = stored.id;
  object["job_id"] = stored.job_id;
  object["claim_id"] = stored.claim_id;
  object["node_id"] = stored.node_id;
  object["size"] = stored.size;
  object["sha256"] = stored.sha256;
  object["mime"] = stored.mime;
  object["receipt"] = stored.receipt;
  return object;
}

// The road to the producer's endpoint, with the receipt recorded in the output journal.
asio::awaitable<Completion> deliver_directly(const config::WorkerConfig& config, const Claim& claim,
                                             const Completion& completion, const fs::path& path,
                                             const ArtifactDescriptor& descriptor,
                                             const security::Client& client,
                                             const timekeeping::Clock& clock) {
  // A receipt recorded before is honoured even after the request has expired.
  if (completion.result && completion.result->is_object()) {
    // Validated like a fresh receipt, against claim and descriptor, after which the completion is
    // returned as it is: no file is opened and no request is sent.
    if (const boost::json::value* stored =
            completion.result->as_object().if_contains("stored_output")) {
      direct_delivery::validate_stored_output(worker_view(config), claim, descriptor, *stored,
                                              clock.now_unix());
      co_return completion;
    }
  }
  std::optional<Delivery> delivery;
  try {
    delivery = direct_delivery::parse(config, claim, true, clock.now_unix());
  } catch (const std::exception&) {
    // Every parse failure becomes Fenced, so the caller drops the claim instead of trying again.
    throw direct_delivery::Fenced();
  }
  if (!delivery) throw fail("direct delivery missing");
  // The descriptor must carry the claim's own id and a size from 1 to kMaxOutputBytes inclusive,
  // so an empty output is refused before the file is opened.
  if (descriptor.id != claim.claim_id || descriptor.size < 1 ||
      descriptor.size > direct_delivery::kMaxOutputBytes ||
      !codec::is_hex_digest(descriptor.sha256) || descriptor.mime != "video/mp4") {
    throw fail("invalid direct output descriptor");
  }
  const security::File file = security::private_file(path);
  // The descriptor's size is sent as Content-Length and used as the upload length, so a file of
  // another size must not get as far as the request.
  if (file.size() != descriptor.size) throw fail("direct output size changed");
  // The request may not outlast the delivery. With expires_at 1000 and the clock at 940, the limit
  // is 60 seconds; at 700 the remaining 300 are cut to 180; at 1000 or later the claim is fenced.
  const std::int64_t left = saturating_minus(delivery->expires_at, clock.now_unix());
  if (left <= 0) throw direct_delivery::Fenced();
  const std::chrono::seconds limit =
      std::min<std::chrono::seconds>(std::chrono::seconds(left), kTransferLimit);

  security::Request request;
  request.method = "PUT";
  request.url = security::parse_url(delivery->url);
  request.headers = {{"Authorization", "Bearer " + delivery->token},
                     {"Content-Type", descriptor.mime},
                     {"Content-Length", std::to_string(descriptor.size)},
                     {"X-Velnor-Job-ID", claim.job_id},
                     {"X-Velnor-Claim-ID", claim.claim_id},
                     {"X-Velnor-Node-ID", config.node_id},
                     {"X-Velnor-SHA256", descriptor.sha256}};
  // Passes the bare descriptor number, so `file` has to stay open in this coroutine while the
  // request runs.
  request.upload = security::UploadFile{file.fd(), descriptor.size};
  request.time_limit = limit;
  security::Answer answer = co_await client.start(std::move(request));
  const unsigned status = answer.status();
  // A 4xx answer is final, except 429, which asks the client to come back later. That one falls to
  // the next check and gives an ordinary error, as 3xx and 5xx do.
  if (status >= 400 && status <= 499 && status != 429) throw direct_delivery::Fenced();
  if (status < 200 || status > 299) throw fail("protected output upload unavailable");

  std::string body;
  std::array<char, 4096> piece;
  for (;;) {
    const security::Deadline deadline = std::chrono::steady_clock::now() + kPieceLimit;
    const std::size_t got = co_await answer.read_some(std::span<char>(piece), deadline);
    if (got == 0) break;
    body.append(piece.data(), got);
    // Tested after each piece, so the body can exceed the limit by at most one piece, 8192 + 4096
    // = 12288 bytes, before it is refused.
    if (body.size() > direct_delivery::kMaxReceiptBytes) {
      throw fail("protected output receipt exceeds limit");
    }
  }
  ReceiptEnvelope envelope;
  try {
    envelope = json::from_text<ReceiptEnvelope>(body);
  } catch (const std::exception&) {
    throw errors::Error("invalid protected output receipt", std::current_exception());
  }
  const boost::json::value stored = stored_output_value(envelope.stored_output);
  // Must precede the recording, because a receipt found in the completion makes a later attempt
  // skip the upload.
  direct_delivery::validate_stored_output(worker_view(config), claim, descriptor, stored,
                                          clock.now_unix());
  co_return co_await runtime::blocking([&config, &claim, &stored, &clock] {
    return transfer::persist_stored_output(config, claim, stored, clock);
  });
}

}  // namespace

asio::awaitable<Completion> deliver_output(const config::WorkerConfig& config, const Claim& claim,
                                           const Completion& completion, const fs::path& path,
                                           const ArtifactDescriptor& descriptor,
                                           const security::Client& client, const std::string& token,
                                           const timekeeping::Clock& clock) {
  // This parse only chooses the road. deliver_directly parses again for itself, after it has
  // looked for a recorded receipt.
  const std::optional<Delivery> delivery =
      direct_delivery::parse(config, claim, false, clock.now_unix());
  if (delivery) {
    co_return co_await deliver_directly(config, claim, completion, path, descriptor, client, clock);
  }
  co_await transfer::upload_output(config, claim, path, descriptor, client, token);
  co_return completion;
}

}  // namespace worker
