/*
 * Splits a video job's payload into its parts and applies the media rules to the settings. decode
 * parses the text, takes the delivery members out of the tree, then decodes the delivery and the
 * input artifact, each keeping its own failure. render_target works on the remaining settings and
 * is stricter than decode: it fixes the member count, checks the artifact's values and maps the
 * job kind to a target. A payload can therefore decode without error and still be refused by
 * render_target.
 */
#include "protocol/video_request.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json_node.hpp"
#include "protocol/job_kinds.hpp"

namespace video_request {
namespace {

constexpr std::string_view kInputMember = "input_artifact";
constexpr std::string_view k720p = "mp4-h264-720p";
constexpr std::string_view k1080p = "mp4-h264-1080p";

constexpr std::array<std::string_view, 5> kInputTypes = {
    "video/mp4", "video/webm", "video/quicktime", "video/x-matroska", "application/octet-stream"};

using json_node::member;
using json_node::string_member;
using json_node::unsigned_member;

// True when the object's keys are exactly `keys` (in any order), each once.
bool has_exactly(const json::Node& object, std::initializer_list<std::string_view> keys) {
  // Equal counts plus each key seen once leave no room for an unknown key. With "id", "id",
  // "size", "sha256" the count of four matches, but "id" is seen twice and the result is false.
  // The keys passed in must be distinct.
  if (object.members.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    std::size_t seen = 0;
    for (const json::Member& entry : object.members) seen += entry.key == key ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}

// Empty text passes, so callers must check the length themselves.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_input_artifact(const json::Node& artifact) {
  if (artifact.kind != json::Kind::object) throw errors::fixed_message("invalid input artifact");
  // The key set is settled before any value is read, so the lookups below cannot meet a repeated
  // or unknown key.
  if (!has_exactly(artifact, {"id", "size", "sha256", "mime"})) {
    throw errors::fixed_message("invalid artifact fields");
  }
  const std::optional<std::string_view> id = string_member(artifact, "id");
  if (!id || !codec::is_canonical_uuid(*id)) {
    throw errors::fixed_message("invalid artifact identity");
  }
  const std::optional<std::uint64_t> size = unsigned_member(artifact, "size");
  if (!size || *size == 0 || *size > kMaxInputBytes) {
    throw errors::fixed_message("invalid artifact size");
  }
  const std::optional<std::string_view> sha256 = string_member(artifact, "sha256");
  if (!sha256 || sha256->size() != 64 || !is_lower_hex(*sha256)) {
    throw errors::fixed_message("invalid artifact digest");
  }
  const std::optional<std::string_view> mime = string_member(artifact, "mime");
  if (!mime || std::find(kInputTypes.begin(), kInputTypes.end(), *mime) == kInputTypes.end()) {
    throw errors::fixed_message("unsupported input type");
  }
}

// The one "input_artifact" of the media settings as a descriptor.
ArtifactDescriptor input_of(const json::Node& settings) {
  // Unlike render_target, this ignores other members and leaves the artifact's values unchecked.
  // The loop runs past the first match so that a second one is found and reported at its own key.
  const json::Node* named = nullptr;
  if (settings.kind == json::Kind::object) {
    for (const json::Member& entry : settings.members) {
      if (entry.key != kInputMember) continue;
      if (named != nullptr) {
        throw json::DecodeError("duplicate field `input_artifact`", entry.key_at);
      }
      named = entry.value.get();
    }
  }
  if (named == nullptr) throw json::DecodeError("missing field `input_artifact`", settings.end);
  return json::from_node<ArtifactDescriptor>(*named);
}

}  // namespace

std::string_view profile_name(OutputProfile profile) {
  return profile == OutputProfile::p1080 ? k1080p : k720p;
}

RenderTarget render_target(std::string_view kind, const json::Node& settings) {
  if (settings.kind != json::Kind::object) throw errors::fixed_message("invalid media job");
  const json::Node* artifact = member(settings, kInputMember);
  // Needed beside the count of two: a payload naming "input_artifact" twice also has two members.
  // Each key is compared with every other, so the work grows with the square of the member count.
  const bool repeated = std::any_of(
      settings.members.begin(), settings.members.end(), [&settings](const json::Member& entry) {
        return std::count_if(
                   settings.members.begin(), settings.members.end(),
                   [&entry](const json::Member& other) { return other.key == entry.key; }) != 1;
      });
  if (settings.members.size() != 2 || artifact == nullptr || repeated) {
    throw errors::fixed_message("invalid media job fields");
  }
  // The artifact is checked before the kind, so a bad artifact under an unknown kind reports the
  // artifact's error.
  check_input_artifact(*artifact);
  if (kind == job_kinds::kVideoTranscode) {
    // The member count does not fix the second member's name. A lookup that finds no profile gives
    // an empty optional, which equals neither name and ends in the error below.
    const std::optional<std::string_view> profile = string_member(settings, "profile");
    if (profile == k720p) return RenderTarget::transcode(OutputProfile::p720);
    if (profile == k1080p) return RenderTarget::transcode(OutputProfile::p1080);
    throw errors::fixed_message("unsupported video profile");
  }
  if (kind == job_kinds::kVideoPoster) {
    const std::optional<std::uint64_t> seconds = unsigned_member(settings, "time_seconds");
    // Zero is allowed and the upper limit is inclusive; with at most 600 the narrowing cast below
    // loses nothing.
    if (!seconds || *seconds > kMaxPosterSeconds) {
      throw errors::fixed_message("invalid poster timestamp");
    }
    return RenderTarget::poster(static_cast<std::uint32_t>(*seconds));
  }
  throw errors::fixed_message("unsupported media kind");
}

VideoRequest decode(std::string_view payload) {
  json::Node settings = json::parse(payload);
  // The delivery request leaves the tree here, so what remains is exactly what the media rules
  // read.
  std::vector<json::Node> requests;
  // A payload that is not an object stays whole: the delivery is absent, and the input part holds
  // the missing-field failure.
  if (settings.kind == json::Kind::object) {
    std::vector<json::Member> kept;
    for (json::Member& entry : settings.members) {
      if (entry.key == kDeliveryMember) {
        // Every occurrence is collected, not just the first, so that a repeated member can be
        // refused below.
        requests.push_back(std::move(*entry.value));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    settings.members = std::move(kept);
  }

  std::optional<Decoded<Delivery>> delivery;
  // An absent request leaves the optional empty, while a malformed one fills it with a stored
  // failure; consumers can tell the two apart.
  if (!requests.empty()) {
    delivery = Decoded<Delivery>::of([&requests] {
      if (requests.size() > 1) throw json::DecodeError("duplicate field `output_delivery`");
      return json::from_node<Delivery>(requests.front());
    });
  }
  // Must run before the settings are moved into the result, because input_of reads them by
  // reference.
  Decoded<ArtifactDescriptor> input =
      Decoded<ArtifactDescriptor>::of([&settings] { return input_of(settings); });
  return VideoRequest{std::move(settings), std::move(delivery), std::move(input)};
}

}  // namespace video_request
