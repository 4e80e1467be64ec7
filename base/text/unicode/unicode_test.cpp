#include "base/text/unicode/unicode.hpp"

#include <gtest/gtest.h>

namespace pellakin::text {

TEST(UnicodeNfc, ComposesDecomposedTextAndKeepsTheRest) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},                   // e + combining acute
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},                    // already composed
      {"~/Code/app", "~/Code/app"},                      // ASCII
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},      // Hangul jamo to a syllable
      {"a\xCC\x87\xCC\xA3", "\xE1\xBA\xA1\xCC\x87"},     // marks reordered, then composed
      {"bad\xFF", "bad\xEF\xBF\xBD"},                     // not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_nfc(c.in), c.out) << c.in;
}

}  // namespace pellakin::text
