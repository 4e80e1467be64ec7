#include "engine/src/computer/decision_state.hpp"

#include <gtest/gtest.h>

namespace pellakin::computer {

TEST(DecisionKey, CheckTrimsAndRefuses) {
  const std::string ascii = "The key must be one line of printable ASCII without spaces";
  struct {
    std::string input;
    std::string key_or_error;
    bool ok;
  } cases[] = {
      {"abc\n", "abc", true},
      {"  sk-123_!~\r\n", "sk-123_!~", true},
      {std::string(512, 'k'), std::string(512, 'k'), true},
      {std::string(513, 'k'), ascii, false},
      {"ab c", ascii, false},
      {"abc\ndef\n", ascii, false},
      {"ab\tc", ascii, false},
      {"cl\xc3\xa9", ascii, false},
      {"a\x7f", ascii, false},
      {"", "The key is empty", false},
      {" \n\t ", "The key is empty", false},
  };
  for (auto& c : cases) {
    auto got = check_decision_key(c.input);
    EXPECT_EQ(got.has_value(), c.ok) << c.input;
    EXPECT_EQ(got ? *got : got.error(), c.key_or_error) << c.input;
  }
}

}  // namespace pellakin::computer

namespace pellakin::computer {

TEST(DecisionModel, Rule) {
  const std::string bad = "The model name must be 1 to 100 letters, digits or . _ - : /";
  struct {
    std::string input;
    std::string want;
  } cases[] = {{" gpt-x.1_a:b/c ", "gpt-x.1_a:b/c"}, {std::string(100, 'm'), std::string(100, 'm')},
               {std::string(101, 'm'), bad},         {"", bad},
               {"a b", bad},                         {"a@b", bad}};
  for (const auto& c : cases) {
    auto got = check_decision_model(c.input);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.input;
  }
}

}  // namespace pellakin::computer
