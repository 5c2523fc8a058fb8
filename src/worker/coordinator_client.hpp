// The worker's side of the coordinator API: resolving an API path against `coordinator_url`,
// sending an authorised JSON request, reading a size-capped JSON reply, and rebuilding a task's
// HTTP client after repeated transport failures.
//
// Every request carries the node token as a bearer token and goes only to the configured
// coordinator. Each long-lived task that talks to the coordinator owns a Transport (its own client
// handle and failure count), so recover_transport needs no lock; the client itself may be used by
// many tasks at once. Arguments passed by reference must outlive the returned awaitables.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/wiping.hpp"
#include "worker/worker_config.hpp"

namespace operational_events {
class Recorder;
}
namespace worker_health {
class Probe;
}

namespace worker {

// Time limits of single coordinator requests.
inline constexpr std::chrono::seconds kRequestTimeLimit{15};
inline constexpr std::chrono::seconds kHeartbeatTimeLimit{8};
inline constexpr std::chrono::seconds kReportTimeLimit{2};
// Reply caps of the small JSON answers (completion acknowledgements, heartbeats, manifests).
inline constexpr std::size_t kSmallReplyBytes = 65536;

// The coordinator answered with a status outside 200..299.
class RejectedRequest : public errors::Error {
 public:
  explicit RejectedRequest(unsigned status);
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

// One long-lived task's connection to the coordinator: its client handle and its count of
// consecutive failed attempts. Owned by that task alone.
struct Transport {
  security::Client client;
  std::uint8_t failures = 0;
};

// The absolute URL of the relative API `path` ("v1/nodes/claim") under `coordinator_url`, by
// standard reference resolution. Throws the URL parser's error.
boost::urls::url endpoint(const config::WorkerConfig& config, std::string_view path);

// The time limit post_json sets for `path`: 8 s for "v1/nodes/heartbeat", else 15 s.
std::chrono::milliseconds time_limit_for(std::string_view path);

// A POST of the JSON text `body` to `path` with the bearer header and the JSON content type.
security::Request coordinator_post(const config::WorkerConfig& config, std::string_view token,
                                   std::string_view path, std::string body);
// The same for a body that carries a credential.
security::Request coordinator_post(const config::WorkerConfig& config, std::string_view token,
                                   std::string_view path, wiping::String body);

// POSTs `body` to `path` (8 s for the heartbeat, 15 s for every other path) and answers the reply
// read by read_response with `limit`. A transport failure is the HTTP client's error.
boost::asio::awaitable<boost::json::value> post_json(
    const config::WorkerConfig& config, const security::Client& client, const std::string& token,
    std::string_view path, const boost::json::value& body, std::size_t limit);

// The reply body of `answer` as one JSON value: RejectedRequest ("coordinator rejected request
// ({})") for a status outside 200..299 without reading the body, "response too large" past `limit`
// bytes (never parsed), the JSON reader's error for an empty or malformed body. Replies may carry
// a credential (a grant's administrator password): the body and the value live in memory that is
// wiped when freed.
boost::asio::awaitable<boost::json::value> read_response(security::Answer& answer,
                                                         std::size_t limit);

// Builds a client like security::client(); tests replace it.
using ClientFactory = std::function<security::Client()>;

// Counts the outcome of the task's last coordinator attempt. Every third consecutive failure
// replaces the task's client with a new one (the old one stays when building fails), records the
// repair `transport_refreshed` in the health state and its journal, records the event, and prints
// "worker network transport refreshed; retrying with existing identity". The journal is written on
// the process runtime's blocking pool.
boost::asio::awaitable<void> recover_transport(Transport& transport,
                                               const worker_health::Probe& probe, bool succeeded,
                                               const operational_events::Recorder& events,
                                               const ClientFactory& build = {});

}  // namespace worker
