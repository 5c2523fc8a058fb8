// Namespace `config`, with the other configuration records (core/config.hpp,
// worker/worker_config.hpp); each role's record lives beside its role.
//
// The coordinator's configuration record (coordinator.toml) and its checks, with the two rules
// that answer which nodes may take the media kinds and the rule of the retention.
//
// Decoded by the record codec through config::load (strict keys, declaration order, the defaults
// declared below) and not checked while decoding beyond types and integer widths; the coordinator
// calls validate() before it opens anything. validate() writes nothing, opens nothing and reads no
// file.
//
// A plain value: any thread may call const methods on a record it owns or shares read-only.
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

namespace config {

// Where the coordinator listens when its file sets no `bind`.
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
  // The retention of finished ordinary jobs and of node reports: at `now`, a row stamped before
  // the answer is past it. A retention beyond the range of times keeps everything.
  std::int64_t retained_since(std::int64_t now) const;
  // The first second at which a row stamped `at` is past the retention (the largest time when
  // that lies beyond the range).
  std::int64_t retention_moment(std::int64_t at) const;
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

}  // namespace config
