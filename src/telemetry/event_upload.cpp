#include "telemetry/event_upload.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"

namespace operational_events {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kEventsPath = "v1/nodes/events";

// The task's state between wake-ups.
struct Upload {
  UploadTarget target;
  Recorder recorder;
  security::Client client;
  std::string token;
  UploadPacing pacing;
  std::uint8_t failures = 0;
  // With nothing to send, the desktop application's own worker stays quiet until then.
  std::optional<std::chrono::steady_clock::time_point> quiet_until{};
};

asio::awaitable<void> sleep(const Upload& upload, std::chrono::steady_clock::duration period) {
  if (upload.pacing.sleep) {
    co_await upload.pacing.sleep(period);
  } else {
    co_await runtime::wait_for(period);
  }
}

// Sends `batch` and answers the ids the coordinator confirms; throws on any failure.
asio::awaitable<std::vector<std::string>> post_batch(const Upload& upload, const Batch& batch) {
  const boost::urls::url url = security::resolve_url(upload.target.coordinator_url, kEventsPath);
  std::string body;
  batch.write_json(body);
  std::vector<security::Header> headers;
  headers.push_back(security::Header{"Authorization", "Bearer " + upload.token});
  security::Request request =
      security::json_request("POST", url, std::move(body), std::move(headers));
  security::Answer answer = co_await upload.client.start(std::move(request));
  if (answer.status() < 200 || answer.status() > 299) {
    throw errors::Error("event spool unavailable");
  }
  std::string reply;
  try {
    reply = co_await answer.read_all(kMaxReceiptBytes);
  } catch (const security::ResponseTooLarge&) {
    throw errors::Error("event receipt too large");
  }
  Ack ack = Ack::read_json(reply);
  co_return std::move(ack.acknowledged_ids);
}

// One pass: the number of events delivered, or nothing when the pass was skipped. Throws on any
// failure, leaving the buffer as it was apart from what the recorder's batch removes itself.
asio::awaitable<std::optional<std::size_t>> upload_pass(const Upload& upload) {
  const Recorder& recorder = upload.recorder;
  const std::string& node_id = upload.target.node_id;
  const Batch batch = co_await runtime::blocking([&] { return recorder.batch(node_id); });
  if (upload.target.bundled_desktop && batch.events.empty() && upload.quiet_until &&
      upload.pacing.clock->now_steady() < *upload.quiet_until) {
    co_return std::nullopt;
  }
  const std::vector<std::string> ids = co_await post_batch(upload, batch);
  co_await runtime::blocking([&] { recorder.acknowledge(batch, ids); });
  co_return batch.events.size();
}

// Counts a failed pass; the third in a row replaces the client (the old one stays when no new one
// can be built). The failure itself is dropped.
void count_failure(Upload& upload) {
  if (upload.failures < 255) ++upload.failures;
  if (upload.failures < kFailuresBeforeNewClient) return;
  upload.failures = 0;
  try {
    upload.client = upload.pacing.build_client ? upload.pacing.build_client() : security::client();
  } catch (...) {
  }
}

// Runs the passes of one wake-up.
asio::awaitable<void> wake_up(Upload& upload) {
  for (int pass = 1; pass <= kMaxUploadPasses; ++pass) {
    std::optional<std::size_t> delivered;
    bool failed = false;
    try {
      delivered = co_await upload_pass(upload);
    } catch (const boost::system::system_error& error) {
      // The worker's cancellation ends the task; any other failure waits for the next wake-up.
      if (error.code() == asio::error::operation_aborted) throw;
      failed = true;
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) {
      count_failure(upload);
      co_return;
    }
    upload.failures = 0;
    if (!delivered) co_return;
    upload.quiet_until = upload.pacing.clock->now_steady() + kQuietPeriod;
    if (*delivered != kMaxBatchEvents) co_return;
  }
}

}  // namespace

asio::awaitable<void> upload_events(UploadTarget target, Recorder recorder, security::Client client,
                                    std::string token, UploadPacing pacing) {
  Upload upload{.target = std::move(target),
                .recorder = std::move(recorder),
                .client = std::move(client),
                .token = std::move(token),
                .pacing = std::move(pacing)};
  for (;;) {
    co_await sleep(upload, kUploadPeriod);
    // Uploads pause while the coordinator has reporting off or cannot be reached; events are
    // buffered all the same.
    if (!upload.recorder.reporting()) continue;
    co_await wake_up(upload);
  }
}

}  // namespace operational_events
