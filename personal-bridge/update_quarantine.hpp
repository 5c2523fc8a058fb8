// The quarantine mode of the bridge: it checks that a downloaded update (a release archive, or the
// application bundle unpacked from one) is the expected item and belongs to the user, and that it
// carries a complete download-quarantine record naming the desktop application as the downloading
// agent and the release archive's address as its source, writing one when it does not.
//
// Nothing written is rolled back: properties written before a failed final check stay.
//
// Stateless; any thread may call these.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "personal-bridge/bridge_constants.hpp"
#include "platform/download_quarantine.hpp"

namespace personal_bridge {

class UpdateQuarantineFailure : public errors::Error {
 public:
  enum class Kind {
    invalid,     // the arguments or the item do not qualify
    incomplete,  // the record belongs to another agent, or cannot be made complete
  };

  explicit UpdateQuarantineFailure(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class UpdateQuarantine {
 public:
  // The origin written into quarantine records.
  static constexpr std::string_view origin = kDownloadOrigin;
  // The downloading agent a record names.
  static constexpr std::string_view agentName = "Velnor";
  static constexpr std::string_view agentBundleIdentifier = "com.velnor.desktop";

  // The release archive's address for a version ("1.2.3": three numbers of one to six digits
  // without leading zeros) and an architecture ("arm64" or "x64"). Throws invalid otherwise.
  static std::string dataURL(std::string_view version, std::string_view architecture);

  // The mode's work on `path`. Throws UpdateQuarantineFailure, or errors::Error when the system
  // fails to read or write what is asked.
  static void apply(const std::string& path, std::string_view version,
                    std::string_view architecture, download_quarantine::System& system,
                    const timekeeping::Clock& clock);

  // A value that is a text, not blank, of at most 512 bytes, unchanged; none otherwise.
  static std::optional<std::string> text(const boost::json::value* value);
  // True when the record names an agent and its bundle and has a time stamp after 1970.
  static bool complete(const download_quarantine::Properties& properties);
  // True when the item's raw quarantine record holds a download-event identifier. Throws
  // incomplete when the record cannot be read.
  static bool hasEventReference(const std::string& path);
  // Our agent's complete record built on `properties`: only the six quarantine keys carried
  // over, agent and bundle set, and the time stamp, type and addresses filled in where missing.
  // Throws incomplete when the record names another agent.
  static download_quarantine::Properties repaired(const download_quarantine::Properties& properties,
                                                  std::string_view source, std::int64_t now);
};

}  // namespace personal_bridge
