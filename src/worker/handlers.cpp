/*
 * Runs one job's payload according to its kind and returns a JSON result or throws. run_capability
 * is the dispatcher: text kinds are computed in process, event and metric kinds go to the
 * TelemetryJobs object, and image previews and configured commands become child processes through
 * run_fixed_handler. That function gives the child the payload as JSON input and expects one JSON
 * value back. Nothing is kept between jobs, so what a call may do depends on the configuration,
 * prepared record and telemetry pointer passed in.
 */
#include "worker/handlers.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "platform/self_executable.hpp"

namespace handlers {

namespace {

// Longer handler limits are treated as this one (the configuration allows at most an hour).
constexpr std::uint64_t kLongestTimeoutSeconds = 10ull * 365 * 24 * 3600;

// Returns nullptr when the payload is not an object, has no "text" or holds a non-string there, so
// callers need one test. The pointer refers into `payload` and is valid as long as that value is
// unchanged.
const boost::json::string* text_of(const boost::json::value& payload) {
  const boost::json::object* object = payload.if_object();
  if (object == nullptr) return nullptr;
  const boost::json::value* text = object->if_contains("text");
  return text == nullptr ? nullptr : text->if_string();
}

[[noreturn]] void fail(std::string_view message) { throw errors::fixed_message(message); }

std::chrono::milliseconds handler_timeout(std::uint64_t seconds) {
  // Capping before the conversion keeps the multiplication by 1000 far from 64-bit overflow: the
  // cap of 315360000 s becomes 315360000000 ms.
  return std::chrono::seconds(std::min(seconds, kLongestTimeoutSeconds));
}

}  // namespace

boost::json::value sha256_job(const boost::json::value& payload) {
  const boost::json::string* text = text_of(payload);
  if (text == nullptr) fail("sha256 needs text");
  const std::string_view bytes(text->data(), text->size());
  boost::json::object result;
  result.emplace("sha256", codec::hex_digest(crypto::sha256(bytes)));
  // Counts bytes of the stored text, not characters: "é" in UTF-8 counts as 2.
  result.emplace("bytes", static_cast<std::uint64_t>(bytes.size()));
  return result;
}

boost::json::value text_stats_job(const boost::json::value& payload) {
  const boost::json::string* text = text_of(payload);
  if (text == nullptr) fail("text_stats needs text");
  const TextStats stats = count_text(std::string_view(text->data(), text->size()));
  boost::json::object result;
  result.emplace("bytes", stats.bytes);
  result.emplace("characters", stats.characters);
  result.emplace("words", stats.words);
  result.emplace("lines", stats.lines);
  return result;
}

// Builds the child's environment from two fixed entries and three named variables instead of
// copying the worker's own, so a variable a handler needs has to be added here.
std::vector<std::string> fixed_environment() {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (std::string_view name : {"HOME", "USER", "LOGNAME"}) {
    process::inherit_variable(environment, name);
  }
  return environment;
}

boost::asio::awaitable<boost::json::value> run_fixed_handler(const config::CommandConfig& handler,
                                                             const boost::json::value& payload,
                                                             bool python_ready) {
  // Checked before anything is started, so a managed handler whose runtime is not ready fails
  // without a child process.
  if (handler.managed_python && !python_ready) {
    fail("managed Python capability is not ready");
  }
  process::Command command;
  command.input = json::serialize(payload);
  command.argv = handler.argv;
  command.environment = fixed_environment();
  command.working_directory = handler.working_directory;
  // Standard output carries the result and is capped; standard error is dropped, so a handler's
  // diagnostics do not appear in the job's failure.
  command.output = process::OutputPolicy::at_most(handler.max_output_bytes);
  command.errors = process::OutputPolicy::discard();
  command.timeout = handler_timeout(handler.timeout_seconds);
  // The output is read before the child is reaped, so that output which is not one JSON value
  // still gets the handler's process group killed.
  std::optional<boost::json::value> value;
  std::exception_ptr unreadable;
  // The captured locals live in this coroutine's frame, which outlasts the awaited run. A parse
  // error is stored rather than thrown, so process::run gets a plain false and the cause is still
  // there for the final check.
  command.accept = [&value, &unreadable](const process::Result& result) {
    try {
      value = json::from_text<boost::json::value>(result.output);
      return true;
    } catch (...) {
      unreadable = std::current_exception();
      return false;
    }
  };

  process::Result result;
  try {
    result = co_await process::run(std::move(command));
  } catch (const process::StartError& failure) {
    throw errors::Error("start fixed handler", failure.cause());
  }
  // fail() does not return, so the first two cases cannot fall through.
  switch (result.ending) {
    case process::Ending::timed_out:
      fail("handler timed out");
    case process::Ending::output_too_large:
      fail("handler output too large");
    case process::Ending::exited:
      break;
  }
  // The exit status counts before the output: valid JSON from a handler that failed is discarded.
  if (!result.succeeded()) fail("handler failed");
  // Reached with no value when the parse in `accept` failed; the stored exception becomes the
  // cause.
  if (!value) throw errors::Error("handler returned invalid JSON", unreadable);
  co_return std::move(*value);
}

boost::asio::awaitable<boost::json::value> run_capability(std::string_view kind,
                                                          const boost::json::value& payload,
                                                          const config::WorkerConfig& config,
                                                          const worker::Prepared& prepared,
                                                          TelemetryJobs* telemetry) {
  // Built-in kinds are matched before the configured commands, so a command configured under one
  // of these names is not reached.
  if (kind == job_kinds::kSha256) co_return sha256_job(payload);
  if (kind == job_kinds::kTextStats) co_return text_stats_job(payload);

  // The storage kinds share this order: role verified, MongoDB configured, telemetry object
  // present. The last two tests must come before the call, which dereferences both.
  if (kind == job_kinds::kEventsStore) {
    if (!prepared.storage_role_active) fail("verified event storage unavailable");
    if (!config.mongodb) fail("event storage not configured");
    if (telemetry == nullptr) fail("event storage unavailable");
    co_return co_await telemetry->store_events(*config.mongodb, payload);
  }
  if (kind == job_kinds::kEventsQuery) {
    if (!prepared.storage_role_active) fail("verified event history unavailable");
    if (!config.mongodb) fail("event history not configured");
    if (telemetry == nullptr) fail("event history unavailable");
    co_return co_await telemetry->query_events(*config.mongodb, payload);
  }
  if (kind == job_kinds::kMetricsStore) {
    if (!prepared.storage_role_active) fail("verified metrics storage unavailable");
    if (!config.mongodb) fail("metrics storage is not configured");
    if (telemetry == nullptr) fail("MongoDB storage unavailable");
    co_return co_await telemetry->store_metrics(*config.mongodb, payload);
  }

  if (kind == job_kinds::kImagePreview) {
    config::CommandConfig preview;
    // The preview runs this same executable again as a child, so its timeout and output cap are
    // enforced as for a configured command.
    preview.argv.push_back(self_executable::path().string());
    preview.argv.push_back("image-preview");
    preview.timeout_seconds = kImagePreviewTimeoutSeconds;
    preview.max_output_bytes = kImagePreviewMaxOutputBytes;
    co_return co_await run_fixed_handler(preview, payload);
  }

  const auto command = config.commands.find(std::string(kind));
  if (command == config.commands.end()) fail("unsupported capability");
  // Readiness is tracked per command name; run_fixed_handler looks at it just for commands marked
  // managed_python.
  const bool python_ready = prepared.python_ready.contains(command->first);
  co_return co_await run_fixed_handler(command->second, payload, python_ready);
}

}  // namespace handlers
