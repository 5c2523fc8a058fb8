// The worker's signed self-update: fetch the release manifest from the coordinator's origin,
// verify it, download the executable beside the installed one while checking its length and
// digest, let it pass its own self-check, and only then put it in place of the installed
// executable, keeping the old one and a record of the release.
//
// The check runs on the main loop's task inside the claim cycle, never concurrently with itself,
// and only while no job runs. Every file write (the download, its flush, the copy of the old
// executable, the release record, the renames and removals) runs on the blocking pool; the digest
// is taken on the calling task as the pieces arrive. Any failure leaves the installed executable
// as it was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "core/http_client.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/worker_config.hpp"
#include "worker/worker_health.hpp"
#include "worker/worker_store.hpp"

namespace worker {

// Largest manifest body read from `manifest_url`, in bytes.
inline constexpr std::size_t kMaxManifestBytes = 65536;
// How long the release download may take as a whole.
inline constexpr std::chrono::seconds kDownloadTimeLimit{300};
// How long the downloaded executable's self-check may run.
inline constexpr std::chrono::seconds kSelfCheckLimit{10};
// Name parts of the download file beside the installed executable.
inline constexpr std::string_view kDownloadPrefix = ".velnor-update-";
inline constexpr std::string_view kDownloadSuffix = ".bin";

// What the check borrows from the worker. Every reference must outlive the check.
struct UpdateInputs {
  const config::WorkerConfig& config;  // its `updates` table must be present
  const std::string& token;
  const security::Client& client;
  const WorkerStore& store;
  const worker_health::Probe& probe;
  const operational_events::Recorder& events;
  // The running executable; none means this process's own.
  std::optional<std::filesystem::path> running_executable;
  std::chrono::milliseconds self_check_limit = kSelfCheckLimit;
};

enum class UpdateOutcome { activated, not_newer, failed };

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::not_newer;
  // Why the check failed; never printed.
  std::exception_ptr failure;
};

// The previous-executable file of `installed`: its extension replaced by "previous".
std::filesystem::path previous_path(const std::filesystem::path& installed);
// The release record of `installed`: its extension replaced by "release.json".
std::filesystem::path release_record_path(const std::filesystem::path& installed);

// Runs one release check. An activation prints the restart line, records `update_activated` and
// answers activated: the worker must end with exit status 75. A failure deletes the download,
// records `update_failed`, prints "update check failed; current version retained" and answers
// failed with its reason. A release no newer than the installed one answers not_newer silently.
// Throws only when the awaiting coroutine is cancelled.
boost::asio::awaitable<UpdateResult> check_release(UpdateInputs inputs);

}  // namespace worker
