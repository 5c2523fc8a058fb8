/*
 * Makes small test videos with ffmpeg and reads files back through ffprobe. make_clip turns a
 * ClipSpec into one argument list with generated inputs, while probe_file parses ffprobe's JSON
 * and streams_of filters that parsed object by stream type. Both programs run through run(), and a
 * non-zero exit becomes a std::runtime_error carrying their stderr.
 */
#include "support/media_clips.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <stdexcept>

#include "support/process.hpp"

namespace support {

std::filesystem::path make_clip(const std::filesystem::path& path, const ClipSpec& spec) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostdin",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=" + std::to_string(spec.width) + "x" +
                                       std::to_string(spec.height) +
                                       ":rate=" + std::to_string(spec.rate)};
  // Audio tracks differ in pitch, so they can be told apart: rates {48000, 44100} give 440 Hz as
  // input 1 and 660 Hz as input 2.
  std::uint32_t tone = 440;
  for (std::uint32_t rate : spec.audio_rates) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=" + std::to_string(tone) +
                                 ":sample_rate=" + std::to_string(rate)});
    tone += 220;
  }
  // Without explicit maps ffmpeg would pick a single audio stream. The pattern is input 0, so
  // track i sits at input i + 1.
  argv.insert(argv.end(), {"-map", "0:v"});
  for (std::size_t i = 0; i < spec.audio_rates.size(); ++i) {
    argv.insert(argv.end(), {"-map", std::to_string(i + 1) + ":a"});
  }
  // The generated sources have no end of their own; "-t" after the inputs limits the output.
  argv.insert(argv.end(),
              {"-t", spec.seconds, "-c:v", "libx264", "-preset", "ultrafast", "-crf", spec.crf,
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", spec.format, path.string()});
  const RunResult result = run(argv);
  if (result.exit_status != 0) {
    throw std::runtime_error("ffmpeg could not make the clip: " + result.stderr_text);
  }
  // ffmpeg creates the file under the umask, so the mode is set afterwards.
  if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error("chmod of the clip failed");
  return path;
}

boost::json::object probe_file(const std::filesystem::path& path) {
  const RunResult result = run({"/usr/bin/ffprobe", "-hide_banner", "-loglevel", "error",
                                "-show_streams", "-show_format", "-of", "json", path.string()});
  if (result.exit_status != 0) {
    throw std::runtime_error("ffprobe could not read the file: " + result.stderr_text);
  }
  return boost::json::parse(result.stdout_text).as_object();
}

std::vector<boost::json::object> streams_of(const boost::json::object& probed,
                                            std::string_view type) {
  std::vector<boost::json::object> found;
  for (const boost::json::value& stream : probed.at("streams").as_array()) {
    const boost::json::object& entry = stream.as_object();
    // An entry without a string codec_type is skipped, whereas a missing "streams" array throws.
    if (const boost::json::value* kind = entry.if_contains("codec_type");
        kind != nullptr && kind->is_string() && kind->as_string() == type) {
      found.push_back(entry);
    }
  }
  return found;
}

}  // namespace support
