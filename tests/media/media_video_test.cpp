/*
 * Follows a MediaTools value from discovery and self-test through the encoder probe to device
 * choice, load readings and the inspection of probe reports. Discovery or a direct probe_encoders
 * call fills devices and encoder_diagnostics, which eligible_devices, gpu_backend and gpu_devices
 * then draw on. The self-tests run the real FFmpeg, while shell scripts stand in for GPU encoders,
 * nvidia-smi and broken tools. Coroutines are driven to their end by the fixture's wait, and tests
 * that depend on the age of a reading move a ManualClock instead of sleeping.
 */
#include "media/media_video.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_video::EncoderCandidate;
using media_video::MediaTool;
using media_video::MediaTools;
using media_video::gpu::Backend;
using media_video::gpu::Device;
using media_video::gpu::Pressure;

// The nvidia-smi test feeds the upper-case spelling of kUuidA and expects this lower-case one
// back.
const std::string kUuidA = "GPU-aaaaaaaa-0000-0000-0000-000000000000";
const std::string kUuidB = "GPU-bbbbbbbb-0000-0000-0000-000000000000";

using support::read_file;

// Neither tool carries a digest, so a test can point a path at its own script without having to
// match a recorded hash.
MediaTools debian_tools() {
  return MediaTools::cpu(MediaTool{"/usr/bin/ffmpeg", std::nullopt},
                         MediaTool{"/usr/bin/ffprobe", std::nullopt});
}

// The two clips the encoder probe asks for (1280x720 and 1920x1080 with AAC audio), made once
// with the software encoder. Stand-in encoders copy them, so that a probe under test spends its
// time limits on the probe's own steps rather than on encoding.
const fs::path& probe_clips() {
  static const support::TempDir clips;
  // Initialised once per process and after clips, whose directory it writes into. A failed encode
  // is remembered as false and not retried, so each test that asks for the clips then fails at the
  // check below. The static directory outlives the tests, whose scripts read from it.
  static const bool made = [] {
    for (const char* size : {"1280x720", "1920x1080"}) {
      // Six frames at 30 per second last exactly the 0.2 seconds asked for, so both limits agree.
      const support::RunResult result =
          support::run({"/usr/bin/ffmpeg",
                        "-hide_banner",
                        "-loglevel",
                        "error",
                        "-nostdin",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        std::string("testsrc2=size=") + size + ":rate=30",
                        "-f",
                        "lavfi",
                        "-i",
                        "anullsrc=r=48000:cl=stereo",
                        "-t",
                        "0.2",
                        "-frames:v",
                        "6",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-c:a",
                        "aac",
                        "-f",
                        "mp4",
                        clips.file(std::string("clip-") + size + ".mp4").string()});
      if (result.exit_status != 0) return false;
    }
    return true;
  }();
  EXPECT_TRUE(made);
  return clips.path();
}

// Shell lines that write the clip of the requested test source size to the last argument.
std::string copy_probe_clip() {
  // The empty loop leaves the last argument, the output path, in $last. From the argument
  // testsrc2=size=1280x720:rate=30 sed prints 1280x720, which selects clip-1280x720.mp4. An
  // argument list without a test source leaves the size empty and cat fails, so callers route such
  // runs elsewhere or don't make them.
  return "for last; do :; done\n"
         "size=$(printf '%s\\n' \"$@\" | sed -n 's/^testsrc2=size=\\([0-9x]*\\):.*/\\1/p')\n"
         "exec cat " +
         probe_clips().string() + "/clip-$size.mp4 > \"$last\"\n";
}

class MediaVideoTest : public ::testing::Test {
 protected:
  // Blocks the test until the coroutine ends. An exception thrown inside it comes out of this
  // call, which is what lets failure_chain read the message of an asynchronous step.
  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  runtime::Runtime runtime_{2, 2};
};

// --- discovery and the self-test ------------------------------------------------------------

TEST_F(MediaVideoTest, DiscoveryFindsDebianFfmpegAndFfprobe) {
  media_video::DiscoverySettings settings;
  const std::optional<MediaTools> tools =
      wait(MediaTools::discover(std::nullopt, std::move(settings)));
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->ffmpeg.path, fs::canonical("/usr/bin/ffmpeg"));
  EXPECT_EQ(tools->ffprobe.path, fs::canonical("/usr/bin/ffprobe"));
  EXPECT_FALSE(tools->ffmpeg.sha256);
  // This platform probes no encoder: a CPU tool set without diagnostics.
  EXPECT_TRUE(tools->devices.empty());
  EXPECT_TRUE(tools->encoder_diagnostics.empty());
  EXPECT_FALSE(tools->gpu_backend());
}

TEST_F(MediaVideoTest, DiscoveryDropsPairsThatFailTrustAndTriesEachFfmpegOnce) {
  support::TrustedDir dir;
  const fs::path log = dir.path() / "runs";
  // A wrapper that counts its runs and then is the real FFmpeg.
  const fs::path wrapper_dir = dir.path() / "wrapper";
  fs::create_directory(wrapper_dir);
  // The script logs before exec, because exec replaces the shell and nothing after it would run.
  // One line in the log is one start of this FFmpeg.
  support::write_script(wrapper_dir / "ffmpeg",
                        "echo run >> " + log.string() + "\nexec /usr/bin/ffmpeg \"$@\"\n");
  support::write_script(wrapper_dir / "ffprobe", "exec /usr/bin/ffprobe \"$@\"\n");

  const fs::path no_ffprobe = dir.path() / "no-ffprobe";
  fs::create_directory(no_ffprobe);
  fs::create_symlink("/usr/bin/ffmpeg", no_ffprobe / "ffmpeg");
  const fs::path writable = dir.path() / "writable";
  fs::create_directory(writable);
  support::write_script(writable / "ffmpeg", "exit 1\n");
  fs::create_symlink("/usr/bin/ffprobe", writable / "ffprobe");
  ::chmod(writable.c_str(), 0777);
  const fs::path again = dir.path() / "again";
  fs::create_directory(again);
  // Both links resolve to the wrapper's own files, so this directory offers the same FFmpeg under
  // a second name.
  fs::create_symlink(wrapper_dir / "ffmpeg", again / "ffmpeg");
  fs::create_symlink(wrapper_dir / "ffprobe", again / "ffprobe");

  media_video::DiscoverySettings settings;
  // Each entry is a directory and the prefix its tools must resolve into. The first has an FFmpeg
  // that lies under /usr but no ffprobe, the second is writable by all, the third is good and the
  // fourth repeats it. The order matters: the two bad ones come first, so discovery has to go on
  // past them.
  settings.directories = {
      {no_ffprobe, "/usr"}, {writable, dir.path()}, {wrapper_dir, dir.path()}, {again, dir.path()}};
  const std::optional<MediaTools> tools =
      wait(MediaTools::discover(std::nullopt, std::move(settings)));
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->ffmpeg.path, wrapper_dir / "ffmpeg");
  // A second line would mean that the pair was tested again through the links in the last
  // directory.
  EXPECT_EQ(read_file(log), "run\n");

  // Nothing trusted: no tool set.
  media_video::DiscoverySettings nothing;
  nothing.directories = {{no_ffprobe, "/usr"}, {writable, dir.path()}};
  EXPECT_FALSE(wait(MediaTools::discover(std::nullopt, std::move(nothing))));
}

TEST_F(MediaVideoTest, DiscoveryPrefersALaterPairWithAGpuDevice) {
  support::TrustedDir dir;
  // Both pairs pass the self-test; only the second can encode the probe's test clips.
  const std::string encode =
      "case \"$*\" in *testsrc2=*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n" + copy_probe_clip();
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"cpu", "case \"$*\" in *testsrc2=*) exit 1;; esac\nexec /usr/bin/ffmpeg \"$@\"\n"},
      {"gpu", encode}};
  media_video::DiscoverySettings settings;
  settings.directories.clear();
  for (const auto& [name, body] : pairs) {
    const fs::path bin = dir.path() / name;
    fs::create_directory(bin);
    support::write_script(bin / "ffmpeg", body);
    support::write_script(bin / "ffprobe", "exec /usr/bin/ffprobe \"$@\"\n");
    settings.directories.push_back({bin, dir.path()});
  }
  settings.encoder_candidates = {{Backend::vaapi(128), "Test GPU"}};
  // Copied before settings is moved from below. Dropping the last directory leaves the pair that
  // can't encode the test clips.
  media_video::DiscoverySettings cpu_only = settings;
  cpu_only.directories.pop_back();

  const std::optional<MediaTools> preferred =
      wait(MediaTools::discover(std::nullopt, std::move(settings)));
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->ffmpeg.path, dir.path() / "gpu/ffmpeg");
  ASSERT_EQ(preferred->devices.size(), 1u);
  // The failure of the first pair doesn't show up in the tool set that was chosen.
  EXPECT_TRUE(preferred->encoder_diagnostics.empty());

  const std::optional<MediaTools> fallback =
      wait(MediaTools::discover(std::nullopt, std::move(cpu_only)));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->ffmpeg.path, dir.path() / "cpu/ffmpeg");
  EXPECT_TRUE(fallback->devices.empty());
  // With no better pair to be found, the CPU pair is kept together with the reason its probe
  // failed.
  EXPECT_EQ(fallback->encoder_diagnostics,
            std::vector<std::string>{"vaapi-renderD128: media tool exited with exit status: 1"});
}

TEST_F(MediaVideoTest, AnAttestedPairThatNoLongerMatchesIsDropped) {
  local_runtime::AttestedTools attested{{"/usr/bin/ffmpeg", std::string(64, '0')},
                                        {"/usr/bin/ffprobe", std::string(64, '0')}};
  media_video::DiscoverySettings settings;
  // With no directories to search, no discovered pair can take the place of the attested one, so
  // the empty result comes from the digest mismatch alone.
  settings.directories = {};
  EXPECT_FALSE(wait(MediaTools::discover(attested, std::move(settings))));
}

TEST_F(MediaVideoTest, SelfTestNeedsAWorkingPair) {
  const MediaTools tools = debian_tools();
  EXPECT_NO_THROW(wait(tools.self_test()));

  support::TempDir dir;
  MediaTools broken = debian_tools();
  broken.ffmpeg.path = support::write_script(dir.file("ffmpeg"), "exit 2\n");
  EXPECT_EQ(support::failure_chain([&] { wait(broken.self_test()); }),
            "media tool exited with exit status: 2");
  // A sample without audio lacks what jobs need.
  MediaTools silent = debian_tools();
  // The script ignores what it was asked for except the output path, and writes a valid H264 clip
  // with no sound. FFmpeg exits with 0, so the refusal must come from looking at the sample and
  // not from the exit status.
  silent.ffmpeg.path = support::write_script(
      dir.file("silent"),
      "for last; do :; done\n"
      "exec /usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
      "color=c=black:s=32x32:r=10 -t 0.2 -c:v libx264 -pix_fmt yuv420p -f mp4 \"$last\"\n");
  EXPECT_EQ(support::failure_chain([&] { wait(silent.self_test()); }),
            "media tools lack required codecs");
}

TEST_F(MediaVideoTest, SelfTestCleansItsScratchDirectoryUnderTheParent) {
  support::TempDir parent;
  MediaTools tools = debian_tools();
  tools.scratch_parent = parent.path();
  // The check below needs the scratch directory gone by the time the coroutine has returned, not
  // at some later cleanup.
  wait(tools.self_test());
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

// --- the encoder probe ----------------------------------------------------------------------

class EncoderProbeTest : public MediaVideoTest {
 protected:
  // A stand-in FFmpeg for machines without GPU encoders: it logs its environment's CUDA device
  // and arguments, fails for the encoders named in `refuse`, and otherwise writes the test clip
  // that was asked for.
  MediaTools tools_with_fake_ffmpeg(const std::string& refuse) {
    // The line is logged before the refusal, so failed attempts show up too. The text in refuse is
    // pasted in as a shell pattern and matched against all arguments joined by spaces:
    // *h264_nvenc* matches a run with that encoder anywhere, while a plain never would have to be
    // the whole command line and so refuses nothing. The word unset is logged only if the CUDA
    // variable doesn't exist; an empty value would be logged as empty.
    const fs::path fake = support::write_script(
        dir_.file("ffmpeg"), "echo \"cuda=${CUDA_VISIBLE_DEVICES-unset} $*\" >> " + log().string() +
                                 "\n"
                                 "case \"$*\" in " +
                                 refuse + ") exit 1;; esac\n" + copy_probe_clip());
    MediaTools tools = debian_tools();
    tools.ffmpeg.path = fake;
    return tools;
  }

  fs::path log() const { return dir_.file("log"); }

  support::TempDir dir_;
};

TEST_F(EncoderProbeTest, APassingCandidateBecomesADeviceAndAFailingOneADiagnostic) {
  MediaTools tools = tools_with_fake_ffmpeg("*h264_nvenc*");
  // The order is what is tested: a refusal lets the probe go on, a success with a non-NVIDIA
  // device ends it. The 0 given with the UUID becomes the nvidia-0 of the diagnostic.
  tools.encoder_candidates = {{Backend::nvidia_uuid(kUuidA, 0), "Refused GPU"},
                              {Backend::vaapi(128), "Test GPU"},
                              {Backend::amd_amf(), "Never tried"}};
  wait(tools.probe_encoders());

  EXPECT_EQ(tools.encoder_diagnostics,
            std::vector<std::string>{"nvidia-0: media tool exited with exit status: 1"});
  ASSERT_EQ(tools.devices.size(), 1u);
  EXPECT_EQ(tools.devices[0]->backend(), Backend::vaapi(128));
  EXPECT_EQ(tools.devices[0]->model(), "Test GPU");
  EXPECT_EQ(tools.gpu_backend(), "vaapi");

  const std::string runs = read_file(log());
  // The NVIDIA attempt saw its own device only; the VAAPI attempts used the render node and the
  // upload filter, once per profile; the candidate after a found device was never started.
  EXPECT_NE(runs.find("cuda=" + kUuidA + " "), std::string::npos);
  // This is one unbroken piece of a logged command, so it fixes the order of the options as well
  // as their values. FFmpeg applies options by position: the limits and the render node stand
  // before the inputs, the filter and the encoder after them. A new option in between breaks the
  // match.
  EXPECT_NE(runs.find("cuda=unset -hide_banner -loglevel error -nostdin -y -cpucount 2 -max_alloc "
                      "268435456 -filter_threads 1 -filter_complex_threads 1 -vaapi_device "
                      "/dev/dri/renderD128 -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi "
                      "-i anullsrc=r=48000:cl=stereo -t 0.2 -frames:v 6 -vf "
                      "setsar=1,format=nv12,hwupload -c:v h264_vaapi -b:v 3M"),
            std::string::npos)
      << runs;
  EXPECT_NE(runs.find("testsrc2=size=1920x1080:rate=30"), std::string::npos);
  EXPECT_EQ(runs.find("h264_amf"), std::string::npos);
}

TEST_F(EncoderProbeTest, NvidiaDevicesDoNotEndTheProbe) {
  MediaTools tools = tools_with_fake_ffmpeg("never");
  // Several NVIDIA cards can be used side by side, so a found one doesn't stop the next from being
  // tried. Both ways of naming a card, by UUID and by index, give an id built from the index.
  tools.encoder_candidates = {{Backend::nvidia_uuid(kUuidA, 0), "First"},
                              {Backend::nvidia_index(1), "Second"},
                              {Backend::amd_amf(), "After the end"}};
  wait(tools.probe_encoders());
  ASSERT_EQ(tools.devices.size(), 2u);
  EXPECT_EQ(tools.devices[0]->backend().id(), "nvidia-0");
  EXPECT_EQ(tools.devices[1]->backend().id(), "nvidia-1");
  // Once a device exists, the first non-NVIDIA candidate ends the probe untried.
  EXPECT_TRUE(tools.encoder_diagnostics.empty());
  EXPECT_EQ(read_file(log()).find("h264_amf"), std::string::npos);
}

TEST_F(EncoderProbeTest, AnOutputOfTheWrongSizeFailsTheCandidate) {
  MediaTools tools = debian_tools();
  // Always the 720p clip: the first profile passes, the second does not.
  tools.ffmpeg.path = support::write_script(
      dir_.file("small"), "for last; do :; done\nexec cat " + probe_clips().string() +
                              "/clip-1280x720.mp4 > \"$last\"\n");
  tools.encoder_candidates = {{Backend::vaapi(128), "Small"}};
  // The script exits with 0 both times, so only measuring the output can catch the 1280x720 clip
  // returned for the 1920x1080 profile. One failing profile is enough to lose the device.
  wait(tools.probe_encoders());
  EXPECT_TRUE(tools.devices.empty());
  EXPECT_EQ(tools.encoder_diagnostics,
            std::vector<std::string>{"vaapi-renderD128: GPU probe output did not match profile"});
}

TEST_F(EncoderProbeTest, APrivateScratchParentIsRequired) {
  MediaTools tools = tools_with_fake_ffmpeg("never");
  support::TempDir parent;
  ::chmod(parent.path().c_str(), 0755);
  tools.scratch_parent = parent.path();
  tools.encoder_candidates = {{Backend::vaapi(128), "Test GPU"}};
  // The refusal of the 0755 parent doesn't escape as an exception; it is recorded against the
  // candidate like a failed encode.
  wait(tools.probe_encoders());
  EXPECT_EQ(tools.encoder_diagnostics,
            std::vector<std::string>{"vaapi-renderD128: media spool must be private"});
}

// --- device choice and load -----------------------------------------------------------------

TEST(DeviceChoice, EligibleDevicesFollowTheLimitsAndTheLoad) {
  MediaTools tools = debian_tools();
  const auto toolbox = Device::verified(Backend::apple_videotoolbox(), "Apple VideoToolbox");
  const auto a = Device::verified(Backend::nvidia_uuid(kUuidA, 0), "A");
  const auto b = Device::verified(Backend::nvidia_uuid(kUuidB, 1), "B");
  const auto failed = Device::verified(Backend::vaapi(128), "Failed");
  failed->mark_unavailable();
  tools.devices = {a, b, failed, toolbox};

  using List = std::vector<std::shared_ptr<Device>>;
  // Without readings the devices keep their listed order, and only the one marked unavailable is
  // left out.
  EXPECT_EQ(tools.eligible_devices(std::nullopt), (List{a, b, toolbox}));
  // A Pressure holds the UUID, the index, the utilization percent and the memory percent. B at 20
  // and 20 comes before A at 50 and 10, and the device that has no NVIDIA reading comes before
  // both.
  EXPECT_EQ(tools.eligible_devices(std::vector<Pressure>{{kUuidA, 0, 50, 10}, {kUuidB, 1, 20, 20}}),
            (List{toolbox, b, a}));
  // Both percentages must stay below 90: memory at 90 rules A out, while B at 89 and 89 remains.
  EXPECT_EQ(tools.eligible_devices(std::vector<Pressure>{{kUuidA, 0, 89, 90}, {kUuidB, 1, 89, 89}}),
            (List{toolbox, b}));
  // Utilization at 90 rules A out even with no memory in use. B is left out because the list of
  // readings doesn't mention it.
  EXPECT_EQ(tools.eligible_devices(std::vector<Pressure>{{kUuidA, 0, 90, 0}}), (List{toolbox}));
  // An empty list is not the same as no list: readings were taken but name no NVIDIA card, so both
  // cards are left out, whereas nullopt above kept them.
  EXPECT_EQ(tools.eligible_devices(std::vector<Pressure>{}), (List{toolbox}));

  EXPECT_EQ(tools.gpu_backend(), "nvidia-nvenc");
  a->mark_unavailable();
  b->mark_unavailable();
  // The backend is that of the first device still in use, so the unavailable VAAPI device ahead of
  // this one is passed over.
  EXPECT_EQ(tools.gpu_backend(), "apple-videotoolbox");
  // A device taken out of use is still listed, as unavailable.
  const std::vector<worker_capacity::Gpu> gpus = tools.gpu_devices();
  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_FALSE(gpus[2].available);
  EXPECT_EQ(gpus[2].id, "vaapi-renderD128");
}

TEST(DeviceChoice, GpuDevicesShowReadingsAtMostTenSecondsOld) {
  timekeeping::ManualClock clock(1700000000);
  MediaTools tools = debian_tools();
  tools.clock = &clock;
  tools.devices = {Device::verified(Backend::nvidia_uuid(kUuidA, 0), "A"),
                   Device::verified(Backend::nvidia_index(1), "B")};
  {
    std::lock_guard lock(tools.pressure->mutex);
    // The reading is put straight into the cache, so the test needs no nvidia-smi. The inner block
    // releases the lock before the devices are read.
    tools.pressure->cache.readings = std::vector<Pressure>{{kUuidA, 0, 37, 25}};
    tools.pressure->cache.fetched_at = clock.now_steady();
  }
  // Exactly ten seconds still counts as fresh. The second device stays without values because the
  // cache holds no reading for it.
  clock.advance(10s);
  std::vector<worker_capacity::Gpu> gpus = tools.gpu_devices();
  EXPECT_EQ(gpus[0].utilization_percent, 37);
  EXPECT_EQ(gpus[0].memory_percent, 25);
  EXPECT_FALSE(gpus[1].utilization_percent);
  // Copies share the cache.
  const MediaTools copy = tools;
  // Now the reading is eleven seconds old and its values disappear, also when they are asked for
  // through the copy.
  clock.advance(1s);
  gpus = copy.gpu_devices();
  EXPECT_FALSE(gpus[0].utilization_percent);
  EXPECT_FALSE(gpus[0].memory_percent);
}

TEST_F(MediaVideoTest, GpuPressureQueriesNvidiaSmiAtMostEveryThreeSeconds) {
  timekeeping::ManualClock clock(1700000000);
  support::TempDir dir;
  MediaTools tools = debian_tools();
  tools.clock = &clock;
  EXPECT_FALSE(wait(tools.gpu_pressure()));  // no nvidia-smi: nothing is run

  const fs::path count = dir.file("count");
  // The script exits with 9 unless its arguments match to the letter, so a changed query fails
  // here. Its memory figures, 2048 of 8192, become the expected 25 percent, and the upper-case
  // UUID comes back in lower case.
  tools.nvidia_smi =
      MediaTool{support::write_script(
                    dir.file("nvidia-smi"),
                    "echo x >> " + count.string() +
                        "\n[ \"$*\" = '--query-gpu=index,uuid,utilization.gpu,"
                        "memory.used,memory.total --format=csv,noheader,nounits' ] || exit 9\n"
                        "echo '0, GPU-AAAAAAAA-0000-0000-0000-000000000000, 37, 2048, "
                        "8192'\n"),
                std::nullopt};
  const std::vector<Pressure> expected = {{kUuidA, 0, 37, 25}};
  EXPECT_EQ(wait(tools.gpu_pressure()), expected);
  // At two seconds old the first answer is reused, so the count file keeps its single line. One
  // second later the answer is three seconds old and the script runs again.
  clock.advance(2s);
  EXPECT_EQ(wait(tools.gpu_pressure()), expected);
  EXPECT_EQ(read_file(count), "x\n");
  clock.advance(1s);
  EXPECT_EQ(wait(tools.gpu_pressure()), expected);
  EXPECT_EQ(read_file(count), "x\nx\n");

  // A failed query is remembered as no readings.
  tools.nvidia_smi->path = support::write_script(dir.file("broken"), "echo garbage\n");
  // The last reading must reach three seconds, or the cached good answer would hide the broken
  // script. The failure then replaces the old readings and is stamped with the present time, just
  // as a good answer would be.
  clock.advance(3s);
  EXPECT_FALSE(wait(tools.gpu_pressure()));
  std::lock_guard lock(tools.pressure->mutex);
  EXPECT_FALSE(tools.pressure->cache.readings);
  EXPECT_EQ(tools.pressure->cache.fetched_at, clock.now_steady());
}

// --- inspection -----------------------------------------------------------------------------

std::string probe_json(const std::string& streams, const std::string& duration = "\"1.5\"") {
  // The duration is pasted in as it stands, so a caller supplies its own quotes: the default is a
  // JSON string, while a bare 1.5 becomes a number, which one case below needs.
  return "{\"streams\":[" + streams + "],\"format\":{\"duration\":" + duration + "}}";
}

// The rate 30000/1001 is about 29.97 frames per second, which the 720p output profile accepts.
const std::string kVideo =
    "{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":1280,\"height\":720,"
    "\"pix_fmt\":\"yuv420p\",\"avg_frame_rate\":\"30000/1001\"}";
const std::string kAudio =
    "{\"codec_type\":\"audio\",\"codec_name\":\"aac\",\"channels\":2,\"sample_rate\":\"48000\"}";

TEST(ParseProbe, ReadsAReport) {
  const media_video::ProbeReport report =
      media_video::parse_probe(probe_json(kVideo + "," + kAudio),
                               media_video::ProbeMode::rendered(media_video::OutputProfile::p720));
  EXPECT_EQ(report.video_codec, "h264");
  EXPECT_EQ(report.pixel_format, "yuv420p");
  EXPECT_EQ(report.audio_codec, "aac");
  EXPECT_EQ(report.width, 1280u);
  EXPECT_EQ(report.height, 720u);
  EXPECT_EQ(report.duration_seconds, 1.5);
}

// Input mode describes a file as received, rendered mode the result of an encode. Two video
// streams pass the first and fail the second, which also checks codec, size, frame rate and audio
// against what a browser and the profile take.
TEST(ParseProbe, RulesOfBothModes) {
  const auto input = media_video::ProbeMode::input();
  const auto output = media_video::ProbeMode::rendered(media_video::OutputProfile::p720);
  std::string nine;
  // The comma goes before each stream but the first. Nine streams are refused, and an empty list
  // gets the same message.
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + kVideo;
  const std::string mono =
      "{\"codec_type\":\"audio\",\"codec_name\":\"aac\",\"channels\":1,\"sample_rate\":\"44100\"}";
  struct Case {
    std::string json;
    media_video::ProbeMode mode;
    std::string outcome;
  };
  // An empty outcome means that parsing threw nothing. A duration of 600.1 seconds passes and
  // 600.2 doesn't; zero, negative, NaN and infinite values count as over the limit too. The size
  // 4000 by 4001 makes 16004000 pixels, just over the 16000000 that input_arguments gives FFmpeg.
  // A height of 1.0 is refused because it isn't a JSON integer. The rate 0/0 has the right form
  // but no usable value, while 30 without a slash can't be read as a rate, hence the two messages.
  const std::vector<Case> cases = {
      {"{\"format\":{}}", input, "missing media streams"},
      {probe_json(""), input, "too many media streams"},
      {probe_json(nine), input, "too many media streams"},
      {probe_json(kAudio), input, "invalid video streams"},
      {probe_json(kVideo + "," + kVideo), input, ""},
      {probe_json(kVideo + "," + kVideo), output, "invalid video streams"},
      {probe_json(kVideo, "\"600.1\""), input, ""},
      {probe_json(kVideo, "\"600.2\""), input, "video duration exceeds limit"},
      {probe_json(kVideo, "\"0\""), input, "video duration exceeds limit"},
      {probe_json(kVideo, "\"-1\""), input, "video duration exceeds limit"},
      {probe_json(kVideo, "\"NaN\""), input, "video duration exceeds limit"},
      {probe_json(kVideo, "\"inf\""), input, "video duration exceeds limit"},
      {probe_json(kVideo, "1.5"), input, "video duration unavailable"},
      {probe_json("{\"codec_type\":\"video\",\"width\":4000,\"height\":4001}"), input,
       "video dimensions exceed limit"},
      {probe_json("{\"codec_type\":\"video\",\"width\":-1,\"height\":1}"), input,
       "invalid video width"},
      {probe_json("{\"codec_type\":\"video\",\"width\":2,\"height\":1.0}"), input,
       "invalid video height"},
      {probe_json("{\"codec_type\":\"video\",\"width\":2,\"height\":2}"), input,
       "video codec unavailable"},
      {probe_json(kVideo + "," + mono), output, "output audio is not browser-compatible AAC"},
      {probe_json(kVideo + "," + kAudio + "," + kAudio), output, "unexpected output streams"},
      {probe_json(kVideo + ",{\"codec_type\":\"data\"}"), output, "unexpected output streams"},
      {probe_json("{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":1280,\"height\":"
                  "720,\"pix_fmt\":\"yuv420p\",\"avg_frame_rate\":\"60/1\"}"),
       output, "output frame rate exceeds profile"},
      {probe_json("{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":1280,\"height\":"
                  "720,\"pix_fmt\":\"yuv420p\",\"avg_frame_rate\":\"0/0\"}"),
       output, "output frame rate exceeds profile"},
      {probe_json("{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":1280,\"height\":"
                  "720,\"pix_fmt\":\"yuv420p\",\"avg_frame_rate\":\"30\"}"),
       output, "output frame rate unavailable"},
      {probe_json("{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":1920,\"height\":"
                  "1080,\"pix_fmt\":\"yuv420p\",\"avg_frame_rate\":\"30/1\"}"),
       output, "output dimensions exceed profile"},
      {probe_json("{\"codec_type\":\"video\",\"codec_name\":\"hevc\",\"width\":1280,\"height\":"
                  "720,\"pix_fmt\":\"yuv420p\",\"avg_frame_rate\":\"30/1\"}"),
       output, "output is not browser-compatible H264"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::failure_chain([&] { media_video::parse_probe(c.json, c.mode); }), c.outcome)
        << c.json;
  }
  // The text for malformed JSON isn't fixed here, only that there is a failure.
  EXPECT_NE(support::failure_chain([&] { media_video::parse_probe("{", input); }), "");
}

TEST(InputArguments, OpenOneFileSafely) {
  EXPECT_EQ(media_video::input_arguments(media_video::Container::matroska, "/s/in"),
            (std::vector<std::string>{"-protocol_whitelist", "file", "-format_whitelist",
                                      "mov,matroska,webm", "-probesize", "5242880",
                                      "-analyzeduration", "2000000", "-threads", "2", "-max_pixels",
                                      "16000000", "-f", "matroska", "-i", "/s/in"}));
  const std::vector<std::string> mov =
      media_video::input_arguments(media_video::Container::iso_bmff, "/s/in\xff");
  // The first twelve entries are six options with their values, checked above for Matroska. The
  // two extra switches keep a MOV file from pulling in other files through its data references.
  // They must stand before -i to apply to this input. The byte 0xff isn't UTF-8 and becomes U+FFFD
  // in the argument.
  EXPECT_EQ(std::vector<std::string>(mov.begin() + 12, mov.end()),
            (std::vector<std::string>{"-f", "mov", "-enable_drefs", "0", "-use_absolute_path", "0",
                                      "-i", "/s/in\xef\xbf\xbd"}));
}

TEST(ScratchDirectory, PrivateAndRemovedWhenReleased) {
  support::TempDir parent;
  fs::path made;
  {
    media_video::ScratchDirectory scratch = media_video::scratch_directory(parent.path());
    made = scratch.path();
    EXPECT_EQ(made.parent_path(), parent.path());
    // The name is the twelve characters of the prefix plus six more, which makes 18. Without a
    // parent, the four of .tmp plus six make 10.
    EXPECT_EQ(made.filename().string().rfind("media-probe-", 0), 0u);
    EXPECT_EQ(made.filename().string().size(), 18u);
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(made));
  {
    media_video::ScratchDirectory scratch = media_video::scratch_directory(std::nullopt);
    EXPECT_EQ(scratch.path().filename().string().rfind(".tmp", 0), 0u);
    EXPECT_EQ(scratch.path().filename().string().size(), 10u);
  }
  ::chmod(parent.path().c_str(), 0750);
  // Mode 0750 opens the parent to its group, which is already enough for a refusal.
  EXPECT_EQ(support::failure_chain([&] { media_video::scratch_directory(parent.path()); }),
            "media spool must be private");
  EXPECT_EQ(support::failure_chain([&] { media_video::scratch_directory(parent.file("missing")); }),
            "No such file or directory");
}

}  // namespace
