#include "desktop/src/platform/read_budget.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop::platform {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(ReadBudget, EachCallIsGivenWhatIsLeftRoundedUpUntilNothingIs) {
  ReadBudget::Clock::time_point now{};
  ReadBudget budget(milliseconds(1000), [&] { return now; });
  const std::pair<microseconds, std::optional<int>> steps[] = {
      {microseconds(0), 1000},          {microseconds(300'400), 700}, {microseconds(999'000), 1},
      {microseconds(999'999), 1},       {microseconds(1'000'000), std::nullopt},
      {microseconds(4'000'000), std::nullopt},
  };
  for (const auto& [at, expected] : steps) {
    now = ReadBudget::Clock::time_point{} + at;
    EXPECT_EQ(budget.next_call_ms(), expected) << at.count();
    EXPECT_EQ(budget.spent(), !expected) << at.count();
  }
  EXPECT_TRUE(ReadBudget(milliseconds(0), [&] { return now; }).spent());
}

}  // namespace
}  // namespace pellakin::desktop::platform
