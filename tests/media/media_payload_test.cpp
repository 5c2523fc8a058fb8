// The media job parse (the video request's media rules under their media name) and the container
// sniffing of a stored input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "media/media_video.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/video_payload.hpp"

namespace {

namespace fs = std::filesystem;
using media_video::Container;
using media_video::OutputProfile;
using media_video::RenderTarget;

constexpr std::string_view kTranscode = "media.video-transcode.v1";
constexpr std::string_view kPoster = "media.video-poster.v1";

using support::kVideoArtifact;
using support::payload_text;

// The JSON is parsed inside the callable as well, so malformed text would surface through the same
// string as a refused spec.
std::string failure(std::string_view kind, const std::string& text) {
  return support::failure_chain([&] { media_video::parse_spec(kind, json::parse(text)); });
}

// The poster cases sit on both sides of the limit: second 600 parses and 601 is refused.
TEST(ParseSpec, IsTheMediaRuleOfTheVideoRequest) {
  EXPECT_EQ(media_video::parse_spec(kTranscode,
                                    json::parse(payload_text(R"(,"profile":"mp4-h264-1080p")"))),
            RenderTarget::transcode(OutputProfile::p1080));
  EXPECT_EQ(media_video::parse_spec(kPoster, json::parse(payload_text(R"(,"time_seconds":600)"))),
            RenderTarget::poster(600));
  EXPECT_EQ(failure(kTranscode, payload_text(R"(,"profile":"mp4-h264-4k")")),
            "unsupported video profile");
  EXPECT_EQ(failure(kPoster, payload_text(R"(,"time_seconds":601)")), "invalid poster timestamp");
}

// The match covers the whole name with its version, so a poster kind ending in .v2 is not video.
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
    // The counter gives each file in a test its own name, input-0, then input-1, so a loop can
    // write several without overwriting.
    const fs::path path = dir_.file("input-" + std::to_string(count_++));
    support::write_private_file(path, bytes);
    return path;
  }

  support::TempDir dir_;
  int count_ = 0;
};

TEST_F(ContainerTest, ToldByTheFirstBytes) {
  for (const char* box : {"ftyp", "moov", "mdat", "free", "wide"}) {
    // The length 4 is needed because the literal starts with a NUL, which would otherwise end the
    // string at once. The file is 4 + 4 + 4 = 12 bytes while its size field says 0x18, or 24, so
    // the tag at offset 4 decides and the box need not be complete.
    EXPECT_EQ(media_video::container(file(std::string("\0\0\0\x18", 4) + box + "isom")),
              Container::iso_bmff)
        << box;
  }
  // Four bytes are enough here; the twelve-byte minimum belongs to the box tags.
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
  // Sixteen bytes, so this one is refused for its content and not for its length.
  EXPECT_EQ(support::failure_chain([&] { media_video::container(file("RIFF....AVI LIST")); }),
            "unsupported media container");
}

TEST_F(ContainerTest, TheFileMustBePrivate) {
  const fs::path path = file("\x1A\x45\xDF\xA3");
  // The bytes are a valid Matroska signature and the bit is added to the existing mode, so the
  // refusal comes from the permissions.
  fs::permissions(path, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(support::failure_chain([&] { media_video::container(path); }),
            "invalid private media file");
  EXPECT_EQ(support::failure_chain([&] { media_video::container("relative/input"); }),
            "media file path must be absolute");
}

}  // namespace
