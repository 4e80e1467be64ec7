#include "base/text/terminal_text.hpp"

#include <gtest/gtest.h>

namespace pellakin::text {

TEST(StripTerminalCodes, DropsSequencesAndBlanksControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[1;32mOK\x1b[0m\r\n", "OK \n"},
      {"a\x1b]0;title\x07" "b", "ab"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"x\x1b(By", "xy"},
      {"x\x1b" "7y", "xy"},
      {"tab\there", "tab\there"},
      {"c1\xc2\x85" "x", "c1 x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"del\x7f" "x", "del x"},
      // An ESC inside a title that is not its end is dropped with the title.
      {"a\x1b]0;t\x1bx\x07" "b", "ab"},
      // Open at the end: dropped to the end.
      {"a\x1b[12", "a"},
      {"a\x1b]0;never ended", "a"},
      {"a\x1b(", "a"},
      {"end\x1b", "end"},
      // Not a final character after ESC: only ESC goes, the rest is text.
      {"a\x1b\nb", "a\nb"},
      {"a\x1b\x1b[31mb", "ab"},
      {"https://x\x1b[0m/y", "https://x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_codes(c.in), c.out) << c.in;
}

TEST(ReplaceControls, ReplacesC0DelAndC1AndKeepsTheRest) {
  struct Case {
    std::string in, replacement;
    bool keep_lines;
    std::string out;
  } cases[] = {
      {"a\tb\nc\rd", " ", false, "a b c d"},
      {"a\tb\nc\rd", " ", true, "a\tb\nc d"},
      {"x\x1b[0m\x7fy", "", false, "x[0my"},
      {"c1\xc2\x85" "x\xc2\xa0", "?", false, "c1?x\xc2\xa0"},
      {"bad\xff\xc3" "\x01", "", false, "bad\xff\xc3"},
      {"caf\xc3\xa9", "", false, "caf\xc3\xa9"},
      {"", " ", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_controls(c.in, c.replacement, c.keep_lines), c.out) << c.in;
}

}  // namespace pellakin::text
