#include "engine/src/approvals/shell_lexer.hpp"

#include <gtest/gtest.h>

namespace pellakin::approvals {
namespace {

std::vector<std::string> texts(const std::vector<ShellWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

using Texts = std::vector<std::string>;

LexedLine lex(std::string_view line) {
  auto r = lex_command_line(line);
  EXPECT_TRUE(r) << line;
  return r ? *r : LexedLine{};
}

TEST(ShellLexer, WordsCommentsAndRedirections) {
  auto l = lex("echo a#b # note");
  ASSERT_EQ(l.commands.size(), 1u);
  EXPECT_EQ(texts(l.commands[0].words), (Texts{"echo", "a#b"}));

  l = lex("ls 2>/dev/null");
  EXPECT_EQ(texts(l.commands[0].words), (Texts{"ls"}));
  EXPECT_EQ(texts(l.commands[0].write_targets), (Texts{"/dev/null"}));

  l = lex("ls a2>x");
  EXPECT_EQ(texts(l.commands[0].words), (Texts{"ls", "a2"}));
  EXPECT_EQ(texts(l.commands[0].write_targets), (Texts{"x"}));

  for (auto line : {"cmd >&2", "cmd 2>&1", "cmd <&0 3<&-"}) {
    l = lex(line);
    EXPECT_TRUE(l.commands[0].write_targets.empty()) << line;
    EXPECT_EQ(texts(l.commands[0].words), (Texts{"cmd"})) << line;
  }
  l = lex("cmd >&log >>a &>b &>>c <>d >|e < in <<< here");
  EXPECT_EQ(texts(l.commands[0].write_targets), (Texts{"log", "a", "b", "c", "d", "e"}));
  EXPECT_EQ(texts(l.commands[0].words), (Texts{"cmd"}));
  EXPECT_FALSE(l.background);
}

TEST(ShellLexer, QuotesEscapesAndFlags) {
  auto l = lex(R"(a'b c'"d\"e" "" \$HOME x\ y)");
  const auto& w = l.commands[0].words;
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].text, "ab cd\"e");
  EXPECT_TRUE(w[0].quoted);
  EXPECT_EQ(w[1].text, "");
  EXPECT_TRUE(w[1].quoted);
  EXPECT_EQ(w[2].text, "$HOME");
  EXPECT_FALSE(w[2].expanded);
  EXPECT_FALSE(w[2].quoted);
  EXPECT_EQ(w[3].text, "x y");

  l = lex("echo \"$(whoami)\"");
  ASSERT_EQ(l.commands[0].words.size(), 2u);
  EXPECT_EQ(l.commands[0].words[1].text, "$");
  EXPECT_TRUE(l.commands[0].words[1].expanded);
  EXPECT_TRUE(l.commands[0].words[1].quoted);
  EXPECT_EQ(l.substitutions, (Texts{"whoami"}));

  l = lex("echo {a,b} x{1..3} {} {a} $'q' $\"r\"");
  const auto& e = l.commands[0].words;
  EXPECT_TRUE(e[1].expanded && e[1].braced);
  EXPECT_TRUE(e[2].expanded);
  EXPECT_FALSE(e[3].expanded);
  EXPECT_TRUE(e[3].braced);
  EXPECT_FALSE(e[4].expanded);
  EXPECT_TRUE(e[5].expanded && e[5].quoted);
  EXPECT_EQ(e[5].text, "q");
  EXPECT_TRUE(e[6].expanded);

  l = lex("find . -exec rm {} \\;");
  ASSERT_EQ(l.commands.size(), 1u);
  EXPECT_EQ(texts(l.commands[0].words), (Texts{"find", ".", "-exec", "rm", "{}", ";"}));
  EXPECT_FALSE(l.commands[0].words[4].expanded);
}

TEST(ShellLexer, DollarForms) {
  struct Case {
    const char* line;
    Texts substitutions;
    const char* word;
    bool expanded;
  } cases[] = {
      {"echo $((1+2))", {}, "$", true},
      {"echo $(( $(id -u) + 1 ))", {"( $(id -u) + 1 )"}, "$", true},
      {"echo ${HOME}", {}, "$", true},
      {"echo ${X:-$(id)}", {"X:-$(id)"}, "$", true},
      {"echo ${a{b}c}", {}, "$", true},
      {"echo a$HOME_1/b", {}, "a$/b", true},
      {"echo $1$?$#", {}, "$$$", true},
      {"echo $/ $", {}, "$/", false},
      {"echo $(echo \")\" 'x)')", {"echo \")\" 'x)'"}, "$", true},
      {"echo `a \\` b`", {"a \\` b"}, "$", true},
  };
  for (const auto& c : cases) {
    auto l = lex(c.line);
    EXPECT_EQ(l.substitutions, c.substitutions) << c.line;
    ASSERT_GE(l.commands[0].words.size(), 2u) << c.line;
    EXPECT_EQ(l.commands[0].words[1].text, c.word) << c.line;
    EXPECT_EQ(l.commands[0].words[1].expanded, c.expanded) << c.line;
  }
}

TEST(ShellLexer, ProcessSubstitutionIsAWordOfItsOwn) {
  auto l = lex("diff <(ls a) <(ls b) >(tee c)");
  EXPECT_EQ(texts(l.commands[0].words), (Texts{"diff", "$", "$", "$"}));
  EXPECT_TRUE(l.commands[0].words[1].expanded);
  EXPECT_EQ(l.substitutions, (Texts{"ls a", "ls b", "tee c"}));
}

TEST(ShellLexer, SeparatorsPipesAndBackground) {
  auto l = lex("a && b || c ; d & e");
  ASSERT_EQ(l.commands.size(), 5u);
  for (const auto& c : l.commands) EXPECT_FALSE(c.piped);
  EXPECT_TRUE(l.background);

  l = lex("a |& b | c");
  ASSERT_EQ(l.commands.size(), 3u);
  EXPECT_TRUE(l.commands[0].piped);
  EXPECT_TRUE(l.commands[1].piped);
  EXPECT_FALSE(l.commands[2].piped);

  l = lex("(cd x; ls) ;; | y");
  EXPECT_EQ(l.commands.size(), 3u);
  EXPECT_FALSE(l.background);
}

TEST(ShellLexer, HereDocuments) {
  auto l = lex("cat <<'EOF' | sh\necho $(date)\nEOF\nls");
  ASSERT_EQ(l.commands.size(), 3u);
  EXPECT_TRUE(l.commands[0].piped);
  EXPECT_EQ(texts(l.commands[1].words), (Texts{"sh"}));
  EXPECT_EQ(texts(l.commands[2].words), (Texts{"ls"}));
  EXPECT_FALSE(l.heredoc_expands);
  EXPECT_TRUE(l.substitutions.empty());

  l = lex("cat <<EOF | sh\necho `date`\nEOF\n");
  EXPECT_TRUE(l.heredoc_expands);
  EXPECT_EQ(l.commands.size(), 2u);

  l = lex("cat <<-END\n\t$(x)\n\tEND\nrm y");
  EXPECT_TRUE(l.heredoc_expands);
  ASSERT_EQ(l.commands.size(), 2u);
  EXPECT_EQ(texts(l.commands[1].words), (Texts{"rm", "y"}));

  // Without strip-tabs a tab-indented delimiter does not end the body.
  l = lex("cat <<END\n\tEND\nrm y");
  EXPECT_EQ(l.commands.size(), 1u);
}

TEST(ShellLexer, UnclosedConstructsFail) {
  for (auto line : {"echo 'a", "echo \"a", "echo >", "echo > ;", "echo `a", "echo $(a", "echo $((a)", "echo ${a",
                    "diff <(ls", "cat <<", "a | b 2>", "echo \"$(\""}) {
    EXPECT_FALSE(lex_command_line(line)) << line;
  }
}

}  // namespace
}  // namespace pellakin::approvals
