#include "base/text/line_split.hpp"

#include <gtest/gtest.h>

namespace pellakin::text {
namespace {

using Lines = std::vector<std::string_view>;

TEST(SplitLines, LineEndsGoAndAFinalOneStartsNoLine) {
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\r\n", {"a", "", "b"}},
      {"a\rb\r", {"a\rb"}},  // a lone carriage return inside a line stays
      {"\r\n\r\n", {"", ""}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_lines(text), lines) << text;
}

}  // namespace
}  // namespace pellakin::text
