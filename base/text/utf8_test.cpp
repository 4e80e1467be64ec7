#include "base/text/letter_case.hpp"
#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

namespace pellakin::text {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one maximal invalid prefix: one replacement.
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
      // Surrogates are invalid byte by byte after the lead.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong encodings.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Past, inside and at the end of eight-byte runs of ASCII.
      {"abcdefgh\xFF", "abcdefgh\xEF\xBF\xBD"},
      {"abcdefghijklmnop\xC3\xA9" "abcdefgh", "abcdefghijklmnop\xC3\xA9" "abcdefgh"},
      {"abcdefg\xE2\x82" "abcdefgh", "abcdefg\xEF\xBF\xBD" "abcdefgh"},
      {"abcdefgh\xC3", "abcdefgh\xEF\xBF\xBD"},
      // Invalid at the start and again after a valid run, which is kept between them.
      {"\xFF" "ab\xC3\xA9" "cdefghij\xFE" "k", "\xEF\xBF\xBD" "ab\xC3\xA9" "cdefghij\xEF\xBF\xBD" "k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\r\nhi \xE3\x80\x80"), "hi");            // U+3000
  EXPECT_EQ(trim("\xC2\xA0x\xE2\x80\xA8"), "x");              // U+00A0, U+2028
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");          // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_end("a\xC3\xA9 "), "a\xC3\xA9");
}

TEST(Case, MapsUnicodeLetters) {
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9"), "STRASSE \xC3\x89T\xC3\x89");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89 ABC"), "\xC3\xA9t\xC3\xA9 abc");
  EXPECT_EQ(ascii_lower("\xC3\x89" "Ab"), "\xC3\x89" "ab");
}

TEST(Case, LowerCasesFullyWithTheFinalSigma) {
  // İ has a two-character lower case; Σ ends a word only after a cased letter and before none.
  EXPECT_EQ(to_lower("\xC4\xB0X"), "i\xCC\x87x");
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");             // ΟΣ -> ος
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3.txt"), "\xCE\xBF\xCF\x83.txt");     // followed by a letter past '.'
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3/a"), "\xCE\xBF\xCF\x82/a");         // '/' is no letter
  EXPECT_EQ(to_lower("\xCE\xA3"), "\xCF\x83");                                 // alone: no cased letter before
  EXPECT_TRUE(is_lowercase(0xAA));  // ª: Other_Lowercase
  EXPECT_TRUE(is_uppercase(0x2160));
  EXPECT_FALSE(is_lowercase('1'));
  EXPECT_FALSE(is_uppercase(0x3C3));
}

TEST(Truncate, BacksOffToCharacterBoundary) {
  EXPECT_EQ(truncate_bytes("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(truncate_bytes("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(char_count("ab\xC3\xA9"), 3u);
}

TEST(FirstChars, CountsCharactersNotBytes) {
  EXPECT_EQ(copy_n_chars("\xC3\xA9t\xC3\xA9!", 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(copy_n_chars("ab", 5), "ab");
  EXPECT_EQ(copy_n_chars("ab", 0), "");
}

TEST(NonemptyString, KeepsUntrimmedTextWithContent) {
  EXPECT_EQ(nonempty_string(std::string(" a ")), std::optional<std::string>(" a "));
  EXPECT_FALSE(nonempty_string(std::string(" \n")));
  EXPECT_FALSE(nonempty_string(std::nullopt));
}

}  // namespace pellakin::text
