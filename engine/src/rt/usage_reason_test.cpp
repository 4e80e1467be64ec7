#include "engine/src/rt/usage_reason.hpp"

#include <gtest/gtest.h>

namespace pellakin::rt {

TEST(UsageReason, ReadsBackOnlyARefusalOfTheSameUsage) {
  const std::string usage = "usage: pellakin thing on|off";
  EXPECT_EQ(usage_reason(usage_refusal(usage, "Unexpected word: x").error(), usage), "Unexpected word: x");
  struct Case {
    std::string error;
    const char* why;
  };
  const Case others[] = {
      {usage, "the usage alone"},
      {usage + "\n", "nothing after the newline"},
      {usage + "x\nUnexpected word: x", "a longer first line"},
      {"usage: pellakin other\nUnexpected word: x", "another usage"},
      {"Unknown device", "another error"},
  };
  for (const auto& c : others) EXPECT_EQ(usage_reason(c.error, usage), std::nullopt) << c.why;
}

}  // namespace pellakin::rt
