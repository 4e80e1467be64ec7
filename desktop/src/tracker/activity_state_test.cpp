#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/src/tracker/activity_state.hpp"

namespace pellakin::desktop::tracker {
namespace {

TEST(IdleThreshold, StrictNumbersHeldToOneToFifteenMinutes) {
  struct Case {
    std::optional<std::string> text;
    double seconds;
  };
  const Case cases[] = {{std::nullopt, 180}, {"30", 60},     {"5000", 900},  {"abc", 180},  {"nan", 60},
                        {"240", 240},        {"2.5e2", 250}, {"+300", 300},  {" 300", 180}, {"300 ", 180},
                        {"0x12c", 180},      {"inf", 900},   {"-inf", 60},   {"1e999", 900}, {"", 180},
                        {".5e3", 500},       {"5.", 60},     {"1e", 180}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(parse_idle_threshold(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace pellakin::desktop::tracker
