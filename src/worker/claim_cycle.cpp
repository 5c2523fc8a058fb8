#include "worker/claim_cycle.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "protocol/job_protocol.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "worker/artifact_spool.hpp"
#include "worker/coordinator_client.hpp"
#include "worker/release_update.hpp"

namespace worker {

namespace asio = boost::asio;

namespace {

// The claim route's answer. Only "job" is read; a missing or null job means no work.
struct ClaimReply {
  std::optional<Claim> job;
};
BOOST_DESCRIBE_STRUCT(ClaimReply, (), (job))
constexpr json::Options json_options(const ClaimReply*) { return {.lenient = true}; }

// The levels of the claim reply around the payload.
constexpr int kClaimEnvelopeLevels = 2;

// How long an idle worker waits between release checks without an `updates` table.
constexpr std::chrono::seconds kDefaultUpdateInterval{300};

bool offers(const config::WorkerConfig& config, const Prepared& prepared, std::string_view kind) {
  for (const std::string& capability : config.capabilities(prepared)) {
    if (capability == kind) return true;
  }
  return false;
}

// Posts one claim request and answers the leased claim, or nullopt when the coordinator has no job
// for this worker. The reply is decoded from its own text rather than from a parsed value, so the
// payload keeps the producer's numbers and key order exactly.
asio::awaitable<std::optional<Claim>> request_claim(const CycleInputs& inputs) {
  ClaimRequest request{inputs.config.node_id};
  security::Request post =
      coordinator_post(inputs.config, inputs.token, "v1/nodes/claim", json::to_text(request));
  post.time_limit = time_limit_for("v1/nodes/claim");
  security::Answer answer = co_await inputs.client.start(std::move(post));
  if (answer.status() < 200 || answer.status() > 299) throw RejectedRequest(answer.status());
  const std::size_t limit = static_cast<std::size_t>(inputs.config.max_payload_bytes) + 65536;
  const std::string body = co_await answer.read_all(limit);

  try {
    // The payload sits two levels down ({"job":{"payload":...}}); the coordinator measured its
    // depth on its own, so those two levels do not count against it here.
    const json::Node reply = json::parse(body, {.envelope_levels = kClaimEnvelopeLevels});
    if (reply.kind != json::Kind::object) co_return std::nullopt;
    co_return json::from_node<ClaimReply>(reply).job;
  } catch (const json::DecodeError& error) {
    json::detail::rethrow_with_position(error);
  }
}

// The update gate: a release check is due only when the worker is completely idle (the PostgreSQL
// activity lock included, held through the check) and the check interval has elapsed. The next
// check time moves forward exactly when the gate passes, so a failed check is retried only after a
// whole interval. Answers true when a new release has been activated and the worker must end.
asio::awaitable<bool> update_gate(const CycleInputs& inputs) {
  if (inputs.commands.pending()) co_return false;
  if (!inputs.jobs.empty()) co_return false;
  const WorkerStore& store = inputs.store;
  const std::vector<std::string> active =
      co_await runtime::blocking([&] { return store.active(); });
  if (!active.empty()) co_return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < inputs.next_update_check) co_return false;
  // The executable is never replaced under a provisioning or a result write. A busy manager only
  // postpones the check: the next check time stays, so the next idle cycle tries again.
  std::optional<async_permits::Permit> idle;
  if (inputs.postgres != nullptr) {
    idle = inputs.postgres->try_idle_guard();
    if (!idle) co_return false;
  }
  const std::chrono::seconds interval =
      inputs.config.updates ? std::chrono::seconds(inputs.config.updates->interval_seconds)
                            : kDefaultUpdateInterval;
  inputs.next_update_check = now + interval;
  if (!inputs.config.updates) co_return false;
  const UpdateResult result =
      co_await check_release(UpdateInputs{.config = inputs.config,
                                          .token = inputs.token,
                                          .client = inputs.client,
                                          .store = inputs.store,
                                          .probe = inputs.probe,
                                          .events = inputs.events,
                                          .running_executable = std::nullopt,
                                          .self_check_limit = kSelfCheckLimit});
  co_return result.outcome == UpdateOutcome::activated;
}

// A refusal that no resend of the same body can change: the body itself is malformed, too large
// or semantically invalid. Every other status (a token or route problem included) may pass later.
bool refuses_body(unsigned status) { return status == 400 || status == 413 || status == 422; }

}  // namespace

asio::awaitable<void> send_completions(const WorkerStore& store, const security::Client& client,
                                       const config::WorkerConfig& config, const std::string& token,
                                       const worker_health::Probe& probe) {
  // Read once: completions journaled while these are sent wait for the next call.
  const std::vector<std::pair<std::string, Completion>> pending =
      co_await runtime::blocking([&] { return store.pending(); });

  for (const auto& entry : pending) {
    probe.progress();
    const std::string& claim_id = entry.first;
    Completion completion = entry.second;
    bool replaced = false;
    std::optional<std::uint64_t> cursor;
    while (!cursor) {
      security::Request post =
          coordinator_post(config, token, "v1/nodes/complete", json::to_text(completion));
      security::Answer answer = co_await client.start(std::move(post));
      const unsigned status = answer.status();
      if (status == 409) {
        // The coordinator has given the claim up: it is released with cursor 0, which leaves the
        // sync cursor as it is.
        cursor = 0;
      } else if (refuses_body(status) && replaced) {
        // Not even the bare failure is taken: the claim is given up as for a 409.
        cursor = 0;
      } else if (refuses_body(status)) {
        // Left in the journal, this body would be refused on every resend and block every later
        // completion. It becomes the job's plain failure, journaled before it is sent so that a
        // crash in between resends the failure, not the refused body.
        completion.result.reset();
        completion.error = std::string(kJobFailure);
        replaced = true;
        co_await runtime::blocking([&] { store.finish(completion); });
      } else {
        const boost::json::value reply = co_await read_response(answer, kSmallReplyBytes);
        const Ack ack = json::from_value<Ack>(reply);
        if (!ack.acknowledged) throw errors::fixed_message("completion was not acknowledged");
        cursor = ack.cursor;
      }
    }
    const std::uint64_t released = *cursor;
    // The journal row goes first: a failure to delete the staged output leaves the claim
    // released, and the upload task deletes the orphaned output later. Only media jobs stage
    // outputs: for any other kind the spool is left alone (no lock, no directory flush).
    co_await runtime::blocking([&] {
      const std::optional<std::string> kind = store.kind_of(claim_id);
      store.acknowledge(claim_id, released);
      if (!kind || job_kinds::has_media_prefix(*kind)) {
        coordinator::artifacts::transfer::acknowledge_output(config, claim_id);
      }
    });
  }
  probe.progress();
}

asio::awaitable<CycleResult> claim_cycle(CycleInputs inputs) {
  co_await send_completions(inputs.store, inputs.client, inputs.config, inputs.token, inputs.probe);

  const bool activated = co_await update_gate(inputs);
  if (activated) co_return CycleResult::update_activated;

  const WorkerStore& store = inputs.store;
  for (;;) {
    if (inputs.commands.pending()) break;
    if (!inputs.admission.accepting_jobs) break;
    if (inputs.jobs.size() >= inputs.admission.max_jobs) break;
    const std::size_t journaled =
        (co_await runtime::blocking([&] { return store.active(); })).size();
    if (journaled >= inputs.admission.max_jobs) break;

    worker_desktop::Controller& desktop = inputs.desktop;
    const config::WorkerConfig& config = inputs.config;
    const Prepared& prepared = inputs.prepared;
    const worker_desktop::Status fresh =
        co_await runtime::blocking([&] { return desktop.refresh(config, prepared); });
    if (!fresh.accepting_jobs || inputs.jobs.size() >= fresh.max_jobs ||
        journaled >= fresh.max_jobs) {
      break;
    }

    inputs.probe.progress();
    std::optional<Claim> leased = co_await request_claim(inputs);
    if (!leased) break;
    Claim claim = std::move(*leased);

    if (claim.payload.text.size() > inputs.config.max_payload_bytes) {
      throw errors::fixed_message("job exceeds payload limit");
    }
    if (!offers(inputs.config, inputs.prepared, claim.kind))
      throw errors::fixed_message("unsupported assigned capability");

    co_await runtime::blocking([&] { store.save_claim(claim); });

    // The storage node's telemetry jobs are not reported as job events.
    const bool job_events = !job_kinds::is_telemetry(claim.kind);
    if (job_events) {
      inputs.events.emit(operational_events::Event::job(operational_events::Code::job_started,
                                                        claim.kind, std::nullopt));
    }

    JobContext context = inputs.job_base;
    context.store = inputs.store;
    context.config = inputs.config;
    context.prepared = inputs.prepared;
    context.node_id = inputs.config.node_id;
    context.job_events = job_events;
    asio::awaitable<void> job = run_job(std::move(claim), std::move(context));
    inputs.jobs.spawn(std::move(job));
  }
  co_return CycleResult::done;
}

}  // namespace worker
