// Delivery of one staged media output: by artifact upload to the coordinator, or, when the
// claim's payload asks for it, straight to the producer's video-results endpoint, whose signed
// receipt is recorded in the output journal and becomes the completion's "stored_output". A
// receipt already recorded is checked and reused, so a restart never delivers twice.
//
// Called only by the output upload task, one output at a time. It takes no lock itself; the spool
// functions it calls take the spool's lock. Neither road deletes the staged file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "protocol/artifact_descriptor.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "protocol/job_protocol.hpp"
#include "worker/worker_config.hpp"

namespace worker {

namespace direct_delivery {

// The direct delivery of this claim is over: expired, no longer valid, or refused by the
// endpoint. Recognised by type.
class Fenced : public errors::Error {
 public:
  Fenced() : errors::Error("output delivery no longer accepts this claim") {}
};

// Largest receipt the endpoint may answer, in bytes.
inline constexpr std::size_t kMaxReceiptBytes = 8192;

}  // namespace direct_delivery

// Delivers the staged output `path` described by `descriptor` of `claim` and gives the
// completion to journal. Fails with coordinator::artifacts::transfer::Fenced or
// direct_delivery::Fenced when the claim can no longer be delivered, or another error to retry.
boost::asio::awaitable<Completion> deliver_output(
    const config::WorkerConfig& config, const Claim& claim, const Completion& completion,
    const std::filesystem::path& path, const ArtifactDescriptor& descriptor,
    const security::Client& client, const std::string& token,
    const timekeeping::Clock& clock = timekeeping::system_clock());

}  // namespace worker
