// The JSON form of everything the personal-sources bridge writes or measures: compact (no
// insignificant white space), the keys of every object in ascending order, "/" written "\/",
// other characters as UTF-8 with the usual escapes for quotes, backslashes and control characters.
//
// Stateless; any thread may call it.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace personal_bridge {

// The text of `value`, or none when it cannot be written: a string or key that is not valid
// UTF-8, or a number that is not finite.
std::optional<std::string> lineJson(const boost::json::value& value);

}  // namespace personal_bridge
