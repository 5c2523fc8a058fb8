/*
 * Keeps a file's quarantine state in two extended attributes. set_properties writes the properties
 * as JSON, then derives the raw record from the same properties, the clock and, if events are
 * recorded, a new identifier. These are separate writes, so when the second throws, the new
 * properties are already stored. Reading goes through read_attribute, which keeps a missing
 * attribute apart from a failure.
 */
#include "platform/download_quarantine.hpp"

#include <fmt/format.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

namespace download_quarantine {
namespace {

// Properties are a handful of short texts; a larger attribute is not ours to read.
constexpr std::size_t kMaxPropertiesBytes = 64 * 1024;

class AttributeSystem final : public System {
 public:
  AttributeSystem(const timekeeping::Clock& clock, bool record_events)
      : clock_(clock), record_events_(record_events) {}

  std::optional<Properties> properties(const std::filesystem::path& path) override {
    const auto text = read_attribute(path, kPropertiesAttribute, kMaxPropertiesBytes);
    // A missing attribute gives none, while a stored empty object gives an empty record.
    if (!text) return std::nullopt;
    const boost::json::value value = errors::with_context(
        "read quarantine properties", [&] { return json::value_from_tree(json::parse(*text)); });
    if (!value.is_object()) throw errors::fixed_message("quarantine properties are not a record");
    return value.get_object();
  }

  void set_properties(const std::filesystem::path& path, const Properties& properties) override {
    write_attribute(path, kPropertiesAttribute, json::serialize(properties));
    // What the system records of the download: flags, the time in hexadecimal, the agent, and
    // the event identifier.
    std::string agent;
    // An agent name that is missing or not a string leaves the third field empty. Since ";"
    // separates the fields, "A;B" becomes "A_B", which keeps the event identifier in fourth place.
    if (const auto* name = properties.if_contains(kAgentNameKey); name && name->is_string()) {
      agent = std::string(name->get_string());
      std::replace(agent.begin(), agent.end(), ';', '_');
    }
    const std::string event = record_events_ ? codec::new_uuid_v4() : std::string();
    // The time is padded to at least eight hexadecimal digits: 255 is written as 000000ff.
    write_attribute(path, kRawAttribute,
                    fmt::format("0083;{:08x};{};{}", clock_.now_unix(), agent, event));
  }

 private:
  static void write_attribute(const std::filesystem::path& path, const char* name,
                              const std::string& value) {
    // Flags of 0 let the call create the attribute or replace an existing one.
    if (::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
      throw errors::context_io("write quarantine attribute",
                               std::make_exception_ptr(errors::last_os_error()));
    }
  }

  // Held by reference, so the clock given to attribute_system must outlive the returned System.
  const timekeeping::Clock& clock_;
  const bool record_events_;
};

}  // namespace

std::unique_ptr<System> attribute_system(const timekeeping::Clock& clock, bool record_events) {
  return std::make_unique<AttributeSystem>(clock, record_events);
}

std::optional<std::string> read_attribute(const std::filesystem::path& path, const char* name,
                                          std::size_t capacity) {
  std::vector<char> buffer(capacity);
  const ssize_t size = ::lgetxattr(path.c_str(), name, buffer.data(), buffer.size());
  if (size < 0) {
    // Only ENODATA means that the attribute is absent; a missing file sets ENOENT and throws.
    if (errno == ENODATA) return std::nullopt;
    throw errors::last_os_error();
  }
  // The length is passed on because the value carries no terminator and may contain zero bytes.
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

}  // namespace download_quarantine
