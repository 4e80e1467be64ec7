#include "base/text/shell_word.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process/process.hpp"

namespace pellakin::text {
namespace {

// What /bin/sh makes of the words, each followed by "|".
std::string as_shell_reads(const std::string& words) {
  auto out = process::run(process::Command("/bin/sh").args({"-c", "printf '%s|' " + words}));
  return out ? out->out : "(sh failed: " + out.error() + ")";
}

TEST(ShellWord, EveryPathReadsBackAsOneWord) {
  struct Case {
    std::string path;
    std::string word;  // shell_word's form
  };
  for (const auto& c : std::vector<Case>{
           {"/usr/bin/vorn-1.2_x+y", "/usr/bin/vorn-1.2_x+y"},
           {"/tmp/it's here", R"('/tmp/it'\''s here')"},
           {"/a b/$HOME/`x`/*", "'/a b/$HOME/`x`/*'"},
           {"''", R"(''\'''\''')"},
           {"/tmp/a;b\nc", "'/tmp/a;b\nc'"},
       }) {
    EXPECT_EQ(shell_word(c.path), c.word);
    EXPECT_EQ(as_shell_reads(shell_word(c.path) + " " + shell_quote(c.path)), c.path + "|" + c.path + "|") << c.path;
  }
  EXPECT_EQ(shell_quote("/usr/bin/vorn"), "'/usr/bin/vorn'");
}

}  // namespace
}  // namespace pellakin::text
