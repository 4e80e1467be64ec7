// Session lines read leniently, and what the parser makes of them.
#include "desktop/src/agents/session_records.hpp"

#include <gtest/gtest.h>

#include "base/text/iso_timestamp.hpp"
#include "desktop/src/agents/session_parser.hpp"

namespace pellakin::desktop::agents {
namespace {

std::optional<int64_t> usage_input(const std::string& value) {
  auto line = parse_claude_line(R"({"message":{"usage":{"input_tokens":)" + value +
                                R"(}},"type":"assistant"})");
  if (!line || !line->message || !line->message->usage) return std::nullopt;
  return line->message->usage->input_tokens;
}

std::optional<int64_t> total_tokens(const std::string& value) {
  auto line = parse_codex_line(R"({"payload":{"info":{"total_token_usage":{"total_tokens":)" + value + "}}}}");
  if (!line || !line->payload || !line->payload->info) return -1;
  return line->payload->info->total_token_usage->total_tokens;
}

TEST(TranscriptRecords, CountsConvertByTheCountRules) {
  struct Case {
    std::string json;
    std::optional<int64_t> optional_count;  // as an optional count; a "count, 0" reads absent as 0
  };
  const Case cases[] = {{"12", 12},     {"12.9", 12},        {"1e3", 1000},      {"-0", 0},
                        {"-0.0", 0},    {"-5", std::nullopt}, {"\"12\"", std::nullopt}, {"true", std::nullopt},
                        {"null", std::nullopt}, {"9e15", std::nullopt}, {"8999999999999999", 8999999999999999},
                        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
                        {"[1,2]", std::nullopt}, {"{\"a\":1}", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(total_tokens(c.json), c.optional_count) << c.json;
    EXPECT_EQ(usage_input(c.json), c.optional_count.value_or(0)) << c.json;
  }
}

TEST(TranscriptRecords, RepeatedKeysLetTheLaterValueWinExceptAnEarlierCacheObject) {
  auto line = parse_claude_line(
      R"({"type":"user","type":"assistant","foo":1,"uuid":2,"foo":3,"isSidechain":"true",)"
      R"("message":{"model":"a","model":null,"usage":{"cache_creation":{"ephemeral_5m_input_tokens":3},)"
      R"("cache_creation":null,"iterations":[1,{"type":"message","input_tokens":5},"x"]}}})");
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(line->type, "assistant");
  EXPECT_EQ(line->unknown_keys, (std::vector<std::string>{"foo", "foo"}));
  EXPECT_FALSE(line->is_sidechain.has_value());
  EXPECT_FALSE(line->message->model.has_value());
  ASSERT_TRUE(line->message->usage->cache_creation);
  EXPECT_EQ(line->message->usage->cache_creation->ephemeral_5m_input_tokens, 3);
  ASSERT_EQ(line->message->usage->iterations.size(), 1u);
  EXPECT_EQ(line->message->usage->iterations[0].input_tokens, 5);

  auto codex = parse_codex_line(R"({"metadata":{"x":1},"Payload":{"id":"no"},"payload":"text"})");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->unknown_keys, (std::vector<std::string>{"Payload"}));
  EXPECT_FALSE(codex->payload.has_value());
}

TEST(TranscriptRecords, ContentsShrinkToFlagsAndABadPartCostsTheContentOrTheLine) {
  struct Case {
    std::string content;
    bool readable;
    std::optional<std::pair<bool, bool>> parts;  // has_text, has_tool_result; none: plain or absent
    bool present;
  };
  const Case cases[] = {
      {R"("hello")", true, std::nullopt, true},
      {R"([{"type":"tool_result"}])", true, std::pair{false, true}, true},
      {R"(null)", true, std::pair{false, false}, true},
      {R"([])", true, std::pair{false, false}, true},
      {R"([{"type":"text","x":[1,{"y":2}]}])", true, std::pair{true, false}, true},
      {R"([{"type":"text"},5])", true, std::nullopt, false},
      {R"([5,{"type":"text"}])", false, std::nullopt, false},
      {R"([[1]])", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto line = parse_claude_line(R"({"message":{"content":)" + c.content + R"(,"id":"m"},"type":"user"})");
    ASSERT_EQ(line.has_value(), c.readable) << c.content;
    if (!c.readable) continue;
    EXPECT_EQ(line->message->id, "m") << c.content;
    EXPECT_EQ(line->message->content.has_value(), c.present) << c.content;
    if (c.parts) {
      ASSERT_EQ(line->message->content->state, ClaudeContent::State::parts) << c.content;
      EXPECT_EQ(line->message->content->has_text, c.parts->first) << c.content;
      EXPECT_EQ(line->message->content->has_tool_result, c.parts->second) << c.content;
    }
  }
  struct CodexCase {
    std::string content;
    uint32_t parts;
    bool tagged;
  };
  const CodexCase codex_cases[] = {
      {R"([{"type":"input_text","text":"  <env>"}])", 1, true},
      {"[{\"type\":\"input_text\",\"text\":\"\u3000<env>\"}]", 1, true},
      {R"([{"text":"<env>","type":"input_text"}])", 1, true},
      {R"([{"type":"text","text":"<env>"}])", 0, false},
      {R"([{"type":"input_text"}])", 1, false},
      {R"([{"type":"input_text","text":"fix it"}])", 1, false},
      {R"("plain")", 0, false},
  };
  for (const auto& c : codex_cases) {
    auto line = parse_codex_line(R"({"payload":{"content":)" + c.content + "}}");
    ASSERT_TRUE(line && line->payload && line->payload->content) << c.content;
    EXPECT_EQ(line->payload->content->input_text_parts, c.parts) << c.content;
    EXPECT_EQ(line->payload->content->input_text_tagged, c.tagged) << c.content;
  }
}

TEST(TranscriptRecords, OnlyOneWellFormedObjectIsReadable) {
  const std::string hostile_depth(1 << 20, '[');
  for (const std::string& bad : std::vector<std::string>{"", "   ", "[1]", "\"x\"", "5", "{} x", "{\"type\":\"user\"", "{\"a\":\"\xff\"}",
                                 "{\"a\":" + hostile_depth})
    EXPECT_FALSE(parse_claude_line(bad)) << bad.substr(0, 20);
  EXPECT_TRUE(parse_claude_line("{\"type\":\"user\"}   "));
  std::string nested = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(parse_claude_line(nested));
}

TEST(SessionParser, TimestampsReadAsUtcMilliseconds) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"2025-01-02T03:04:05.678Z", 1735787045678},
      {"2025-01-02T03:04:05.5Z", 1735787045500},
      {"2025-01-02T03:04:05Z", 1735787045000},
      {"2025-01-02T05:04:05+02:00", 1735787045000},
      {"2025-01-02T01:04:05-02:00", 1735787045000},
      {"2025-01-02T03:04:05+0x:00", 1735787045000},
      {"2025-01-02 03:04:05Z", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(text::parse_timestamp_ms(text), ms) << text;
}

struct ParsedView {
  std::optional<uint8_t> kind;
  std::vector<std::string> keys;
};

ParsedView parse_one(const std::string& line, SessionSource source, bool main_file, SessionState& state) {
  IngestCounters counters;
  auto parsed = agent_session_parser(line, source, main_file, state, counters, 1);
  ParsedView view;
  if (!parsed) return view;
  view.kind = parsed->event.kind;
  for (const auto& u : parsed->usage)
    view.keys.push_back(u.msg_key + ":" + std::to_string(u.input) + "/" + std::to_string(u.output) + "/" +
                        std::to_string(u.cache_w5m) + "/" + std::to_string(u.cache_w1h) + "/" +
                        std::to_string(u.cache_read));
  return view;
}

TEST(SessionParser, ClaudeLinesGivePromptsActivityAndUsage) {
  const std::string ts = R"("timestamp":"2025-01-02T03:04:05.678Z")";
  struct Case {
    std::string line;
    bool main_file;
    std::optional<uint8_t> kind;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {R"({"type":"user",)" + ts + R"(,"message":{"content":"hi"}})", true, 1, {}},
      {R"({"type":"user",)" + ts + R"(,"isMeta":true,"message":{"content":"hi"}})", true, 2, {}},
      {R"({"type":"user",)" + ts + R"(,"isSidechain":true,"message":{"content":"hi"}})", true, 2, {}},
      {R"({"type":"user",)" + ts + R"(,"message":{"content":"hi"}})", false, 2, {}},
      {R"({"type":"user",)" + ts + R"(,"message":{"content":[{"type":"text"},{"type":"tool_result"}]}})", true, 2, {}},
      {R"({"type":"user",)" + ts + R"(,"message":{"content":[{"type":"text"}]}})", true, 1, {}},
      {R"({"type":"user",)" + ts + R"(,"message":{"content":null}})", true, 2, {}},
      {R"({"type":"summary","sessionId":"s","x":"user"})", true, std::nullopt, {}},
      {R"({"type":"user","timestamp":"soon"})", true, std::nullopt, {}},
      {R"({"type":"assistant",)" + ts +
           R"(,"message":{"id":"m1","usage":{"input_tokens":10,"output_tokens":5,"cache_creation":{"ephemeral_1h_input_tokens":7}}}})",
       true, 0, {"m1|:10/5/0/7/0"}},
      {R"({"type":"assistant",)" + ts +
           R"(,"requestId":"r","message":{"id":"m1","usage":{"cache_creation_input_tokens":9}}})",
       true, 0, {"m1|r:0/0/9/0/0"}},
      {R"({"type":"assistant",)" + ts + R"(,"message":{"id":"m1","usage":{"input_tokens":0}}})", true, 0, {}},
      {R"({"type":"assistant",)" + ts +
           R"(,"message":{"id":"m","usage":{"input_tokens":1,"iterations":[{"type":"message","input_tokens":4},)"
           R"({"type":"advisor_message","input_tokens":3}]}}})",
       true, 0, {"m|:1/0/0/0/0", "m|#adv1:3/0/0/0/0"}},
      {R"({"type":"assistant",)" + ts +
           R"(,"message":{"id":"m","usage":{"iterations":[7,{"type":"advisor_message","output_tokens":2,)"
           R"("cache_creation_input_tokens":4}]}}})",
       true, 0, {"m|#adv1:0/2/4/0/0"}},
  };
  for (const auto& c : cases) {
    SessionState state;
    auto view = parse_one(c.line, SessionSource::claude, c.main_file, state);
    EXPECT_EQ(view.kind, c.kind) << c.line;
    EXPECT_EQ(view.keys, c.keys) << c.line;
  }
  SessionState state;
  parse_one(R"({"type":"summary","sessionId":"s9","entrypoint":"cli","x":"user"})", SessionSource::claude, true, state);
  EXPECT_EQ(state.session_id, "s9");
  EXPECT_EQ(state.entrypoint, "cli");
}

TEST(SessionParser, CodexLinesCountPromptsOnceAndUsageFromTheLastTurn) {
  const std::string ts = R"("timestamp":"2025-01-02T03:04:05Z")";
  SessionState state;
  state.name = "rollout-a";
  EXPECT_EQ(parse_one(R"({"type":"session_meta",)" + ts + R"(,"payload":{"id":"c-1","cwd":"/w"}})",
                      SessionSource::codex, true, state).kind, 2);
  EXPECT_EQ(state.session_id, "c-1");
  const std::string typed = R"({"type":"response_item",)" + ts +
                            R"(,"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix"}]}})";
  const std::string tagged = R"({"type":"response_item",)" + ts +
                             R"(,"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":" <env>"}]}})";
  EXPECT_EQ(parse_one(typed, SessionSource::codex, true, state).kind, 1);
  EXPECT_EQ(parse_one(tagged, SessionSource::codex, true, state).kind, 2);
  EXPECT_EQ(parse_one(R"({"type":"event_msg",)" + ts + R"(,"payload":{"type":"user_message"}})", SessionSource::codex,
                      true, state).kind, 1);
  EXPECT_EQ(parse_one(typed, SessionSource::codex, true, state).kind, 2);
  const auto token_line = [&](int input, int cached) {
    return R"({"type":"event_msg",)" + ts + R"(,"payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":1234},)"
           R"("last_token_usage":{"input_tokens":)" + std::to_string(input) + R"(,"cached_input_tokens":)" +
           std::to_string(cached) + R"(,"cache_write_input_tokens":10,"output_tokens":7}}}})";
  };
  EXPECT_EQ(parse_one(token_line(100, 60), SessionSource::codex, true, state).keys,
            (std::vector<std::string>{"rollout-a#1234:30/7/10/0/60"}));
  EXPECT_EQ(parse_one(token_line(50, 60), SessionSource::codex, true, state).keys,
            (std::vector<std::string>{"rollout-a#1234:0/7/10/0/60"}));
  SessionState fresh;
  EXPECT_FALSE(parse_one(R"({"type":"session_meta","payload":{"id":"c-2"}})", SessionSource::codex, true, fresh).kind);
  EXPECT_EQ(fresh.session_id, "c-2");
}

TEST(SessionParser, CountersKeepTwentyBadLineNumbersAndUnknownKeys) {
  IngestCounters counters;
  SessionState state;
  for (uint64_t n = 1; n <= 25; ++n) agent_session_parser(R"({"type":"user")", SessionSource::claude, true, state, counters, n);
  agent_session_parser(R"({"type":"user","zz":1,"zz":2})", SessionSource::claude, true, state, counters, 26);
  agent_session_parser("plain text", SessionSource::claude, true, state, counters, 27);
  EXPECT_EQ(counters.lines_seen, 27u);
  EXPECT_EQ(counters.lines_skipped, 1u);
  EXPECT_EQ(counters.bad_lines, 25u);
  ASSERT_EQ(counters.bad_line_numbers.size(), 20u);
  EXPECT_EQ(counters.bad_line_numbers.back(), 20u);
  EXPECT_EQ(counters.unknown_keys["zz"], 2u);
  EXPECT_EQ(file_stem_text("/a/b/rollout-x.jsonl"), "rollout-x");
  EXPECT_EQ(file_stem_text("/a/.jsonl"), ".jsonl");
  EXPECT_EQ(file_stem_text("/a/.."), "..");
}

}  // namespace
}  // namespace pellakin::desktop::agents
