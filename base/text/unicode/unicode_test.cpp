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

TEST(UnicodeClusters, EndsOfUserPerceivedCharacters) {
  using Ends = std::vector<std::size_t>;
  EXPECT_EQ(grapheme_cluster_ends(""), Ends{});
  EXPECT_EQ(grapheme_cluster_ends("ab"), (Ends{1, 2}));
  EXPECT_EQ(grapheme_cluster_ends("e\xCC\x81x"), (Ends{3, 4}));                            // e + acute, x
  EXPECT_EQ(grapheme_cluster_ends("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"), (Ends{8}));           // one flag
  EXPECT_EQ(grapheme_cluster_ends("\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7"), (Ends{9}));      // KA VIRAMA SSA
}

TEST(UnicodeMarks, DecomposesAndDropsEveryMark) {
  EXPECT_EQ(without_marks("Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0"), "Cafe Deja");
  EXPECT_EQ(without_marks("\xC3\x85ngstr\xC3\xB6m"), "Angstrom");
  EXPECT_EQ(without_marks("\xE0\xA4\x95\xE0\xA5\x8D"), "\xE0\xA4\x95");  // the virama is a mark too
  EXPECT_EQ(without_marks("\xC3\x9F plain"), "\xC3\x9F plain");  // no decomposition, nothing dropped
}

TEST(UnicodeProperties, FullUpperCaseAndLetterClasses) {
  EXPECT_EQ(full_upper_case(U'\u00DF'), "SS");                       // ß
  EXPECT_EQ(full_upper_case(U'\uFB03'), "FFI");                      // the ffi ligature
  EXPECT_EQ(full_upper_case(U'\u00E9'), "\xC3\x89");                  // é
  EXPECT_EQ(full_upper_case(U'i'), "I");                             // no Turkish dotted capital
  EXPECT_EQ(full_upper_case(U'1'), "1");
  EXPECT_TRUE(is_alphabetic(U'\u00E9') && is_alphabetic(U'\u4E2D') && !is_alphabetic(U'!') && !is_alphabetic(U'7'));
  EXPECT_TRUE(is_numeric(U'7') && is_numeric(U'\u00BD') && is_numeric(U'\u0663') && !is_numeric(U'a'));
}

}  // namespace pellakin::text
