/*
 * Refuses a worker configuration by throwing a fixed message at the first broken rule, and derives
 * the job kinds a worker offers. WorkerConfig::validate is the entry point: it checks the worker's
 * own fields and hands each section to that section's check, passing along the worker values it is
 * measured against. capabilities() repeats none of these checks; it combines the settings with
 * what has been prepared.
 */
#include "worker/worker_config.hpp"

#include <algorithm>
#include <boost/url/url.hpp>

#include "core/build_constants.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "core/security.hpp"
#include "worker/desktop_local_profile.hpp"

namespace config {
namespace {

[[noreturn]] void refuse(std::string_view message) { throw errors::fixed_message(message); }

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Worker sections

void CommandConfig::validate(std::string_view name, json::usize max_result_bytes) const {
  // Built-in kinds are reserved because capabilities() puts command names in the same list; a
  // command named like one could make a kind appear twice.
  if (!valid_identifier(name) || std::find(job_kinds::kBuiltin.begin(), job_kinds::kBuiltin.end(),
                                           name) != job_kinds::kBuiltin.end()) {
    refuse("invalid command capability");
  }
  // Emptiness is tested first, since front() on an empty vector is undefined.
  if (argv.empty() || !argv.front().starts_with('/')) {
    refuse("fixed command executable must be absolute");
  }
  if (working_directory && !is_absolute_text(*working_directory)) {
    refuse("command working_directory must be absolute");
  }
  // A timeout of 1 or 3600 passes, and the output limit may equal the result limit. Lowering the
  // worker's max_result_bytes to 1048576 while a command keeps its default of 4194304 refuses that
  // command.
  if (timeout_seconds < 1 || timeout_seconds > 3600 || max_output_bytes > max_result_bytes) {
    refuse("invalid command limits");
  }
}

void UpdateConfig::validate(std::string_view coordinator_url) const {
  if (interval_seconds < 30) refuse("update interval must be at least 30s");
  if (!contains(allowed_targets, build::kTarget)) {
    refuse("running target is not in update allowlist");
  }
  security::same_origin_url(coordinator_url, manifest_url);
  // Compared as written: the parsed URL has a lower-cased scheme, the file may not.
  if (!manifest_url.starts_with("https://")) refuse("updates require HTTPS");
  if (!is_absolute_text(installed_binary)) refuse("installed_binary must be absolute");
}

// ---------------------------------------------------------------------------------------------
// WorkerConfig

void WorkerConfig::validate(const worker::Prepared& prepared) const {
  desktop.validate();
  if (bundled_desktop) desktop_local::validate_profile(*this, prepared);
  if (!is_absolute_text(database) || !is_absolute_text(token_file)) {
    refuse("database and token paths must be absolute");
  }
  if (!valid_identifier(node_id) || label.size() > 120) refuse("invalid node identity");
  if (slots < 1 || slots > 32 || poll_seconds < 1 || poll_seconds > 60) {
    refuse("invalid worker limits");
  }
  if (max_payload_bytes < 1024 || max_payload_bytes > 67108864 || max_result_bytes < 1024 ||
      max_result_bytes > 16777216) {
    refuse("invalid payload/result limits");
  }
  security::coordinator_url(coordinator_url, allow_loopback_http);
  if (postgres) postgres->validate();
  if (mongodb) mongodb->validate();
  // Entries are checked in name order, one completely before the next.
  for (const auto& [name, command] : commands) command.validate(name, max_result_bytes);
  // By now coordinator_url has passed its own check, so the manifest URL is compared with a valid
  // origin.
  if (updates) updates->validate(coordinator_url);
}

std::vector<std::string> WorkerConfig::capabilities(const worker::Prepared& prepared) const {
  std::vector<std::string> offered = {std::string(job_kinds::kSha256),
                                      std::string(job_kinds::kTextStats)};
  if (image_previews) offered.emplace_back(job_kinds::kImagePreview);
  // A bundled desktop worker stops here: commands, video and storage kinds are not offered even
  // when they are configured.
  if (bundled_desktop) return offered;

  for (const auto& [name, command] : commands) {
    // A managed command that is not ready is left out without an error; other commands are offered
    // without a readiness lookup.
    if (command.managed_python && !prepared.python_ready.contains(name)) continue;
    offered.push_back(name);
  }
  if (video_processing && prepared.media_tools) {
    offered.emplace_back(job_kinds::kVideoTranscode);
    offered.emplace_back(job_kinds::kVideoPoster);
  }
  // The configured section alone is not enough: without the active storage role, none of the three
  // kinds is offered.
  if (mongodb && prepared.storage_role_active) {
    offered.emplace_back(job_kinds::kMetricsStore);
    offered.emplace_back(job_kinds::kEventsStore);
    offered.emplace_back(job_kinds::kEventsQuery);
  }
  return offered;
}

}  // namespace config
