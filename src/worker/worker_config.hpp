// Namespace `config`, with the other configuration records (core/config.hpp,
// coordinator/coordinator_config.hpp); each role's record lives beside its role.
//
// The worker's configuration record (worker.toml) with its command and update sections, its
// checks, and the job kinds a worker offers.
//
// Records are decoded by the record codec through config::load (strict keys, declaration order,
// defaults declared next to each record) and are not checked while decoding beyond types and
// integer widths; the worker calls validate() before it opens anything. validate() writes nothing,
// opens nothing and reads no file.
//
// A record holds only what its file says. What the worker prepares at run time (media tools, the
// storage role, managed Python projects) is a worker::Prepared beside it, so a key named like one
// of those is an unknown key.
//
// Records are plain values: any thread may call const methods on a record it owns or shares
// read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "storage/postgres_config.hpp"
#include "core/mongo_config.hpp"
#include "worker/desktop_config.hpp"
#include "worker/prepared.hpp"

namespace config {

// One operator command capability: the fixed program run for one job of that kind.
struct CommandConfig {
  // The program runs inside a managed Python project prepared before the kind is offered.
  bool managed_python = false;
  // The absolute executable, then its arguments, passed unchanged.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> working_directory;
  std::uint64_t timeout_seconds = 120;
  json::usize max_output_bytes = 4194304;

  // The command rules for the entry named `name`, given the worker's max_result_bytes.
  void validate(std::string_view name, json::usize max_result_bytes) const;
};
BOOST_DESCRIBE_STRUCT(CommandConfig, (),
                      (managed_python, argv, working_directory, timeout_seconds, max_output_bytes))
constexpr json::Options json_options(const CommandConfig*) {
  return {.defaulted = "managed_python timeout_seconds max_output_bytes"};
}

// Signed self-update from the coordinator's origin.
struct UpdateConfig {
  std::string manifest_url;
  // Checked only when a manifest is verified, not here.
  std::string public_key_base64;
  std::filesystem::path installed_binary;
  std::vector<std::string> allowed_targets;
  std::uint64_t interval_seconds = 300;

  // The update rules, against the worker's coordinator URL.
  void validate(std::string_view coordinator_url) const;
};
BOOST_DESCRIBE_STRUCT(UpdateConfig, (),
                      (manifest_url, public_key_base64, installed_binary, allowed_targets,
                       interval_seconds))
constexpr json::Options json_options(const UpdateConfig*) {
  return {.defaulted = "interval_seconds"};
}

struct WorkerConfig {
  bool bundled_desktop = false;
  std::string node_id;
  std::string label;
  std::string coordinator_url;
  std::filesystem::path token_file;
  // The journal database; every other worker state file is named from it.
  std::filesystem::path database;
  bool allow_loopback_http = false;
  std::uint32_t slots = 1;
  worker_desktop::DesktopConfig desktop;
  std::uint64_t poll_seconds = 2;
  json::usize max_payload_bytes = 31457280;
  json::usize max_result_bytes = 4194304;
  bool image_previews = true;
  bool video_processing = true;
  // Capability name to command, in byte order of the names.
  std::map<std::string, CommandConfig> commands;
  std::optional<::postgres::LocalPostgresConfig> postgres;
  std::optional<metrics::MongoConfig> mongodb;
  std::optional<UpdateConfig> updates;

  // Applies the worker rules in their fixed order, including those of the desktop, PostgreSQL,
  // MongoDB, command and update sections, and for a bundled desktop worker its profile against
  // what `prepared` holds (nothing is prepared when a worker validates at start); throws the first
  // failure.
  void validate(const worker::Prepared& prepared = {}) const;
  // The job kinds this worker offers with what `prepared` holds, in their fixed order.
  std::vector<std::string> capabilities(const worker::Prepared& prepared) const;
};
BOOST_DESCRIBE_STRUCT(WorkerConfig, (),
                      (bundled_desktop, node_id, label, coordinator_url, token_file, database,
                       allow_loopback_http, slots, desktop, poll_seconds, max_payload_bytes,
                       max_result_bytes, image_previews, video_processing, commands, postgres,
                       mongodb, updates))
constexpr json::Options json_options(const WorkerConfig*) {
  return {.defaulted =
              "bundled_desktop allow_loopback_http slots desktop poll_seconds "
              "max_payload_bytes max_result_bytes image_previews video_processing commands"};
}

}  // namespace config
