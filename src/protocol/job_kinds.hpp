// The job kinds the program knows itself, and the classes of kinds that the coordinator's and the
// worker's rules are written in: telemetry kinds (queued by the coordinator itself for the storage
// node), the two video kinds, the preview kind, and every other kind ("ordinary" work). Kinds
// compare as exact byte strings.
//
// Stateless; any thread may call these.
#pragma once

#include <array>
#include <string_view>

namespace job_kinds {

// No operator command may take one of these names.
inline constexpr std::string_view kSha256 = "sha256";
inline constexpr std::string_view kTextStats = "text_stats";
inline constexpr std::string_view kImagePreview = "media.image-preview.v1";
inline constexpr std::string_view kVideoTranscode = "media.video-transcode.v1";
inline constexpr std::string_view kVideoPoster = "media.video-poster.v1";
inline constexpr std::string_view kMetricsStore = "metrics.store.v1";
inline constexpr std::string_view kEventsStore = "events.store.v1";
inline constexpr std::string_view kEventsQuery = "events.query.v1";
inline constexpr std::array<std::string_view, 8> kBuiltin = {
    kSha256,      kTextStats,    kImagePreview, kVideoTranscode,
    kVideoPoster, kMetricsStore, kEventsStore,  kEventsQuery};

// metrics.store.v1, events.store.v1 or events.query.v1: queued by the coordinator only.
bool is_telemetry(std::string_view kind);

// media.video-transcode.v1 or media.video-poster.v1.
bool is_video(std::string_view kind);

// The two video kinds and media.image-preview.v1.
bool is_media(std::string_view kind);

// True when the kind begins with "media.": results of such kinds stay out of the worker's result
// cache and its result writer, whether or not the kind is one of the known media kinds.
bool has_media_prefix(std::string_view kind);

// The kind rule: 1 to 80 bytes of ASCII letters, digits, ".", "_" and "-".
bool valid_kind(std::string_view kind);

}  // namespace job_kinds
