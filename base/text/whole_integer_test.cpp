#include "base/text/whole_integer.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace pellakin::text {
namespace {

TEST(ParseInteger, TheWholeTextOneLeadingPlusAndTheTypesRange) {
  const std::pair<std::string_view, std::optional<int64_t>> signed_cases[] = {
      {"42", 42},         {"+42", 42},          {"-7", -7},          {"0", 0},
      {"", std::nullopt}, {"+", std::nullopt},  {"-", std::nullopt}, {"++1", std::nullopt}, {"+-5", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1x", std::nullopt}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, value] : signed_cases) EXPECT_EQ(parse_integer<int64_t>(text), value) << text;
  EXPECT_EQ(parse_integer<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_integer<uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(parse_integer<uint32_t>("-1"), std::nullopt);
  EXPECT_EQ(parse_integer<uint32_t>("+-1"), std::nullopt);
  EXPECT_EQ(parse_integer<uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_integer<uint64_t>("ff", 16), 255u);
  EXPECT_EQ(parse_integer<uint64_t>("+0x10", 16), std::nullopt);
  // Digits alone: no sign at all.
  EXPECT_EQ(parse_digits<uint32_t>("007"), 7u);
  for (std::string_view bad : {"+7", "-7", ""}) EXPECT_EQ(parse_digits<uint32_t>(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace pellakin::text
