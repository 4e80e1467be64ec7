#include "engine/src/turn/claude/claude_stream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "engine/testing/parsed_line_print.hpp"

namespace pellakin::turn {
namespace {

ParsedLine claude(std::string_view line) { return parse_cli_line(false, line); }

LineMessage msg(std::string role, std::string content) { return {std::move(role), std::move(content), {}, {}}; }

LineMessage tool(std::string content, std::string kind, std::string name, std::string status,
                 std::optional<std::string> id) {
  return {"tool", std::move(content), run::Step{std::move(kind), std::move(name), std::move(status), {}, {}},
          std::move(id)};
}

struct Case {
  const char* name;
  std::string line;
  std::function<void(ParsedLine&)> expect;  // fills the expected record, starting from the empty one
};

class ClaudeLines : public ::testing::TestWithParam<Case> {};

TEST_P(ClaudeLines, ReadAsRecorded) {
  ParsedLine expected;
  GetParam().expect(expected);
  EXPECT_EQ(claude(GetParam().line), expected);
}

const std::string S = R"("session_id":"s1")";

INSTANTIATE_TEST_SUITE_P(
    Stream, ClaudeLines,
    ::testing::Values(
        Case{"text_delta",
             R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}},"parent_tool_use_id":null,"session_id":"s1"})",
             [](ParsedLine& p) { p.text_delta = "Hel"; }},
        Case{"empty_text_delta_counts",
             R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
             [](ParsedLine& p) { p.text_delta = ""; }},
        Case{"thinking_delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}}})",
             [](ParsedLine& p) { p.thinking_delta = "hmm"; }},
        Case{"empty_thinking_delta_dropped",
             R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}}})",
             [](ParsedLine&) {}},
        Case{"subagent_delta_ignored",
             R"({"type":"stream_event","parent_tool_use_id":"toolu_9","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})",
             [](ParsedLine&) {}},
        Case{"subagent_block_stop_counts",
             R"({"type":"stream_event","parent_tool_use_id":"toolu_9","event":{"type":"content_block_stop","index":1}})",
             [](ParsedLine& p) { p.block_stop = true; }},
        Case{"message_start", R"({"type":"stream_event","event":{"type":"message_start","message":{}},"session_id":"s1"})",
             [](ParsedLine& p) { p.message_start = true; }},
        Case{"subagent_message_start_ignored",
             R"({"type":"stream_event","parent_tool_use_id":"t","event":{"type":"message_start"}})", [](ParsedLine&) {}},

        Case{"assistant_text_with_usage",
             R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"Done.\nAll good"},{"type":"text","text":"  "}],"usage":{"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":5,"output_tokens":7}},"parent_tool_use_id":null,"session_id":"s1"})",
             [](ParsedLine& p) {
               p.session_id = "s1";
               p.context_tokens = 215;
               p.message_usage = MessageUsage{10, 200, 5};
               p.messages = {msg("assistant", "Done.\nAll good")};
             }},
        Case{"assistant_error_is_system",
             R"({"type":"assistant","error":"authentication_failed","message":{"content":[{"type":"text","text":"Invalid API key · Please run /login"}]},"session_id":"s1"})",
             [](ParsedLine& p) {
               p.session_id = "s1";
               p.messages = {msg("system", "Invalid API key · Please run /login")};
             }},
        Case{"assistant_zero_usage_gives_no_context",
             R"({"type":"assistant","message":{"content":"not an array","usage":{"input_tokens":0}}})",
             [](ParsedLine&) {}},
        Case{"bash_tool_use",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls -la\nrm x","description":"List"}}]},"session_id":"s1"})",
             [](ParsedLine& p) {
               p.session_id = "s1";
               p.tool_activity = {CommandRun{"toolu_1", "ls -la\nrm x"}};
               p.messages = {tool("Bash: ls -la", "tool", "Bash", "running", "toolu_1")};
             }},
        Case{"detail_table_order_beats_member_order",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Grep","input":{"pattern":"TODO","path":"src"}}]}})",
             [](ParsedLine& p) { p.messages = {tool("Grep: src", "tool", "Grep", "running", "t2")}; }},
        Case{"first_string_member_in_byte_order",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Odd","input":{"zeta":"z","n":1,"alpha":"a"}}]}})",
             [](ParsedLine& p) { p.messages = {tool("Odd: a", "tool", "Odd", "done", {})}; }},
        Case{"tool_without_strings_or_name",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t3","input":{"n":1}}]}})",
             [](ParsedLine& p) { p.messages = {tool("tool", "tool", "tool", "running", "t3")}; }},
        Case{"file_edits",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Edit","input":{"file_path":"/w/a.rs"}},{"type":"tool_use","id":"b","name":"NotebookEdit","input":{"notebook_path":"/w/n.ipynb"}}]}})",
             [](ParsedLine& p) {
               p.tool_activity = {FileEdit{"/w/a.rs"}, FileEdit{"/w/n.ipynb"}};
               p.messages = {tool("Edit: /w/a.rs", "tool", "Edit", "running", "a"),
                             tool("NotebookEdit: /w/n.ipynb", "tool", "NotebookEdit", "running", "b")};
             }},
        Case{"memory_and_skill_steps",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"m","name":"mcp__pellakin__memory_add","input":{"text":"x"}},{"type":"tool_use","id":"k","name":"Skill","input":{"skill":"pdf"}}]}})",
             [](ParsedLine& p) {
               p.messages = {tool("mcp__pellakin__memory_add: x", "memory", "mcp__pellakin__memory_add", "running", "m"),
                             tool("Skill: pdf", "skill", "Skill", "running", "k")};
             }},
        Case{"todo_write",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"td","name":"TodoWrite","input":{"todos":[{"content":"Write tests","status":"in_progress"},{"content":"Ship","status":"completed"},{"content":"Rest","status":"odd"},{"status":"pending"}]}}]}})",
             [](ParsedLine& p) {
               p.todos = std::vector<TodoItem>{{"Write tests", "active"}, {"Ship", "done"}, {"Rest", "pending"}};
               p.messages = {tool("TodoWrite", "tool", "TodoWrite", "running", "td")};
             }},
        Case{"agent_start_with_and_without_description",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"ag","name":"Agent","input":{"description":"Find the bug\nnow","prompt":"p"}},{"type":"tool_use","id":"tk","name":"Task","input":{"prompt":"p"}}]}})",
             [](ParsedLine& p) {
               p.subagent_events = {AgentStarted{"ag", "Find the bug"}, AgentStarted{"tk", "Subagent"}};
               p.messages = {tool("Agent: Find the bug", "tool", "Agent", "running", "ag"),
                             tool("Task: p", "tool", "Task", "running", "tk")};
             }},
        Case{"subagent_lines",
             R"({"type":"assistant","parent_tool_use_id":"ag","message":{"content":[{"type":"text","text":"inner"},{"type":"tool_use","id":"in1","name":"Read","input":{"file_path":"/a"}}],"usage":{"input_tokens":99}}})",
             [](ParsedLine& p) {
               p.subagent_events = {AgentActivity{"ag"}};
               p.messages = {tool("Read: /a", "tool", "Read", "running", "in1")};
             }},
        Case{"network_tools",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__gmail__Send_Message","input":{}}]}})",
             [](ParsedLine& p) {
               p.used_network_tool = true;
               p.messages = {tool("mcp__gmail__Send_Message", "tool", "mcp__gmail__Send_Message", "done", {})};
             }},
        Case{"own_tools_never_network",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__pellakin__send_message","input":{}}]}})",
             [](ParsedLine& p) {
               p.messages = {tool("mcp__pellakin__send_message", "tool", "mcp__pellakin__send_message", "done", {})};
             }},
        Case{"curl_by_path_is_network",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"cd x && /usr/bin/curl -s u"}}]}})",
             [](ParsedLine& p) {
               p.used_network_tool = true;
               p.tool_activity = {CommandRun{{}, "cd x && /usr/bin/curl -s u"}};
               p.messages = {tool("Bash: cd x && /usr/bin/curl -s u", "tool", "Bash", "done", {})};
             }},

        Case{"tool_results",
             R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"\nline one\nline two"},{"type":"tool_result","tool_use_id":"toolu_2","is_error":true,"content":[{"type":"text","text":"boom"},{"type":"image"},{"type":"text","text":"more"}]},{"type":"tool_result","content":""},{"type":"text","text":"ignored"}]},"session_id":"s1"})",
             [](ParsedLine& p) {
               p.session_id = "s1";
               p.tool_activity = {ToolOutput{"toolu_1", "\nline one\nline two"}, ToolOutput{"toolu_2", "boom\nmore"},
                                  ToolOutput{{}, ""}};
               p.tool_results = {{"toolu_1", false}, {"toolu_2", true}};
               p.messages = {msg("tool", "↳ line one"), msg("tool", "↳ boom"), msg("tool", "↳ (no output)")};
             }},
        Case{"subagent_tool_result_posts_nothing",
             R"({"type":"user","parent_tool_use_id":"ag","message":{"content":[{"type":"tool_result","tool_use_id":"in1","content":"x"}]}})",
             [](ParsedLine& p) {
               p.tool_activity = {ToolOutput{"in1", "x"}};
               p.tool_results = {{"in1", false}};
             }},
        Case{"replayed_user_text",
             R"({"type":"user","isReplay":true,"message":{"content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"x","content":"y"},{"type":"text","text":"b"}]},"session_id":"s1"})",
             [](ParsedLine& p) {
               p.session_id = "s1";
               p.replayed_user_text = "a\nb";
             }},
        Case{"replayed_plain_text", R"({"type":"user","isReplay":true,"message":{"content":"steer me"}})",
             [](ParsedLine& p) { p.replayed_user_text = "steer me"; }},

        Case{"compaction",
             R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto","pre_tokens":180000,"post_tokens":20000},"session_id":"s1"})",
             [](ParsedLine& p) {
               p.session_id = "s1";
               p.compaction = Compaction{180000, 20000};
             }},
        Case{"compaction_needs_positive_after",
             R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"pre_tokens":5,"post_tokens":0}})",
             [](ParsedLine&) {}},
        Case{"init_reports_servers_that_did_not_start",
             R"({"type":"system","subtype":"init","session_id":"s1","mcp_servers":[{"name":"composio","status":"needs-auth"},{"name":"notes","status":"failed"},{"name":"PelLakin","status":"failed"},{"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","status":"failed"},{"name":"ok","status":"connected"},{"status":"failed"}]})",
             [](ParsedLine& p) {
               p.session_id = "s1";
               p.ready = true;
               p.messages = {msg("system", "MCP server composio is not started (needs sign-in). Open Settings > Integrations > Composio to check it."),
                             msg("system", "MCP server notes is not started (failed). Open Settings > MCP servers to check it.")};
             }},
        // The program has started its servers: the init line says it is ready, with no list too.
        Case{"init_is_ready", R"({"type":"system","subtype":"init","session_id":"s1"})",
             [](ParsedLine& p) {
               p.session_id = "s1";
               p.ready = true;
             }},
        Case{"task_events",
             R"({"type":"system","subtype":"task_started","tool_use_id":"ag","task_id":"tk1","description":"Look"})",
             [](ParsedLine& p) { p.subagent_events = {TaskStarted{"ag", "tk1", "Look"}}; }},
        Case{"task_progress",
             R"({"type":"system","subtype":"task_progress","tool_use_id":"ag","usage":{"tool_uses":3,"duration_ms":1.5}})",
             [](ParsedLine& p) { p.subagent_events = {TaskProgress{"ag", 3, {}}}; }},
        Case{"task_notification_normalised",
             R"({"type":"system","subtype":"task_notification","tool_use_id":"ag","status":"killed","usage":{"duration_ms":900}})",
             [](ParsedLine& p) { p.subagent_events = {TaskNotification{"ag", "stopped", {}, 900}}; }},
        Case{"task_notification_unknown_status_dropped",
             R"({"type":"system","subtype":"task_notification","tool_use_id":"ag","status":"paused"})", [](ParsedLine&) {}},
        Case{"task_updated", R"({"type":"system","subtype":"task_updated","task_id":"tk1","patch":{"status":"error"}})",
             [](ParsedLine& p) { p.subagent_events = {TaskUpdated{"tk1", "failed"}}; }},

        Case{"unknown_type_keeps_session", R"({"type":"keep_alive","session_id":"s1"})",
             [](ParsedLine& p) { p.session_id = "s1"; }},
        Case{"missing_type_keeps_session", R"({"session_id":"s1","message":{}})",
             [](ParsedLine& p) { p.session_id = "s1"; }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

struct Malformed {
  const char* name;
  std::string line;
};

class MalformedLines : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedLines, GiveTheEmptyRecord) {
  EXPECT_EQ(parse_cli_line(false, GetParam().line), ParsedLine{});
  EXPECT_EQ(parse_cli_line(true, GetParam().line), ParsedLine{});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedLines,
    ::testing::Values(Malformed{"empty", ""}, Malformed{"lone_brace", "{"}, Malformed{"plain_text", "Loading model..."},
                    Malformed{"partial", R"({"type":"result","session_id":"s)"},
                    Malformed{"trailing_text", R"({"type":"result","session_id":"s"} extra)"},
                    Malformed{"two_values", R"({"session_id":"s"}{"session_id":"t"})"},
                    Malformed{"duplicate_member", R"({"type":"system","session_id":"a","session_id":"b"})"},
                    Malformed{"nested_duplicate", R"({"type":"result","usage":{"input_tokens":1,"input_tokens":2}})"},
                    Malformed{"escaped_duplicate", R"({"session_id":"a","session\u005fid":"b"})"},
                    Malformed{"array", R"([{"type":"result"}])"}, Malformed{"string", R"("result")"},
                    Malformed{"invalid_utf8", "{\"type\":\"user\",\"session_id\":\"\xff\"}"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST(ClaudeResult, SuccessFinishesWithoutMessage) {
  auto p = claude(R"({"type":"result","subtype":"success","is_error":false,"result":"hi","session_id":"s1","total_cost_usd":0.25,"duration_ms":1200,"usage":{"input_tokens":3,"cache_read_input_tokens":40,"cache_creation_input_tokens":2,"output_tokens":9,"cache_creation":{"ephemeral_1h_input_tokens":5}}})");
  EXPECT_TRUE(p.finished);
  EXPECT_FALSE(p.failed);
  EXPECT_TRUE(p.messages.empty());
  EXPECT_EQ(p.result_context_tokens, 45);
  ASSERT_TRUE(p.usage);
  TurnUsage u;
  u.cost_usd = 0.25;
  u.total_cost_usd = 0.25;
  u.duration_ms = 1200;
  u.session_id = "s1";
  u.input_tokens = 3;
  u.output_tokens = 9;
  u.cache_read_tokens = 40;
  u.cache_write_tokens = 2;
  u.cache_write_1h_tokens = 2;  // cut to the cache writes
  EXPECT_EQ(*p.usage, u);
}

TEST(ClaudeResult, FailuresPostOneSystemMessage) {
  struct Row {
    std::string line;
    std::string text;
  };
  std::vector<Row> rows = {
      {R"({"type":"result","subtype":"error_max_turns","is_error":true,"num_turns":40})",
       "Stopped after 40 steps: a run nobody is watching ends there so a loop cannot keep spending. Send a message to go on."},
      {R"({"type":"result","subtype":"error_max_turns"})",
       "Stopped after 200 steps: a run nobody is watching ends there so a loop cannot keep spending. Send a message to go on."},
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"  "})",
       "claude run failed (error_during_execution)"},
      {R"({"type":"result","is_error":true})", "claude run failed ()"},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"Claude AI usage limit reached|1767225600"})",
       "Claude AI usage limit reached|1767225600"},
  };
  for (const auto& row : rows) {
    auto p = claude(row.line);
    EXPECT_TRUE(p.finished) << row.line;
    EXPECT_TRUE(p.failed) << row.line;
    EXPECT_EQ(p.messages, std::vector<LineMessage>{msg("system", row.text)}) << row.line;
  }
}

TEST(ClaudeResult, DenialsTakeTheFirstDetail) {
  std::string long_command(600, 'x');
  auto p = claude(R"({"type":"result","subtype":"success","permission_denials":[{"tool_name":"Bash","tool_input":{"url":"u","command":")" +
                  long_command + R"("}},{"tool_name":"WebFetch","tool_input":{"url":"https://x"}},{"tool_name":"Odd","tool_input":{"n":1}},{"tool_input":{}}]})");
  std::vector<Denial> expected = {{"Bash", std::string(500, 'x')}, {"WebFetch", "https://x"}, {"Odd", {}}};
  EXPECT_EQ(p.denials, expected);
}

TEST(ClaudeUsage, PerTurnFiguresFromModelUsageSinceLastResult) {
  auto p = claude(R"({"type":"result","subtype":"success","session_id":"s1","total_cost_usd":3.5,
    "usage":{"input_tokens":1000,"cache_creation":{"ephemeral_1h_input_tokens":70}},
    "modelUsage":{"opus":{"inputTokens":500,"outputTokens":50,"costUSD":2,"contextWindow":200000},"bad":7},
    "model_usage_since_last_result":{
      "zeta":{"inputTokens":10,"outputTokens":1,"cacheReadInputTokens":1000,"cacheCreationInputTokens":100,"cacheCreationEphemeral1hInputTokens":250,"costUSD":0.5,"contextWindow":1000000},
      "alpha":{"inputTokens":20,"outputTokens":2,"cacheReadInputTokens":5,"cacheCreationInputTokens":0,"costUSD":0.5,"contextWindow":200000},
      "beta":{"costUSD":"free"}}})");
  ASSERT_TRUE(p.usage);
  const TurnUsage& u = *p.usage;
  EXPECT_TRUE(u.per_turn);
  EXPECT_FALSE(u.cumulative_models);
  EXPECT_EQ(u.cost_usd, 1.0);
  EXPECT_EQ(u.total_cost_usd, 3.5);
  EXPECT_EQ(u.input_tokens, 30);
  EXPECT_EQ(u.output_tokens, 3);
  EXPECT_EQ(u.cache_read_tokens, 1005);
  EXPECT_EQ(u.cache_write_tokens, 100);
  EXPECT_EQ(u.cache_write_1h_tokens, 100);  // 250 reported, cut to the cache writes
  EXPECT_EQ(u.main_model, "zeta");          // tie at 0.5: the later member in byte order
  ASSERT_TRUE(u.model_usage);
  EXPECT_EQ(u.model_usage->size(), 1u);
  EXPECT_EQ(u.model_usage->at("opus"), (ModelUsage{500, 50, 0, 0, 0, 2.0}));
  // The window of the model that did most of the work (zeta scores 1110, alpha 25).
  EXPECT_EQ(p.context_window, 1000000);
}

TEST(ClaudeUsage, ProgramTotalsWithoutPerTurnFigures) {
  auto p = claude(R"({"type":"result","subtype":"success","session_id":"s1","total_cost_usd":1.25,
    "usage":{"input_tokens":7,"output_tokens":8,"cache_read_input_tokens":9,"cache_creation_input_tokens":10,"cache_creation":{"ephemeral_1h_input_tokens":4}},
    "modelUsage":{"sonnet":{"inputTokens":7,"costUSD":1.25}}})");
  ASSERT_TRUE(p.usage);
  EXPECT_FALSE(p.usage->per_turn);
  EXPECT_TRUE(p.usage->cumulative_models);
  EXPECT_EQ(p.usage->cost_usd, 1.25);
  EXPECT_EQ(p.usage->cache_write_1h_tokens, 4);
  EXPECT_FALSE(p.usage->main_model);
  EXPECT_FALSE(p.context_window);  // no model reports a window

  // Without a session id the per-model figures are not read.
  auto q = claude(R"({"type":"result","subtype":"success","modelUsage":{"sonnet":{"inputTokens":7}}})");
  EXPECT_FALSE(q.usage->model_usage);
  EXPECT_FALSE(q.usage->cumulative_models);
  EXPECT_FALSE(q.usage->cost_usd);
}

TEST(ClaudeUsage, ContextWindowTiesGoToTheLargerWindow) {
  auto p = claude(R"({"type":"result","modelUsage":{"a":{"inputTokens":5,"contextWindow":1000000},"b":{"inputTokens":5,"contextWindow":200000}}})");
  EXPECT_EQ(p.context_window, 1000000);
  // The first non-empty object decides even when it reports no window.
  auto q = claude(R"({"type":"result","model_usage_since_last_result":{"a":{"inputTokens":5}},"modelUsage":{"b":{"contextWindow":200000}}})");
  EXPECT_FALSE(q.context_window);
  auto r = claude(R"({"type":"result","model_usage_since_last_result":{},"modelUsage":{"b":{"contextWindow":200000}}})");
  EXPECT_EQ(r.context_window, 200000);
}

TEST(ClaudeRateLimits, WindowsAndResetTimes) {
  auto p = claude(R"({"type":"rate_limit_event","session_id":"s1","rate_limit_info":{
      "status":"rejected","rateLimitType":"five_hour","resetsAt":1767225600,
      "unifiedWindows":{
        "seven_day":{"utilization":41.5,"resetsAt":1767225600123,"status":"allowed"},
        "five_hour":{"utilization":100,"resetsAt":1767225600.9},
        "opus":{"utilization":150,"resetsAt":0},
        "bad name":{"utilization":1},
        "huge":{"resetsAt":1e30},
        "huger":{"resetsAt":100000000000000000000000},
        "neg":{"resetsAt":-5},
        "text":{"resetsAt":"soon","utilization":"5"}}}})");
  std::vector<RateWindow> expected = {
      {"five_hour", 100.0, 1767225600000, true},  // the named type only adds the rejected mark
      {"huge", {}, INT64_MAX, false},
      {"huger", {}, INT64_MAX, false},
      {"neg", {}, {}, false},
      {"opus", {}, {}, false},
      {"seven_day", 41.5, 1767225600123, false},
      {"text", {}, {}, false},
  };
  EXPECT_EQ(p.session_id, "s1");
  EXPECT_EQ(p.rate_windows, expected);
}

TEST(ClaudeRateLimits, AtMostEightWindows) {
  std::string windows;
  for (char c = 'a'; c <= 'i'; ++c) windows += fmt::format("{}\"{}\":{{\"utilization\":1}}", windows.empty() ? "" : ",", c);
  auto p = claude(R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"z","unifiedWindows":{)" + windows + "}}}");
  ASSERT_EQ(p.rate_windows.size(), 8u);
  EXPECT_EQ(p.rate_windows.back().name, "h");

  auto q = claude(R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"seven_day","status":"rejected","utilization":99,"resetsAt":1767225600}})");
  EXPECT_EQ(q.rate_windows, (std::vector<RateWindow>{{"seven_day", 99.0, 1767225600000, true}}));
  EXPECT_TRUE(claude(R"({"type":"rate_limit_event","rate_limit_info":5})").rate_windows.empty());
}

TEST(ClaudeTodos, TextsAreMaskedAndCut) {
  std::string long_text(700, 'y');
  auto p = claude(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"TodoWrite","input":{"todos":[{"content":"use token sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 now","status":"pending"},{"content":")" +
                  long_text + R"(","status":"pending"}]}}]}})");
  ASSERT_TRUE(p.todos);
  ASSERT_EQ(p.todos->size(), 2u);
  EXPECT_EQ((*p.todos)[0].text.find("abcdefghijklmnop"), std::string::npos);
  EXPECT_NE((*p.todos)[0].text.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ((*p.todos)[1].text, std::string(500, 'y'));
}

TEST(ClaudeTools, LongCommandsAndOutputsAreCutAtCharacterBoundaries) {
  // 8191 ASCII bytes, then a two-byte character that straddles the 8192-byte cap.
  std::string command = std::string(8191, 'a') + "\xC3\xA9" + std::string(1000, 'b');
  auto p = claude(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":")" +
                  command + R"("}}]}})");
  ASSERT_EQ(p.tool_activity.size(), 1u);
  EXPECT_EQ(std::get<CommandRun>(p.tool_activity[0]).command, std::string(8191, 'a'));
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].content, "Bash: " + std::string(194, 'a'));

  // A 2 MB tool result is read whole; what is kept for tools is capped.
  std::string big(2 * 1024 * 1024, 'z');
  auto q = claude(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":")" + big + R"("}]}})");
  ASSERT_EQ(q.tool_activity.size(), 1u);
  EXPECT_EQ(std::get<ToolOutput>(q.tool_activity[0]).output.size(), 8192u);
  EXPECT_EQ(q.messages[0].content, "↳ " + std::string(200, 'z'));
}

TEST(NetworkCommand, ProgramsByWord) {
  struct Row {
    const char* command;
    bool network;
  };
  for (auto [command, network] : std::vector<Row>{{"curl https://x", true},
                                                  {"/opt/homebrew/bin/curl -s u", true},
                                                  {"ls;wget u", true},
                                                  {"echo $(http GET u)", true},
                                                  {"a|xh u", true},
                                                  {"aria2c u", true},
                                                  {"curling is a sport", false},
                                                  {"git fetch origin", false},
                                                  {"echo curl-like", false},
                                                  {"", false}}) {
    EXPECT_EQ(is_network_command(command), network) << command;
  }
}

TEST(ServerName, LettersDigitsDashUnderscore) {
  EXPECT_TRUE(is_valid_server_name("composio"));
  EXPECT_TRUE(is_valid_server_name("my-server_2"));
  EXPECT_TRUE(is_valid_server_name(std::string(32, 'a')));
  EXPECT_FALSE(is_valid_server_name(std::string(33, 'a')));
  EXPECT_FALSE(is_valid_server_name(""));
  EXPECT_FALSE(is_valid_server_name("PELLAKIN"));
  EXPECT_FALSE(is_valid_server_name("has space"));
  EXPECT_FALSE(is_valid_server_name("dot.name"));
}

}  // namespace
}  // namespace pellakin::turn
