#include "engine/src/pipeline/router_patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellakin::pipeline {
namespace {

struct Case {
  std::string text;
  bool want;
};

void check(const Regex& re, const std::vector<Case>& cases, const char* name) {
  for (const auto& c : cases) EXPECT_EQ(re.is_match(c.text), c.want) << name << ": " << c.text;
}

TEST(RouterPatterns, KindsOfWork) {
  const auto& p = router_patterns();
  check(p.think_re,
        {{"please ultrathink about this", true}, {"Think hard", true}, {"THINK HARD now", true}, {"go deep", true},
         {"thinking", false}, {"deeper", false},
         // ASCII-only case folding: the Kelvin sign is not a k.
         {"thin\u212a hard", false}},
        "think");
  check(p.flaky_re,
        {{"fails only in prod", true}, {"a Race in the scheduler", true}, {"RANDOMLY fails", true},
         {"racetrack", false}, {"ONLY IN PROD", true}},
        "flaky");
  check(p.heavy_re,
        {{"refactoring", true}, {"migrations", true}, {"audit_log", true}, {"Security review", true},
         {"migrant", false}, {"\u00e9refactor", true}},
        "heavy");
  check(p.light_re,
        {{"translate this", true}, {"Summarize it", true}, {"summarises", true}, {"translator", false}},
        "light");
  check(p.signal_words_re,
        {{"fix the bug", true}, {"and", true}, {"And", false}, {"hello there", false}, {"models", false}},
        "signal");
}

TEST(RouterPatterns, StackTraces) {
  const auto& p = router_patterns();
  check(p.stack_trace_re,
        {{"Traceback (most recent call last)", true},
         {"log\ngoroutine 12 [running]:\n", true},
         {"see goroutine 12 [running]", false},
         {"Error\n  at foo (main.js:10:5)", true},
         {"Error\n\u2003at foo (main.js:10)", true},  // Unicode white space indents too
         {"thread 'main' panicked at src/main.rs", true},
         {"  File \"app.py\", line 3", true},
         {"all fine", false}},
        "stack");
}

std::vector<std::string> captures(const Regex& re, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : re.find_all(text)) out.emplace_back(m.group(text, 1));
  return out;
}

TEST(RouterPatterns, Mentions) {
  const auto& p = router_patterns();
  EXPECT_EQ(captures(p.file_mention_re, "edit ./src/main.rs and lib/util.py"),
            (std::vector<std::string>{"./src/main.rs", "lib/util.py"}));
  EXPECT_TRUE(captures(p.file_mention_re, "see notes.txt").empty());
  EXPECT_EQ(captures(p.file_mention_re, "(`a.json`)"), std::vector<std::string>{"a.json"});
  EXPECT_TRUE(captures(p.file_mention_re, "x.rsx").empty());  // the extension must end at a word boundary
  EXPECT_EQ(captures(p.path_mention_re, "look in ~/code and src/app/main"),
            (std::vector<std::string>{"~/code", "src/app/main"}));
  EXPECT_TRUE(p.url_re.is_match("open HTTPS://example.com/x"));
  EXPECT_FALSE(p.url_re.is_match("open https:// x"));
  EXPECT_TRUE(p.scheme_re.is_match("ftp://"));
  EXPECT_FALSE(p.scheme_re.is_match("no scheme here"));
}

TEST(RouterPatterns, TrivialRules) {
  struct Row {
    std::string prompt;
    std::string label;
  };
  const Row rows[] = {
      {"ok, go ahead please", "continue"},
      {"carry on", "continue"},
      {"okay continue", "continue"},
      {"continue and fix it", ""},
      {"continue\n", ""},  // the end of the text, not a line end
      {"please rerun the unit tests again", "run the tests"},
      {"run the linter", "run the tests"},
      {"run cargo clippy", "run the tests"},
      {"run go test ./...", "run the tests"},
      {"rename foo to bar", "rename"},
      {"rename the function `old_name` to `new_name` in src/lib.rs", "rename"},
      {"rename foo", ""},
      {"where is the config loaded", "read-only question"},
      {"which files use the cache", "read-only question"},
      {"list " + std::string(81, 'x'), ""},
      {"hello", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(trivial_label(r.prompt), r.label) << r.prompt;
}

TEST(AsciiCaseless, Translation) {
  EXPECT_EQ(ascii_caseless(R"(\bab\b)"), R"(\b[aA][bB]\b)");
  EXPECT_EQ(ascii_caseless("[a-z0-9_]"), "[a-zA-Z0-9_]");
  EXPECT_EQ(ascii_caseless("(?:e|s)[sz]"), "(?:[eE]|[sS])[sSzZ]");
}

}  // namespace
}  // namespace pellakin::pipeline
