#include "core/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "core/build_constants.hpp"
#include "core/job_kinds.hpp"
#include "core/security.hpp"
#include "desktop/desktop_local_profile.hpp"

namespace config {
namespace {

[[noreturn]] void refuse(std::string_view message) { throw errors::fixed_message(message); }

// Absolute means exactly this: no resolution, no normalisation, no existence test.
bool is_absolute_text(const std::filesystem::path& path) { return path.native().starts_with('/'); }

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A port: decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// inet_pton with the text checked for an embedded NUL, at which inet_pton would stop early.
bool parse_address(int family, std::string_view text, std::uint8_t* out) {
  if (text.find('\0') != std::string_view::npos) return false;
  return inet_pton(family, std::string(text).c_str(), out) == 1;
}

// Destination lists name unique, enrolled nodes holding every kind in `required`.
bool valid_destinations(const std::vector<std::string>& list,
                        const std::map<std::string, NodeAccess>& nodes,
                        std::initializer_list<std::string_view> required) {
  if (nodes.empty() || list.size() > 128) return false;
  std::set<std::string_view> seen;
  for (const std::string& node_id : list) {
    if (!seen.insert(node_id).second) return false;
    auto node = nodes.find(node_id);
    if (node == nodes.end()) return false;
    for (std::string_view kind : required) {
      if (!contains(node->second.capabilities, kind)) return false;
    }
  }
  return true;
}

bool allows(const std::optional<std::vector<std::string>>& list, std::string_view node_id) {
  return !list || contains(*list, node_id);
}

}  // namespace

bool valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '_' || ch == '-';
  });
}

// ---------------------------------------------------------------------------------------------
// SocketAddress

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.family = Family::v6;
    if (!parse_address(AF_INET6, host, address.bytes.data())) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    address.family = Family::v4;
    if (!parse_address(AF_INET, host, address.bytes.data())) return std::nullopt;
  }
  auto number = parse_port(port);
  if (!number) return std::nullopt;
  address.port = *number;
  return address;
}

std::string SocketAddress::host() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::string SocketAddress::to_string() const {
  if (family == Family::v4) return host() + ":" + std::to_string(port);
  return "[" + host() + "]:" + std::to_string(port);
}

bool SocketAddress::is_loopback() const {
  if (family == Family::v4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

void json_decode(const json::Node& node, SocketAddress& out) {
  if (node.kind != json::Kind::string) json::detail::invalid_type(node, "socket address");
  auto address = SocketAddress::parse(node.text);
  if (!address) throw json::DecodeError("invalid socket address syntax", node.at);
  out = *address;
}

void json_encode(std::string& out, const SocketAddress& value) {
  json::write_string(out, value.to_string());
}

// ---------------------------------------------------------------------------------------------
// CoordinatorConfig

void CoordinatorConfig::validate() const {
  if (nodes.size() > 128) refuse("coordinator supports at most 128 enrolled nodes");

  bool paths_absolute =
      is_absolute_text(database) && is_absolute_text(producer_token_file) &&
      is_absolute_text(observer_token_file) &&
      (!worker_ip_proxy_token_file || is_absolute_text(*worker_ip_proxy_token_file)) &&
      (!postgres_vault_key_file || is_absolute_text(*postgres_vault_key_file));
  for (const auto& [node_id, access] : nodes) paths_absolute &= is_absolute_text(access.token_file);
  if (!paths_absolute) refuse("database and token paths must be absolute");

  if (!bind.is_loopback()) refuse("coordinator bind must be loopback; terminate HTTPS at nginx");
  if (lease_seconds < 30 || lease_seconds > 3600) refuse("lease_seconds must be 30..3600");
  if (max_attempts < 1 || max_attempts > 10) refuse("max_attempts must be 1..10");
  if (max_queued_jobs < 1 || retention_seconds < lease_seconds) {
    refuse("invalid queue retention limits");
  }
  if (max_payload_bytes < 1024 || max_payload_bytes > 67108864 || max_result_bytes < 1024 ||
      max_result_bytes > 16777216) {
    refuse("invalid payload/result limits");
  }
  if (max_queue_bytes < max_payload_bytes || max_retained_result_bytes < max_result_bytes ||
      max_retained_jobs < 1 || max_retained_jobs > 100000) {
    refuse("invalid aggregate storage bounds");
  }

  // One node is checked completely before the next, so the first node in id order decides.
  for (const auto& [node_id, access] : nodes) {
    if (!valid_identifier(node_id)) refuse("invalid node id");
    if (access.capabilities.empty() || access.capabilities.size() > 32) {
      refuse("invalid node capabilities");
    }
    for (const std::string& capability : access.capabilities) {
      if (!valid_identifier(capability)) refuse("invalid capability");
    }
  }

  if (image_preview_nodes && !image_preview_nodes->empty() &&
      !valid_destinations(*image_preview_nodes, nodes, {job_kinds::kImagePreview})) {
    refuse("image preview destinations must be unique enrolled nodes with the native capability");
  }
  if (video_processing_nodes && !video_processing_nodes->empty() &&
      !valid_destinations(*video_processing_nodes, nodes,
                          {job_kinds::kVideoTranscode, job_kinds::kVideoPoster})) {
    refuse("video destinations must be unique enrolled nodes with both media capabilities");
  }

  if (metrics_storage_node) {
    auto node = nodes.find(*metrics_storage_node);
    if (node == nodes.end() || !contains(node->second.capabilities, job_kinds::kMetricsStore)) {
      refuse("metrics storage node must be enrolled with the storage capability");
    }
  }
  for (const auto& [node_id, access] : nodes) {
    if (contains(access.capabilities, job_kinds::kMetricsStore) &&
        metrics_storage_node != node_id) {
      refuse("only the delegated node may store metrics");
    }
  }

  const bool designated_stores_metrics = metrics_storage_node == build::kDesignatedStorageNode;
  for (const auto& [node_id, access] : nodes) {
    const bool event_history = contains(access.capabilities, job_kinds::kEventsStore) ||
                               contains(access.capabilities, job_kinds::kEventsQuery);
    if (event_history && (node_id != build::kDesignatedStorageNode || !designated_stores_metrics)) {
      refuse("event history capabilities require the designated Orvek metrics node");
    }
  }
}

bool CoordinatorConfig::allows_video_node(std::string_view node_id) const {
  return allows(video_processing_nodes, node_id);
}

bool CoordinatorConfig::allows_image_preview_node(std::string_view node_id) const {
  return allows(image_preview_nodes, node_id);
}

// ---------------------------------------------------------------------------------------------
// Worker sections

void CommandConfig::validate(std::string_view name, json::usize max_result_bytes) const {
  if (!valid_identifier(name) || std::find(job_kinds::kBuiltin.begin(), job_kinds::kBuiltin.end(),
                                           name) != job_kinds::kBuiltin.end()) {
    refuse("invalid command capability");
  }
  if (argv.empty() || !argv.front().starts_with('/')) {
    refuse("fixed command executable must be absolute");
  }
  if (working_directory && !is_absolute_text(*working_directory)) {
    refuse("command working_directory must be absolute");
  }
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

void WorkerConfig::validate() const {
  desktop.validate();
  if (bundled_desktop) desktop_local::validate_profile(*this);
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
  if (updates) updates->validate(coordinator_url);
}

std::vector<std::string> WorkerConfig::capabilities() const {
  std::vector<std::string> offered = {std::string(job_kinds::kSha256),
                                      std::string(job_kinds::kTextStats)};
  if (image_previews) offered.emplace_back(job_kinds::kImagePreview);
  if (bundled_desktop) return offered;

  for (const auto& [name, command] : commands) {
    if (command.managed_python && !command.python_ready) continue;
    offered.push_back(name);
  }
  if (video_processing && media_tools) {
    offered.emplace_back(job_kinds::kVideoTranscode);
    offered.emplace_back(job_kinds::kVideoPoster);
  }
  if (mongodb && storage_role_active) {
    offered.emplace_back(job_kinds::kMetricsStore);
    offered.emplace_back(job_kinds::kEventsStore);
    offered.emplace_back(job_kinds::kEventsQuery);
  }
  return offered;
}

}  // namespace config
