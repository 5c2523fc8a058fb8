// The `mongodb` table of worker.toml: where the storage role finds the file holding its MongoDB
// connection string.
//
// The entry is decoded and checked on every node but used only on the designated storage node.
// The credential file itself is checked where it is read, not here. A plain record; any thread may
// read a record it owns or shares read-only.
#pragma once

#include <filesystem>

#include "core/json.hpp"

namespace metrics {

struct MongoConfig {
  // The credential file: a private file holding the connection string, plain or sealed.
  std::filesystem::path uri_file;

  // Throws "MongoDB credential path must be absolute" unless `uri_file` is non-empty and begins
  // with "/".
  void validate() const;
};
BOOST_DESCRIBE_STRUCT(MongoConfig, (), (uri_file))

}  // namespace metrics
