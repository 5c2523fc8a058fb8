/*
 * Builds authorised requests to the coordinator, sends them and turns the replies into JSON.
 * post_json joins the pieces: coordinator_post makes the request, time_limit_for sets its limit,
 * the client starts it and read_response checks the status before reading. The outcome of an
 * attempt then goes to recover_transport, which keeps the failure count in Transport and swaps the
 * client there.
 */
#include "worker/coordinator_client.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/wiping.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/worker_health.hpp"

namespace worker {

namespace asio = boost::asio;

namespace {

// The bearer header of every request to the coordinator.
std::vector<security::Header> bearer_header(std::string_view token) {
  std::vector<security::Header> headers;
  headers.push_back(security::Header{"Authorization", "Bearer " + std::string(token)});
  return headers;
}

}  // namespace

RejectedRequest::RejectedRequest(unsigned status)
    : errors::Error(fmt::format("coordinator rejected request ({})", status)), status_(status) {}

boost::urls::url endpoint(const config::WorkerConfig& config, std::string_view path) {
  return security::resolve_url(config.coordinator_url, path);
}

std::chrono::milliseconds time_limit_for(std::string_view path) {
  return path == "v1/nodes/heartbeat" ? kHeartbeatTimeLimit : kRequestTimeLimit;
}

security::Request coordinator_post(const config::WorkerConfig& config, std::string_view token,
                                   std::string_view path, std::string body) {
  return security::json_request("POST", endpoint(config, path), std::move(body),
                                bearer_header(token));
}

security::Request coordinator_post(const config::WorkerConfig& config, std::string_view token,
                                   std::string_view path, wiping::String body) {
  return security::secret_json_request("POST", endpoint(config, path), std::move(body),
                                       bearer_header(token));
}

asio::awaitable<boost::json::value> post_json(const config::WorkerConfig& config,
                                              const security::Client& client,
                                              const std::string& token, std::string_view path,
                                              const boost::json::value& body, std::size_t limit) {
  security::Request request = coordinator_post(config, token, path, json::serialize(body));
  request.time_limit = time_limit_for(path);
  // The answer lives in this coroutine's frame and read_response takes it by reference, so the
  // reply has to be awaited here rather than handing the inner awaitable to the caller.
  security::Answer answer = co_await client.start(std::move(request));
  co_return co_await read_response(answer, limit);
}

asio::awaitable<boost::json::value> read_response(security::Answer& answer, std::size_t limit) {
  if (answer.status() < 200 || answer.status() > 299) throw RejectedRequest(answer.status());
  const wiping::String body = co_await answer.read_secret(limit);
  co_return wiping::json_value(body);
}

asio::awaitable<void> recover_transport(Transport& transport, const worker_health::Probe& probe,
                                        bool succeeded, const operational_events::Recorder& events,
                                        const ClientFactory& build) {
  if (succeeded) {
    transport.failures = 0;
    co_return;
  }
  if (transport.failures < 255) ++transport.failures;
  // Failures one and two return here with the count kept; the third goes on to replace the client.
  // One success in between starts the count again from 0.
  if (transport.failures <= 2) co_return;
  // Reset before the build, so a build that throws also waits for three more failures before the
  // next try.
  transport.failures = 0;

  // Only this task's connections are thrown away; the token and the journals stay as they are.
  try {
    transport.client = build ? build() : security::client();
  } catch (...) {
    // The old client stays in use, and neither a repair nor an event is recorded.
    co_return;
  }

  const worker_health::RepairJournal journal =
      probe.record_repair(worker_health::RepairReason::transport_refreshed);
  // The file write may block, so it leaves the network thread. Its exceptions become false: a
  // receipt that cannot be written must not undo the refresh, which is already in effect.
  const bool written = co_await runtime::blocking([&] {
    try {
      worker_health::write_repair_journal(probe.journal(), journal);
      return true;
    } catch (...) {
      return false;
    }
  });
  if (!written) {
    std::fputs("worker recovery receipt unavailable; credentials and job journal preserved\n",
               stderr);
  }
  events.emit(operational_events::Event::make(operational_events::Code::transport_refreshed));
  std::fputs("worker network transport refreshed; retrying with existing identity\n", stderr);
}

}  // namespace worker
