// Video job payloads for tests, as text: a valid input artifact and the payload that names it.
#pragma once

#include <string>

namespace support {

// The input artifact of a valid video job, as JSON text.
inline const std::string kVideoArtifact =
    R"({"id":"0b9a1c1e-2f54-4c7e-9d36-5a1f0e3c2b7d","size":1024,)"
    R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","mime":"video/mp4"})";

// A video job's payload text naming `artifact` (JSON text), then the members `rest`, each with its
// leading comma.
inline std::string payload_text(const std::string& rest,
                                const std::string& artifact = kVideoArtifact) {
  return R"({"input_artifact":)" + artifact + rest + "}";
}

}  // namespace support
