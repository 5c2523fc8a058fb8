// The classes of job kinds that the coordinator's rules are written in: telemetry kinds (queued by
// the coordinator itself for the storage node), the two video kinds, the preview kind, and every
// other kind ("ordinary" work). Kinds compare as exact byte strings.
//
// Stateless; any thread may call these.
#pragma once

#include <string_view>

#include "core/config.hpp"

namespace coordinator::job_kinds {

// metrics.store.v1, events.store.v1 or events.query.v1: queued by the coordinator only.
inline bool is_telemetry(std::string_view kind) {
  return kind == config::kinds::kMetricsStore || kind == config::kinds::kEventsStore ||
         kind == config::kinds::kEventsQuery;
}

// media.video-transcode.v1 or media.video-poster.v1.
inline bool is_video(std::string_view kind) {
  return kind == config::kinds::kVideoTranscode || kind == config::kinds::kVideoPoster;
}

// The two video kinds and media.image-preview.v1.
inline bool is_media(std::string_view kind) {
  return is_video(kind) || kind == config::kinds::kImagePreview;
}

// The kind rule: 1 to 80 bytes of ASCII letters, digits, ".", "_" and "-".
inline bool valid_kind(std::string_view kind) { return config::valid_identifier(kind); }

}  // namespace coordinator::job_kinds
