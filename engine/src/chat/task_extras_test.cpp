#include "engine/src/chat/task_extras.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

// Stored texts and what each command answers for them.
TEST(TaskExtras, AStoredListReadsWholeOrNotAtAll) {
  struct Case {
    const char* stored;
    const char* subagents;  // the list_subagents reply for it
  };
  const Case cases[] = {
      {R"( [{"id":"t1","title":"Look","state":"completed","steps":3,"durationMs":120,"extra":1}] )",
       R"([{"id":"t1","title":"Look","state":"completed","steps":3,"durationMs":120}])"},
      {R"([["t1","Look","running",0,null],{"state":"failed","id":"t2","title":"B","steps":1}])",
       R"([{"id":"t1","title":"Look","state":"running","steps":0,"durationMs":null},{"id":"t2","title":"B","state":"failed","steps":1,"durationMs":null}])"},
      {R"([{"id":"t1","title":"Look","state":"done","steps":2.5}])", "[]"},
      {R"([{"id":"t1","title":"Look","state":"done"}])", "[]"},
      {R"([["t1","Look","done",1]])", "[]"},
      {R"({"id":"t1"})", "[]"},
      {R"([] x)", "[]"},
      {R"([{"id":"t1","title":"Look","state":"done","steps":1e2}])", "[]"},
      {R"([{"id":"t1","title":"Look","state":"done","steps":1,"id":"t2"}])", "[]"},
      {R"([{"id":"t1","title":"Look","state":"done","steps":9223372036854775808}])", "[]"},
      {R"([{"id":"t1","title":"Look","state":"done","steps":9223372036854775807}])",
       R"([{"id":"t1","title":"Look","state":"done","steps":9223372036854775807,"durationMs":null}])"},
  };
  ChatEngine e;
  e.add_agent("a1");
  e.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (1, 'a1', 'p', 'done', 0)");
  for (const auto& c : cases) {
    e.exec("DELETE FROM task_extras");
    e.exec(std::string("INSERT INTO task_extras (task_id, subagents) VALUES (1, '") + c.stored + "')");
    auto reply = list_subagents(e.core(), 1);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, c.subagents) << c.stored;
    // The other column is NULL: no todo list.
    EXPECT_EQ(get_todos(e.core(), 1).value(), "null");
  }
}

TEST(TaskExtras, TodosAnswerTheirTaskOrNull) {
  ChatEngine e;
  e.add_agent("a1");
  e.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (1, 'a1', 'p', 'done', 0), "
         "(2, 'a1', 'p', 'done', 0), (3, 'a1', 'p', 'done', 0)");
  e.exec(R"(INSERT INTO task_extras (task_id, todos) VALUES (1, '[{"state":"active","text":"fix it"},["test it","pending"]]'),
            (2, '[]'), (3, '[{"text":"x"}]'))");
  EXPECT_EQ(get_todos(e.core(), 1).value(),
            R"({"taskId":1,"items":[{"text":"fix it","state":"active"},{"text":"test it","state":"pending"}]})");
  EXPECT_EQ(get_todos(e.core(), 2).value(), R"({"taskId":2,"items":[]})");
  EXPECT_EQ(get_todos(e.core(), 3).value(), "null");
  EXPECT_EQ(get_todos(e.core(), 99).value(), "null");
  EXPECT_EQ(list_subagents(e.core(), 99).value(), "[]");
}

}  // namespace
}  // namespace pellakin::chat
