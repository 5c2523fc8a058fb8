#include "core/rfc3339.hpp"

#include <algorithm>
#include <string>

#include "core/clock.hpp"

namespace timekeeping {
namespace {

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int two_digits(std::string_view text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS": the calendar checks are parse_iso's, on the same fields in UTC form.
  constexpr std::size_t kFields = 19;
  if (text.size() < kFields || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
  std::string utc(text.substr(0, kFields));
  utc[10] = 'T';
  if (!digits(utc.substr(0, 4))) return std::nullopt;
  const std::optional<std::int64_t> local = parse_iso(utc + "+00:00");
  if (!local) return std::nullopt;
  text.remove_prefix(kFields);
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    const std::size_t count =
        std::find_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; }) -
        text.begin();
    if (count == 0) return std::nullopt;
    text.remove_prefix(count);
  }
  if (text == "Z" || text == "z") return local;
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':' ||
      !digits(text.substr(1, 2)) || !digits(text.substr(4, 2))) {
    return std::nullopt;
  }
  const int hours = two_digits(text.substr(1, 2));
  const int minutes = two_digits(text.substr(4, 2));
  if (hours > 23 || minutes > 59) return std::nullopt;
  const std::int64_t offset = (hours * 3600 + minutes * 60) * (text[0] == '+' ? 1 : -1);
  // A local time ahead of UTC by the offset: the instant is the local time minus the offset.
  return *local - offset;
}

}  // namespace timekeeping
