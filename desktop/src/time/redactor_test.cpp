#include "desktop/src/time/redactor.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop::time {
namespace {

TEST(Redactor, KeepsWholeClustersWithinTheBound) {
  const std::string accented = "e\xCC\x81\xCC\x81\xCC\x81";             // e and three acute accents
  const std::string ksha = "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7";        // KA VIRAMA SSA
  const std::string family =                                             // man ZWJ woman ZWJ girl
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const struct {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {accented + "x", 3, ""},
      {accented + "x", 4, accented},
      {accented + "x", 5, accented + "x"},
      {ksha, 2, ""},
      {ksha, 3, ksha},
      {"a" + family, 5, "a"},
      {"a" + family, 6, "a" + family},
      {flag, 1, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"abc", 0, ""},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in, c.n), c.out) << c.in << " / " << c.n;
}

}  // namespace
}  // namespace pellakin::desktop::time
