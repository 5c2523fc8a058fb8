// Reading RFC 3339 date-times written by other programs, whatever their offset. The program's own
// texts come from timekeeping::iso() and go back through timekeeping::parse_iso(); this reader is
// for texts it did not write.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace timekeeping {

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]<offset>" with "T" or "t", and "Z", "z", "+hh:mm" or
// "-hh:mm" as the offset; returns the whole unix seconds of the instant (the fraction dropped).
// A leap second (:60) is refused. nullopt for anything else.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace timekeeping
