#include "engine/src/rt/text_rules.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace pellakin::rt {

TEST(EscapePathChars, CleansOnlyUnsafeNames) {
  EXPECT_EQ(escape_path_chars("report.pdf"), "report.pdf");
  EXPECT_EQ(escape_path_chars(""), "");
  EXPECT_EQ(escape_path_chars("../../etc/passwd"), "passwd");
  EXPECT_EQ(escape_path_chars(".."), "file");
  EXPECT_EQ(escape_path_chars("a\\b\x01" "c.txt"), "bc.txt");
  EXPECT_EQ(escape_path_chars("dir/"), "file");
  std::string long_name = "x/" + std::string(300, 'a') + ".tar.gz";
  std::string cleaned = escape_path_chars(long_name);
  EXPECT_EQ(cleaned, std::string(117, 'a') + ".gz");
}

// A run's path in a sentence: one line, whole folders kept, bounded.
TEST(ShownPath, OneLineAndBounded) {
  EXPECT_EQ(shown_path("web/.gitignore"), "web/.gitignore");
  EXPECT_EQ(shown_path("a\nDone. Now run\x1b[2J/.gitignore"), "a?Done. Now run?[2J/.gitignore");
  EXPECT_EQ(shown_path(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(shown_path(std::string(4096, 'a')), std::string(253, 'a') + "\u2026");
  // Cut on a character, never inside one: 126 two-byte letters and the mark fill 255 bytes.
  std::string letters;
  for (int i = 0; i < 150; ++i) letters += "\u00e9";
  EXPECT_EQ(shown_path(letters), letters.substr(0, 126 * 2) + "\u2026");
}

TEST(ShortId, EightHexCharactersNotTaken) {
  std::string id = new_short_id({});
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, "f0000000");
  EXPECT_NE(new_short_id({id}), id);
}

TEST(UrlArgument, MustBeAString) {
  Json s = "https://x";
  Json n = 3;
  EXPECT_EQ(*url_argument(&s), "https://x");
  EXPECT_EQ(url_argument(&n).error(), "url must be a string");
  EXPECT_EQ(url_argument(nullptr).error(), "url must be a string");
}

}  // namespace pellakin::rt
