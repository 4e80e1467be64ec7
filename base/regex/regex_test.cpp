#include "base/regex/regex.hpp"

#include <gtest/gtest.h>

namespace pellakin {

TEST(Regex, FindsAndReplacesWithGroups) {
  auto r = Regex::fixed(R"((\w+)_key=(\S+))", {.caseless = true, .ucp = true});
  EXPECT_EQ(r.replace_all("a api_KEY=x1 b my_key=y", "${1}=[R]"), "a api=[R] b my=[R]");
  EXPECT_EQ(r.replace_all("none", "$1"), "none");
  EXPECT_EQ(Regex::fixed("a").replace_all("banana", "$$"), "b$n$n$");
}

TEST(Regex, EmptyMatchesAdvance) {
  auto r = Regex::fixed("x*");
  EXPECT_EQ(r.replace_all("a\xC3\xA9", "-"), "-a-\xC3\xA9-");
}

TEST(Regex, BadPatternIsAnError) {
  auto r = Regex::compile("(unclosed");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("invalid pattern"), std::string::npos);
}

TEST(Regex, UnicodeWordBoundaries) {
  auto ascii = Regex::fixed(R"(\bx)");
  auto ucp = Regex::fixed(R"(\bx)", {.ucp = true});
  // With Unicode rules, é is a word character, so no boundary sits before x.
  EXPECT_TRUE(ascii.is_match("\xC3\xA9x"));
  EXPECT_FALSE(ucp.is_match("\xC3\xA9x"));
}

TEST(Regex, CompiledSizeBoundRefusesHugePatterns) {
  RegexOptions bounded;
  bounded.max_compiled_bytes = 1024;
  EXPECT_TRUE(Regex::compile("(a+)+$", bounded));
  auto huge = Regex::compile("(?:abc){500}", bounded);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("too large"), std::string::npos) << huge.error();
  EXPECT_TRUE(Regex::compile("(?:abc){500}"));
}

TEST(Regex, MatchLimitStopsRunawayPatterns) {
  auto r = Regex::compile("(a+)+$", {.match_limit = 1000});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_match(std::string(40, 'a') + "b"));
}

}  // namespace pellakin
