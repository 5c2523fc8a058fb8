// The download quarantine of a file: the quarantine properties a program reads and writes, and
// the raw record that the system keeps of the download.
//
// On the home platform both belong to the operating system: a program sets the properties, and
// the system keeps the raw attribute "com.apple.quarantine" (four fields separated by ";", the
// fourth the identifier of the download event it recorded). The Linux stand-in keeps both as
// extended attributes of the file itself: the properties as one JSON object in
// kPropertiesAttribute, the raw record in kRawAttribute. Writing the properties records a raw
// record with a fresh random download-event identifier, as the system would; a switch for tests
// records it without one.
//
// Property values: texts for the agent name, agent bundle identifier, type and both addresses;
// the time stamp as a number of seconds since 1970. A record may hold values of other kinds.
//
// Attributes are read and written without following a symbolic link. Stateless apart from the
// switch; any thread may use these.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace download_quarantine {

// The property keys.
inline constexpr std::string_view kAgentNameKey = "LSQuarantineAgentName";
inline constexpr std::string_view kAgentBundleIdentifierKey = "LSQuarantineAgentBundleIdentifier";
inline constexpr std::string_view kTimeStampKey = "LSQuarantineTimeStamp";
inline constexpr std::string_view kTypeKey = "LSQuarantineType";
inline constexpr std::string_view kDataURLKey = "LSQuarantineDataURL";
inline constexpr std::string_view kOriginURLKey = "LSQuarantineOriginURL";
// The type of a file downloaded from the web.
inline constexpr std::string_view kTypeWebDownload = "LSQuarantineTypeWebDownload";

// Where the Linux stand-in keeps the properties and the raw record.
inline constexpr const char* kPropertiesAttribute = "user.velnor.quarantine-properties";
inline constexpr const char* kRawAttribute = "user.com.apple.quarantine";

using Properties = boost::json::object;

// Reading and writing the quarantine properties of a file.
class System {
 public:
  virtual ~System() = default;
  // The item's properties; none when it has none. Throws errors::Error when they cannot be read.
  virtual std::optional<Properties> properties(const std::filesystem::path& path) = 0;
  // Replaces the item's properties; the system then records its raw attribute. Throws
  // errors::Error when they cannot be written.
  virtual void set_properties(const std::filesystem::path& path, const Properties& properties) = 0;
};

// The Linux stand-in. With `record_events` false, writing the properties records a raw attribute
// whose event identifier is left empty.
std::unique_ptr<System> attribute_system(const timekeeping::Clock& clock,
                                         bool record_events = true);

// The extended attribute `name` of `path`, not following a symbolic link, read into a buffer of
// `capacity` bytes; none when the item has no such attribute. Throws errors::OsError for any other
// failure (ERANGE for an attribute larger than the buffer).
std::optional<std::string> read_attribute(const std::filesystem::path& path, const char* name,
                                          std::size_t capacity);

}  // namespace download_quarantine
