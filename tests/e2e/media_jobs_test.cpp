// Video jobs end to end: the real velnor-compute coordinator and worker on loopback, inputs made by
// ffmpeg from its lavfi sources and uploaded by the producer, posters and transcodes rendered by
// the worker's ffmpeg, delivered through the coordinator and checked with ffprobe; renders that
// cannot succeed reach the producer only as the one fixed failure sentence.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "protocol/artifact_descriptor.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/media_clips.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::HttpAnswer;

// Drives video jobs as a producer would, over HTTP against two child processes. start() has to
// come first: it launches the coordinator, then the worker, and waits until the status view shows
// the video offer. From there submit() uploads an input under a fresh id and posts a job with that
// same id, finish() polls the job's view, and output() fetches the rendered file for ffprobe.
// post_job() is the shared step underneath, called directly where a refusal is expected. The
// fixture's setup supplies the port and the tokens for these requests.
constexpr const char* kNode = "node-a";
constexpr std::string_view kTranscode = "media.video-transcode.v1";
constexpr std::string_view kPoster = "media.video-poster.v1";
constexpr std::string_view kFailure = "computation failed or exceeded configured limits";

class MediaEndToEnd : public ::testing::Test {
 protected:
  MediaEndToEnd() {
    setup.capabilities = {"sha256", "text_stats", std::string(kTranscode), std::string(kPoster)};
    // A failed render is final, so the producer sees its error at once.
    setup.write_config("max_attempts = 1\n");
  }

  // The worker is killed outright, while the coordinator gets SIGTERM and up to 30 s to leave; its
  // exit code is not checked here. Either pointer is still null if start() stopped at a failed
  // assertion, hence the two tests.
  void TearDown() override {
    if (worker) worker->send_signal(SIGKILL);
    if (coordinator) {
      coordinator->send_signal(SIGTERM);
      coordinator->wait_exit(30s);
    }
  }

  // Returns void because the ASSERT_ macros leave a function with a plain return. The worker is
  // launched after the coordinator listens, so its first requests find an open port.
  void start() {
    coordinator = std::make_unique<BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*coordinator)) << coordinator->stderr_text();
    const fs::path config =
        setup.write_worker_config(kNode, "media worker", "slots = 2\n", {.video_processing = true});
    worker = std::make_unique<BackgroundProcess>(support::CoordinatorSetup::worker_command(config));
    ASSERT_TRUE(worker->wait_for_stderr(setup.worker_started_line(), 240s))
        << worker->stderr_text();
    // Video jobs are admitted only once the worker's heartbeat has offered them.
    ASSERT_TRUE(offers_video(120s)) << worker->stderr_text();
  }

  // Reads the status view every 200 ms until node-a is online, lists the transcode kind and has a
  // non-null worker_capacity. An answer other than 200 counts as not yet; false means the limit
  // ran out. Only the transcode kind is looked for, not the poster kind.
  bool offers_video(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const HttpAnswer answer = setup.send("GET", "/v1/status", setup.observer_token);
      if (answer.status == 200) {
        const boost::json::value status = boost::json::parse(answer.body);
        for (const boost::json::value& node : status.at("nodes").as_array()) {
          if (node.at("id") != kNode || !node.at("online").as_bool()) continue;
          for (const boost::json::value& kind : node.at("capabilities").as_array()) {
            // data() passes no length, so the comparison relies on the terminating zero;
            // kTranscode has one because it views a whole string literal.
            if (kind == kTranscode.data() && !node.at("worker_capacity").is_null()) return true;
          }
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Uploads `bytes` as the input of job `job`; answers its descriptor.
  ArtifactDescriptor upload(const std::string& job, const std::string& bytes,
                            const std::string& mime = "video/mp4") {
    // Size and hash are computed from the bytes being sent, and the job's id doubles as the
    // artifact's id. The same hash goes into the upload header and, through the returned
    // descriptor, into the job's payload, so the two agree.
    const ArtifactDescriptor input{job, bytes.size(), codec::hex_digest(crypto::sha256(bytes)),
                                   mime};
    const support::HttpFields fields = {support::bearer(setup.producer_token),
                                        {"Content-Type", mime},
                                        {"X-Velnor-SHA256", input.sha256}};
    const HttpAnswer answer = support::http_exchange(
        setup.port(), support::request_text("PUT", "/v1/artifacts/inputs/" + job, fields, bytes),
        60s);
    // Integer division accepts any 2xx: 201 / 100 is 2. EXPECT rather than ASSERT, since a
    // function that returns a value cannot use ASSERT.
    EXPECT_EQ(answer.status / 100, 2) << answer.body;
    return input;
  }

  // Uploads the input of job `id` and submits the job, of `kind` with the members `rest`.
  HttpAnswer post_job(const std::string& id, std::string_view kind, const std::string& bytes,
                      const std::string& rest) {
    // The input goes up before the job is posted, because the payload names it by its descriptor.
    const ArtifactDescriptor input = upload(id, bytes);
    // `rest` is pasted right behind the descriptor, so it must be empty or begin with a comma:
    // `,"time_seconds":2` gives {"input_artifact":{...},"time_seconds":2}.
    const std::string payload = "{\"input_artifact\":" + json::to_text(input) + rest + "}";
    const std::string body =
        R"({"id":")" + id + R"(","kind":")" + std::string(kind) + R"(","payload":)" + payload + "}";
    return setup.send("POST", "/v1/jobs", setup.producer_token, body);
  }

  // Uploads the input and submits a job of `kind` on it with the members `rest`; answers its id.
  std::string submit(std::string_view kind, const std::string& bytes, const std::string& rest) {
    const std::string id = codec::new_uuid_v4();
    const HttpAnswer answer = post_job(id, kind, bytes, rest);
    EXPECT_EQ(answer.status, 202) << answer.body << worker->stderr_text();
    return id;
  }

  // Polls the job until it is completed or failed; answers the last view.
  boost::json::value finish(const std::string& id, std::chrono::seconds limit = 300s) {
    // The deadline is looked at after the status, so at least one request is made. When time runs
    // out the unfinished view is returned without a failure, and callers must check its status
    // themselves.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const HttpAnswer answer = setup.send("GET", "/v1/jobs/" + id, setup.producer_token);
      EXPECT_EQ(answer.status, 200) << answer.body;
      boost::json::value view = boost::json::parse(answer.body);
      const boost::json::value& status = view.at("status");
      if (status == "completed" || status == "failed" ||
          std::chrono::steady_clock::now() >= deadline) {
        return view;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  // Downloads the job's output into a file of the test's own.
  fs::path output(const std::string& id, const std::string& name) {
    const HttpAnswer answer =
        support::http_exchange(setup.port(),
                               support::request_text("GET", "/v1/artifacts/outputs/" + id,
                                                     {support::bearer(setup.producer_token)}),
                               60s);
    // The body is a binary file when things go well, so a failure message prints at most its first
    // 200 bytes.
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 200);
    const fs::path path = files.file(name);
    support::write_private_file(path, answer.body);
    return path;
  }

  // Declared first and so destroyed last: both process objects and the temporary files go before
  // the setup.
  support::CoordinatorSetup setup{{kNode}};
  support::TempDir files;
  std::unique_ptr<BackgroundProcess> coordinator;
  std::unique_ptr<BackgroundProcess> worker;
};

TEST_F(MediaEndToEnd, PostersAndTranscodesAreRenderedAndDelivered) {
  start();
  support::ClipSpec spec;
  // The source differs from what the transcodes must yield: 60 frames a second against 30, and
  // 44100 Hz audio against 48000. A file passed through unchanged would fail the checks below.
  spec.width = 1920;
  spec.height = 1080;
  spec.rate = 60;
  spec.seconds = "3";
  spec.audio_rates = {44100};
  const std::string clip = support::read_file(support::make_clip(files.file("clip.mp4"), spec));

  // A CPU-only worker has one video slot, and a video job is admitted only into a free one: the
  // jobs go one after the other.

  struct Expected {
    std::string profile;
    std::int64_t width;
    std::int64_t height;
  };
  // The 720p profile must scale the clip by two thirds (1920 to 1280, 1080 to 720); the 1080p one
  // must keep its size.
  for (const Expected& expected :
       {Expected{"mp4-h264-720p", 1280, 720}, Expected{"mp4-h264-1080p", 1920, 1080}}) {
    const std::string id = submit(kTranscode, clip, R"(,"profile":")" + expected.profile + R"(")");
    const boost::json::value view = finish(id);
    // ASSERT, because a failed job's result is null and as_object() below would throw on it,
    // hiding the job's error.
    ASSERT_EQ(view.at("status"), "completed") << view << worker->stderr_text();
    const boost::json::object& result = view.at("result").as_object();
    EXPECT_EQ(result.at("profile"), expected.profile.c_str());
    EXPECT_EQ(result.at("execution_backend"), "cpu");
    EXPECT_FALSE(result.contains("gpu_device_id"));
    const fs::path file = output(id, expected.profile + ".mp4");
    const std::string bytes = support::read_file(file);
    // Ties the delivered file to the result: the hash of the downloaded bytes must equal the one
    // in the descriptor.
    EXPECT_EQ(result.at("output_artifact").at("sha256"),
              codec::hex_digest(crypto::sha256(bytes)).c_str());
    EXPECT_EQ(result.at("output_artifact").at("mime"), "video/mp4");

    const boost::json::object probed = support::probe_file(file);
    const std::vector<boost::json::object> videos = support::streams_of(probed, "video");
    const std::vector<boost::json::object> audios = support::streams_of(probed, "audio");
    // Exactly one stream of each type is required before element 0 is read.
    ASSERT_EQ(videos.size(), 1u);
    ASSERT_EQ(audios.size(), 1u);
    EXPECT_EQ(videos[0].at("codec_name"), "h264");
    EXPECT_EQ(videos[0].at("pix_fmt"), "yuv420p");
    EXPECT_EQ(videos[0].at("width"), expected.width);
    EXPECT_EQ(videos[0].at("height"), expected.height);
    EXPECT_EQ(videos[0].at("avg_frame_rate"), "30/1");
    EXPECT_EQ(audios[0].at("codec_name"), "aac");
    // ffprobe prints the sample rate and the duration as JSON strings, but width and height as
    // numbers; hence the quotes here and stod below.
    EXPECT_EQ(audios[0].at("sample_rate"), "48000");
    const double duration = std::stod(std::string(probed.at("format").at("duration").as_string()));
    // Accepts 2 to 4 seconds, leaving room for container and audio padding around the 3-second
    // clip.
    EXPECT_NEAR(duration, 3.0, 1.0);
  }

  // Second 2 lies inside the 3-second clip, so there is a frame to take.
  const std::string poster = submit(kPoster, clip, R"(,"time_seconds":2)");
  const boost::json::value view = finish(poster);
  ASSERT_EQ(view.at("status"), "completed") << view << worker->stderr_text();
  EXPECT_EQ(view.at("result").at("time_seconds"), 2);
  EXPECT_EQ(view.at("result").at("output_artifact").at("mime"), "image/jpeg");
  const boost::json::object probed = support::probe_file(output(poster, "poster.jpg"));
  const std::vector<boost::json::object> frames = support::streams_of(probed, "video");
  // ffprobe reports a JPEG as a single video stream with the mjpeg codec.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("codec_name"), "mjpeg");
  // A third of the 1920x1080 source on both sides, so the 16:9 shape is kept.
  EXPECT_EQ(frames[0].at("width"), 640);
  EXPECT_EQ(frames[0].at("height"), 360);
}

TEST_F(MediaEndToEnd, RendersThatCannotSucceedFailWithTheFixedSentence) {
  start();
  support::ClipSpec spec;
  spec.seconds = "2";
  const std::string clip = support::read_file(support::make_clip(files.file("clip.mp4"), spec));
  struct Case {
    std::string_view kind;
    std::string input;
    std::string rest;
  };
  // Both jobs pass upload and admission, as submit() expects 202, and fail later: one asks for
  // second 5 of a 2-second clip, the other sends 4096 letters labelled as video/mp4.
  for (const Case& failing :
       {Case{kPoster, clip, R"(,"time_seconds":5)"},
        Case{kTranscode, std::string(4096, 'x'), R"(,"profile":"mp4-h264-720p")"}}) {
    const boost::json::value view = finish(submit(failing.kind, failing.input, failing.rest));
    ASSERT_EQ(view.at("status"), "failed") << view << worker->stderr_text();
    EXPECT_EQ(view.at("error"), kFailure.data());
    EXPECT_TRUE(view.at("result").is_null());
  }
  // The worker keeps nothing of either job in its spool.
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(setup.directory().file("worker/worker.artifacts"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("artifact-render-")) << entry.path();
  }
}

TEST_F(MediaEndToEnd, AJobTheMediaRulesRefuseIsNotStoredAndHoldsNoVideoSlot) {
  start();
  support::ClipSpec spec;
  spec.seconds = "2";
  const std::string clip = support::read_file(support::make_clip(files.file("clip.mp4"), spec));
  // Both values are refused when the job is posted, unlike second 5 of a 2-second clip in the test
  // above, which was admitted and failed in the render.
  for (const auto& [kind, rest] : {std::pair{kTranscode, std::string(R"(,"profile":"720p")")},
                                   std::pair{kPoster, std::string(R"(,"time_seconds":601)")}}) {
    const std::string refused = codec::new_uuid_v4();
    // post_job() instead of submit(), which would report the 400 as a failure.
    const HttpAnswer answer = post_job(refused, kind, clip, rest);
    EXPECT_EQ(answer.status, 400) << kind;
    EXPECT_EQ(answer.body, R"({"error":"artifact transfer unavailable or invalid"})");
    // The input was uploaded under this id, yet no job may be found under it.
    EXPECT_EQ(setup.send("GET", "/v1/jobs/" + refused, setup.producer_token).status, 404);
  }
  // The worker's one video slot stayed free: the next transcode is queued and completes.
  const boost::json::value view = finish(submit(kTranscode, clip, R"(,"profile":"mp4-h264-720p")"));
  EXPECT_EQ(view.at("status"), "completed") << view << worker->stderr_text();
}

}  // namespace
