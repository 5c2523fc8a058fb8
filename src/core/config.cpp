/*
 * Checks identifiers and absolute paths by their bytes alone, and turns listening address literals
 * into binary form and back. Text is split into host and port, each part is checked on its own,
 * and one bad part rejects the whole literal. The codec hooks at the end go through the same parse
 * and to_string, so a decoded address is written back in inet_ntop's spelling, which may differ
 * from the input.
 */
#include "core/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace config {
namespace {

// A port: decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checking after each digit keeps value at or below 65535 before the next multiplication, so a
    // long digit string cannot overflow 32 bits. Leading zeros pass: "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// inet_pton with the text checked for an embedded NUL, at which inet_pton would stop early.
bool parse_address(int family, std::string_view text, std::uint8_t* out) {
  if (text.find('\0') != std::string_view::npos) return false;
  // The copy supplies the terminating NUL that a string_view need not have.
  return inet_pton(family, std::string(text).c_str(), out) == 1;
}

}  // namespace

bool valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '_' || ch == '-';
  });
}

bool is_absolute_text(const std::filesystem::path& path) { return path.native().starts_with('/'); }

// ---------------------------------------------------------------------------------------------
// SocketAddress

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // bytes starts zeroed and IPv4 fills only four of them, so the defaulted ==, which compares all
  // 16, still works for IPv4.
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:8100", close is 4, so host is "::1" and port is "8100".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.family = Family::v6;
    if (!parse_address(AF_INET6, host, address.bytes.data())) return std::nullopt;
  } else {
    // Unbracketed IPv6 such as "::1:8100" splits into "::1" and "8100", then fails as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    address.family = Family::v4;
    if (!parse_address(AF_INET, host, address.bytes.data())) return std::nullopt;
  }
  auto number = parse_port(port);
  if (!number) return std::nullopt;
  address.port = *number;
  return address;
}

std::string SocketAddress::host() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::string SocketAddress::to_string() const {
  if (family == Family::v4) return fmt::format("{}:{}", host(), port);
  return fmt::format("[{}]:{}", host(), port);
}

bool SocketAddress::is_loopback() const {
  if (family == Family::v4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

void json_decode(const json::Node& node, SocketAddress& out) {
  if (node.kind != json::Kind::string) json::detail::invalid_type(node, "socket address");
  auto address = SocketAddress::parse(node.text);
  // parse gives no reason for a refusal; node.at lets the report point at the value.
  if (!address) throw json::DecodeError("invalid socket address syntax", node.at);
  out = *address;
}

void json_encode(std::string& out, const SocketAddress& value) {
  json::write_string(out, value.to_string());
}

}  // namespace config
