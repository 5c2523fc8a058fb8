/*
 * Checks a table of timestamp texts against the Unix seconds the parser must answer, with an empty
 * optional for text it must refuse.
 */
#include "core/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

TEST(Rfc3339, ReadsAnyOffsetAndDropsFractions) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> unix_seconds;
  };
  // An offset is subtracted to reach UTC: 00:13:20+02:00 is 22:13:20 on the day before. Dropping a
  // fraction rounds down, even before 1970: half a second before the epoch gives -1, not 0.
  const Case cases[] = {
      {"2023-11-14T22:13:20+00:00", 1700000000},
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14t22:13:20z", 1700000000},
      {"2023-11-15T00:13:20+02:00", 1700000000},
      {"2023-11-14T17:13:20-05:00", 1700000000},
      {"2023-11-14T22:43:20+00:30", 1700000000},
      {"2023-11-14T22:13:20.999Z", 1700000000},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:60Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20+0000", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"2023-11-14T22:13:20-0a:00", std::nullopt},
      {"+2023-11-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming the text into the failure message tells which row failed.
    EXPECT_EQ(timekeeping::parse_rfc3339(c.text), c.unix_seconds) << c.text;
  }
}

}  // namespace
