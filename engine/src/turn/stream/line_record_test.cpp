#include "engine/src/turn/stream/line_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::turn {
namespace {

TEST(FirstNonemptyLine, SkipsBlankLinesTrimsAndCuts) {
  EXPECT_EQ(first_nonempty_line("\n \t \r\n  third line  \nfourth"), "third line");
  EXPECT_EQ(first_nonempty_line("  \n\u00a0\r\n "), "");
  EXPECT_EQ(first_nonempty_line(""), "");
  EXPECT_EQ(first_nonempty_line(std::string(300, 'x')), std::string(200, 'x'));
  // Characters, not bytes: 250 two-byte characters keep 200 of them.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(first_nonempty_line(accents), accents.substr(0, 400));
}

TEST(MakeToolStep, KindAndNameFromTheHead) {
  struct Row {
    std::string text;
    std::string kind;
    std::string name;
  };
  std::vector<Row> rows = {
      {"Bash: ls -la", "tool", "Bash"},
      {"mcp__pellakin__MEMORY_search: q", "memory", "mcp__pellakin__MEMORY_search"},
      {"Skill: pdf", "skill", "Skill"},
      {"skill: pdf", "tool", "skill"},
      {" Memory : x", "memory", "Memory"},
      {"memorybank: x", "tool", "memorybank"},
      {std::string(150, 'n'), "tool", std::string(120, 'n')},
  };
  for (const auto& row : rows) {
    run::Step step = make_tool_step(row.text, "running");
    EXPECT_EQ(step, (run::Step{row.kind, row.name, "running", {}, {}})) << row.text;
  }
}

TEST(ParseCliLine, ChoosesTheReaderByProgram) {
  std::string claude_line = R"({"type":"result","subtype":"success","session_id":"s1"})";
  std::string codex_line = R"({"type":"thread.started","thread_id":"t1"})";
  EXPECT_TRUE(parse_cli_line(false, claude_line).finished);
  EXPECT_FALSE(parse_cli_line(true, claude_line).finished);
  EXPECT_EQ(parse_cli_line(true, codex_line).session_id, "t1");
  EXPECT_FALSE(parse_cli_line(false, codex_line).session_id);
}

TEST(ParseCliLine, WhiteSpaceAroundTheValueIsAllowed) {
  EXPECT_EQ(parse_cli_line(false, "  {\"type\":\"x\",\"session_id\":\"s\"}\r").session_id, "s");
}

TEST(ParseCliLine, IntegersBeyondSixtyFourBitsStillParse) {
  // The line is valid JSON; only the over-long integer is read as a floating point number.
  auto p = parse_cli_line(false, R"({"type":"result","subtype":"success","session_id":"s","duration_ms":123456789012345678901234,"usage":{"output_tokens":4}})");
  EXPECT_TRUE(p.finished);
  ASSERT_TRUE(p.usage);
  EXPECT_FALSE(p.usage->duration_ms);
  EXPECT_EQ(p.usage->output_tokens, 4);
}

}  // namespace
}  // namespace pellakin::turn
