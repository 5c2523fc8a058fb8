// Signed release manifests: the envelope a publisher signs with Ed25519, the manifest inside it,
// and the verification every consumer applies before trusting a release.
//
// The public key is never built into the program; callers pass it as base64 text (from the worker
// configuration or the command line). Everything here is stateless and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace update {

// Largest payload_base64 text accepted, in characters.
inline constexpr std::size_t kMaxPayloadBase64 = 32768;
// Largest signature_base64 text accepted, in characters.
inline constexpr std::size_t kMaxSignatureBase64 = 128;
// Largest release executable, in bytes.
inline constexpr std::uint64_t kMaxReleaseSize = 268435456;

// The signed envelope: base64 of the manifest's JSON text and base64 of its Ed25519 signature.
struct Envelope {
  std::string payload_base64;
  std::string signature_base64;

  // Decodes an envelope strictly from JSON text; throws the codec's decoding error.
  static Envelope from_json(std::string_view text);
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (payload_base64, signature_base64))

// One release: its order, name, platform target, download location, and the executable's SHA-256
// digest (64 lower-case hex digits) and length. Written in this member order.
struct Manifest {
  std::uint64_t sequence = 0;
  std::string version;
  std::string target;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;

  // Compact JSON, members in declaration order, no trailing line break: the release record format.
  std::string to_json() const;
  // Decodes a manifest without the release rules of verify(); none when `text` is not a manifest.
  static std::optional<Manifest> read(std::string_view text);
};
BOOST_DESCRIBE_STRUCT(Manifest, (), (sequence, version, target, url, sha256, size))

// Verifies `envelope` under the Ed25519 public key given as base64 text and returns the manifest
// it carries. Checks in order, the first failure deciding: text sizes ("manifest too large"), the
// payload's base64, the key's base64 and length ("invalid update key"), the signature's base64 and
// length, the key as a curve point, the signature ("update signature invalid"), the payload as a
// Manifest, then "invalid release version", "invalid release digest", "invalid release size".
Manifest verify(const Envelope& envelope, std::string_view public_key_base64);

}  // namespace update
