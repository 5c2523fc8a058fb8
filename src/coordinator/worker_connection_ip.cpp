/*
 * Decides whether a request came through the local proxy, reads the worker address the proxy
 * claims, and stores it in one canonical text form. record() checks the peer, then the token, then
 * the address, and returns without writing at the first check that fails. parse_address() guards
 * both ends: record() stores just what it returns, and summary() runs it again on the stored text
 * before showing it. prune() removes the rows of nodes that left the configuration.
 */
#include "coordinator/worker_connection_ip.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "coordinator/coordinator.hpp"
#include "coordinator/http_message.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/sqlite.hpp"

namespace coordinator::worker_connection_ip {

namespace {

// The longest IPv6 text is six full groups with a dotted tail: 6 * 4 digits + 6 colons + 15 = 45
// bytes.
constexpr std::size_t kMaxAddressBytes = 45;

constexpr std::string_view kSummary =
    "SELECT address,observed_at FROM node_connection_addresses WHERE node_id=?1";
constexpr std::string_view kRecordAddress =
    "INSERT INTO node_connection_addresses VALUES(?1,?2,?3)\n"
    "             ON CONFLICT(node_id) DO UPDATE SET address=excluded.address,"
    "observed_at=excluded.observed_at";

// An IPv4 address in dotted decimal: four parts of 1 to 3 digits, each 0 to 255, nothing else.
// A part with a leading zero ("01") is refused: it reads as octal elsewhere.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned value = 0;
    // Reads up to four digits, one more than allowed, so that "1234" is seen as too long, while a
    // long run of digits cannot overflow the value.
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) {
      return std::nullopt;
    }
    out[part++] = static_cast<std::uint8_t>(value);
    // A dot must follow the first three parts; after the fourth, the check below the loop refuses
    // anything left over.
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

bool acceptable_ipv4(const std::array<std::uint8_t, 4>& a) {
  const bool unspecified = a == std::array<std::uint8_t, 4>{};
  return !unspecified && a[0] != 127 && !(a[0] >= 224 && a[0] <= 239);
}

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// RFC 5952: lower-case groups without leading zeros, the first longest run of two or more zero
// groups written as "::".
std::string ipv6_text(const std::array<std::uint16_t, 8>& groups) {
  // A start of 8 means no run was found, and a length of 1 makes a single zero group too short to
  // be replaced.
  std::size_t best_start = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += best_length - 1;
      continue;
    }
    // No colon is added after "::", which already ends in one, nor before the first group.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> single_header(const Headers& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const Header& field : headers.fields()) {
    if (field.name.size() != name.size() ||
        !std::equal(name.begin(), name.end(), field.name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    // A repeated header gives no value at all: picking one of two would let the order of the
    // fields decide.
    if (found != nullptr) return std::nullopt;
    found = &field.value;
  }
  if (found == nullptr) return std::nullopt;
  const bool visible = std::all_of(found->begin(), found->end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!visible) return std::nullopt;
  return *found;
}

// IPv4 is tried first, because the IPv6 parser does not take plain dotted decimal. Different
// spellings of one address give the same text, so stored rows can be compared as strings.
std::optional<std::string> parse_address(std::string_view text) {
  if (text.size() > kMaxAddressBytes) return std::nullopt;
  if (auto v4 = parse_ipv4(text)) {
    if (!acceptable_ipv4(*v4)) return std::nullopt;
    return ipv4_text(*v4);
  }
  // The system parser takes exactly the standard IPv6 text forms (with "::" and a dotted IPv4
  // tail) and nothing else: no brackets, zone or port.
  const std::string copy(text);
  in6_addr address{};
  if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The bytes are in network order: 0x20 and 0x01 make the group 0x2001.
    groups[i] =
        static_cast<std::uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
  }
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) {
    const std::array<std::uint8_t, 4> v4 = {address.s6_addr[12], address.s6_addr[13],
                                            address.s6_addr[14], address.s6_addr[15]};
    if (!acceptable_ipv4(v4)) return std::nullopt;
    return ipv4_text(v4);
  }
  const bool unspecified = groups == std::array<std::uint16_t, 8>{};
  const bool loopback = groups == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  const bool multicast = address.s6_addr[0] == 0xff;
  if (unspecified || loopback || multicast) return std::nullopt;
  return ipv6_text(groups);
}

void record(sqlite::Database& db, const Coordinator& state, std::string_view node_id,
            const Headers& headers, std::string_view peer_address, std::int64_t now) {
  if (peer_address.empty()) return;
  // Only a proxy on this machine may vouch: IPv4 127/8 or exactly ::1 (a mapped loopback does
  // not count).
  const auto peer_v4 = parse_ipv4(peer_address);
  const bool loopback_peer = (peer_v4 && (*peer_v4)[0] == 127) || peer_address == "::1";
  if (!loopback_peer) return;
  const std::optional<std::string>& proxy_token = state.proxy_token();
  const std::optional<std::string> presented = single_header(headers, "x-velnor-ip-proxy-token");
  if (!presented || !proxy_token) return;
  // Compared in constant time, so that the duration does not tell how much of a guessed token was
  // right.
  if (!crypto::equal_constant_time(codec::as_bytes(*presented), codec::as_bytes(*proxy_token))) {
    return;
  }
  const std::optional<std::string> claimed = single_header(headers, "x-velnor-connection-ip");
  if (!claimed) return;
  const std::optional<std::string> address = parse_address(*claimed);
  if (!address) return;
  // The canonical text is stored, not the header's own spelling; a later address replaces the
  // node's row.
  db.execute(kRecordAddress, node_id, *address, now);
}

void prune(sqlite::Database& db, const config::CoordinatorConfig& config) {
  if (config.nodes.empty()) {
    db.execute("DELETE FROM node_connection_addresses");
    return;
  }
  // One numbered parameter per enrolled node; only their count shapes the statement text.
  std::string sql = "DELETE FROM node_connection_addresses WHERE node_id NOT IN (";
  for (std::size_t i = 1; i <= config.nodes.size(); ++i) {
    if (i > 1) sql += ',';
    sql += '?';
    sql += std::to_string(i);
  }
  sql += ')';
  sqlite::Statement statement = db.prepare(sql);
  int index = 0;
  // The placeholders are numbered from 1, so the index is raised before each bind and ends at the
  // number of nodes.
  for (const auto& [node_id, access] : config.nodes) statement.bind(++index, node_id);
  while (statement.step()) {
  }
}

Summary summary(sqlite::Database& db, std::string_view node_id) {
  sqlite::Statement row = db.prepare(kSummary);
  if (!row.query(node_id)) return {nullptr, nullptr, nullptr};
  std::string address = row.column<std::string>(0);
  // A row written by an older rule, or changed by hand, is not shown.
  if (!parse_address(address)) return {nullptr, nullptr, nullptr};
  return {boost::json::string(address), boost::json::string(iso(row.column<std::int64_t>(1))),
          boost::json::string("proxy")};
}

}  // namespace coordinator::worker_connection_ip
