/*
 * Checks a decoded configuration against a fixed chain of rules and leaves through refuse() at the
 * first violation, so later rules can lean on earlier ones. The chain goes from limits on the
 * whole record to the single nodes, then to the optional destination lists and the metrics and
 * event nodes, which are looked up in the map of enrolled nodes. Apart from that chain, the
 * destination lists also answer which node may take a media kind, and retention_seconds is turned
 * into two matching time bounds that clamp instead of overflowing.
 */
#include "coordinator/coordinator_config.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <set>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"

namespace config {
namespace {

[[noreturn]] void refuse(std::string_view message) { throw errors::fixed_message(message); }

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Destination lists name unique, enrolled nodes holding every kind in `required`.
bool valid_destinations(const std::vector<std::string>& list,
                        const std::map<std::string, NodeAccess>& nodes,
                        std::initializer_list<std::string_view> required) {
  // validate() has already capped the nodes at 128, so a longer list must repeat an id or name an
  // unknown one; it is turned down before the walk.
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

void CoordinatorConfig::validate() const {
  if (nodes.size() > 128) refuse("coordinator supports at most 128 enrolled nodes");

  bool paths_absolute =
      is_absolute_text(database) && is_absolute_text(producer_token_file) &&
      is_absolute_text(observer_token_file) &&
      (!worker_ip_proxy_token_file || is_absolute_text(*worker_ip_proxy_token_file)) &&
      (!postgres_vault_key_file || is_absolute_text(*postgres_vault_key_file));
  // Folds each node's path into the same flag, so one relative path anywhere gives the shared
  // message below, which does not say which path it was.
  for (const auto& [node_id, access] : nodes) paths_absolute &= is_absolute_text(access.token_file);
  if (!paths_absolute) refuse("database and token paths must be absolute");

  if (!bind.is_loopback()) refuse("coordinator bind must be loopback; terminate HTTPS at nginx");
  if (lease_seconds < 30 || lease_seconds > 3600) refuse("lease_seconds must be 30..3600");
  if (max_attempts < 1 || max_attempts > 10) refuse("max_attempts must be 1..10");
  // A retention equal to the lease passes: with a lease of 180, 180 is accepted and 179 refused.
  if (max_queued_jobs < 1 || retention_seconds < lease_seconds) {
    refuse("invalid queue retention limits");
  }
  if (max_payload_bytes < 1024 || max_payload_bytes > 67108864 || max_result_bytes < 1024 ||
      max_result_bytes > 16777216) {
    refuse("invalid payload/result limits");
  }
  // Each total must hold at least one item of the largest allowed size: with max_payload_bytes at
  // 31457280, a max_queue_bytes of 31457279 is refused.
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

  // An empty list is a valid way to bar the kind from all nodes, so it skips the check;
  // valid_destinations() would return false for it when no node is enrolled.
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
  // An absent optional compares unequal to any id, so without a metrics_storage_node a node
  // holding the storage capability is refused.
  for (const auto& [node_id, access] : nodes) {
    if (contains(access.capabilities, job_kinds::kMetricsStore) &&
        metrics_storage_node != node_id) {
      refuse("only the delegated node may store metrics");
    }
  }

  // Also false when metrics_storage_node is absent, which then bars event history from the
  // designated node too.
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

std::int64_t CoordinatorConfig::retained_since(std::int64_t now) const {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  // Tested before the cast, which would turn a larger value negative. No stamp lies before the
  // smallest time, so nothing expires.
  if (retention_seconds > static_cast<std::uint64_t>(kLargest)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return timekeeping::saturating_add(now, -static_cast<std::int64_t>(retention_seconds));
}

std::int64_t CoordinatorConfig::retention_moment(std::int64_t at) const {
  // The first `now` with at < retained_since(now), that is now > at + retention.
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  if (retention_seconds > static_cast<std::uint64_t>(kLargest)) return kLargest;
  const std::int64_t kept_until =
      timekeeping::saturating_add(at, static_cast<std::int64_t>(retention_seconds));
  // The extra second matches the strict comparison: for a stamp of 1000 and a retention of 600 the
  // answer is 1601, where retained_since() gives 1001; at 1600 it gives 1000 and the row still
  // stays.
  return timekeeping::saturating_add(kept_until, 1);
}

}  // namespace config
