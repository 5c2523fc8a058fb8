// The coordinator and worker configuration records (coordinator.toml, worker.toml), their checks,
// and the job kinds a worker offers.
//
// Records are decoded by the record codec (strict keys, declaration order, defaults declared next
// to each record) and are not checked while decoding beyond types and integer widths; the role
// that runs on a record calls its validate() before it opens anything. validate() writes nothing,
// opens nothing and reads no file.
//
// A WorkerConfig also carries run-time state that no file sets (media_tools, storage_role_active,
// and python_ready in each command): these members are deliberately left out of the described
// field list, so decoding starts them empty and a key of the same name in a file is an unknown
// key.
//
// Records are plain values. Any thread may call const methods on a record it owns or shares
// read-only; changing the run-time state while another thread reads the record needs external
// synchronisation (the worker publishes whole snapshots).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "storage/postgres_config.hpp"
#include "telemetry/mongo_config.hpp"
#include "worker/desktop_config.hpp"

namespace media_video {
class MediaTools;
}

namespace config {

// True when `text` has 1 to 80 bytes, each an ASCII letter or digit, ".", "_" or "-": the form of
// node ids, capability names and job kinds.
bool valid_identifier(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Coordinator

// A listening address literal: an IPv4 address and port, or an IPv6 address in square brackets
// and a port. Host names are not addresses.
struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
  std::uint16_t port = 0;

  // Parses "a.b.c.d:port" or "[v6]:port"; nullopt for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  // The address alone, without brackets ("127.0.0.1", "::1").
  std::string host() const;
  // The literal form: "127.0.0.1:8100", "[::1]:8100".
  std::string to_string() const;
  // Any of 127.0.0.0/8, or exactly ::1 (an IPv4-mapped address is not loopback here).
  bool is_loopback() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
// Codec hooks: a TOML/JSON string, "invalid socket address syntax" when it is no literal.
void json_decode(const json::Node& node, SocketAddress& out);
void json_encode(std::string& out, const SocketAddress& value);

inline constexpr SocketAddress kDefaultBind = {SocketAddress::Family::v4, {127, 0, 0, 1}, 8100};

// One enrolled node: its bearer token file and the job kinds it may take.
struct NodeAccess {
  std::filesystem::path token_file;
  std::vector<std::string> capabilities;
};
BOOST_DESCRIBE_STRUCT(NodeAccess, (), (token_file, capabilities))

struct CoordinatorConfig {
  SocketAddress bind = kDefaultBind;
  std::filesystem::path database;
  std::filesystem::path producer_token_file;
  std::filesystem::path observer_token_file;
  std::optional<std::filesystem::path> worker_ip_proxy_token_file;
  std::optional<std::filesystem::path> postgres_vault_key_file;
  std::optional<std::string> metrics_storage_node;
  // Absent: every node may take the kind; present and empty: none may.
  std::optional<std::vector<std::string>> image_preview_nodes;
  std::optional<std::vector<std::string>> video_processing_nodes;
  // Node id to access, in byte order of the ids; every rule walks the nodes in this order.
  std::map<std::string, NodeAccess> nodes;
  json::usize max_payload_bytes = 31457280;
  json::usize max_result_bytes = 4194304;
  std::uint64_t lease_seconds = 180;
  std::uint32_t max_attempts = 3;
  std::uint32_t max_queued_jobs = 1000;
  std::uint64_t retention_seconds = 604800;
  json::usize max_queue_bytes = 268435456;
  json::usize max_retained_result_bytes = 268435456;
  std::uint32_t max_retained_jobs = 1000;

  // Applies the coordinator rules in their fixed order; throws errors::Error carrying the first
  // failing rule's message and nothing else.
  void validate() const;
  // Whether `node_id` may take the two video kinds.
  bool allows_video_node(std::string_view node_id) const;
  // Whether `node_id` may take media.image-preview.v1.
  bool allows_image_preview_node(std::string_view node_id) const;
};
BOOST_DESCRIBE_STRUCT(CoordinatorConfig, (),
                      (bind, database, producer_token_file, observer_token_file,
                       worker_ip_proxy_token_file, postgres_vault_key_file, metrics_storage_node,
                       image_preview_nodes, video_processing_nodes, nodes, max_payload_bytes,
                       max_result_bytes, lease_seconds, max_attempts, max_queued_jobs,
                       retention_seconds, max_queue_bytes, max_retained_result_bytes,
                       max_retained_jobs))
constexpr json::Options json_options(const CoordinatorConfig*) {
  return {.defaulted =
              "bind max_payload_bytes max_result_bytes lease_seconds max_attempts "
              "max_queued_jobs retention_seconds max_queue_bytes max_retained_result_bytes "
              "max_retained_jobs"};
}

// ---------------------------------------------------------------------------------------------
// Worker

// One operator command capability: the fixed program run for one job of that kind.
struct CommandConfig {
  // The program runs inside a managed Python project prepared before the kind is offered.
  bool managed_python = false;
  // The absolute executable, then its arguments, passed unchanged.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> working_directory;
  std::uint64_t timeout_seconds = 120;
  json::usize max_output_bytes = 4194304;

  // Run-time, not from the file: set by capability preparation to whether the managed project's
  // interpreter is ready, and cleared when a preparation fails. Only matters with managed_python.
  bool python_ready = false;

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

  // Run-time, not from the file (not described, so never decoded or written).
  // The verified media tools, when capability preparation found them.
  std::shared_ptr<const media_video::MediaTools> media_tools;
  // Set by the storage role, and only ever on the designated storage node.
  bool storage_role_active = false;

  // Applies the worker rules in their fixed order, including those of the desktop, PostgreSQL,
  // MongoDB, command and update sections; throws the first failure.
  void validate() const;
  // The job kinds this worker offers now, in their fixed order; follows the run-time state.
  std::vector<std::string> capabilities() const;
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
