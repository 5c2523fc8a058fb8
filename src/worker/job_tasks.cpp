/*
 * Turns a journaled claim into a journaled completion. The payload text is parsed and handed to
 * the capability dispatch, the returned value is judged, and the outcome is mapped to a completion
 * for the store. Video claims branch off in run_job, where success returns without a completion.
 * Errors travel as exception pointers inside JobOutcome, and the task asks whether it was
 * cancelled before it lets one count as a job failure. Journal writes and media reads run on the
 * blocking pool.
 */
#include "worker/job_tasks.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <utility>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace worker {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using operational_events::Code;
using operational_events::Event;

// A number JSON cannot spell would be written as null, silently changing the result.
bool has_unwritable_number(const boost::json::value& root) {
  // An explicit stack replaces recursion, so a deeply nested result uses heap memory instead of
  // call stack. The pointers stay valid because the tree is not changed during the walk.
  std::vector<const boost::json::value*> pending{&root};
  while (!pending.empty()) {
    const boost::json::value* value = pending.back();
    pending.pop_back();
    if (value->is_double() && !std::isfinite(value->get_double())) return true;
    if (value->is_array()) {
      for (const auto& element : value->get_array()) pending.push_back(&element);
    } else if (value->is_object()) {
      for (const auto& member : value->get_object()) pending.push_back(&member.value());
    }
  }
  return false;
}

// By the time this is called the outcome is already stored or staged, so an empty or throwing
// wake-up must not turn it into a task failure.
void offer(const WakeUp& wake) {
  if (!wake) return;
  try {
    wake();
  } catch (...) {
  }
}

void record_end(const JobContext& context, std::string_view kind, const Completion& completion,
                Clock::time_point started) {
  const Code code = completion.error ? Code::job_failed : Code::job_completed;
  context.events.emit(Event::job(code, kind, Clock::now() - started));
}

// Parse errors, handler errors and aborts all end up in `cause`, so a caller has to ask about
// cancellation before treating the cause as a failed job.
asio::awaitable<JobOutcome> dispatch(const Claim& claim, const JobContext& context) {
  JobOutcome outcome;
  try {
    const boost::json::value payload = json::value_from_tree(json::parse(claim.payload.text));
    boost::json::value value = co_await handlers::run_capability(
        claim.kind, payload, context.config, context.prepared, context.telemetry.get());
    outcome = judge_result(std::move(value), context.config.max_result_bytes);
  } catch (...) {
    outcome.cause = std::current_exception();
  }
  co_return outcome;
}

}  // namespace

// The order matters: the length is measured only once the value is known to hold no unwritable
// number. The limit is inclusive, so with a limit of 10 a compact text of 10 bytes passes and one
// of 11 fails.
JobOutcome judge_result(boost::json::value value, std::uint64_t max_result_bytes) {
  JobOutcome outcome;
  if (value.is_null()) {
    outcome.cause = std::make_exception_ptr(errors::fixed_message("job result is null"));
  } else if (has_unwritable_number(value)) {
    outcome.cause =
        std::make_exception_ptr(errors::fixed_message("job result cannot be written as JSON"));
  } else if (json::serialize(value).size() > max_result_bytes) {
    outcome.cause = std::make_exception_ptr(errors::fixed_message("job result exceeds limit"));
  } else {
    outcome.result = std::move(value);
  }
  return outcome;
}

Completion completion_for(const Claim& claim, const std::string& node_id,
                          const JobOutcome& outcome) {
  Completion completion;
  completion.node_id = node_id;
  completion.job_id = claim.job_id;
  completion.claim_id = claim.claim_id;
  // Only the presence of a result decides; the cause is not read, so an outcome with neither also
  // becomes the fixed error.
  if (outcome.result) {
    completion.result = *outcome.result;
  } else {
    completion.error = std::string(kJobFailure);
  }
  return completion;
}

asio::awaitable<void> run_job(Claim claim, JobContext context) {
  const Clock::time_point started = Clock::now();
  JobOutcome outcome;

  if (job_kinds::is_video(claim.kind)) {
    try {
      if (!context.media) throw errors::fixed_message("video processing unavailable");
      co_await context.media->run_media_job(claim, context.config, context.prepared);
      // Marks success with a JSON null, which is never journaled because the video branch returns
      // before a completion is built.
      outcome.result.emplace();
    } catch (...) {
      outcome.cause = std::current_exception();
    }
    // A task cancelled by its owner journals nothing.
    if (outcome.cause && co_await runtime::cancelled()) std::rethrow_exception(outcome.cause);
    if (outcome.result) {
      // The staged output and its journal wait for the upload task, which journals the
      // completion after delivering it.
      if (context.job_events) {
        context.events.emit(Event::job(Code::job_completed, claim.kind, Clock::now() - started));
      }
      offer(context.upload_wake);
      co_return;
    }
  } else {
    outcome = co_await dispatch(claim, context);
    // Rethrowing keeps an aborted job from being journaled as a failed one.
    if (outcome.cause && co_await runtime::cancelled()) std::rethrow_exception(outcome.cause);
  }

  const Completion completion = completion_for(claim, context.node_id, outcome);
  // The telemetry kinds (no job events) never reach the PostgreSQL outbox.
  std::optional<result_cache::CacheSettings> cache;
  if (context.job_events && context.cache) cache = context.cache;
  // Carried out of the catch block because C++ does not allow co_await inside a handler, and the
  // cancellation check below needs it.
  std::exception_ptr journal_error;
  try {
    co_await runtime::blocking(
        [&] { context.store.finish_with_cache(completion, claim.kind, cache); });
  } catch (...) {
    journal_error = std::current_exception();
  }
  if (journal_error) {
    if (co_await runtime::cancelled()) std::rethrow_exception(journal_error);
    throw errors::Error("cannot persist computation result", journal_error);
  }

  if (context.job_events) {
    record_end(context, claim.kind, completion, started);
    // Failed jobs and kinds with the media prefix do not wake the writer.
    if (completion.result && !job_kinds::has_media_prefix(claim.kind)) {
      offer(context.writer_wake);
      context.writer_wake = nullptr;
    }
  }
}

asio::awaitable<void> run_bundled_job(Claim claim, JobContext context,
                                      std::chrono::milliseconds limit) {
  const Clock::time_point started = Clock::now();
  // Both sides of the race share one strand, so their handlers do not run in parallel.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);

  // Reaching the limit cancels the dispatch, which kills a running handler child before the race
  // answers.
  runtime::Raced<JobOutcome, void> raced =
      co_await runtime::race(strand, dispatch(claim, context), runtime::wait_for(limit));
  // Asked before the race is read, so that an abort by the owner does not pass for a reached limit
  // and get journaled.
  co_await runtime::throw_if_cancelled();

  JobOutcome outcome;
  // Three endings are told apart: the dispatch returned its own outcome, which may itself hold a
  // cause; the dispatch ended in an exception; or the timer came first.
  if (raced.first_won() && !raced.first.error) {
    outcome = std::move(*raced.first.value);
  } else if (raced.first_won()) {
    outcome.cause = raced.first.error;
  } else {
    outcome.cause = std::make_exception_ptr(errors::fixed_message("job time limit reached"));
  }

  const Completion completion = completion_for(claim, context.node_id, outcome);
  // A store error leaves the task from here, before the end event is recorded.
  co_await runtime::blocking([&] { context.store.finish(completion); });
  record_end(context, claim.kind, completion, started);
}

asio::awaitable<MediaDigest> media_output_digest(security::File file) {
  co_return co_await runtime::blocking([&file] {
    // The descriptor's position is wherever its last user left it, and the digest has to cover the
    // file from byte 0.
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) throw errors::last_os_error();
    crypto::Sha256 hash;
    MediaDigest digest;
    // Reading in 64 KiB pieces keeps memory use constant whatever the size of the output.
    std::vector<std::uint8_t> piece(65536);
    while (true) {
      const ssize_t got = ::read(file.fd(), piece.data(), piece.size());
      // A read interrupted by a signal delivered no data and is simply tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw errors::last_os_error();
      if (got == 0) break;
      digest.size += static_cast<std::uint64_t>(got);
      // Tested per piece, so an oversized file is abandoned at the piece that crosses the limit:
      // 67108864 bytes pass, one more fails.
      if (digest.size > kMaxMediaOutputBytes) {
        throw errors::fixed_message("media output exceeds limit");
      }
      hash.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(got)));
    }
    const crypto::Sha256Digest sum = hash.finish();
    digest.sha256 = codec::hex_digest(sum);
    file.close();
    return digest;
  });
}

}  // namespace worker
