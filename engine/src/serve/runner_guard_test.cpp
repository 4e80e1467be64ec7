#include "engine/src/serve/runner_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellakin::serve {
namespace {

std::set<int32_t> after(std::vector<std::string> lines, std::set<int32_t> start = {}) {
  for (const auto& line : lines) apply_guard_line(start, line);
  return start;
}

TEST(RunnerGuardLine, AddsReplacesAndIgnores) {
  struct Case {
    std::vector<std::string> lines;
    std::set<int32_t> want;
  } cases[] = {
      {{"+ 1234 abc 0 -7 1 5678"}, {1234, 5678}},
      {{"= 9 3 9 3"}, {3, 9}},
      {{"+ 5", "= 9 3 9 3", "="}, {}},
      {{"+ 5", "= 7"}, {7}},
      {{"++ 5", "a 5", "", "+5"}, {}},
      {{"  + 12", "\t+\t13\f14"}, {12, 13, 14}},
      {{"+ +15 2147483647 2147483648 99999999999"}, {15, 2147483647}},
      {{"+ 5", "- 5", "x"}, {5}},
      {{"+ 12\v13 14\n"}, {14}},  // a vertical tab does not separate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(after(c.lines), c.want) << c.lines.front();
  }
}

}  // namespace
}  // namespace pellakin::serve
