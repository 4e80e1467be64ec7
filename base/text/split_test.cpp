#include "base/text/split.hpp"

#include <gtest/gtest.h>

#include "base/text/utf8.hpp"

namespace pellakin::text {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(Split, KeepsEveryPieceEmptyOnesToo) {
  const std::pair<std::string_view, Pieces> cases[] = {
      {"a,b", {"a", "b"}}, {"", {""}}, {",", {"", ""}}, {"a,,b,", {"a", "", "b", ""}}, {"abc", {"abc"}},
  };
  for (const auto& [text, pieces] : cases) EXPECT_EQ(split(text, ','), pieces) << text;
  EXPECT_EQ(split(std::string_view("a\0b", 3), '\0'), (Pieces{"a", "b"}));
}

TEST(Split, AtMostNPiecesTheLastKeepsTheRest) {
  EXPECT_EQ(split_n("1 2 3 4", ' ', 3), (Pieces{"1", "2", "3 4"}));
  EXPECT_EQ(split_n("1 2", ' ', 3), (Pieces{"1", "2"}));
  EXPECT_EQ(split_n("1 2", ' ', 1), (Pieces{"1 2"}));
}

TEST(AsciiCase, EqualityFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("a[", "A{"));         // '[' and '{' are 32 apart but no letters
  EXPECT_FALSE(ascii_iequals("\xc3\x84", "\xc3\xa4"));  // Ä and ä: not ASCII
}

}  // namespace
}  // namespace pellakin::text
