/*
 * Turns one line of text into a checked request and supplies the text, date and size rules used
 * around it. Parsing narrows step by step: byte length, JSON shape, unique keys, id, command, the
 * keys that command allows, and then the fields of the entity. The first check that fails throws,
 * so a request is returned only when it is complete. On the answer side, texts are cut to a number
 * of characters and item lists are shortened to a byte budget.
 */
#include "personal-bridge/native_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "core/text.hpp"
#include "personal-bridge/bridge_text.hpp"
#include "personal-bridge/line_json.hpp"

namespace personal_bridge {
namespace {

constexpr std::array<std::string_view, 5> kCommands = {"status", "shutdown", "request-permission",
                                                       "list-sources", "query"};
constexpr std::size_t kMaxIdentifierBytes = 512;
constexpr std::size_t kMaxSourceIds = 16;
constexpr std::size_t kMinQueryCharacters = 2;
constexpr std::size_t kMaxQueryCharacters = 160;

// The keys a command allows; a key outside them refuses the line.
bool allowedKey(std::string_view command, std::string_view key) {
  // The answer depends on the command alone. Keys that suit only some entities, such as "start" or
  // "query", pass here and are sorted out in parse().
  if (key == "id" || key == "command") return true;
  if (command == "status" || command == "shutdown") return false;
  if (key == "entity") return true;
  if (command != "query") return false;
  return key == "sourceIds" || key == "start" || key == "end" || key == "limit" || key == "query";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Callers pass only text already checked to be digits, at most six of them, so the value stays
// within 999999 and cannot overflow an int.
int digitsValue(std::string_view text) {
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

// The integer value of a JSON number that is integral and within [1, 100].
std::optional<int> limitOf(const json::Node& node) {
  if (node.kind == json::Kind::integer) {
    if (node.negative || node.magnitude < 1 || node.magnitude > 100) return std::nullopt;
    return static_cast<int>(node.magnitude);
  }
  // A number written as 5.0 counts as 5, while 2.5 is refused because rounding changes it. The
  // range test comes before the cast, so the cast only sees 1 to 100.
  if (node.kind == json::Kind::floating) {
    const double value = node.floating;
    if (std::round(value) != value || value < 1 || value > 100) return std::nullopt;
    return static_cast<int>(value);
  }
  return std::nullopt;
}

}  // namespace

std::string_view wireText(NativeEntity entity) { return json::enum_text(entity); }

bool validRequestId(std::string_view id) {
  // The explicit ASCII ranges below do not depend on the locale, and they leave no character in an
  // id that JSON would have to escape.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

BridgeFailure BridgeFailure::invalidRequest() {
  return {"invalid_request", "Choose a supported personal-source request."};
}
BridgeFailure BridgeFailure::busy() {
  return {"busy", "A personal-source request is already running."};
}
BridgeFailure BridgeFailure::timeout() {
  return {"timeout", "macOS took too long to respond. Try again."};
}
BridgeFailure BridgeFailure::permissionRequired() {
  return {"permission_required", "Allow access to this source in macOS before using it."};
}
// Shares its code with permissionRequired(), so a caller that looks only at the code treats both
// alike; just the message tells them apart.
BridgeFailure BridgeFailure::permissionChanged() {
  return {"permission_required", "Access to this source changed in macOS."};
}
BridgeFailure BridgeFailure::contactsPermissionChanged() {
  return {"permission_required", "Access to Contacts changed in macOS."};
}
BridgeFailure BridgeFailure::permissionUnavailable() {
  return {"permission_unavailable",
          "macOS could not request this permission. Try again in the installed Velnor app."};
}
BridgeFailure BridgeFailure::sourceUnavailable() {
  return {"source_unavailable",
          "macOS could not read the selected sources. Check access and try again."};
}
BridgeFailure BridgeFailure::reminderListsUnavailable() {
  return {"source_unavailable", "macOS could not read the selected reminder lists."};
}
BridgeFailure BridgeFailure::calendarMissing() {
  return {"source_missing",
          "A selected calendar or list is no longer available. Choose your sources again."};
}
BridgeFailure BridgeFailure::contactsAccountMissing() {
  return {"source_missing",
          "A selected Contacts account is no longer available. Choose your sources again."};
}

NativeRequest parse(std::string_view line) {
  // Checked before parsing, so an oversized line costs no JSON work.
  if (line.size() > kMaxLineBytes) throw BridgeFailure::invalidRequest();
  const json::Node root = json::parse(line);
  if (root.kind != json::Kind::object) throw BridgeFailure::invalidRequest();
  // A repeated key refuses the line: which of its values would count is not defined.
  std::map<std::string_view, const json::Node*> keys;
  // The map holds views and pointers into `root`, so it is usable only while `root` is alive;
  // whatever the request keeps is copied out.
  for (const json::Member& member : root.members) {
    if (!keys.emplace(member.key, member.value.get()).second) {
      throw BridgeFailure::invalidRequest();
    }
  }
  const auto find = [&](std::string_view key) -> const json::Node* {
    const auto found = keys.find(key);
    return found == keys.end() ? nullptr : found->second;
  };
  // An absent key and a value of the wrong type both come back as null, so one test at each use
  // refuses either.
  const auto string = [](const json::Node* node) -> const std::string* {
    return node != nullptr && node->kind == json::Kind::string ? &node->text : nullptr;
  };

  NativeRequest request;
  const std::string* id = string(find("id"));
  if (id == nullptr || !validRequestId(*id)) throw BridgeFailure::invalidRequest();
  request.id = *id;

  const std::string* command = string(find("command"));
  if (command == nullptr ||
      std::find(kCommands.begin(), kCommands.end(), *command) == kCommands.end()) {
    throw BridgeFailure::invalidRequest();
  }
  request.command = *command;

  // This has to wait until the command is known, because the allowed set depends on it: "limit" is
  // accepted for "query" but refuses a "list-sources" line.
  for (const auto& [key, value] : keys) {
    if (!allowedKey(request.command, key)) throw BridgeFailure::invalidRequest();
  }
  if (request.command == "status" || request.command == "shutdown") return request;

  const std::string* entity = string(find("entity"));
  if (entity == nullptr) throw BridgeFailure::invalidRequest();
  const auto& texts = json_enum_texts(static_cast<const NativeEntity*>(nullptr));
  const auto named = std::find(texts.begin(), texts.end(), *entity);
  if (named == texts.end()) throw BridgeFailure::invalidRequest();
  // The position in the wire texts is used as the enum value, so both must be declared in the same
  // order: "reminders" is found at index 1 and becomes NativeEntity::reminders.
  request.entity = static_cast<NativeEntity>(named - texts.begin());
  if (request.command != "query") return request;

  const json::Node* sources = find("sourceIds");
  if (sources == nullptr || sources->kind != json::Kind::array || sources->elements.empty() ||
      sources->elements.size() > kMaxSourceIds) {
    throw BridgeFailure::invalidRequest();
  }
  // A repeated identifier refuses the whole line instead of being folded into one. The order given
  // by the caller is kept in the request.
  std::set<std::string_view> distinct;
  for (const json::Node& element : sources->elements) {
    if (element.kind != json::Kind::string || !validIdentifier(element.text) ||
        !distinct.insert(element.text).second) {
      throw BridgeFailure::invalidRequest();
    }
    request.sourceIds.push_back(element.text);
  }

  // Without this key the request keeps its default of 100.
  if (const json::Node* limit = find("limit")) {
    const auto value = limitOf(*limit);
    if (!value) throw BridgeFailure::invalidRequest();
    request.limit = *value;
  }

  if (request.entity == NativeEntity::contacts) {
    const std::string* query = string(find("query"));
    if (find("start") != nullptr || find("end") != nullptr || query == nullptr) {
      throw BridgeFailure::invalidRequest();
    }
    // Length is judged after trimming, so a single letter padded with spaces counts as one
    // character and is refused, and the stored query is the trimmed text.
    const std::string_view trimmed = text::trim(*query);
    const std::size_t characters = characterCount(trimmed);
    if (characters < kMinQueryCharacters || characters > kMaxQueryCharacters ||
        hasControlCharacter(trimmed)) {
      throw BridgeFailure::invalidRequest();
    }
    request.query = std::string(trimmed);
    return request;
  }

  const std::string* start = string(find("start"));
  const std::string* end = string(find("end"));
  if (find("query") != nullptr || start == nullptr || end == nullptr) {
    throw BridgeFailure::invalidRequest();
  }
  request.start = parseDate(*start);
  request.end = parseDate(*end);
  // Both dates are tested for presence before they are dereferenced. The end must lie strictly
  // after the start, and 2678400 seconds is 31 days: January 1st to February 1st at the same time
  // is accepted, one microsecond more is not.
  if (!request.start || !request.end || *request.end <= *request.start ||
      *request.end - *request.start > kMaxWindow) {
    throw BridgeFailure::invalidRequest();
  }
  return request;
}

std::optional<Instant> parseDate(std::string_view text) {
  // ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?Z$
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // The shortest form is 19 characters plus "Z", the longest adds a point and nine digits: 19 + 1
  // + 9 + 1 = 30. The lower bound also keeps the indexing in the loop inside the text.
  if (text.size() < 20 || text.size() > 30 || text.back() != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kShape[i]) return std::nullopt;
  }
  // What lies between the seconds and the "Z": a text ending in "00.25Z" has 23 characters, so
  // three are taken, ".25". A point without a digit is refused below.
  const std::string_view fraction = text.substr(19, text.size() - 20);
  if (!fraction.empty()) {
    if (fraction.size() < 2 || fraction[0] != '.' ||
        !std::all_of(fraction.begin() + 1, fraction.end(), isDigit)) {
      return std::nullopt;
    }
  }
  // A date or time that does not exist (February 30th, 24:00, a 60th second) would not read back
  // as the same text, so it names no instant.
  const std::chrono::year_month_day date{std::chrono::year(digitsValue(text.substr(0, 4))),
                                         std::chrono::month(digitsValue(text.substr(5, 2))),
                                         std::chrono::day(digitsValue(text.substr(8, 2)))};
  const int hours = digitsValue(text.substr(11, 2));
  const int minutes = digitsValue(text.substr(14, 2));
  const int seconds = digitsValue(text.substr(17, 2));
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  std::string micro = fraction.empty() ? std::string() : std::string(fraction.substr(1));
  // Pads or cuts the fraction to six digits: "5" becomes "500000", and "123456789" becomes
  // "123456", dropped digits not being rounded.
  micro.resize(6, '0');
  return Instant(std::chrono::sys_days(date)) + std::chrono::hours(hours) +
         std::chrono::minutes(minutes) + std::chrono::seconds(seconds) +
         std::chrono::microseconds(digitsValue(micro));
}

std::string internetDate(Instant instant) {
  // Floor rounds towards the past also before 1970: half a second before the epoch prints as
  // 1969-12-31T23:59:59Z, where a plain cast would give the epoch itself.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss time(seconds - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

bool validIdentifier(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdentifierBytes && text::valid_utf8(text) &&
         !hasControlCharacter(text);
}

std::string clipped(const std::optional<std::string>& text, std::size_t count) {
  if (!text) return {};
  // A UTF-8 code point takes at most four bytes, so a count of 200 looks at no more than 800 bytes
  // however long the text is. The cut may split a sequence, which is why the repair comes before
  // the characters are counted.
  const std::string_view head = std::string_view(*text).substr(0, 4 * count);
  return firstCharacters(repairedUtf8(head), count);
}

boost::json::object boundedResult(boost::json::object result, std::size_t maxBytes) {
  const auto found = result.find("items");
  if (found == result.end() || !found->value().is_array()) return result;
  const boost::json::array& listed = found->value().get_array();
  if (!std::all_of(listed.begin(), listed.end(),
                   [](const auto& item) { return item.is_object(); })) {
    return result;
  }
  boost::json::array items = std::move(found->value().get_array());
  // The items are taken out so that the rest of the result can be measured with an empty array in
  // their place.
  found->value() = boost::json::array();
  // If the rest cannot be written as JSON, the budget counts as spent and no item is kept.
  std::size_t used = maxBytes;
  if (const auto base = lineJson(result)) used = base->size();
  boost::json::array kept;
  for (const auto& item : items) {
    const auto text = lineJson(item);
    // The extra byte is for the comma. With a limit of 100, a base of 50 and items of 20, 24 and
    // 10 bytes, the total goes 71, 96 and then 107, so two are kept. Stopping at the first misfit
    // keeps an unbroken run from the start.
    if (!text || used + text->size() + 1 > maxBytes) break;
    kept.push_back(item);
    used += text->size() + 1;
  }
  if (kept.size() < items.size()) result["truncated"] = true;
  // Looked up again by key, because inserting "truncated" may have moved the object's storage and
  // left `found` invalid.
  result["items"] = std::move(kept);
  return result;
}

}  // namespace personal_bridge
