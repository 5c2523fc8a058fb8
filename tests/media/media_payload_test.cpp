// The video payload rules and the container sniffing of a stored input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "media/media_video.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using media_video::Container;
using media_video::OutputProfile;
using media_video::RenderTarget;

constexpr std::string_view kTranscode = "media.video-transcode.v1";
constexpr std::string_view kPoster = "media.video-poster.v1";

const std::string kArtifact =
    R"({"id":"0b9a1c1e-2f54-4c7e-9d36-5a1f0e3c2b7d","size":1024,)"
    R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","mime":"video/mp4"})";

// The payload with `rest` (members after the artifact, each with its leading comma).
std::string payload(const std::string& rest, const std::string& artifact = kArtifact) {
  return R"({"input_artifact":)" + artifact + rest + "}";
}

// The artifact with one member's text replaced.
std::string artifact_with(const std::string& key, const std::string& value) {
  std::string text = kArtifact;
  const std::size_t at = text.find("\"" + key + "\":") + key.size() + 3;
  const std::size_t end = text.find_first_of(",}", at);
  return text.replace(at, end - at, value);
}

std::string failure(std::string_view kind, const std::string& text) {
  return support::failure_chain([&] { media_video::parse_spec(kind, json::parse(text)); });
}

TEST(ParseSpec, ValidPayloads) {
  EXPECT_EQ(
      media_video::parse_spec(kTranscode, json::parse(payload(R"(,"profile":"mp4-h264-720p")"))),
      RenderTarget::transcode(OutputProfile::p720));
  EXPECT_EQ(
      media_video::parse_spec(kTranscode, json::parse(payload(R"(,"profile":"mp4-h264-1080p")"))),
      RenderTarget::transcode(OutputProfile::p1080));
  EXPECT_EQ(media_video::parse_spec(kPoster, json::parse(payload(R"(,"time_seconds":600)"))),
            RenderTarget::poster(600));
  EXPECT_EQ(media_video::parse_spec(kPoster, json::parse(payload(R"(,"time_seconds":0)"))),
            RenderTarget::poster(0));
  // Every accepted input type, and the size bounds.
  for (const char* mime : {"video/mp4", "video/webm", "video/quicktime", "video/x-matroska",
                           "application/octet-stream"}) {
    const std::string artifact = artifact_with("mime", std::string("\"") + mime + "\"");
    EXPECT_NO_THROW(
        media_video::parse_spec(kPoster, json::parse(payload(R"(,"time_seconds":1)", artifact))))
        << mime;
  }
  EXPECT_NO_THROW(media_video::parse_spec(
      kPoster, json::parse(payload(R"(,"time_seconds":1)", artifact_with("size", "1")))));
  EXPECT_NO_THROW(media_video::parse_spec(
      kPoster, json::parse(payload(R"(,"time_seconds":1)", artifact_with("size", "100663296")))));
}

TEST(ParseSpec, TheFirstFailingRuleDecides) {
  struct Case {
    std::string_view kind;
    std::string text;
    std::string message;
  };
  const std::string profile = R"(,"profile":"mp4-h264-720p")";
  const std::vector<Case> cases = {
      {kTranscode, "[1,2]", "invalid media job"},
      {kTranscode, R"("text")", "invalid media job"},
      {kTranscode, payload(""), "invalid media job fields"},
      {kTranscode, payload(profile + R"(,"output_delivery":{})"), "invalid media job fields"},
      {kTranscode, payload(profile + R"(,"extra":1)"), "invalid media job fields"},
      {kTranscode, R"({"profile":"mp4-h264-720p","input":1})", "invalid media job fields"},
      {kTranscode, payload(R"(,"input_artifact":1)"), "invalid media job fields"},
      {kTranscode, payload(profile, "[1]"), "invalid input artifact"},
      {kTranscode, payload(profile, R"({"id":"a","size":1,"sha256":"b"})"),
       "invalid artifact fields"},
      {kTranscode, payload(profile, artifact_with("id", "1").insert(1, R"("x":1,)")),
       "invalid artifact fields"},
      {kTranscode,
       payload(profile, artifact_with("id", R"("0B9A1C1E-2F54-4C7E-9D36-5A1F0E3C2B7D")")),
       "invalid artifact identity"},
      {kTranscode, payload(profile, artifact_with("id", R"("0b9a1c1e2f544c7e9d365a1f0e3c2b7d")")),
       "invalid artifact identity"},
      {kTranscode, payload(profile, artifact_with("id", "7")), "invalid artifact identity"},
      {kTranscode, payload(profile, artifact_with("size", "0")), "invalid artifact size"},
      {kTranscode, payload(profile, artifact_with("size", "100663297")), "invalid artifact size"},
      {kTranscode, payload(profile, artifact_with("size", "1.0")), "invalid artifact size"},
      {kTranscode, payload(profile, artifact_with("size", "-1")), "invalid artifact size"},
      {kTranscode, payload(profile, artifact_with("size", R"("1")")), "invalid artifact size"},
      {kTranscode, payload(profile, artifact_with("sha256", R"("ab")")), "invalid artifact digest"},
      {kTranscode, payload(profile, artifact_with("sha256", "\"" + std::string(64, 'A') + "\"")),
       "invalid artifact digest"},
      {kTranscode, payload(profile, artifact_with("mime", R"("video/avi")")),
       "unsupported input type"},
      {kTranscode, payload(profile, artifact_with("mime", "1")), "unsupported input type"},
      {kTranscode, payload(R"(,"profile":"mp4-h264-4k")"), "unsupported video profile"},
      {kTranscode, payload(R"(,"time_seconds":1)"), "unsupported video profile"},
      {kPoster, payload(profile), "invalid poster timestamp"},
      {kPoster, payload(R"(,"time_seconds":601)"), "invalid poster timestamp"},
      {kPoster, payload(R"(,"time_seconds":-1)"), "invalid poster timestamp"},
      {kPoster, payload(R"(,"time_seconds":1.5)"), "invalid poster timestamp"},
      {"media.image-preview.v1", payload(profile), "unsupported media kind"},
      // The artifact is checked before the kind.
      {"media.image-preview.v1", payload(profile, artifact_with("size", "0")),
       "invalid artifact size"},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(failure(entry.kind, entry.text), entry.message) << entry.text;
  }
}

TEST(ParseSpec, OnlyTheTwoVideoKindsAreVideo) {
  EXPECT_TRUE(media_video::is_video("media.video-poster.v1"));
  EXPECT_TRUE(media_video::is_video("media.video-transcode.v1"));
  EXPECT_FALSE(media_video::is_video("media.image-preview.v1"));
  EXPECT_FALSE(media_video::is_video("media.video-poster.v2"));
}

// --- the container of a stored input --------------------------------------------------------

class ContainerTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& bytes) {
    const fs::path path = dir_.file("input-" + std::to_string(count_++));
    support::write_private_file(path, bytes);
    return path;
  }

  support::TempDir dir_;
  int count_ = 0;
};

TEST_F(ContainerTest, ToldByTheFirstBytes) {
  for (const char* box : {"ftyp", "moov", "mdat", "free", "wide"}) {
    EXPECT_EQ(media_video::container(file(std::string("\0\0\0\x18", 4) + box + "isom")),
              Container::iso_bmff)
        << box;
  }
  EXPECT_EQ(media_video::container(file("\x1A\x45\xDF\xA3")), Container::matroska);
  EXPECT_EQ(media_video::container(file("\x1A\x45\xDF\xA3 and the rest of a header")),
            Container::matroska);
}

TEST_F(ContainerTest, UnknownAndShortFilesAreRefused) {
  // Eleven bytes are one short of what a box tag needs.
  EXPECT_EQ(support::failure_chain(
                [&] { media_video::container(file(std::string("\0\0\0\x18", 4) + "ftypiso")); }),
            "unsupported media container");
  EXPECT_EQ(support::failure_chain([&] { media_video::container(file("\x1A\x45\xDF")); }),
            "unsupported media container");
  EXPECT_EQ(support::failure_chain([&] { media_video::container(file("RIFF....AVI LIST")); }),
            "unsupported media container");
}

TEST_F(ContainerTest, TheFileMustBePrivate) {
  const fs::path path = file("\x1A\x45\xDF\xA3");
  fs::permissions(path, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(support::failure_chain([&] { media_video::container(path); }),
            "invalid private media file");
  EXPECT_EQ(support::failure_chain([&] { media_video::container("relative/input"); }),
            "media file path must be absolute");
}

}  // namespace
