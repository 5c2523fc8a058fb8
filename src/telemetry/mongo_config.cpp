#include "telemetry/mongo_config.hpp"

namespace metrics {

void MongoConfig::validate() const {
  if (!uri_file.native().starts_with('/')) {
    throw errors::fixed_message("MongoDB credential path must be absolute");
  }
}

}  // namespace metrics
