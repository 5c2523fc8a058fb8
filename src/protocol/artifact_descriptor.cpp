/*
 * Decides whether a declared media type is acceptable, by exact match for outputs and by length,
 * prefix and character set for inputs.
 */
#include "protocol/artifact_descriptor.hpp"

namespace coordinator::artifacts {

bool mime_valid(std::string_view mime, bool output) {
  if (output) return mime == "video/mp4" || mime == "image/jpeg";
  // The minimum of six is the length of "video/" itself.
  if (mime.size() < 6 || mime.size() > 80 || !mime.starts_with("video/")) return false;
  for (const char c : mime) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                         c == '.' || c == '/';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace coordinator::artifacts
