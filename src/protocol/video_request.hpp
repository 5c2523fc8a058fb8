// The request of a video job (a transcode or a poster) as both roles read it from the job's
// payload: the payload text decoded once into one record (the media settings, the input artifact
// they name and the optional direct-delivery request) and, beside it, the media rules that decide
// whether a payload is a valid video job. The coordinator checks a submission and commits a
// completion against the record; the worker's media job reads its delivery request, its render
// target and its input from it. The stored payload text is never rewritten: the record is what the
// consumers read, the text stays what the producer sent.
//
// Decoding refuses only text that is not JSON. A part that does not decode keeps its failure and
// throws it when it is read, so every consumer meets the failures in the order of its own checks.
//
// Includes core and protocol. Plain values and pure functions: any thread may call them; a decoded
// request is read-only and may be shared.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "protocol/artifact_descriptor.hpp"

// A producer's direct-delivery request: the endpoint `url` of this job's video, the bearer
// `token` (64 lower-case hexadecimal digits) the worker presents there, and the end of the
// request's life in whole unix seconds. Its checks are direct delivery's
// (protocol/direct_delivery).
struct Delivery {
  std::uint8_t version = 0;
  std::string id;
  std::string url;
  std::string token;
  std::int64_t expires_at = 0;
};
BOOST_DESCRIBE_STRUCT(Delivery, (), (version, id, url, token, expires_at))

namespace video_request {

// The payload member that carries the Delivery.
inline constexpr std::string_view kDeliveryMember = "output_delivery";

// Largest input a video job may name, in bytes (96 MiB).
inline constexpr std::uint64_t kMaxInputBytes = 100663296;
// Latest poster timestamp a payload may ask for, in seconds.
inline constexpr std::uint64_t kMaxPosterSeconds = 600;

// The browser profile a transcode renders and its output is checked against.
enum class OutputProfile : std::uint8_t { p720, p1080 };

// The payload's name of a profile, which the render report repeats: "mp4-h264-720p" or
// "mp4-h264-1080p".
std::string_view profile_name(OutputProfile profile);

// What a valid video payload asks for: a transcode at one profile, or a poster frame.
struct RenderTarget {
  enum class Kind : std::uint8_t { transcode_720p, transcode_1080p, poster };
  Kind kind = Kind::transcode_720p;
  std::uint32_t time_seconds = 0;  // poster only

  static RenderTarget transcode(OutputProfile profile) {
    return RenderTarget{profile == OutputProfile::p1080 ? Kind::transcode_1080p
                                                        : Kind::transcode_720p};
  }
  static RenderTarget poster(std::uint32_t seconds) { return RenderTarget{Kind::poster, seconds}; }

  bool is_poster() const { return kind == Kind::poster; }
  // The output profile of a transcode; p720 for a poster (never used for one).
  OutputProfile profile() const {
    return kind == Kind::transcode_1080p ? OutputProfile::p1080 : OutputProfile::p720;
  }
  bool operator==(const RenderTarget&) const = default;
};

// The media rules: checks the media settings (a payload without its "output_delivery") for `kind`
// and answers what they ask for. Throws one fixed message, the first rule that fails deciding:
// "invalid media job", "invalid media job fields", "invalid input artifact", "invalid artifact
// fields", "invalid artifact identity", "invalid artifact size", "invalid artifact digest",
// "unsupported input type", "unsupported video profile", "invalid poster timestamp", "unsupported
// media kind". A payload that repeats a key is refused as having the wrong fields.
RenderTarget render_target(std::string_view kind, const json::Node& settings);

// One part of a decoded request: its value, or the failure met decoding it, which reading the
// part throws again (the same exception, so its type and causes stay).
template <class T>
class Decoded {
 public:
  // Runs `decode` now and keeps what it gave or threw.
  template <class F>
  static Decoded of(F&& decode) {
    Decoded part;
    try {
      part.value_.emplace(decode());
    } catch (...) {
      part.failure_ = std::current_exception();
    }
    return part;
  }

  // The value; throws the failure of decoding it.
  const T& get() const {
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }

 private:
  Decoded() = default;

  std::optional<T> value_;  // set exactly when failure_ is not
  std::exception_ptr failure_;
};

// A video job's payload, decoded once.
struct VideoRequest {
  // The settings: the payload as the producer wrote it without any "output_delivery" member, the
  // other members in their order. What the media rules read.
  json::Node settings;
  // The "output_delivery" member read as a Delivery (only its form; direct delivery checks its
  // values). Absent when the payload is not an object or has no such member. A member given twice
  // fails: which of the two counts would be a guess.
  std::optional<Decoded<Delivery>> delivery;
  // The "input_artifact" member read as a descriptor (only its form; every consumer applies its
  // own rules to the values). Fails when the payload is not an object or names none, or two.
  Decoded<ArtifactDescriptor> input;
};

// Decodes a video job's payload text. Throws the JSON syntax error (a json::DecodeError); every
// other failure stays in its part.
VideoRequest decode(std::string_view payload);

}  // namespace video_request
