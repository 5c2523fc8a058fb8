// Rendering transcodes and posters with the real ffmpeg on clips made from its lavfi sources, the
// exact command lines, and what a failed or killed render leaves behind.
#include "media/media_render.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "support/errors.hpp"
#include "support/media_clips.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using media_video::Container;
using media_video::MediaTool;
using media_video::MediaTools;
using media_video::OutputProfile;
using media_video::ProbeMode;
using media_video::ProbeReport;
using media_video::RenderedOutput;
using media_video::RenderTarget;
using media_video::gpu::Backend;

// Tests that need a misbehaving ffmpeg take a copy of this set and replace ffmpeg.path alone, so
// ffprobe stays the real one.
MediaTools software_tools() {
  return MediaTools::cpu(MediaTool{"/usr/bin/ffmpeg", std::nullopt},
                         MediaTool{"/usr/bin/ffprobe", std::nullopt});
}

// Undoes join for words parted by single spaces. Two spaces in a row give an empty word between
// them, while a space at the very end adds nothing, because the loop stops once `at` reaches the
// size.
std::vector<std::string> split(const std::string& words) {
  std::vector<std::string> list;
  std::size_t at = 0;
  while (at < words.size()) {
    const std::size_t end = words.find(' ', at);
    list.push_back(words.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return list;
}

// Files in `dir` whose names begin with "artifact-render-".
std::vector<fs::path> render_files(const fs::path& dir) {
  // The directory order is unspecified, which does no harm as the callers ask only whether the
  // list is empty.
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("artifact-render-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// --- command lines --------------------------------------------------------------------------

const std::string kInputGroup =
    "-protocol_whitelist file -format_whitelist mov,matroska,webm -probesize 5242880 "
    "-analyzeduration 2000000 -threads T -max_pixels 16000000 -f mov -enable_drefs 0 "
    "-use_absolute_path 0 -i /spool/in.mp4 -map 0:v:0 -map_metadata -1 -map_metadata:s -1 "
    "-map_chapters -1 -sn -dn";

// Fills in the thread count wherever a lone T stands as a word. A T at the very start of the text
// would stay, since a space must come before it.
std::string with_threads(std::string text, const std::string& threads) {
  // The search resumes at the space before the replaced word, so that space can still open the
  // next match.
  for (std::size_t at = text.find(" T "); at != std::string::npos; at = text.find(" T ", at)) {
    text.replace(at + 1, 1, threads);
  }
  // A T that ends the text has no space after it, so the loop above cannot find it.
  if (text.ends_with(" T")) text.replace(text.size() - 1, 1, threads);
  return text;
}

// The expected transcode command with T left in for the threads. `hardware` is glued straight onto
// the limit, so it must be empty or start with a space; `filter_tail` continues the filter chain,
// so it must be empty or start with a comma.
std::string transcode_line(const std::string& width, const std::string& height,
                           const std::string& filter_tail, const std::string& encoder,
                           const std::string& hardware, const std::string& limit) {
  // The two output caps agree: 600 seconds at 30 frames a second is 18000 frames. The min() in the
  // scale filter keeps small clips at their own size, and the division by 2 is there because
  // yuv420p needs even sides.
  return "-hide_banner -cpucount T -loglevel error -nostdin -y -max_alloc 268435456 "
         "-filter_threads T -filter_complex_threads T -timelimit " +
         limit + hardware + " " + kInputGroup + " -map 0:a:0? -vf scale=w='min(" + width +
         ",iw)':h='min(" + height +
         ",ih)':force_original_aspect_ratio=decrease:force_divisible_by=2,setsar=1,fps=30" +
         filter_tail + " " + encoder +
         " -threads T -c:a aac -b:a 128k -ac 2 -ar 48000 -t 600 -frames:v 18000 "
         "-max_muxing_queue_size 1024 -fs 67108864 -movflags +faststart -metadata:s:v:0 rotate=0 "
         "-f mp4 /spool/artifact-render-x.mp4";
}

// Empty words at the front leave no trace, and an empty list gives an empty string, which the GPU
// test relies on to spot a back end without input arguments.
std::string join(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& word : list) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Builds the real command as one string to compare with the expected text. The report carries
// nothing but the duration, which decides whether a poster's second is still inside the clip.
std::string arguments(const RenderTarget& target, std::uint64_t threads,
                      const std::optional<Backend>& gpu, std::uint64_t limit,
                      double duration = 10.0) {
  ProbeReport report;
  report.duration_seconds = duration;
  const fs::path output =
      target.is_poster() ? "/spool/artifact-render-x.jpg" : "/spool/artifact-render-x.mp4";
  return join(media_video::render_arguments(target, threads, "/spool/in.mp4", Container::iso_bmff,
                                            report, gpu, limit, output));
}

const std::string kCpuEncoder =
    "-c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p -profile:v high -level:v 4.1";

TEST(RenderArguments, CpuTranscodes) {
  // The count is needed twice, as a number for the real command and as text for the expected one.
  for (const std::string threads : {"1", "2"}) {
    const std::uint64_t count = std::stoull(threads);
    // The limits 280 and 212 must reach -timelimit unchanged.
    EXPECT_EQ(arguments(RenderTarget::transcode(OutputProfile::p720), count, std::nullopt, 280),
              with_threads(transcode_line("1280", "720", "", kCpuEncoder, "", "280"), threads));
    EXPECT_EQ(arguments(RenderTarget::transcode(OutputProfile::p1080), count, std::nullopt, 212),
              with_threads(transcode_line("1920", "1080", "", kCpuEncoder, "", "212"), threads));
  }
}

TEST(RenderArguments, GpuTranscodesTakeTheBackendsArguments) {
  for (const Backend& backend :
       {Backend::vaapi(128), Backend::nvidia_index(0), Backend::apple_videotoolbox()}) {
    for (const bool full_hd : {false, true}) {
      // With no input arguments this is a lone space, which the call below turns into an empty
      // string; otherwise the expected line would hold a double space.
      const std::string hardware = " " + join(backend.input_arguments());
      // The VAAPI encoder takes frames from GPU memory, so its chain ends by uploading them; the
      // other two are handed nv12 frames directly.
      const std::string tail =
          backend.kind() == Backend::Kind::vaapi ? ",format=nv12,hwupload" : ",format=nv12";
      const std::string expected = transcode_line(
          full_hd ? "1920" : "1280", full_hd ? "1080" : "720", tail,
          join(backend.encoder_arguments(full_hd)), hardware == " " ? "" : hardware, "60");
      // Every "-threads" value follows the budget, the back-end's own included.
      const std::string budget = "1";
      std::vector<std::string> words = split(with_threads(expected, budget));
      // The back end's own encoder arguments may carry a thread count that with_threads cannot
      // know, so the word after each -threads is overwritten. The bound i + 1 keeps the write
      // inside the list.
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "-threads") words[i + 1] = budget;
      }
      EXPECT_EQ(
          arguments(RenderTarget::transcode(full_hd ? OutputProfile::p1080 : OutputProfile::p720),
                    1, backend, 60),
          join(words))
          << backend.id();
    }
  }
}

// The seek stands before the input, so ffmpeg jumps towards second 4 instead of decoding
// everything up to it. The limit passed in is 280, yet the poster's line carries 15.
TEST(RenderArguments, PostersSeekAndTakeOneScaledFrame) {
  EXPECT_EQ(arguments(RenderTarget::poster(4), 1, std::nullopt, 280, 5.0),
            with_threads("-hide_banner -cpucount T -loglevel error -nostdin -y -max_alloc "
                         "268435456 -filter_threads T -filter_complex_threads T -timelimit 15 "
                         "-ss 4 " +
                             kInputGroup +
                             " -an -frames:v 1 -vf "
                             "scale=w='min(640,iw)':h='min(480,ih)':force_original_aspect_ratio="
                             "decrease -c:v mjpeg -threads T -q:v 3 -f image2 -update 1 "
                             "/spool/artifact-render-x.jpg",
                         "1"));
  // The second must lie strictly before the end: with a duration of 5.0, second 4 passes above and
  // second 5 is refused.
  EXPECT_EQ(
      support::failure_chain([] { arguments(RenderTarget::poster(5), 2, std::nullopt, 280, 5.0); }),
      "poster timestamp exceeds video duration");
  // Second 0 is valid even for a clip shorter than one second, as 0 is less than 0.5.
  EXPECT_NO_THROW(arguments(RenderTarget::poster(0), 2, std::nullopt, 280, 0.5));
}

// The bytes FF and FE never occur in UTF-8. Each becomes the replacement character U+FFFD, whose
// encoding is EF BF BD.
TEST(RenderArguments, TheOutputPathIsLastAndInvalidUtf8IsReplaced) {
  ProbeReport report;
  report.duration_seconds = 3;
  const std::vector<std::string> list = media_video::render_arguments(
      RenderTarget::transcode(OutputProfile::p720), 2, "/spool/in\xff.mkv", Container::matroska,
      report, std::nullopt, 280, "/spool/out\xfe.mp4");
  EXPECT_EQ(list.back(), "/spool/out\xEF\xBF\xBD.mp4");
  EXPECT_NE(std::find(list.begin(), list.end(), "/spool/in\xEF\xBF\xBD.mkv"), list.end());
  // This compares whole arguments, so the format whitelist, which merely contains the word, does
  // not satisfy it; the input format itself must be matroska.
  EXPECT_NE(std::find(list.begin(), list.end(), "matroska"), list.end());
}

// --- real renders ---------------------------------------------------------------------------

class RenderTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished and hands back its result. The task is
  // moved because an awaitable cannot be copied.
  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Inspects the clip as the media job does and renders `target` on the CPU.
  RenderedOutput render(const fs::path& input, RenderTarget target,
                        const MediaTools& tools = software_tools(), std::uint64_t limit = 280) {
    // The order is fixed by the data: the container is needed to probe, and the probe's report is
    // needed to render. An exception from any of the three steps leaves this function, so a test
    // that expects a failure should compare the message where the step matters.
    const Container container = media_video::container(input);
    const ProbeReport report =
        wait(media_video::probe(tools, input, container, ProbeMode::input(), spool_.path()));
    return wait(media_video::render_output(target, tools, input, container, report, spool_.path(),
                                           std::nullopt, limit));
  }

  // Clips share the directory with the renders, but names such as in.mp4 lack the artifact prefix,
  // so render_files does not count them.
  fs::path clip(const std::string& name, const support::ClipSpec& spec) {
    return support::make_clip(spool_.file(name), spec);
  }

  runtime::Runtime runtime_{2, 2};
  support::TempDir spool_;
};

TEST_F(RenderTest, A720pTranscodeMeetsTheBrowserProfile) {
  // The source differs from the target in size, frame rate and sample rate, so none of the later
  // checks can pass by a plain copy.
  support::ClipSpec spec;
  spec.width = 1920;
  spec.height = 1080;
  spec.rate = 60;
  spec.seconds = "2";
  spec.audio_rates = {44100};
  const fs::path input = clip("in.mp4", spec);
  const RenderedOutput output = render(input, RenderTarget::transcode(OutputProfile::p720));

  EXPECT_EQ(output.mime, "video/mp4");
  // The checks for leftovers look for this same prefix; if it changed, render_files would find
  // nothing and those checks would pass for the wrong reason.
  EXPECT_TRUE(output.output.path().filename().string().starts_with("artifact-render-"));
  EXPECT_EQ(output.output.path().extension(), ".mp4");
  EXPECT_EQ(output.output.path().parent_path(), spool_.path());
  // The report's keys in their order; a CPU render names no GPU device at all.
  std::vector<std::string> keys;
  for (const auto& entry : output.report) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "duration_ms", "video_codec",
                                            "audio_codec", "pixel_format", "profile",
                                            "execution_backend"}));
  // 1920x1080 shrinks by 1.5 on both sides, which gives exactly 1280x720.
  EXPECT_EQ(output.report.at("width"), 1280);
  EXPECT_EQ(output.report.at("height"), 720);
  EXPECT_EQ(output.report.at("video_codec"), "h264");
  EXPECT_EQ(output.report.at("audio_codec"), "aac");
  EXPECT_EQ(output.report.at("pixel_format"), "yuv420p");
  EXPECT_EQ(output.report.at("profile"), "mp4-h264-720p");
  EXPECT_EQ(output.report.at("execution_backend"), "cpu");
  const std::int64_t duration_ms = output.report.at("duration_ms").as_int64();
  // The clip lasts 2 seconds, and a second either way is allowed.
  EXPECT_GE(duration_ms, 1000);
  EXPECT_LE(duration_ms, 3000);

  // An independent reading of the file: H.264 yuv420p at 30 frames a second, AAC 48 kHz stereo.
  struct stat status {};
  ASSERT_EQ(::stat(output.output.path().c_str(), &status), 0);
  // The mask drops the file type and leaves the permission bits: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const boost::json::object probed = support::probe_file(output.output.path());
  const std::vector<boost::json::object> videos = support::streams_of(probed, "video");
  const std::vector<boost::json::object> audios = support::streams_of(probed, "audio");
  ASSERT_EQ(videos.size(), 1u);
  ASSERT_EQ(audios.size(), 1u);
  EXPECT_EQ(videos[0].at("codec_name"), "h264");
  EXPECT_EQ(videos[0].at("pix_fmt"), "yuv420p");
  EXPECT_EQ(videos[0].at("width"), 1280);
  EXPECT_EQ(videos[0].at("height"), 720);
  EXPECT_EQ(videos[0].at("avg_frame_rate"), "30/1");
  EXPECT_EQ(audios[0].at("codec_name"), "aac");
  // ffprobe prints the sample rate as a string but the channel count as a number, hence the two
  // kinds of literal.
  EXPECT_EQ(audios[0].at("sample_rate"), "48000");
  EXPECT_EQ(audios[0].at("channels"), 2);
}

TEST_F(RenderTest, A1080pTranscodeNeverScalesUpAndKeepsOnlyTheFirstAudioTrack) {
  support::ClipSpec spec;
  spec.width = 640;
  spec.height = 360;
  // Two audio tracks go in and one must come out, because the command maps a single one.
  spec.audio_rates = {48000, 22050};
  spec.format = "matroska";
  const fs::path input = clip("in.mkv", spec);
  const RenderedOutput output = render(input, RenderTarget::transcode(OutputProfile::p1080));
  // The profile is a ceiling: min(1920, 640) is 640 and min(1080, 360) is 360, so the size stays
  // while the report still names the 1080p profile.
  EXPECT_EQ(output.report.at("width"), 640);
  EXPECT_EQ(output.report.at("height"), 360);
  EXPECT_EQ(output.report.at("profile"), "mp4-h264-1080p");
  const boost::json::object probed = support::probe_file(output.output.path());
  EXPECT_EQ(support::streams_of(probed, "audio").size(), 1u);
  EXPECT_EQ(support::streams_of(probed, "video").size(), 1u);
}

TEST_F(RenderTest, ASilentInputGivesAnOutputWithoutAudio) {
  support::ClipSpec spec;
  spec.audio_rates = {};
  const fs::path input = clip("in.mp4", spec);
  const RenderedOutput output = render(input, RenderTarget::transcode(OutputProfile::p720));
  // The key stays in the report with a null value. The render itself succeeds because the audio
  // map ends in a question mark, which makes the track optional; without it ffmpeg would stop on a
  // silent clip.
  EXPECT_TRUE(output.report.at("audio_codec").is_null());
  EXPECT_TRUE(support::streams_of(support::probe_file(output.output.path()), "audio").empty());
}

TEST_F(RenderTest, PostersAreSmallJpegsTakenBeforeTheEnd) {
  support::ClipSpec spec;
  spec.width = 1280;
  spec.height = 720;
  spec.seconds = "5";
  const fs::path five = clip("five.mp4", spec);
  const RenderedOutput poster = render(five, RenderTarget::poster(4));
  EXPECT_EQ(poster.mime, "image/jpeg");
  EXPECT_EQ(poster.output.path().extension(), ".jpg");
  std::vector<std::string> keys;
  for (const auto& entry : poster.report) keys.emplace_back(entry.key());
  // A poster's report has no codec, pixel format or profile keys, and gains the second it was
  // taken at.
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "duration_ms", "time_seconds",
                                            "execution_backend"}));
  // The box is 640x480, and 1280x720 would need factors of 0.5 and about 0.67 to fit. The smaller
  // one wins, so the poster is 640x360.
  EXPECT_EQ(poster.report.at("width"), 640);
  EXPECT_EQ(poster.report.at("height"), 360);
  EXPECT_EQ(poster.report.at("time_seconds"), 4);
  EXPECT_EQ(poster.report.at("execution_backend"), "cpu");
  // This is the length of the source clip, 5 seconds, and not of the still picture.
  EXPECT_NEAR(static_cast<double>(poster.report.at("duration_ms").as_int64()), 5000.0, 100.0);
  const boost::json::object probed = support::probe_file(poster.output.path());
  ASSERT_EQ(support::streams_of(probed, "video").size(), 1u);
  EXPECT_EQ(support::streams_of(probed, "video")[0].at("codec_name"), "mjpeg");

  // The second the clip ends at is already past it; nothing is left behind.
  EXPECT_EQ(support::failure_chain([&] { render(five, RenderTarget::poster(5)); }),
            "poster timestamp exceeds video duration");

  // A clip smaller than the box keeps its size, and its half second still has a frame at second 0.
  spec.width = 320;
  spec.height = 240;
  spec.seconds = "0.5";
  const RenderedOutput first = render(clip("short.mp4", spec), RenderTarget::poster(0));
  EXPECT_EQ(first.report.at("width"), 320);
  EXPECT_EQ(first.report.at("height"), 240);
}

TEST_F(RenderTest, AFailedRenderLeavesNoFile) {
  const fs::path input = clip("in.mp4", support::ClipSpec{});
  {
    // A poster past the end fails before ffmpeg starts.
    EXPECT_ANY_THROW(render(input, RenderTarget::poster(30)));
    EXPECT_TRUE(render_files(spool_.path()).empty());
  }
  // An ffmpeg that writes garbage: the output check refuses it.
  support::TempDir tools_dir;
  MediaTools garbage = software_tools();
  // The empty loop leaves the last argument, the output path, in `last`. The script then exits
  // with 0, so the exit status gives nothing away and the content of the file has to be judged.
  garbage.ffmpeg.path = support::write_script(tools_dir.file("ffmpeg"),
                                              "for last; do :; done\n"
                                              "printf 'not a video' > \"$last\"\n");
  EXPECT_ANY_THROW(render(input, RenderTarget::transcode(OutputProfile::p720), garbage));
  EXPECT_ANY_THROW(render(input, RenderTarget::poster(0), garbage));
  // One look covers both renders above, since a file left by either would still be here.
  EXPECT_TRUE(render_files(spool_.path()).empty());
}

TEST_F(RenderTest, ARenderKilledByItsTimeLimitLeavesNoFile) {
  const fs::path input = clip("in.mp4", support::ClipSpec{});
  // ffmpeg's CPU budget ends the way the system ends it: SIGXCPU, here after a partial write.
  support::TempDir tools_dir;
  MediaTools tools = software_tools();
  // The script signals its own shell after writing, so a partial output already exists when the
  // process dies and has to be removed.
  tools.ffmpeg.path = support::write_script(tools_dir.file("ffmpeg"),
                                            "for last; do :; done\n"
                                            "printf 'partial' > \"$last\"\n"
                                            "kill -XCPU $$\n");
  const std::string failure = support::failure_chain(
      [&] { render(input, RenderTarget::transcode(OutputProfile::p720), tools); });
  // Just the start is compared, as the rest of the message depends on how the process ended.
  EXPECT_TRUE(failure.starts_with("media tool exited with")) << failure;
  EXPECT_TRUE(render_files(spool_.path()).empty());

  // The real ffmpeg with a budget far too small for a 1080p clip is stopped by the system.
  support::ClipSpec big;
  // 20 seconds at 30 frames a second makes 600 full HD frames to decode and encode, against the
  // limit of 1 second of CPU time passed below.
  big.width = 1920;
  big.height = 1080;
  big.rate = 30;
  big.seconds = "20";
  const fs::path large = clip("large.mp4", big);
  const std::string killed = support::failure_chain(
      [&] { render(large, RenderTarget::transcode(OutputProfile::p1080), software_tools(), 1); });
  EXPECT_TRUE(killed.starts_with("media tool exited with")) << killed;
  EXPECT_TRUE(render_files(spool_.path()).empty());
}

TEST_F(RenderTest, AnOutputMuchShorterThanItsInputIsRefused) {
  support::ClipSpec spec;
  spec.seconds = "4";
  const fs::path input = clip("in.mp4", spec);
  // An ffmpeg that stops after one second of the clip.
  support::TempDir tools_dir;
  MediaTools tools = software_tools();
  // The script ignores its arguments except the last, so the input path is written into its text.
  // It calls the real ffmpeg by full path, and exec makes that program's exit status the one the
  // render sees. Codec, pixel format and sample rate match what a transcode should have, which
  // leaves the length as the fault to find.
  tools.ffmpeg.path = support::write_script(
      tools_dir.file("ffmpeg"),
      "for last; do :; done\n"
      "exec /usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
          input.string() +
          " -t 1 -vf scale=320:240 -c:v libx264 -pix_fmt yuv420p -c:a aac -ar 48000 -f mp4 "
          "\"$last\"\n");
  // The exact message shows that the refusal comes from comparing lengths, about 1 second against
  // 4, and not from some other check.
  EXPECT_EQ(support::failure_chain(
                [&] { render(input, RenderTarget::transcode(OutputProfile::p720), tools); }),
            "conversion truncated or extended the source clip");
  EXPECT_TRUE(render_files(spool_.path()).empty());
}

}  // namespace
