#include "base/text/replace_all.hpp"

#include <gtest/gtest.h>

namespace pellakin::text {
namespace {

TEST(ReplaceAll, LeftToRightAndNeverInsideAReplacement) {
  struct Case {
    std::string text, from, to, want;
  } cases[] = {
      {"a b  c", "  ", " ", "a b c"},
      {"aaa", "a", "aa", "aaaaaa"},      // the replacement holds `from`: each one once
      {"aaaa", "aa", "a", "aa"},         // non-overlapping, from the left
      {"xabx", "ab", "", "xx"},
      {"none here", "zz", "y", "none here"},
      {"%N%N", "%N", "nonce", "noncenonce"},
  };
  for (auto c : cases) {
    replace_all(c.text, c.from, c.to);
    EXPECT_EQ(c.text, c.want) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace pellakin::text
