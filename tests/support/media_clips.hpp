// Test videos made by the real ffmpeg from its lavfi sources (a moving test pattern and sine
// tones), written as private files (mode 0600) the way a worker's spool holds its inputs; and an
// independent ffprobe reading of a file for checking what a render produced.
//
// Stateless; any thread may call these.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

struct ClipSpec {
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::uint32_t rate = 25;
  // Length, in seconds, as ffmpeg's "-t" reads it ("0.5", "5").
  std::string seconds = "1";
  // One audio track per entry, at that sample rate; none for a silent clip.
  std::vector<std::uint32_t> audio_rates = {48000};
  // "mp4" or "matroska".
  std::string format = "mp4";
  // x264's constant rate factor ("23" is its own default); a higher one makes a long clip fit
  // under a job's input size limit.
  std::string crf = "23";
};

// Encodes the clip to `path` (H.264 and AAC) with mode 0600 and answers the path; throws
// std::runtime_error with ffmpeg's message when it fails.
std::filesystem::path make_clip(const std::filesystem::path& path, const ClipSpec& spec);

// ffprobe's reading of `path`: {"streams": [...], "format": {...}} with every entry ffprobe gives;
// throws std::runtime_error when ffprobe fails.
boost::json::object probe_file(const std::filesystem::path& path);

// The streams of `probe_file` whose codec_type is `type`.
std::vector<boost::json::object> streams_of(const boost::json::object& probed,
                                            std::string_view type);

}  // namespace support
