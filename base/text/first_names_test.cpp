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
  // A turn's many refusals, each path met twice: every name still counted once.
  FirstNames many{2};
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 20000; ++i) many.add("file" + std::to_string(i));
  EXPECT_EQ(many.text(), "file0, file1 and 19998 more");
}

}  // namespace
}  // namespace pellakin::text
