// What both roles' configuration records share: the job kinds the program knows itself, the
// identifier rule, what "absolute" means for a configured path, and the listening address literal.
// The records themselves live beside their roles (coordinator/coordinator_config.hpp,
// worker/worker_config.hpp); reading a file into a record is core/config_file.hpp.
//
// Records are decoded by the record codec (strict keys, declaration order, defaults declared next
// to each record) and are not checked while decoding beyond types and integer widths; the role
// that runs on a record calls its validate() before it opens anything. validate() writes nothing,
// opens nothing and reads no file.
//
// Plain values and pure functions: any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace config {

// True when `text` has 1 to 80 bytes, each an ASCII letter or digit, ".", "_" or "-": the form of
// node ids, capability names and job kinds.
bool valid_identifier(std::string_view text);

// True when `path` is absolute as every configuration rule means it: its first byte is "/". Nothing
// is resolved or normalised, and existence is not tested.
bool is_absolute_text(const std::filesystem::path& path);

// A listening address literal: an IPv4 address and port, or an IPv6 address in square brackets
// and a port. Host names are not addresses.
struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
  std::uint16_t port = 0;

  // Parses "a.b.c.d:port" or "[v6]:port"; nullopt for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  // The address alone, without brackets ("127.0.0.1", "::1").
  std::string host() const;
  // The literal form: "127.0.0.1:8100", "[::1]:8100".
  std::string to_string() const;
  // Any of 127.0.0.0/8, or exactly ::1 (an IPv4-mapped address is not loopback here).
  bool is_loopback() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
// Codec hooks: a TOML/JSON string, "invalid socket address syntax" when it is no literal.
void json_decode(const json::Node& node, SocketAddress& out);
void json_encode(std::string& out, const SocketAddress& value);

}  // namespace config
