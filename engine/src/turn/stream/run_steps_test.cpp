// Thinking, todos, compactions and subagents of a turn against a real, migrated database.
#include "engine/src/turn/stream/run_steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::turn {
namespace {

using pellakin::testing::ChatEngine;

class RunStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e_.add_agent("a1");
    e_.add_thread(3, "a1");
    task_.id = e_.add_task("a1", 3, "running");
    task_.agent_id = "a1";
    task_.thread_id = 3;
    e_.exec("UPDATE tasks SET created_at = 100000");
    task_.created_at = 100000;
  }
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& ev : e_.events())
      if (ev.name == name) out.push_back(ev.payload);
    return out;
  }
  Json subagents_row() {
    return *json::parse(e_.value<std::string>("SELECT subagents FROM task_extras WHERE task_id = ?1", task_.id));
  }

  ChatEngine e_;
  StepTask task_;
  StepState state_;
};

TEST_F(RunStepsTest, ThinkingBecomesOneStepMessageCutAtACharacter) {
  ParsedLine piece;
  piece.thinking_delta = std::string(max_thinking_bytes - 1, 'x');
  record_subagent_steps(state_, e_.core(), task_, piece);
  piece.thinking_delta = "\u00e9more";  // two bytes: does not fit the one left
  record_subagent_steps(state_, e_.core(), task_, piece);
  EXPECT_EQ(state_.thinking.size(), max_thinking_bytes - 1);

  ParsedLine stop;
  stop.block_stop = true;
  record_subagent_steps(state_, e_.core(), task_, stop);
  auto step = *json::parse(e_.value<std::string>("SELECT step FROM messages WHERE role = 'tool'"));
  EXPECT_EQ(step["kind"], "thinking");
  EXPECT_EQ(step["name"], "Thinking");
  EXPECT_EQ(step["status"], "done");
  EXPECT_TRUE(step["durationMs"].is_number_integer());
  EXPECT_FALSE(state_.thinking_started);

  // Blank thinking ends its block without a message.
  ParsedLine blank;
  blank.thinking_delta = "  \n ";
  record_subagent_steps(state_, e_.core(), task_, blank);
  record_subagent_steps(state_, e_.core(), task_, stop);
  EXPECT_EQ(e_.value("SELECT COUNT(*) FROM messages WHERE role = 'tool'"), 1);
  EXPECT_FALSE(state_.thinking_started);
}

TEST_F(RunStepsTest, TodosKeepTheFirstHundred) {
  ParsedLine line;
  line.todos.emplace();
  for (int i = 0; i < 150; ++i) line.todos->push_back({"item " + std::to_string(i), "pending"});
  record_subagent_steps(state_, e_.core(), task_, line);
  auto stored = *json::parse(e_.value<std::string>("SELECT todos FROM task_extras WHERE task_id = ?1", task_.id));
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored[99], (Json{{"text", "item 99"}, {"state", "pending"}}));
  auto ev = events("agent://todos");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["items"], stored);
  EXPECT_EQ(ev[0]["threadId"], 3);
  EXPECT_EQ(ev[0]["taskId"], task_.id);
}

TEST_F(RunStepsTest, CompactionFillsTheRecentNoticeOrAddsOne) {
  ParsedLine line;
  line.compaction = Compaction{1000, 200};
  // A notice from long before the task does not count.
  e_.exec("INSERT INTO messages (agent_id, thread_id, role, content, created_at) VALUES "
          "('a1', 3, 'system', 'Compacting context', 1)");
  record_subagent_steps(state_, e_.core(), task_, line);
  EXPECT_EQ(e_.value("SELECT COUNT(*) FROM messages WHERE content = 'Context compacted' AND compaction IS NOT NULL"),
            1);

  e_.exec("INSERT INTO messages (agent_id, thread_id, role, content, created_at) VALUES ('a1', 3, 'system', "
          "'Compacting context', " +
          std::to_string(task_.created_at) + ")");
  record_subagent_steps(state_, e_.core(), task_, line);
  EXPECT_EQ(e_.value("SELECT COUNT(*) FROM messages WHERE content = 'Context compacted'"), 1);
  auto figures = *json::parse(e_.value<std::string>(
      "SELECT compaction FROM messages WHERE content = 'Compacting context' AND created_at > 1"));
  EXPECT_EQ(figures, (Json{{"before", 1000}, {"after", 200}}));
}

TEST_F(RunStepsTest, SubagentsFollowTheirNoticesAndEndWithTheRun) {
  ParsedLine line;
  line.subagent_events = {AgentStarted{"call1", std::string(300, 't')}, TaskStarted{"call2", "task-b", std::nullopt},
                          AgentActivity{"call1"}, AgentActivity{"call1"}, TaskProgress{"call2", 5, 900}};
  record_subagent_steps(state_, e_.core(), task_, line);
  auto row = subagents_row();
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0]["title"].get<std::string>().size(), 200u);
  EXPECT_EQ(row[0]["steps"], 2);
  EXPECT_EQ(row[1], (Json{{"id", "call2"}, {"title", "Subagent"}, {"state", "running"}, {"steps", 5},
                          {"durationMs", 900}}));
  EXPECT_EQ(events("agent://subagent").size(), 2u);

  // The linked one's success waits for its own notice; the unlinked one completes on its result.
  ParsedLine results;
  results.tool_results = {{"call1", false}, {"call2", false}};
  record_subagent_steps(state_, e_.core(), task_, results);
  row = subagents_row();
  EXPECT_EQ(row[0]["state"], "completed");
  EXPECT_EQ(row[1]["state"], "running");

  ParsedLine updated;
  updated.subagent_events = {TaskUpdated{"task-b", "failed"}};
  record_subagent_steps(state_, e_.core(), task_, updated);
  EXPECT_EQ(subagents_row()[1]["state"], "failed");
  std::size_t published = events("agent://subagent").size();
  // Final states stay: a later update changes nothing and writes nothing.
  updated.subagent_events = {TaskUpdated{"task-b", "completed"}};
  record_subagent_steps(state_, e_.core(), task_, updated);
  EXPECT_EQ(events("agent://subagent").size(), published);
}

TEST_F(RunStepsTest, RunningSubagentsGetTheRunsFinalState) {
  for (auto [status, expected] : {std::pair{"done", "completed"}, {"cancelled", "stopped"}, {"failed", "failed"}}) {
    SCOPED_TRACE(status);
    StepState state;
    ParsedLine line;
    line.subagent_events = {AgentStarted{"x", "one"}, AgentStarted{"y", "two"}};
    record_subagent_steps(state, e_.core(), task_, line);
    e_.clear_events();
    finish_run_steps(state, e_.core(), task_, status);
    auto row = subagents_row();
    EXPECT_EQ(row[0]["state"], expected);
    EXPECT_EQ(row[1]["state"], expected);
    EXPECT_TRUE(row[0]["durationMs"].is_number_integer());
    EXPECT_EQ(events("agent://subagent").size(), 2u);
  }
}

}  // namespace
}  // namespace pellakin::turn
