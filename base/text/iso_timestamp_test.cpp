#include "base/text/iso_timestamp.hpp"

#include <gtest/gtest.h>

namespace pellakin::text {
namespace {

TEST(Rfc3339, WholeDateTimesInEveryAllowedFormAndNothingElse) {
  const int64_t noon = days_from_civil(2024, 3, 9) * 86'400'000 + 12 * 3'600'000;
  const struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2024-03-09T12:00:00Z", noon},
      {"2024-03-09t12:00:00z", noon},
      {"2024-03-09 12:00:00Z", noon},
      {"2024-03-09T12:00:00.5Z", noon + 500},
      {"2024-03-09T12:00:00.123456Z", noon + 123},
      {"2024-03-09T13:30:00+01:30", noon},
      {"2024-03-09T11:00:00-01:00", noon},
      {"2024-03-09T11:59:60Z", noon},  // a leap second reads as the next second
      {"2024-02-29T00:00:00Z", days_from_civil(2024, 2, 29) * 86'400'000},
      {"1969-12-31T23:59:59Z", -1'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-09T24:00:00Z", std::nullopt},
      {"2024-03-09T12:00:61Z", std::nullopt},
      {"2024-03-09T12:00:00", std::nullopt},
      {"2024-03-09T12:00:00.Z", std::nullopt},
      {"2024-03-09T12:00:00+0100", std::nullopt},
      {"2024-03-09T12:00:00+24:00", std::nullopt},
      {"2024-03-09T12:00:00Zjunk", std::nullopt},
      {"2024-03-09X12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace pellakin::text
