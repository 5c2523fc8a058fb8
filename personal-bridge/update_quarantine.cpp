/*
 * Decides whether an item on disk qualifies as the expected update, then judges its quarantine
 * record and rewrites it if need be. Control starts in apply, which checks arguments, path and
 * item and leaves a complete record alone. Otherwise repaired derives a new record from the
 * present one, the system writes it, and a second reading must pass ours. The record is seen in
 * two ways: the properties give agent and time, the raw attribute gives the event identifier.
 */
#include "personal-bridge/update_quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/codec.hpp"
#include "core/text.hpp"
#include "platform/property_list.hpp"

namespace personal_bridge {
namespace {

using download_quarantine::Properties;

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxTextBytes = 512;
// The off_t operand makes the whole product off_t; in a 32-bit int, 2 * 1024 * 1024 * 1024 =
// 2147483648 would overflow.
constexpr off_t kMaxArchiveBytes = off_t{2} * 1024 * 1024 * 1024;
constexpr off_t kMaxInfoPlistBytes = 1024 * 1024;
constexpr std::size_t kRawRecordCapacity = 4096;
constexpr std::string_view kBundleName = "Velnor.app";

// The keys that survive a repair: repaired copies these and drops other properties, so a key that
// must be kept has to be listed here.
constexpr std::array<std::string_view, 6> kQuarantineKeys = {
    download_quarantine::kAgentNameKey, download_quarantine::kAgentBundleIdentifierKey,
    download_quarantine::kTimeStampKey, download_quarantine::kTypeKey,
    download_quarantine::kDataURLKey,   download_quarantine::kOriginURLKey};

[[noreturn]] void invalid() {
  throw UpdateQuarantineFailure(UpdateQuarantineFailure::Kind::invalid);
}
[[noreturn]] void incomplete() {
  throw UpdateQuarantineFailure(UpdateQuarantineFailure::Kind::incomplete);
}

// One to six decimal digits without a leading zero, or "0".
bool versionNumber(std::string_view digits) {
  // "0" and "120" pass, while "", "01" and "1234567" fail.
  if (digits.empty() || digits.size() > 6) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Treats a JSON null like a missing key, so the callers have one test for absence and repaired
// fills a null field with its default.
const boost::json::value* member(const Properties& properties, std::string_view key) {
  const boost::json::value* value = properties.if_contains(key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// True when the time stamp is an instant after 1970.
bool validTimeStamp(const Properties& properties) {
  const boost::json::value* stamp = member(properties, download_quarantine::kTimeStampKey);
  if (stamp == nullptr || !stamp->is_number()) return false;
  const double seconds = stamp->to_number<double>();
  return std::isfinite(seconds) && seconds > 0;
}

// The canonical form of `path` as realpath gives it, or none.
std::optional<std::string> canonical(const std::string& path) {
  // With a null buffer realpath allocates its result with malloc, so free must release it, also
  // when building the string throws.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

struct stat attributesOf(const std::string& path) {
  struct stat attributes {};
  if (::lstat(path.c_str(), &attributes) != 0) {
    throw errors::context_io("read update attributes",
                             std::make_exception_ptr(errors::last_os_error()));
  }
  return attributes;
}

std::string readInfoPlist(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component has become a link since checkBundle
  // looked at it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    throw errors::context_io("read bundle information",
                             std::make_exception_ptr(errors::last_os_error()));
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is taken from errno before close, which may overwrite errno.
      const auto error = std::make_exception_ptr(errors::last_os_error());
      ::close(fd);
      throw errors::context_io("read bundle information", error);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // The file may have grown since its size was checked.
    if (text.size() > static_cast<std::size_t>(kMaxInfoPlistBytes)) {
      ::close(fd);
      invalid();
    }
  }
  ::close(fd);
  return text;
}

void checkArchive(const std::string& path, const struct stat& attributes) {
  // The extension test is case-sensitive, and std::filesystem sees no extension in a file named
  // just ".zip", so both "a.ZIP" and ".zip" are rejected. Exactly 2147483648 bytes still passes.
  if (std::filesystem::path(path).extension() != ".zip" || attributes.st_size < 1 ||
      attributes.st_size > kMaxArchiveBytes) {
    invalid();
  }
}

void checkBundle(const std::string& path, std::string_view version) {
  if (std::filesystem::path(path).filename() != kBundleName) invalid();
  const std::string infoPath = path + "/Contents/Info.plist";
  const struct stat attributes = attributesOf(infoPath);
  // A canonical form equal to the path shows that neither Contents nor Info.plist is a symbolic
  // link, so the information comes from inside this bundle.
  if (canonical(infoPath) != infoPath || !S_ISREG(attributes.st_mode) ||
      attributes.st_size > kMaxInfoPlistBytes) {
    invalid();
  }
  const property_list::Value info = property_list::parse_xml(readInfoPlist(infoPath));
  if (info.kind != property_list::Value::Kind::dictionary || info.members.empty()) invalid();
  const property_list::Value* identifier = info.find("CFBundleIdentifier");
  const property_list::Value* shortVersion = info.find("CFBundleShortVersionString");
  if (identifier == nullptr || identifier->kind != property_list::Value::Kind::string ||
      identifier->text != UpdateQuarantine::agentBundleIdentifier || shortVersion == nullptr ||
      shortVersion->kind != property_list::Value::Kind::string || shortVersion->text != version) {
    invalid();
  }
}

// Our own agent's complete record, with a download event behind it.
bool ours(const Properties& properties, const std::string& path) {
  const auto* name = properties.if_contains(download_quarantine::kAgentNameKey);
  const auto* bundle = properties.if_contains(download_quarantine::kAgentBundleIdentifierKey);
  // Stricter than the early return in apply, which accepts another agent's record: here both names
  // must be exactly ours. The raw attribute is read only once the properties are complete.
  return UpdateQuarantine::complete(properties) && UpdateQuarantine::hasEventReference(path) &&
         name != nullptr && name->is_string() &&
         name->get_string() == UpdateQuarantine::agentName && bundle != nullptr &&
         bundle->is_string() && bundle->get_string() == UpdateQuarantine::agentBundleIdentifier;
}

}  // namespace

UpdateQuarantineFailure::UpdateQuarantineFailure(Kind kind)
    : errors::Error(kind == Kind::invalid ? "update does not qualify for quarantine"
                                          : "update quarantine record incomplete"),
      kind_(kind) {}

std::string UpdateQuarantine::dataURL(std::string_view version, std::string_view architecture) {
  const auto first = version.find('.');
  const auto second = first == std::string_view::npos ? first : version.find('.', first + 1);
  if (second == std::string_view::npos || !versionNumber(version.substr(0, first)) ||
      !versionNumber(version.substr(first + 1, second - first - 1)) ||
      !versionNumber(version.substr(second + 1))) {
    invalid();
  }
  if (architecture != "arm64" && architecture != "x64") invalid();
  return "https://" + std::string(kDownloadSite) + "/download/files/" + std::string(version) +
         "/Velnor-" + std::string(version) + "-mac-" + std::string(architecture) + ".zip";
}

void UpdateQuarantine::apply(const std::string& path, std::string_view version,
                             std::string_view architecture, download_quarantine::System& system,
                             const timekeeping::Clock& clock) {
  // Runs before the file system is touched, so a malformed version or architecture fails as
  // invalid whatever the path holds, and checkBundle compares against a well-formed version.
  const std::string source = dataURL(version, architecture);
  // c_str() ends at the first NUL, so with one inside, the system calls would see a shorter path
  // than the string holds.
  if (path.size() > kMaxPathBytes || !path.starts_with('/') ||
      path.find('\0') != std::string::npos) {
    invalid();
  }
  // Only a canonical absolute path: no symbolic link, no "." or "..", no doubled or trailing "/".
  if (canonical(path) != path) invalid();
  const struct stat attributes = attributesOf(path);
  if (attributes.st_uid != ::getuid()) invalid();
  if (S_ISREG(attributes.st_mode)) {
    checkArchive(path, attributes);
  } else if (S_ISDIR(attributes.st_mode)) {
    checkBundle(path, version);
  } else {
    invalid();
  }

  const Properties present = system.properties(path).value_or(Properties());
  // A complete record with its download event stands, whichever agent made it.
  if (complete(present) && hasEventReference(path)) return;
  // When the record names another agent, repaired throws before the write, so that record stays as
  // it was.
  system.set_properties(path, repaired(present, source, clock.now_unix()));
  // Judges what the system now holds, not what was passed to it, so a write that did not take full
  // effect ends in incomplete.
  if (!ours(system.properties(path).value_or(Properties()), path)) incomplete();
}

// Accepts a null pointer, so member's result can be passed straight in. Surrounding blanks are
// kept: " Velnor" comes back as it is and does not equal agentName.
std::optional<std::string> UpdateQuarantine::text(const boost::json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view candidate = value->get_string();
  if (candidate.size() > kMaxTextBytes || !text::valid_utf8(candidate) ||
      text::trim(candidate).empty()) {
    return std::nullopt;
  }
  return std::string(candidate);
}

bool UpdateQuarantine::complete(const download_quarantine::Properties& properties) {
  return text(member(properties, download_quarantine::kAgentNameKey)) &&
         text(member(properties, download_quarantine::kAgentBundleIdentifierKey)) &&
         validTimeStamp(properties);
}

bool UpdateQuarantine::hasEventReference(const std::string& path) {
  std::optional<std::string> raw;
  // Only an operating-system error becomes incomplete; a reading that gives no value counts as no
  // event.
  try {
    raw = download_quarantine::read_attribute(path, download_quarantine::kRawAttribute,
                                              kRawRecordCapacity);
  } catch (const errors::OsError&) {
    incomplete();
  }
  if (!raw || !text::valid_utf8(*raw)) return false;
  std::vector<std::string_view> fields;
  std::string_view rest = *raw;
  for (;;) {
    const auto separator = rest.find(';');
    // At the last field separator is npos and substr takes all that remains. "a;b;c;d" gives four
    // fields; "a;b;c;" also gives four, the last empty, and fails the length test below.
    fields.push_back(rest.substr(0, separator));
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  if (fields.size() != 4) return false;
  // The hyphenated text form only: the other forms the UUID reader takes are longer or shorter.
  const std::string_view event = fields[3];
  if (event.size() != 36) return false;
  try {
    return codec::parse_uuid(event) != codec::Uuid{};
  } catch (const errors::Error&) {
    return false;
  }
}

download_quarantine::Properties UpdateQuarantine::repaired(
    const download_quarantine::Properties& properties, std::string_view source, std::int64_t now) {
  const auto name = text(member(properties, download_quarantine::kAgentNameKey));
  const auto bundle = text(member(properties, download_quarantine::kAgentBundleIdentifierKey));
  // Text that is missing, blank or too long comes back as none and is replaced below. A readable
  // different value stops the repair, and one field is enough: no name with the bundle
  // "org.example.app" throws.
  if ((name && *name != agentName) || (bundle && *bundle != agentBundleIdentifier)) incomplete();
  Properties out;
  for (const std::string_view key : kQuarantineKeys) {
    if (const boost::json::value* value = member(properties, key)) out[key] = *value;
  }
  out[download_quarantine::kAgentNameKey] = agentName;
  out[download_quarantine::kAgentBundleIdentifierKey] = agentBundleIdentifier;
  // Tested on out after copying, so a valid stamp survives, while a missing, zero or non-numeric
  // one becomes now.
  if (!validTimeStamp(out)) out[download_quarantine::kTimeStampKey] = now;
  if (!member(out, download_quarantine::kTypeKey)) {
    out[download_quarantine::kTypeKey] = download_quarantine::kTypeWebDownload;
  }
  if (!member(out, download_quarantine::kDataURLKey))
    out[download_quarantine::kDataURLKey] = source;
  if (!member(out, download_quarantine::kOriginURLKey)) {
    out[download_quarantine::kOriginURLKey] = origin;
  }
  return out;
}

}  // namespace personal_bridge
