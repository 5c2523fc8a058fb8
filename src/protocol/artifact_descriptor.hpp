// The record that names one media artifact, spoken by the coordinator's artifact store and by the
// worker's transfers: its identity, length, digest and media type; and the media type rule both
// sides apply to it.
//
// ArtifactDescriptor is a plain described record read and written by the record codec
// (core/json.hpp): strict keys, or the array of its four values in declaration order. The codec
// checks types and widths only; every user applies its own rules to the values. Plain values and
// pure functions: any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

// One artifact: `id` is the job id for a job's input and the claim id for a claim's output;
// `sha256` is the file's digest as 64 lower-case hexadecimal digits wherever a rule applies. Two
// descriptors are equal when all four fields are, byte for byte.
struct ArtifactDescriptor {
  std::string id;
  std::uint64_t size = 0;
  std::string sha256;
  std::string mime;

  friend bool operator==(const ArtifactDescriptor&, const ArtifactDescriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(ArtifactDescriptor, (), (id, size, sha256, mime))

namespace coordinator::artifacts {

// The media types an artifact may declare. An output (`output` set) is exactly "video/mp4" or
// "image/jpeg". An input is 6 to 80 characters beginning with "video/", each a lower-case ASCII
// letter, a digit, "+", "-", "." or "/".
bool mime_valid(std::string_view mime, bool output);

}  // namespace coordinator::artifacts
