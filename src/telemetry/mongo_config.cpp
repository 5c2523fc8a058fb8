/*
 * Checks only the text of the credential path, so a missing file passes here.
 */
#include "telemetry/mongo_config.hpp"

#include "core/config.hpp"

namespace metrics {

void MongoConfig::validate() const {
  if (!config::is_absolute_text(uri_file)) {
    throw errors::fixed_message("MongoDB credential path must be absolute");
  }
}

}  // namespace metrics
