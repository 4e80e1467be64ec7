#include "engine/src/turn/codex/codex_stream.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/testing/parsed_line_print.hpp"

namespace pellakin::turn {
namespace {

LineMessage codex_msg(std::string role, std::string content) { return {std::move(role), std::move(content), {}, {}}; }

LineMessage codex_tool(std::string content, std::string name, std::string status) {
  return {"tool", std::move(content), run::Step{"tool", std::move(name), std::move(status), {}, {}}, {}};
}

struct CodexCase {
  const char* name;
  std::string line;
  std::function<void(ParsedLine&)> expect;
};

class CodexLines : public ::testing::TestWithParam<CodexCase> {};

TEST_P(CodexLines, ReadAsRecorded) {
  ParsedLine expected;
  GetParam().expect(expected);
  EXPECT_EQ(parse_cli_line(true, GetParam().line), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Events, CodexLines,
    ::testing::Values(
        CodexCase{"thread_started", R"({"type":"thread.started","thread_id":"0199-thread"})",
             [](ParsedLine& p) { p.session_id = "0199-thread"; }},
        CodexCase{"turn_completed_cached_above_input",
             R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":120,"output_tokens":7}})",
             [](ParsedLine& p) {
               TurnUsage u;
               u.input_tokens = 0;
               u.cache_read_tokens = 120;
               u.output_tokens = 7;
               p.usage = u;
             }},
        CodexCase{"turn_completed_without_usage", R"({"type":"turn.completed"})", [](ParsedLine& p) { p.usage = TurnUsage{}; }},
        CodexCase{"turn_failed_nested_json_message",
             R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"You've hit your usage limit. Try again in 3 hours.\"}}"}})",
             [](ParsedLine& p) {
               p.failed = true;
               p.messages = {codex_msg("system", "You've hit your usage limit. Try again in 3 hours.")};
             }},
        CodexCase{"turn_failed_plain", R"({"type":"turn.failed","error":{"message":"stream disconnected"}})",
             [](ParsedLine& p) {
               p.failed = true;
               p.messages = {codex_msg("system", "stream disconnected")};
             }},
        CodexCase{"turn_failed_without_message", R"({"type":"turn.failed","error":{}})",
             [](ParsedLine& p) {
               p.failed = true;
               p.messages = {codex_msg("system", "codex run failed")};
             }},
        CodexCase{"turn_failed_blank_still_posts", R"({"type":"turn.failed","error":{"message":"  "}})",
             [](ParsedLine& p) {
               p.failed = true;
               p.messages = {codex_msg("system", "  ")};
             }},
        CodexCase{"command_started_yields_nothing",
             R"({"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"ls","status":"in_progress"}})",
             [](ParsedLine&) {}},
        CodexCase{"command_completed",
             R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"cargo test\n  --all","aggregated_output":"ok\n","exit_code":0,"status":"completed"}})",
             [](ParsedLine& p) {
               p.tool_activity = {CommandRun{"item_1", "cargo test\n  --all"}, ToolOutput{"item_1", "ok\n"}};
               p.messages = {codex_tool("Bash: cargo test", "Bash", "done")};
             }},
        CodexCase{"command_failed_by_exit_code",
             R"({"type":"item.completed","item":{"type":"command_execution","command":"false","exit_code":2}})",
             [](ParsedLine& p) {
               p.tool_activity = {CommandRun{{}, "false"}, ToolOutput{{}, ""}};
               p.messages = {codex_tool("Bash: false", "Bash", "failed")};
             }},
        CodexCase{"command_failed_by_status_fractional_code_ignored",
             R"({"type":"item.completed","item":{"type":"command_execution","command":"x","exit_code":1.5,"status":"completed"}})",
             [](ParsedLine& p) {
               p.tool_activity = {CommandRun{{}, "x"}, ToolOutput{{}, ""}};
               p.messages = {codex_tool("Bash: x", "Bash", "done")};
             }},
        CodexCase{"file_change_two_paths",
             R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"src/a.rs","kind":"update"},{"kind":"add"},{"path":"b.md","kind":"add"}],"status":"completed"}})",
             [](ParsedLine& p) {
               p.tool_activity = {FileEdit{"src/a.rs"}, FileEdit{"b.md"}};
               p.messages = {codex_tool("Edit: src/a.rs, b.md", "Edit", "done")};
             }},
        CodexCase{"file_change_without_changes", R"({"type":"item.completed","item":{"type":"file_change","status":"failed"}})",
             [](ParsedLine& p) { p.messages = {codex_tool("Edit:", "Edit", "failed")}; }},
        CodexCase{"web_search", R"({"type":"item.completed","item":{"type":"web_search","query":"simdjson release"}})",
             [](ParsedLine& p) { p.messages = {codex_tool("WebSearch: simdjson release", "WebSearch", "done")}; }},
        CodexCase{"mcp_tool_call",
             R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"pellakin","tool":"memory_add","status":"completed"}})",
             [](ParsedLine& p) {
               p.messages = {{"tool", "pellakin.memory_add", run::Step{"memory", "pellakin.memory_add", "done", {}, {}}, {}}};
             }},
        CodexCase{"agent_message", R"({"type":"item.completed","item":{"id":"item_3","type":"agent_message","text":"All done.\nBye"}})",
             [](ParsedLine& p) { p.messages = {codex_msg("assistant", "All done.\nBye")}; }},
        CodexCase{"blank_agent_message", R"({"type":"item.completed","item":{"type":"agent_message","text":" \n "}})",
             [](ParsedLine&) {}},
        CodexCase{"error_item", R"({"type":"item.completed","item":{"type":"error","message":"model fell back"}})",
             [](ParsedLine& p) { p.messages = {codex_msg("system", "model fell back")}; }},
        CodexCase{"todo_list_open_items",
             R"({"type":"item.started","item":{"type":"todo_list","items":[{"text":"one","completed":false},{"text":"two"},{"text":"three"}]}})",
             [](ParsedLine& p) { p.todos = std::vector<TodoItem>{{"one", "active"}, {"two", "pending"}, {"three", "pending"}}; }},
        CodexCase{"todo_list_first_done",
             R"({"type":"item.updated","item":{"type":"todo_list","items":[{"text":"one","completed":true},{"completed":false},{"text":"two"},{"text":"three"}]}})",
             [](ParsedLine& p) { p.todos = std::vector<TodoItem>{{"one", "done"}, {"two", "active"}, {"three", "pending"}}; }},
        CodexCase{"claude_lines_mean_nothing_here",
             R"({"type":"result","subtype":"success","session_id":"s1"})", [](ParsedLine&) {}},
        CodexCase{"unknown_item_type", R"({"type":"item.completed","item":{"type":"reasoning","text":"hmm"}})",
             [](ParsedLine&) {}}),
    [](const ::testing::TestParamInfo<CodexCase>& info) { return std::string(info.param.name); });

TEST(CodexCommands, MultiLineCommandGivesItsFirstLine) {
  std::string line = std::string(300, 'c');
  auto p = parse_cli_line(true, R"({"type":"item.completed","item":{"type":"command_execution","command":")" + line +
                                    R"(\nsecond"}})");
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].content, "Bash: " + std::string(194, 'c'));
}

TEST(ErrorTextOf, ReadsJsonErrorsAndKeepsOtherText) {
  EXPECT_EQ(error_text_of(R"({"error":{"message":"inner"}})"), "inner");
  EXPECT_EQ(error_text_of(R"({"message":"flat"})"), "flat");
  EXPECT_EQ(error_text_of(R"({"error":{"message":5},"message":"flat"})"), R"({"error":{"message":5},"message":"flat"})");
  EXPECT_EQ(error_text_of(R"({"error":"x","message":"flat"})"), "flat");
  EXPECT_EQ(error_text_of("not json"), "not json");
  EXPECT_EQ(error_text_of("[1]"), "[1]");
  EXPECT_EQ(error_text_of(R"({"other":1})"), R"({"other":1})");
}

}  // namespace
}  // namespace pellakin::turn
