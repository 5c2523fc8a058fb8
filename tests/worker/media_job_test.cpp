// The media job with the real ffmpeg and ffprobe on clips made from lavfi sources: the result it
// stages, its failures, the deadline, and the fall back from a failing GPU encoder to the CPU.
// The transfer road is a local one here (the input copied into a private spool, the staged output
// copied aside); the end-to-end tests drive the worker's own.
#include "worker/media_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/media_clips.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_video::MediaTool;
using media_video::MediaTools;
using worker::MediaInput;
using worker::MediaLimits;

// Each call builds a new set, so a test can replace a tool's path or add devices without changing
// the set of another run.
std::shared_ptr<MediaTools> debian_tools() {
  return std::make_shared<MediaTools>(MediaTools::cpu(MediaTool{"/usr/bin/ffmpeg", std::nullopt},
                                                      MediaTool{"/usr/bin/ffprobe", std::nullopt}));
}

// Names come without their directory, in the unspecified order of directory_iterator; the tests
// here only ask whether the list is empty.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Fixture that plays both ends of the transfer: download copies source_ into spool_, stage keeps
// the result and the output bytes. A test calls make_source(), builds a claim() from that clip,
// then run() or failure(), and looks at the staged fields and at what is left in the spool.
class MediaJobTest : public ::testing::Test {
 protected:
  MediaJobTest() {
    config_.node_id = "node-a";
    config_.coordinator_url = "https://coordinator.example/";
    transfer_.download = [this](const Claim&,
                                const video_request::VideoRequest&) -> asio::awaitable<MediaInput> {
      // The counter moves before the name is built, so the first input is input-1 and a second
      // download in the same test never meets an existing file, on which copy_file would fail.
      ++downloads_;
      const fs::path path = spool_.file("input-" + std::to_string(downloads_));
      fs::copy_file(source_, path);
      ::chmod(path.c_str(), 0600);
      MediaInput input;
      input.path = path;
      // A shared_ptr built from nullptr with a deleter still calls the deleter when its last owner
      // goes. The input file therefore lives as long as the job keeps `hold`, and an empty spool
      // after a run shows that the job let go of it. The path is captured by value because the
      // coroutine's locals are gone by then.
      input.hold = std::shared_ptr<void>(nullptr, [path](void*) { fs::remove(path); });
      co_return input;
    };
    // The output is read during the call, so the checks do not need the rendered file to exist
    // after the job. Tests read both staged fields without the lock, but only once run() has
    // returned.
    transfer_.stage = [this](const Claim&, const boost::json::value& result,
                             const media_video::RenderFile& rendered) {
      std::lock_guard lock(mutex_);
      staged_result_ = result;
      staged_bytes_ = support::read_file(rendered.path());
    };
  }

  // A claim of `kind` for an input of the source clip's size and digest.
  Claim claim(std::string_view kind, const std::string& rest) {
    // Size and digest are taken from source_ as it is now, so make_source() or a new source_ must
    // come before the claim that describes it.
    const std::string bytes = support::read_file(source_);
    Claim made;
    made.job_id = codec::new_uuid_v4();
    made.claim_id = codec::new_uuid_v4();
    made.kind = std::string(kind);
    // `rest` is appended inside the outer object and must start with its own comma:
    // `,"time_seconds":1` gives {"input_artifact":{...},"time_seconds":1}. A stray comma at its
    // end makes the payload invalid JSON, which one test uses on purpose.
    made.payload.text = R"({"input_artifact":{"id":")" + made.job_id + R"(","size":)" +
                        std::to_string(bytes.size()) + R"(,"sha256":")" +
                        codec::hex_digest(crypto::sha256(bytes)) + R"(","mime":"video/mp4"})" +
                        rest + "}";
    return made;
  }

  // Blocks until the job's coroutine has ended. A failed job leaves here as an exception, which
  // failure() turns into the text of its chain.
  void run(std::shared_ptr<const MediaTools> tools, const Claim& job, MediaLimits limits = {}) {
    runtime_.block_on(worker::run_media_job(std::move(tools), config_, job, transfer_, limits));
  }

  std::string failure(std::shared_ptr<const MediaTools> tools, const Claim& job,
                      MediaLimits limits = {}) {
    return support::failure_chain([&] { run(std::move(tools), job, limits); });
  }

  void make_source(const support::ClipSpec& spec) {
    source_ = support::make_clip(sources_.file("source.mp4"), spec);
  }

  runtime::Runtime runtime_{4, 4};
  support::TempDir sources_;
  support::TempDir spool_;
  support::TempDir tools_dir_;
  fs::path source_;
  config::WorkerConfig config_;
  worker::MediaTransfer transfer_;
  // Counts downloads and numbers the spool files; zero shows that a job was refused before its
  // input was asked for.
  int downloads_ = 0;
  std::mutex mutex_;
  boost::json::value staged_result_;  // guarded by mutex_
  std::string staged_bytes_;          // guarded by mutex_
};

constexpr std::string_view kPoster = "media.video-poster.v1";
constexpr std::string_view kTranscode = "media.video-transcode.v1";

TEST_F(MediaJobTest, APosterIsStagedWithItsDescriptorAndNothingStaysInTheSpool) {
  support::ClipSpec spec;
  // Two seconds of video put the requested second 1 well inside the clip.
  spec.seconds = "2";
  make_source(spec);
  const Claim job = claim(kPoster, R"(,"time_seconds":1)");
  run(debian_tools(), job);

  const boost::json::object& result = staged_result_.as_object();
  std::vector<std::string> keys;
  for (const auto& entry : result) keys.emplace_back(entry.key());
  // A Boost.JSON object iterates in insertion order, so this comparison fixes the order of the
  // result's fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "duration_ms", "time_seconds",
                                            "execution_backend", "output_artifact"}));
  EXPECT_EQ(result.at("execution_backend"), "cpu");
  EXPECT_EQ(result.at("time_seconds"), 1);
  const boost::json::object& artifact = result.at("output_artifact").as_object();
  // The serialized text also pins the order of the descriptor's fields, and that its id is the
  // claim's id: job_id is a different UUID, used for the input artifact.
  EXPECT_EQ(boost::json::serialize(artifact),
            R"({"id":")" + job.claim_id + R"(","size":)" + std::to_string(staged_bytes_.size()) +
                R"(,"sha256":")" + codec::hex_digest(crypto::sha256(staged_bytes_)) +
                R"(","mime":"image/jpeg"})");
  // FF D8 is the marker that starts every JPEG stream.
  EXPECT_TRUE(staged_bytes_.starts_with("\xFF\xD8"));
  EXPECT_TRUE(entries(spool_.path()).empty());
}

TEST_F(MediaJobTest, ATranscodeOnACpuOnlyWorkerReportsTheCpu) {
  support::ClipSpec spec;
  spec.width = 640;
  spec.height = 480;
  make_source(spec);
  const Claim job = claim(kTranscode, R"(,"profile":"mp4-h264-720p")");
  run(debian_tools(), job);
  const boost::json::object& result = staged_result_.as_object();
  EXPECT_EQ(result.at("execution_backend"), "cpu");
  // The tool set has no devices, so the field must be absent, not null or empty.
  EXPECT_FALSE(result.contains("gpu_device_id"));
  EXPECT_EQ(result.at("output_artifact").at("mime"), "video/mp4");
  // to_number converts whichever integer kind the JSON value is stored as, so the comparison does
  // not depend on signedness.
  EXPECT_EQ(result.at("output_artifact").at("size").to_number<std::uint64_t>(),
            staged_bytes_.size());
  EXPECT_TRUE(entries(spool_.path()).empty());
}

TEST_F(MediaJobTest, FailuresBeforeTheDownload) {
  make_source(support::ClipSpec{});
  // The job itself is valid here, so the missing tool set is the only reason to refuse it.
  EXPECT_EQ(failure(nullptr, claim(kPoster, R"(,"time_seconds":0)")),
            "verified media tools unavailable");
  EXPECT_EQ(failure(debian_tools(), claim(kPoster, R"(,"profile":"mp4-h264-720p")")),
            "invalid poster timestamp");
  EXPECT_EQ(failure(debian_tools(), claim(kTranscode, R"(,"profile":"mp4-h264-720p","x":1)")),
            "invalid media job fields");
  // A poster never asks for direct delivery.
  EXPECT_ANY_THROW(
      run(debian_tools(), claim(kPoster, R"(,"time_seconds":0,"output_delivery":{})")));
  // The order of the checks before the download: the tool set, the payload's JSON, the delivery
  // request, then the media rules.
  struct Case {
    bool tools;
    std::string_view kind;
    std::string rest;
    std::string failure;  // how the failure's chain begins
  };
  // `{}` and null fail with "invalid output delivery: " and a detail, while this filled-in request
  // is refused with a message of its own, so the rows below tell the two refusals apart.
  const std::string refused_delivery =
      R"({"version":2,"id":"x","url":"https://coordinator.example/","token":"t","expires_at":1})";
  // Rows combine faults so that the message shows which check came first. The first row has no
  // tools and broken JSON, and must name the tools. Two rows join the 4k profile to a bad delivery
  // and must name the delivery, although the last row shows that the profile fails by itself.
  const std::vector<Case> cases = {
      {false, kPoster, R"(,"time_seconds":0,)", "verified media tools unavailable"},
      {true, kPoster, R"(,"time_seconds":601,"output_delivery":{})", "invalid output delivery: "},
      {true, kTranscode, R"(,"profile":"mp4-h264-4k","output_delivery":null)",
       "invalid output delivery: "},
      {true, kTranscode, R"(,"profile":"mp4-h264-4k","output_delivery":)" + refused_delivery,
       "invalid or expired output delivery"},
      {true, kTranscode, R"(,"profile":"mp4-h264-4k")", "unsupported video profile"},
  };
  for (const Case& entry : cases) {
    const std::string chain =
        failure(entry.tools ? debian_tools() : nullptr, claim(entry.kind, entry.rest));
    // Only the beginning is compared, because some chains go on with the detail of a parse error.
    EXPECT_TRUE(chain.starts_with(entry.failure)) << entry.rest << ": " << chain;
  }
  // Covers every refusal above, not just those in the table.
  EXPECT_EQ(downloads_, 0);
}

TEST_F(MediaJobTest, FailuresAfterTheDownloadLeaveNothingBehind) {
  support::ClipSpec spec;
  spec.seconds = "2";
  make_source(spec);
  // Second 2 of a clip made two seconds long: the end itself is already refused, not only times
  // beyond it.
  EXPECT_EQ(failure(debian_tools(), claim(kPoster, R"(,"time_seconds":2)")),
            "poster timestamp exceeds video duration");
  EXPECT_TRUE(entries(spool_.path()).empty());

  // The next claim() reads this file, so its size and digest fit the garbage and the failure comes
  // from the content alone.
  source_ = sources_.file("garbage.mp4");
  support::write_private_file(source_, "this is not a video at all, only some bytes");
  EXPECT_EQ(failure(debian_tools(), claim(kPoster, R"(,"time_seconds":0)")),
            "unsupported media container");
  // A file that looks like an MP4 but is none fails in ffprobe.
  support::write_private_file(source_, std::string("\0\0\0\x18", 4) + "ftypisom and garbage");
  EXPECT_TRUE(failure(debian_tools(), claim(kPoster, R"(,"time_seconds":0)"))
                  .starts_with("media tool exited with"));
  EXPECT_TRUE(entries(spool_.path()).empty());
}

TEST_F(MediaJobTest, TheSpoolMustBePrivateAndTheInputAbsolute) {
  make_source(support::ClipSpec{});
  ::chmod(spool_.path().c_str(), 0750);
  // Group access, the 0750 set above, is enough for a refusal. The mode goes back to 0700
  // afterwards so that the second half of the test meets the input check and not this one again.
  EXPECT_EQ(failure(debian_tools(), claim(kPoster, R"(,"time_seconds":0)")),
            "media spool must be private");
  ::chmod(spool_.path().c_str(), 0700);

  transfer_.download = [](const Claim&,
                          const video_request::VideoRequest&) -> asio::awaitable<MediaInput> {
    // The path has no directory part and no such file is created here, so the refusal must rest on
    // the form of the path. `hold` stays empty because there is nothing to remove.
    MediaInput input;
    input.path = "input.mp4";
    co_return input;
  };
  EXPECT_EQ(failure(debian_tools(), claim(kPoster, R"(,"time_seconds":0)")),
            "private media input directory");
}

TEST_F(MediaJobTest, APassedDeadlineKillsTheToolAndFailsTheJob) {
  make_source(support::ClipSpec{});
  auto tools = debian_tools();
  const fs::path pid_file = tools_dir_.file("pid");
  // `$$` is the script's own pid, and exec turns that same process into sleep, so the file names
  // exactly the process that must die. Without exec, sleep would run as a child under another pid.
  // The 600 seconds far outlast the one-second deadline.
  tools->ffprobe.path = support::write_script(
      tools_dir_.file("ffprobe"), "echo $$ > " + pid_file.string() + "\nexec sleep 600\n");
  MediaLimits limits;
  limits.poster_deadline = 1s;
  EXPECT_EQ(failure(tools, claim(kPoster, R"(,"time_seconds":0)"), limits),
            "media computation timed out");
  const pid_t pid = support::read_pid_file(pid_file);
  // Zero or a negative number would not name a single process, so the test stops before it asks
  // whether one ended.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(support::process_ends(pid));
  EXPECT_TRUE(entries(spool_.path()).empty());
}

// Adds a scripted ffmpeg and a device object to the media fixture, so both the GPU road and the
// way back to the CPU run without a GPU. Tests read the logged command lines to see which encoder
// ran, how often and with what time limit.
class GpuFallbackTest : public MediaJobTest {
 protected:
  // A tool set with one VAAPI device whose ffmpeg logs every call; VAAPI encodes run `vaapi`,
  // every other call the real ffmpeg.
  std::shared_ptr<MediaTools> tools_with_gpu(const std::string& vaapi) {
    auto tools = debian_tools();
    // The script writes its arguments as one log line, then looks for h264_vaapi in them. The
    // `vaapi` snippet must end in exit or exec; otherwise control passes the case and reaches the
    // real ffmpeg. With "exit 1" a VAAPI call is logged and fails, while a libx264 call is logged
    // and renders.
    tools->ffmpeg.path =
        support::write_script(tools_dir_.file("ffmpeg"), "echo \"$*\" >> " + log().string() +
                                                             "\n"
                                                             "case \"$*\" in *h264_vaapi*) " +
                                                             vaapi +
                                                             ";; esac\n"
                                                             "exec /usr/bin/ffmpeg \"$@\"\n");
    // The device is declared verified directly, with no probe. Its number 128 comes back in the id
    // vaapi-renderD128, and device_ shares the object with the tool set so that tests can see its
    // state after a run.
    device_ = media_video::gpu::Device::verified(media_video::gpu::Backend::vaapi(128), "Test GPU");
    tools->devices = {device_};
    tools->execution_slots = std::make_shared<async_permits::Permits>(2);
    return tools;
  }

  // The log is only ever appended to, so the count runs on over all jobs of a test. Before the
  // first call there is no file, and the list is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path log() const { return tools_dir_.file("log"); }

  std::shared_ptr<media_video::gpu::Device> device_;
};

TEST_F(GpuFallbackTest, AFailedGpuEncodeFallsBackToTheCpuAndDisablesTheDevice) {
  make_source(support::ClipSpec{});
  const auto tools = tools_with_gpu("exit 1");
  testing::internal::CaptureStderr();
  run(tools, claim(kTranscode, R"(,"profile":"mp4-h264-720p")"));
  // Compares the whole captured text, so a second message or output from a tool would fail the
  // test as well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Verified GPU media encode failed; device disabled until restart and CPU fallback "
            "queued\n");
  EXPECT_FALSE(device_->available());
  // The failed attempt must also give its permit back; a disabled device that still held it would
  // pass the check above.
  EXPECT_FALSE(device_->permit().held());
  EXPECT_EQ(staged_result_.at("execution_backend"), "cpu");
  std::vector<std::string> first = calls();
  // One failed VAAPI call, then one CPU render. Calls to ffprobe are not in the log, because only
  // ffmpeg was replaced by the script.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find("h264_vaapi"), std::string::npos);
  // The CPU render after a failed GPU attempt has what is left of the budget.
  EXPECT_NE(first[1].find("-timelimit 212 "), std::string::npos);
  EXPECT_NE(first[1].find("libx264"), std::string::npos);

  // The next transcode skips the disabled device and prints nothing.
  testing::internal::CaptureStderr();
  run(tools, claim(kTranscode, R"(,"profile":"mp4-h264-720p")"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::vector<std::string> second = calls();
  ASSERT_EQ(second.size(), 3u);
  // Entry 2 is this run's only call, after the two logged before. With no GPU attempt to pay for,
  // the CPU render gets 280 instead of the 212 above.
  EXPECT_NE(second[2].find("-timelimit 280 "), std::string::npos);
}

// In the snippet below, the empty `for last` loop walks the arguments and leaves the last one, the
// output path, in `last`. The real ffmpeg then writes a playable file exactly where the job
// expects its output, so the job can go on as after a GPU encode.
TEST_F(GpuFallbackTest, AGpuRenderReportsItsDevice) {
  make_source(support::ClipSpec{});
  // The stand-in encoder does what the GPU would: the same output through the software encoder.
  const auto tools = tools_with_gpu(
      "for last; do :; done; exec /usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
      source_.string() +
      " -vf fps=30 -c:v libx264 -pix_fmt yuv420p -c:a aac -ar 48000 -ac 2 -f mp4 \"$last\"");
  run(tools, claim(kTranscode, R"(,"profile":"mp4-h264-1080p")"));
  EXPECT_EQ(staged_result_.at("execution_backend"), "vaapi");
  EXPECT_EQ(staged_result_.at("gpu_device_id"), "vaapi-renderD128");
  EXPECT_TRUE(device_->available());
  EXPECT_FALSE(device_->permit().held());
  const std::vector<std::string> lines = calls();
  // A single call proves that no CPU render followed the GPU one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("-timelimit 60 "), std::string::npos);
  // A poster never uses the GPU.
  run(tools, claim(kPoster, R"(,"time_seconds":0)"));
  EXPECT_EQ(staged_result_.at("execution_backend"), "cpu");
  EXPECT_EQ(calls().size(), 2u);
  // Searches for plain "vaapi", which is wider than the script's h264_vaapi pattern, so device or
  // filter options would be noticed too.
  EXPECT_EQ(calls()[1].find("vaapi"), std::string::npos);
}

}  // namespace
