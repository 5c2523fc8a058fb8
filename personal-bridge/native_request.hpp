// The request side of the personal-bridge line protocol: the personal sources (NativeEntity), one
// accepted request line (NativeRequest) and its parser, the failure vocabulary of every answer
// (BridgeFailure), and the text and size rules that the bridge, the stores and the queries share.
//
// Everything here is plain logic over text and JSON values; nothing touches a store. Stateless;
// any thread may call these.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace personal_bridge {

// A point in time, to the microsecond.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Largest request line, in bytes, without its newline.
inline constexpr std::size_t kMaxLineBytes = 16384;
// Longest events or reminders window.
inline constexpr std::chrono::seconds kMaxWindow{2678400};

// The personal sources, by their wire texts.
enum class NativeEntity { events, reminders, contacts };
VELNOR_WIRE_ENUM(NativeEntity, "events", "reminders", "contacts")

// The wire text of an entity.
std::string_view wireText(NativeEntity entity);

// A failure that reaches the caller as {"code", "message"} in a failure answer. Both texts are
// fixed; the named constructors below are the complete vocabulary.
class BridgeFailure : public errors::Error {
 public:
  BridgeFailure(std::string code, std::string message)
      : errors::Error(std::move(message)), code_(std::move(code)) {}

  const std::string& code() const { return code_; }

  static BridgeFailure invalidRequest();
  static BridgeFailure busy();
  static BridgeFailure timeout();
  // The source is not readable when the work starts.
  static BridgeFailure permissionRequired();
  // The source stopped being readable during list-sources or an events or reminders query.
  static BridgeFailure permissionChanged();
  // Contacts stopped being readable during a contacts query.
  static BridgeFailure contactsPermissionChanged();
  static BridgeFailure permissionUnavailable();
  static BridgeFailure sourceUnavailable();
  // The reminders fetch delivered no list at all.
  static BridgeFailure reminderListsUnavailable();
  static BridgeFailure calendarMissing();
  static BridgeFailure contactsAccountMissing();

 private:
  std::string code_;
};

// One accepted request line.
struct NativeRequest {
  std::string id;
  std::string command;  // "status", "shutdown", "request-permission", "list-sources" or "query"
  std::optional<NativeEntity> entity;  // for every command but "status" and "shutdown"
  std::vector<std::string> sourceIds;  // "query" only: 1 to 16 distinct identifiers
  std::optional<Instant> start;        // events and reminders queries only
  std::optional<Instant> end;          // events and reminders queries only
  int limit = 100;                     // 1 to 100
  std::optional<std::string> query;    // contacts queries only, trimmed
};

// The request of one line (bytes without the newline). Throws BridgeFailure "invalid_request" for
// every refusal of its own, and json::DecodeError for text that is not JSON.
NativeRequest parse(std::string_view line);

// True when `id` has the form of a request id: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool validRequestId(std::string_view id);

// The instant of an internet date-time in UTC ("2024-02-29T10:00:00Z", with up to nine fraction
// digits), or none for any other text or a date or time that does not exist.
std::optional<Instant> parseDate(std::string_view text);

// The internet date-time form of an instant in UTC to whole seconds: "2026-03-01T09:30:00Z".
std::string internetDate(Instant instant);

// True when `text` is valid UTF-8, not empty, at most 512 bytes and free of control characters.
bool validIdentifier(std::string_view text);

// How many characters of an item's identifier a reply carries.
inline constexpr std::size_t kIdentifierCharacters = 512;

// An absent text becomes empty; otherwise `text` cut to its first 4·count bytes, with cut or
// ill-formed sequences replaced by U+FFFD, then to its first `count` characters.
std::string clipped(const std::optional<std::string>& text, std::size_t count);

// `result` with items dropped from the end of its "items" array until its compact JSON text fits
// `maxBytes`; "truncated" is set to true when any item was dropped. A result without an array of
// objects under "items" is returned unchanged.
boost::json::object boundedResult(boost::json::object result, std::size_t maxBytes);

}  // namespace personal_bridge
