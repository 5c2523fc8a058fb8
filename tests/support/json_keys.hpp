// The member names of a JSON object in their order, for tests that check a document's key order.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace support {

inline std::vector<std::string> keys(const boost::json::value& value) {
  std::vector<std::string> names;
  for (const boost::json::key_value_pair& member : value.as_object()) {
    names.emplace_back(member.key());
  }
  return names;
}

}  // namespace support
