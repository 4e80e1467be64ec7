#include "engine/src/chat/search_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::TestEngine;

// Characters [from, from + n) of a text of single-byte characters.
std::string chars(const std::string& s, std::size_t from, std::size_t n) { return s.substr(from, n); }

TEST(MakeSnippet, ShortTextsAreWholeWithTheirWhiteSpaceCollapsed) {
  EXPECT_EQ(make_snippet("  say\n\n hello\tthere  ", "hello"), "say hello there");
}

TEST(MakeSnippet, LongTextsGetA160CharacterWindowAroundTheFirstMatch) {
  // Words of four letters and a space: 1000 characters, the match placed at the given character.
  auto text_with_match_at = [](std::size_t at) {
    std::string s;
    while (s.size() < 1000) s += "abcd ";
    s.back() = 'e';  // no trailing space for the collapse to drop
    s.replace(at, 5, "Hello");
    return s;
  };
  const std::pair<std::size_t, std::size_t> cases[] = {{500, 460}, {10, 0}, {990, 840}, {40, 0}, {41, 1}};
  for (const auto& [at, start] : cases) {
    const auto text = text_with_match_at(at);
    EXPECT_EQ(make_snippet(text, "hello"), chars(text, start, 160)) << at;
  }
}

TEST(MakeSnippet, PositionsCountCharactersOfTheOriginalText) {
  // "İ" lower-cases to two characters; a lower-cased copy would put the match one character late.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\xC4\xB0";  // İ
  text += std::string(50, 'x') + "needle" + std::string(200, 'y');
  const std::string snippet = make_snippet(text, "needle");
  EXPECT_EQ(text::char_count(snippet), 160u);
  EXPECT_TRUE(snippet.starts_with(std::string(40, 'x') + "needle")) << snippet;
  // Multi-byte characters in the window count as one each.
  EXPECT_EQ(make_snippet(text, "\xC3\xA9t\xC3\xA9"), std::string(text::first_chars(text, 160)));
}

TEST(RunSearch, ScopeIsCheckedBeforeTheQueryAndLimitsArePerSource) {
  TestEngine engine;
  engine.add_agent(testing::AgentSpec{.id = "a1", .name = "Hello agent"});
  for (int i = 0; i < 30; ++i) {
    engine.exec_args("INSERT INTO messages (agent_id, role, content, created_at) VALUES ('a1', 'user', ?1, 1)",
                     "hello number " + std::to_string(i));
    engine.exec_args("INSERT INTO routines (agent_id, prompt, every_minutes, enabled, next_run_at) VALUES ('a1', ?1, 60, 1, 0)",
                     "hello routine " + std::to_string(i));
  }
  EXPECT_EQ(engine.call("search", R"({"query":"   ","scope":"Agents"})").error(), "Unknown search scope: Agents");
  EXPECT_EQ(*engine.call("search", R"({"query":"  \n "})"), "[]");
  auto count = [&](const std::string& args) {
    auto reply = engine.call("search", args);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? json::parse(*reply)->size() : 0u;
  };
  EXPECT_EQ(count(R"({"query":"HELLO"})"), 1u + 20u + 20u);
  EXPECT_EQ(count(R"({"query":"hello","scope":"messages"})"), 30u);
  EXPECT_EQ(count(R"({"query":"hello","limit":0})"), 3u);
  EXPECT_EQ(count(R"({"query":"hello","scope":"routines","limit":-4})"), 1u);
  EXPECT_NE(engine.call("search", R"({"query":"x","limit":"3"})").error().find("limit"), std::string::npos);
}

TEST(SearchHitsJson, MembersInOrderAndTheThreadOnlyOnMessageHits) {
  SearchHit message{"message", "a1", "m7", "Plan", "the \"plan\"", 7, std::nullopt, true, std::nullopt};
  SearchHit threaded = message;
  threaded.thread_id = 3;
  SearchHit file{"file", "a1", "f", "x.md", "", std::nullopt, "docs/x.md", false, 9};
  EXPECT_EQ(search_hits_json({message, threaded, file}),
            R"([{"kind":"message","agentId":"a1","id":"m7","title":"Plan","snippet":"the \"plan\"","messageId":7,)"
            R"("path":null,"threadId":null},{"kind":"message","agentId":"a1","id":"m7","title":"Plan","snippet":)"
            R"("the \"plan\"","messageId":7,"path":null,"threadId":3},{"kind":"file","agentId":"a1","id":"f",)"
            R"("title":"x.md","snippet":"","messageId":null,"path":"docs/x.md"}])");
  EXPECT_EQ(search_hits_json({}), "[]");
}

}  // namespace
}  // namespace pellakin::chat
