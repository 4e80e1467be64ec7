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
