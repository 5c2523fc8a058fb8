/*
 * Delivers finished media outputs one after another in a background loop. Each pass rebuilds its
 * work list from the spool and the store, removes expired and inactive claims, skips those with a
 * journaled completion, and delivers the rest before storing their completions. A failed delivery
 * ends the pass; the transport is then given a chance to recover, and the loop waits for the
 * period or a wake-up. Since passes read their state anew, wake-ups carry no data and a lost one
 * costs only time. Closing the channel or cancelling the task ends the loop.
 */
#include "worker/output_upload.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <set>
#include <utility>

#include "core/runtime.hpp"
#include "core/standard_streams.hpp"
#include "protocol/job_kinds.hpp"
#include "worker/artifact_spool.hpp"
#include "worker/output_delivery.hpp"

namespace worker {

namespace asio = boost::asio;
namespace transfer = coordinator::artifacts::transfer;

namespace {

// Each thread has its own generator, seeded on first use, so no lock is needed.
bool coin() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 1)(generator) == 1;
}

// Waits for one wake-up message; false when the channel is closed.
asio::awaitable<bool> next_wake(std::shared_ptr<UploadWakeChannel> channel) {
  boost::system::error_code error;
  // redirect_error turns the outcome into a code, so that a closed channel can be told from other
  // errors without an exception.
  co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::experimental::error::channel_closed) co_return false;
  // Anything else (the race cancelling the receive included) is not a closed channel.
  if (error) throw boost::system::system_error(error);
  co_return true;
}

// The value is not read by wait_for_pass; only the wake-up side can report a closed channel.
asio::awaitable<bool> period_passed() {
  co_await runtime::wait_for(kUploadPeriod);
  co_return true;
}

// Waits for the timer or a wake-up, polled in a random order; false when the channel closed.
asio::awaitable<bool> wait_for_pass(const std::shared_ptr<UploadWakeChannel>& channel) {
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  const bool wake_first = coin();
  // Stays true when the wake-up side lost the race and has no value: the timer alone is reason
  // enough for another pass.
  bool open = true;
  if (wake_first) {
    runtime::Raced<bool, bool> raced =
        co_await runtime::race(strand, next_wake(channel), period_passed());
    if (raced.first.value) open = *raced.first.value;
  } else {
    runtime::Raced<bool, bool> raced =
        co_await runtime::race(strand, period_passed(), next_wake(channel));
    if (raced.second.value) open = *raced.second.value;
  }
  co_return open;
}

// Forgets the claim and deletes its staged files: nothing is ever sent for it.
asio::awaitable<void> drop_claim(UploadTask& task, const std::string& claim_id) {
  // The store comes first. If it throws, the staged files are not touched and a later pass can
  // find the output again.
  co_await runtime::blocking([&task, &claim_id] {
    task.store.acknowledge(claim_id, 0);
    transfer::acknowledge_output(task.config, claim_id);
  });
}

}  // namespace

WakeUp upload_wake(const std::shared_ptr<UploadWakeChannel>& channel) {
  // try_send does not wait. A message that a full channel refuses is not missed, since one already
  // waiting starts the same pass. The captured pointer keeps the channel alive as long as the
  // callback.
  return [channel] { channel->try_send(boost::system::error_code()); };
}

asio::awaitable<void> upload_pass(UploadTask& task) {
  const timekeeping::Clock& clock = *task.clock;
  const config::WorkerConfig& config = task.config;
  co_await runtime::blocking([&config, &clock] { transfer::recover_worker(config, clock); });
  // Outputs are listed before the active claims are read. In the reverse order, a claim that
  // became active and staged its output between the two reads would look inactive, and its files
  // would be deleted below.
  const std::vector<transfer::PendingOutput> outputs = co_await runtime::blocking(
      [&config, &clock] { return transfer::pending_outputs(config, clock); });
  const std::vector<std::string> active_ids =
      co_await runtime::blocking([&task] { return task.store.active(); });
  const std::vector<std::pair<std::string, Completion>> journaled =
      co_await runtime::blocking([&task] { return task.store.pending(); });
  const std::set<std::string> active(active_ids.begin(), active_ids.end());
  std::set<std::string> completed;
  for (const auto& entry : journaled) completed.insert(entry.first);

  for (const transfer::PendingOutput& output : outputs) {
    const std::string& claim_id = output.claim.claim_id;
    // Tested first, so an expired output is dropped even if its claim is active or its completion
    // journaled. Equality counts as expired.
    if (output.expires_at <= clock.now_unix()) {
      co_await drop_claim(task, claim_id);
      continue;
    }
    if (!active.contains(claim_id)) {
      co_await runtime::blocking(
          [&config, &claim_id] { transfer::acknowledge_output(config, claim_id); });
      continue;
    }
    // The completion is already in the store, so sending the file would repeat a finished
    // delivery.
    if (completed.contains(claim_id)) continue;

    std::optional<Completion> delivered;
    // A catch handler cannot contain co_await, so the handlers only set this flag and the claim is
    // dropped after the try block.
    bool fenced = false;
    try {
      delivered =
          co_await deliver_output(config, output.claim, output.completion, output.path,
                                  output.descriptor, task.transport.client, task.token, clock);
    } catch (const transfer::Fenced&) {
      fenced = true;
    } catch (const direct_delivery::Fenced&) {
      fenced = true;
    } catch (const std::exception&) {
      // Cancellation passes through unchanged, so it stops the loop and is not counted as a failed
      // upload.
      if (runtime::is_cancellation(std::current_exception())) throw;
      standard_streams::write_error_line("Finished media output remains queued for upload");
      // Leaves the whole pass, so the outputs after this one also wait for the next.
      throw errors::fixed_message("media output upload remains queued");
    }
    if (fenced) {
      co_await drop_claim(task, claim_id);
      continue;
    }
    const std::string kind = output.claim.kind;
    // Stored only after delivery has succeeded. A stop in between leaves no completion, and the
    // next pass takes the output up again.
    co_await runtime::blocking(
        [&task, &delivered, &kind] { task.store.finish_with_cache(*delivered, kind, task.cache); });
    // Comes after the store call, so the woken writer can find the completion.
    if (task.writer_wake && !job_kinds::has_media_prefix(kind)) task.writer_wake();
  }
}

// Takes the task by value, so the coroutine's frame owns what the passes refer to for as long as
// the loop runs.
asio::awaitable<void> upload_outputs(UploadTask task) {
  bool failure_reported = false;
  for (;;) {
    bool succeeded = true;
    try {
      co_await upload_pass(task);
    } catch (const std::exception&) {
      if (runtime::is_cancellation(std::current_exception())) throw;
      succeeded = false;
    }
    // Runs after successful passes too, and is told how the pass ended.
    co_await recover_transport(task.transport, task.probe, succeeded, task.events);
    if (!succeeded) {
      // The event marks the start of a run of failures, while the line below is printed for each:
      // fail, fail, success, fail gives two events and three lines.
      if (!failure_reported) {
        task.events.emit(
            operational_events::Event::make(operational_events::Code::media_upload_retry));
      }
      standard_streams::write_error_line("Media output recovery remains queued for retry");
    }
    failure_reported = !succeeded;
    const bool open = co_await wait_for_pass(task.wake);
    // A close is noticed only between passes, so it does not cut off an upload under way.
    if (!open) co_return;
  }
}

}  // namespace worker
