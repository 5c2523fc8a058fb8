/*
 * Sorts job kinds into classes by exact comparison or prefix, and checks their spelling with the
 * shared identifier rule.
 */
#include "protocol/job_kinds.hpp"

#include "core/config.hpp"

namespace job_kinds {

bool is_telemetry(std::string_view kind) {
  return kind == kMetricsStore || kind == kEventsStore || kind == kEventsQuery;
}

bool is_video(std::string_view kind) { return kind == kVideoTranscode || kind == kVideoPoster; }

bool is_media(std::string_view kind) { return is_video(kind) || kind == kImagePreview; }

// Wider than is_media: "media.other" passes here but not there.
bool has_media_prefix(std::string_view kind) { return kind.starts_with("media."); }

bool valid_kind(std::string_view kind) { return config::valid_identifier(kind); }

}  // namespace job_kinds
