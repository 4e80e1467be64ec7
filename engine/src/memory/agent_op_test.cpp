#include "engine/src/memory/agent_op.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/memory/memory_rows.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::memory {
namespace {

using pellakin::testing::AgentSpec;
using pellakin::testing::TestEngine;

TEST(AgentOpReading, FieldsArePresentAndOfTheirTypeOtherKeysAreSkipped) {
  // The error, or nothing for a line that reads.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"op":"memory_update","agent":"a","id":4,"text":"t"})", nullptr},
      {R"({"op":"memory_update","agent":"a","id":4,"text":"t","extra":[1]})", nullptr},
      {R"({"op":"memory_update","agent":"a","id":-4,"text":"t"})", nullptr},
      {R"({"op":"memory_update","agent":"a","id":4})",
       "invalid args `text` for command `memory_update`: command memory_update missing required key text"},
      {R"({"op":"memory_update","agent":"a","id":1.5,"text":"t"})",
       "invalid args `id` for command `memory_update`: invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"memory_update","agent":"a","id":4.0,"text":"t"})",
       "invalid args `id` for command `memory_update`: invalid type: floating point `4.0`, expected i64"},
      {R"({"op":"memory_update","agent":"a","id":"4","text":"t"})",
       "invalid args `id` for command `memory_update`: invalid type: string \"4\", expected i64"},
      {R"({"op":"memory_update","agent":"a","id":9223372036854775808,"text":"t"})",
       "invalid args `id` for command `memory_update`: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":"memory_update","agent":"a","id":4,"text":5})",
       "invalid args `text` for command `memory_update`: invalid type: integer `5`, expected a string"},
      {R"({"op":"memory_forget","agent":"a","id":4})", nullptr},
      {R"({"op":"memory_forget","id":4})",
       "invalid args `agent` for command `memory_forget`: command memory_forget missing required key agent"},
      {R"({"op":"memory_forget","agent":7,"id":4})",
       "invalid args `agent` for command `memory_forget`: invalid type: integer `7`, expected a string"},
      {R"({"op":"telegram_post","agent":"a","content":"hi"})", nullptr},
      {R"({"op":"telegram_post","agent":"a","content":"hi","path":null})", nullptr},
      {R"({"op":"telegram_post","agent":"a","content":"hi","path":"f.txt"})", nullptr},
      {R"({"op":"telegram_post","agent":"a","content":"hi","path":3})",
       "invalid args `path` for command `telegram_post`: invalid type: integer `3`, expected a string"},
      {R"({"op":"telegram_post","agent":"a"})",
       "invalid args `content` for command `telegram_post`: command telegram_post missing required key content"},
      {R"({"op":"telegram_enabled","agent":"a"})", nullptr},
      {R"({"op":"telegram_enabled"})",
       "invalid args `agent` for command `telegram_enabled`: command telegram_enabled missing required key agent"},
      {R"({"op":"Memory_forget","agent":"a","id":4})", "invalid request"},
  };
  for (const auto& c : cases) {
    auto op = read_agent_op(json::parse(c.line).value());
    EXPECT_EQ(op.has_value(), c.error == nullptr) << c.line;
    if (!op && c.error) {
      EXPECT_EQ(op.error(), c.error) << c.line;
    }
  }
  auto post = read_agent_op(json::parse(R"({"op":"telegram_post","agent":"a","content":"hi","path":null})").value());
  EXPECT_FALSE(std::get<TelegramPost>(post.value()).path);
  auto update = read_agent_op(json::parse(R"({"op":"memory_update","agent":"a","id":-4,"text":"t"})").value());
  EXPECT_EQ(std::get<MemoryUpdate>(update.value()).id, -4);
}

class AgentOpRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The change table is process-wide: agent ids of this test alone.
    std::string suffix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    me = "op-me-" + suffix;
    other = "op-other-" + suffix;
    engine.add_agent(AgentSpec{.id = me, .name = "Me"});
    engine.add_agent(AgentSpec{.id = other, .name = "Other"});
  }
  int64_t add(const std::string& agent, const std::string& text) {
    return add_memory_checked(*engine.core(), agent, text, "essential", "manual").value().id;
  }
  std::string run(const Json& request) {
    return json::write_sorted(run_agent_op(*engine.core(), read_agent_op(request)));
  }
  std::string update(int64_t id, const std::string& text, const std::string& agent = {}) {
    return run(Json{{"op", "memory_update"}, {"agent", agent.empty() ? me : agent}, {"id", id}, {"text", text}});
  }
  std::string forget(int64_t id) { return run(Json{{"op", "memory_forget"}, {"agent", me}, {"id", id}}); }
  TestEngine engine;
  std::string me, other;
};

TEST_F(AgentOpRun, AnAgentChangesAndForgetsOnlyItsOwnMemories) {
  int64_t mine = add(me, "old");
  int64_t theirs = add(other, "theirs");
  EXPECT_EQ(update(mine, "  new words  "), R"({"result":{"id":)" + std::to_string(mine) +
                                               R"(,"inclusion":"essential","text":"new words"}})");
  EXPECT_EQ(update(theirs, "taken over"), R"({"error":"Memory not found"})");
  EXPECT_EQ(forget(theirs), R"({"error":"Memory not found"})");
  EXPECT_EQ(list_agent_memories(*engine.core(), other).value()[0].text, "theirs");
  EXPECT_EQ(update(mine, " "), R"({"error":"Memory is empty"})");
  EXPECT_EQ(update(mine, "x", "nobody"), R"({"error":"unknown calling agent"})");

  engine.exec("UPDATE memories SET remote_id = 'svc-1' WHERE id = " + std::to_string(mine));
  EXPECT_EQ(forget(mine), R"({"result":"Memory forgotten"})");
  EXPECT_TRUE(list_agent_memories(*engine.core(), me).value().empty());
  EXPECT_EQ(engine.scalar("SELECT agent_id FROM memory_tombstones WHERE remote_id = 'svc-1'"), me);
  EXPECT_EQ(forget(mine), R"({"error":"Memory not found"})");

  EXPECT_EQ(run(Json{{"op", "memory_forget"}, {"agent", me}, {"id", 1.5}}),
            R"({"error":"invalid args `id` for command `memory_forget`: invalid type: floating point `1.5`, expected i64"})");
}

TEST_F(AgentOpRun, ThirtySuccessfulChangesAnHourRefusalsNotCounted) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(add(me, "m" + std::to_string(i)));
  int64_t theirs = add(other, "theirs");
  // Failed attempts between the successes: none of them counts.
  EXPECT_EQ(update(theirs, "x"), R"({"error":"Memory not found"})");
  EXPECT_EQ(update(ids[0], ""), R"({"error":"Memory is empty"})");
  for (int i = 0; i < 15; ++i) ASSERT_NE(update(ids[i], "v" + std::to_string(i)).find("result"), std::string::npos) << i;
  for (int i = 0; i < 15; ++i) ASSERT_EQ(forget(ids[i]), R"({"result":"Memory forgotten"})") << i;
  const std::string limit = R"({"error":"rate limit reached: at most 30 memory changes per hour"})";
  EXPECT_EQ(update(ids[15], "one more"), limit);
  EXPECT_EQ(forget(ids[15]), limit);
  EXPECT_EQ(list_agent_memories(*engine.core(), me).value()[0].text, "m15");
  // The limit is the agent's own.
  EXPECT_NE(update(theirs, "fine", other).find("result"), std::string::npos);
}

TEST_F(AgentOpRun, TelegramIsNotOfferedWithoutABot) {
  EXPECT_EQ(run(Json{{"op", "telegram_enabled"}, {"agent", me}}), R"({"result":false})");
  EXPECT_EQ(run(Json{{"op", "telegram_post"}, {"agent", me}, {"content", "hi"}}),
            R"({"error":"Telegram is not set up for this agent"})");
  EXPECT_EQ(run(Json{{"op", "telegram_post"}, {"agent", "nobody"}, {"content", "hi"}}),
            R"({"error":"unknown calling agent"})");
}

}  // namespace
}  // namespace pellakin::memory
