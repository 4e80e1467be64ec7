#include "engine/src/task_run/handoff.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/pipeline/run_prompt_texts.hpp"
#include "engine/testing/run_fixture.hpp"

namespace pellakin::task_run {
namespace {

using pellakin::testing::RunFixture;

constexpr std::string_view kHead =
    "[Context handoff: this conversation continued on another model. Its recent messages, oldest first.]\n\n";
constexpr std::string_view kTail = "\n\n[End of handoff. The current request follows.]\n\n";

TEST(HandoffBlock, OldestFirstAndTheOldestKeptLineLosesItsStart) {
  EXPECT_EQ(handoff_block({}), std::nullopt);
  auto two = handoff_block({{"assistant", "hi there"}, {"user", "hello"}});
  EXPECT_EQ(two, std::string(kHead) + "User: hello\n\nAssistant: hi there" + std::string(kTail));

  // The newest line takes 31,990 characters; of the older one only its last 10 fit.
  std::string newest(31990 - 6, 'n');
  std::string older = "the beginning is lost but END-OF-IT";
  auto cut = handoff_block({{"user", newest}, {"user", older}, {"user", "never reached"}});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->substr(kHead.size(), 12), " END-OF-IT\n\n");
  EXPECT_EQ(cut->find("never reached"), std::string::npos);
  EXPECT_EQ(cut->find("User: the"), std::string::npos);
}

TEST(MessagePairFromRow, BothColumnsMustBeText) {
  auto db = sqlite::Database::open_memory().value();
  struct Case {
    const char* select;
    bool reads;
  } cases[] = {
      {"SELECT 'user', 'hello'", true},
      {"SELECT 'user', NULL", false},
      {"SELECT NULL, 'hello'", false},
      {"SELECT 'assistant', 42", false},
      {"SELECT 'assistant', X'41'", false},
  };
  for (const auto& c : cases) {
    auto st = db.prepare(c.select).value();
    ASSERT_TRUE(st.step().value());
    auto pair = message_pair_from_row(st);
    EXPECT_EQ(pair.has_value(), c.reads) << c.select;
  }
  auto st = db.prepare("SELECT 'user', 'hello'").value();
  ASSERT_TRUE(st.step().value());
  auto pair = message_pair_from_row(st).value();
  EXPECT_EQ(pair.role, "user");
  EXPECT_EQ(pair.content, "hello");
}

TEST(PrefixTurnInput, TheTextGoesInFrontOfTheFirstTextBlock) {
  auto with_image = prefix_stream_message(
      R"({"type":"user","message":{"role":"user","content":[{"type":"image","source":{}},{"type":"text","text":"fix it"}]}})",
      "NOTE ", "fix it");
  auto parsed = json::parse(with_image).value();
  EXPECT_EQ(parsed["message"]["content"][0]["type"], "image");
  EXPECT_EQ(parsed["message"]["content"][1]["text"], "NOTE fix it");

  auto fresh = json::parse(prefix_stream_message("not json", "NOTE ", "fix it")).value();
  EXPECT_EQ(fresh["message"]["content"].back()["text"], "NOTE fix it");

  turn::TurnInput in;
  in.prompt = "fix it";
  in.channel = 4;
  auto out = prefix_turn_input(in, "NOTE ");
  EXPECT_EQ(out.prompt, "NOTE fix it");
  EXPECT_EQ(out.channel, std::optional<int64_t>(4));
  EXPECT_EQ(out.user_line, std::nullopt);
  // A stream-json line of the request gets the text too, in its first text block.
  in.user_line = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"fix it"}]}})";
  out = prefix_turn_input(in, "NOTE ");
  EXPECT_EQ(json::parse(*out.user_line).value()["message"]["content"][0]["text"], "NOTE fix it");
}

struct HandoffCase {
  RunFixture f;
  std::vector<std::string> prompts;
  std::string word = "done";
  TurnServices services() {
    TurnServices s;
    s.run_turn = [this](const core::CorePtr&, const agent::Agent&, const run::Task&, const turn::TurnInput& in,
                        turn::CancelSignal&) -> rt::Task<std::string> {
      prompts.push_back(in.prompt);
      co_return word;
    };
    return s;
  }
  void message(const std::string& role, const std::string& content, std::optional<int64_t> task = std::nullopt) {
    f.core().with_db([&](sqlite::Database& db) {
      (void)db.execute("INSERT INTO messages (agent_id, role, content, created_at, task_id) VALUES ('a', ?1, ?2, 1, ?3)",
                       role, content, task);
    });
  }
  std::string turn(const run::Task& task) {
    agent::Agent agent;
    agent.id = "a";
    agent.provider = "claude";
    turn::TurnInput in;
    in.prompt = task.prompt;
    auto [sender, receiver] = core::one_shot<Json>();
    auto s = services();
    return rt::block_on(run_turn_with_handoff(f.ptr(), s, agent, task, in, receiver));
  }
};

TEST(RunTurnWithHandoff, ReplaysWhatTheSessionMissedAndClearsTheMarkerOnlyAfterADoneTurn) {
  HandoffCase c;
  c.f.add_agent("a");
  c.message("user", "before the marker");
  int64_t mark = c.f.count("SELECT MAX(id) FROM messages");
  c.f.exec("INSERT INTO provider_sessions (agent_id, thread_id, provider, handoff_since) VALUES ('a', 0, 'claude', " +
           std::to_string(mark) + ")");
  int64_t queued = c.f.add_task("a", std::nullopt, "later");
  int64_t own = c.f.add_task("a", std::nullopt, "now");
  c.message("user", "first question");
  c.message("system", "a note");
  c.message("assistant", "first answer");
  c.message("user", "queued one", queued);
  c.message("user", "now", own);
  run::Task task;
  task.id = own;
  task.agent_id = "a";
  task.prompt = "now";

  c.word = "failed";
  c.turn(task);
  const std::string expected =
      std::string(kHead) + "User: first question\n\nAssistant: first answer" + std::string(kTail) + "now";
  EXPECT_EQ(c.prompts.back(), expected);
  EXPECT_EQ(c.f.count("SELECT handoff_since IS NOT NULL FROM provider_sessions"), 1);

  c.word = "done";
  c.turn(task);
  EXPECT_EQ(c.prompts.back(), expected);  // a failed turn replays the same again
  EXPECT_EQ(c.f.count("SELECT handoff_since IS NULL FROM provider_sessions"), 1);

  c.turn(task);
  EXPECT_EQ(c.prompts.back(), "now");

  // The memory review neither replays nor clears.
  c.f.exec("UPDATE provider_sessions SET handoff_since = 0");
  task.prompt = std::string(pipeline::MEMORY_REVIEW_PROMPT);
  c.turn(task);
  EXPECT_EQ(c.prompts.back(), pipeline::MEMORY_REVIEW_PROMPT);
  EXPECT_EQ(c.f.count("SELECT handoff_since = 0 FROM provider_sessions"), 1);
}

}  // namespace
}  // namespace pellakin::task_run
