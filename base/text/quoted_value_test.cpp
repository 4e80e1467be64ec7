#include "base/text/quoted_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellakin::text {
namespace {

TEST(QuotedValue, ShortPlainValuesStandLongOnesAreCutAndControlsEscaped) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  const std::string at_limit(quoted_value_max, 'y');
  const Case cases[] = {
      {"", ""},
      {"claude", "claude"},
      {"grüße", "grüße"},
      {at_limit, at_limit},
      {at_limit + "y", at_limit + "… (65 bytes)"},
      {std::string(1 << 20, 'y'), at_limit + "… (1048576 bytes)"},
      {std::string("be\0nice", 7), "be\\u0000nice"},
      {"a\nb\tc\x7f", "a\\nb\\tc\\u007f"},
      // C1 as UTF-8 too (U+009B starts a command on some terminals); U+00A0 is text, and a byte
      // that is not UTF-8 is left as it is
      {"\xc2\x9b" "31m \xc2\x85\xc2\x9f\xc2\xa0", "\\u009b31m \\u0085\\u009f\xc2\xa0"},
      {"x\x9b" "y", "x\x9b" "y"},
      // the cut never splits a character: 63 bytes and a two-byte letter
      {std::string(quoted_value_max - 1, 'y') + "üü", std::string(quoted_value_max - 1, 'y') + "… (67 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_value(c.value), c.quoted) << c.value.substr(0, 80);
}

}  // namespace
}  // namespace pellakin::text
