// The video request: the payload decoded once into its parts, and the media rules over them.
#include "protocol/video_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/errors.hpp"
#include "support/video_payload.hpp"

namespace {

using video_request::OutputProfile;
using video_request::RenderTarget;

// Both kinds are run through the same artifact checks; they differ in the one extra member they
// read, `profile` here and `time_seconds` for the poster.
constexpr std::string_view kTranscode = "media.video-transcode.v1";
constexpr std::string_view kPoster = "media.video-poster.v1";

using support::kVideoArtifact;
using support::payload_text;

// The artifact with one member's text replaced.
std::string artifact_with(const std::string& key, const std::string& value) {
  // The replacement works on the text, so a case can put in values that a typed builder would not
  // produce, such as `1.0` or a number in place of a string. The key must be present in the
  // artifact.
  std::string text = kVideoArtifact;
  // The offset of 3 covers the two quotes and the colon: for `size` the match is 7 characters
  // long, so `at` lands on the first character of the value.
  const std::size_t at = text.find("\"" + key + "\":") + key.size() + 3;
  // The old value ends at the next comma or closing brace, which also serves the last member. An
  // old value holding either character would be cut short. The new value goes in as raw JSON, so
  // strings must bring their own quotes.
  const std::size_t end = text.find_first_of(",}", at);
  return text.replace(at, end - at, value);
}

// Parsing happens inside the callable too, so the helper sees an error from either step and a
// mistyped case shows up as a wrong message.
std::string failure(std::string_view kind, const std::string& text) {
  return support::failure_chain([&] { video_request::render_target(kind, json::parse(text)); });
}

// --- the media rules ------------------------------------------------------------------------

TEST(RenderTarget, ValidPayloads) {
  // The first argument of `payload_text` is spliced in after the artifact, inside the same object,
  // which is why each extra member starts with its own comma.
  EXPECT_EQ(video_request::render_target(
                kTranscode, json::parse(payload_text(R"(,"profile":"mp4-h264-720p")"))),
            RenderTarget::transcode(OutputProfile::p720));
  EXPECT_EQ(video_request::render_target(
                kTranscode, json::parse(payload_text(R"(,"profile":"mp4-h264-1080p")"))),
            RenderTarget::transcode(OutputProfile::p1080));
  // 600 and 0 are the two ends of the accepted range, both inclusive; the next test has 601 and -1
  // refused.
  EXPECT_EQ(
      video_request::render_target(kPoster, json::parse(payload_text(R"(,"time_seconds":600)"))),
      RenderTarget::poster(600));
  EXPECT_EQ(
      video_request::render_target(kPoster, json::parse(payload_text(R"(,"time_seconds":0)"))),
      RenderTarget::poster(0));
  // Every accepted input type, and the size bounds.
  for (const char* mime : {"video/mp4", "video/webm", "video/quicktime", "video/x-matroska",
                           "application/octet-stream"}) {
    const std::string artifact = artifact_with("mime", std::string("\"") + mime + "\"");
    EXPECT_NO_THROW(video_request::render_target(
        kPoster, json::parse(payload_text(R"(,"time_seconds":1)", artifact))))
        << mime;
  }
  EXPECT_NO_THROW(video_request::render_target(
      kPoster, json::parse(payload_text(R"(,"time_seconds":1)", artifact_with("size", "1")))));
  // This is the largest accepted size. One more, 100663297, is refused in the next test, and so is
  // 0, one below the smallest.
  EXPECT_NO_THROW(video_request::render_target(
      kPoster,
      json::parse(payload_text(R"(,"time_seconds":1)", artifact_with("size", "100663296")))));
}

// The rows follow the order of the checks: the payload's shape, its members, the artifact's shape
// and members, then id, size, digest and type, and last the rule of the kind. A new rule needs a
// row that breaks it together with a later one if its place in the order matters.
TEST(RenderTarget, TheFirstFailingRuleDecides) {
  struct Case {
    std::string_view kind;
    std::string text;
    std::string message;
  };
  const std::string profile = R"(,"profile":"mp4-h264-720p")";
  // Some rows break two rules to fix their order. The artifact with `x` added also has the number
  // 1 as its id, yet the members are reported, so they are checked before the identity. The
  // payload that repeats `input_artifact` shows that having two members is not enough, and
  // `time_seconds` with a transcode passes the member check and fails at the profile.
  const std::vector<Case> cases = {
      {kTranscode, "[1,2]", "invalid media job"},
      {kTranscode, R"("text")", "invalid media job"},
      {kTranscode, payload_text(""), "invalid media job fields"},
      {kTranscode, payload_text(profile + R"(,"output_delivery":{})"), "invalid media job fields"},
      {kTranscode, payload_text(profile + R"(,"extra":1)"), "invalid media job fields"},
      {kTranscode, R"({"profile":"mp4-h264-720p","input":1})", "invalid media job fields"},
      {kTranscode, payload_text(R"(,"input_artifact":1)"), "invalid media job fields"},
      {kTranscode, payload_text(profile, "[1]"), "invalid input artifact"},
      {kTranscode, payload_text(profile, R"({"id":"a","size":1,"sha256":"b"})"),
       "invalid artifact fields"},
      {kTranscode, payload_text(profile, artifact_with("id", "1").insert(1, R"("x":1,)")),
       "invalid artifact fields"},
      {kTranscode,
       payload_text(profile, artifact_with("id", R"("0B9A1C1E-2F54-4C7E-9D36-5A1F0E3C2B7D")")),
       "invalid artifact identity"},
      {kTranscode,
       payload_text(profile, artifact_with("id", R"("0b9a1c1e2f544c7e9d365a1f0e3c2b7d")")),
       "invalid artifact identity"},
      {kTranscode, payload_text(profile, artifact_with("id", "7")), "invalid artifact identity"},
      {kTranscode, payload_text(profile, artifact_with("size", "0")), "invalid artifact size"},
      {kTranscode, payload_text(profile, artifact_with("size", "100663297")),
       "invalid artifact size"},
      {kTranscode, payload_text(profile, artifact_with("size", "1.0")), "invalid artifact size"},
      {kTranscode, payload_text(profile, artifact_with("size", "-1")), "invalid artifact size"},
      {kTranscode, payload_text(profile, artifact_with("size", R"("1")")), "invalid artifact size"},
      {kTranscode, payload_text(profile, artifact_with("sha256", R"("ab")")),
       "invalid artifact digest"},
      {kTranscode,
       payload_text(profile, artifact_with("sha256", "\"" + std::string(64, 'A') + "\"")),
       "invalid artifact digest"},
      {kTranscode, payload_text(profile, artifact_with("mime", R"("video/avi")")),
       "unsupported input type"},
      {kTranscode, payload_text(profile, artifact_with("mime", "1")), "unsupported input type"},
      {kTranscode, payload_text(R"(,"profile":"mp4-h264-4k")"), "unsupported video profile"},
      {kTranscode, payload_text(R"(,"time_seconds":1)"), "unsupported video profile"},
      {kPoster, payload_text(profile), "invalid poster timestamp"},
      {kPoster, payload_text(R"(,"time_seconds":601)"), "invalid poster timestamp"},
      {kPoster, payload_text(R"(,"time_seconds":-1)"), "invalid poster timestamp"},
      {kPoster, payload_text(R"(,"time_seconds":1.5)"), "invalid poster timestamp"},
      {"media.image-preview.v1", payload_text(profile), "unsupported media kind"},
      // The artifact is checked before the kind.
      {"media.image-preview.v1", payload_text(profile, artifact_with("size", "0")),
       "invalid artifact size"},
  };
  for (const Case& entry : cases) {
    // The rows have no names, so the payload text is printed to tell which one failed.
    EXPECT_EQ(failure(entry.kind, entry.text), entry.message) << entry.text;
  }
}

// --- decoding ---------------------------------------------------------------------------------

const std::string kDeliveryText =
    R"({"version":1,"id":"5a1c2d3e-4f50-4617-8293-a4b5c6d7e8f9","url":"https://a.example/",)"
    R"("token":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","expires_at":9})";

// What reading a part gives: "ok", "absent" (no delivery part) or the failure's message.
template <class T>
std::string outcome(const video_request::Decoded<T>& part) {
  // `get()` throws when the part failed to decode, and an empty message stands for no exception.
  // The "absent" outcome is produced by the caller, which tests the optional before it calls this.
  const std::string message = support::error_of([&part] { part.get(); });
  return message.empty() ? "ok" : message;
}

TEST(VideoRequestDecode, SplitsThePayloadIntoItsParts) {
  struct Case {
    std::string name;
    std::string text;
    // The input artifact stays in the settings as well as being decoded on its own; the delivery
    // is what gets removed.
    std::string settings;  // the media settings as compact text
    std::string delivery;  // outcome of the delivery part, or "absent"
    std::string input;     // outcome of the input part
  };
  const std::string profile = R"("profile":"mp4-h264-720p")";
  // A delivery of null counts as present and fails on its type, so it is not "absent". When the
  // delivery appears twice both copies leave the settings, while a repeated input stays there
  // twice. For the unknown key, the closing brace of the delivery text is cut off so that one more
  // member can be added.
  const std::vector<Case> cases = {
      {"no delivery", payload_text("," + profile), payload_text("," + profile), "absent", "ok"},
      // The delivery is taken out from wherever it stands; the other members keep their order.
      {"delivery between", payload_text(",\"output_delivery\":" + kDeliveryText + "," + profile),
       payload_text("," + profile), "ok", "ok"},
      {"delivery first",
       "{\"output_delivery\":" + kDeliveryText + ",\"input_artifact\":" + kVideoArtifact + "," +
           profile + "}",
       payload_text("," + profile), "ok", "ok"},
      {"delivery given twice",
       payload_text(",\"output_delivery\":" + kDeliveryText + "," + profile +
                    ",\"output_delivery\":" + kDeliveryText),
       payload_text("," + profile), "duplicate field `output_delivery`", "ok"},
      {"delivery null", payload_text(",\"output_delivery\":null"), payload_text(""),
       "invalid type: null, expected struct Delivery", "ok"},
      {"delivery with an unknown key",
       payload_text(",\"output_delivery\":" + kDeliveryText.substr(0, kDeliveryText.size() - 1) +
                    ",\"x\":1}"),
       payload_text(""), "unknown field", "ok"},
      {"not an object", "[1]", "[1]", "absent", "missing field `input_artifact`"},
      {"no input", "{" + profile + "}", "{" + profile + "}", "absent",
       "missing field `input_artifact`"},
      {"input given twice", payload_text(",\"input_artifact\":" + kVideoArtifact),
       payload_text(",\"input_artifact\":" + kVideoArtifact), "absent",
       "duplicate field `input_artifact`"},
      {"input not a descriptor", payload_text("", R"({"id":"x"})"),
       payload_text("", R"({"id":"x"})"), "absent", "missing field `size`"},
      // The descriptor is read for its form only: the media rules judge its values.
      {"input of any values", payload_text("", artifact_with("size", "0")),
       payload_text("", artifact_with("size", "0")), "absent", "ok"},
  };
  for (const Case& entry : cases) {
    // Decoding must not throw in any of these rows: a bad part keeps its failure until it is read,
    // and the settings stay usable beside it.
    const video_request::VideoRequest request = video_request::decode(entry.text);
    EXPECT_EQ(json::compact(request.settings), entry.settings) << entry.name;
    const std::string delivery = request.delivery ? outcome(*request.delivery) : "absent";
    // Expected messages are compared as prefixes, so a row may leave out the detail that follows,
    // as with "unknown field".
    EXPECT_TRUE(delivery.starts_with(entry.delivery)) << entry.name << ": " << delivery;
    const std::string input = outcome(request.input);
    EXPECT_TRUE(input.starts_with(entry.input)) << entry.name << ": " << input;
  }
}

// The lone comma leaves a trailing comma in the object, which is a syntax error. `null` is valid
// JSON without being an object, so it decodes here and any complaint is left to the parts.
TEST(VideoRequestDecode, OnlyTextThatIsNotJsonFails) {
  EXPECT_THROW(video_request::decode(""), json::DecodeError);
  EXPECT_THROW(video_request::decode(payload_text(",")), json::DecodeError);
  EXPECT_NO_THROW(video_request::decode("null"));
}

// Neither 1 nor 2 is a delivery object, yet the repetition is what gets reported. Reading twice
// shows that the stored failure is not used up by the first read.
TEST(VideoRequestDecode, AFailedPartFailsEveryTimeItIsRead) {
  const video_request::VideoRequest request =
      video_request::decode(R"({"output_delivery":1,"output_delivery":2})");
  // The lines below dereference the optional, so the test has to stop here if it is empty.
  ASSERT_TRUE(request.delivery);
  EXPECT_EQ(outcome(*request.delivery), "duplicate field `output_delivery`");
  EXPECT_EQ(outcome(*request.delivery), "duplicate field `output_delivery`");
  EXPECT_THROW(request.input.get(), json::DecodeError);
  EXPECT_THROW(request.input.get(), json::DecodeError);
}

// The rules refuse a payload that still holds `output_delivery`, as the rows above show, so this
// passes only because decoding removed it. The empty delivery is not read here, so its content
// does not matter.
TEST(VideoRequestDecode, TheSpecIsWhatTheMediaRulesRead) {
  const video_request::VideoRequest request =
      video_request::decode(payload_text(R"(,"output_delivery":{},"profile":"mp4-h264-1080p")"));
  EXPECT_EQ(video_request::render_target(kTranscode, request.settings),
            RenderTarget::transcode(OutputProfile::p1080));
  // The names returned are the same strings that the rules accept as `profile`, so the mapping
  // holds in both directions.
  EXPECT_EQ(video_request::profile_name(OutputProfile::p1080), "mp4-h264-1080p");
  EXPECT_EQ(video_request::profile_name(OutputProfile::p720), "mp4-h264-720p");
}

}  // namespace
