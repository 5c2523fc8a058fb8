// Signed release manifests: the envelope a publisher signs with Ed25519, the manifest inside it,
// and the verification every consumer applies before trusting a release.
//
// The public key is never built into the program; callers pass it as base64 text (from the worker
// configuration or the command line). Everything here is stateless and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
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

// SHA-256 of the installed executable at `path` (links followed) as 64 lower-case hex characters.
// Fails with the OS error, or "installed binary exceeds release size limit" above 256 MiB.
std::string installed_digest(const std::filesystem::path& path);

// The recorded release when it describes the executable installed at `path` (its sha256 equals
// the installed digest byte for byte); none otherwise, also when the digest cannot be computed.
std::optional<Manifest> installed_manifest(const std::optional<Manifest>& recorded,
                                           const std::filesystem::path& path);

// Reports an activated update on standard error and returns true: the worker must end so that its
// supervisor starts the new executable. The failures of the final directory sync and of saving the
// new update sequence only change the line; they are not printed.
bool activation_requires_restart(std::exception_ptr sync_error, std::exception_ptr sequence_error);

}  // namespace update
