#include "base/text/first_names.hpp"

#include <gtest/gtest.h>

namespace pellakin::text {
namespace {

TEST(FirstNames, NamesTheFirstFewOnceAndCountsEachOtherOnce) {
  struct Case {
    std::vector<std::string> added;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "a"}, "a, b"},
      {{"a", "b", "c", "d"}, "a, b and 2 more"},
      {{"a", "b", "c", "c", "a", "d", "c"}, "a, b and 2 more"},
  };
  for (const auto& c : cases) {
    FirstNames names{2};
    for (const auto& a : c.added) names.add(a);
    EXPECT_EQ(names.text(), c.text) << c.added.size();
  }
}

}  // namespace
}  // namespace pellakin::text
