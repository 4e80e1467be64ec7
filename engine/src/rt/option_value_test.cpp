#include "engine/src/rt/option_value.hpp"

#include <gtest/gtest.h>

namespace pellakin::rt {

TEST(OptionValue, InlineNextOrMissing) {
  ArgCursor rest({"--other", "x"});
  EXPECT_EQ(*option_value(std::string(""), rest, "--data-dir"), "");
  EXPECT_EQ(*option_value(std::nullopt, rest, "--data-dir"), "--other");  // consumed as the value
  EXPECT_EQ(*option_value(std::nullopt, rest, "--data-dir"), "x");
  EXPECT_EQ(option_value(std::nullopt, rest, "--data-dir").error(), "--data-dir needs a value");
  ArgCursor bad({"\xFF"});
  EXPECT_EQ(*option_value(std::nullopt, bad, "--x"), "\xEF\xBF\xBD");
}

}  // namespace pellakin::rt
