// The main road end to end: `pellakin serve` with the scripted `claude`, driven through /rpc, with
// the events read from GET /events.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/testing/http_client.hpp"
#include "base/testing/process_group.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

using namespace std::chrono_literals;

bool is_final_task_event(const EventStream::Event& e, int64_t task) {
  if (e.name != "agent://task" || !e.data.is_object() || e.data.value("id", int64_t{-1}) != task) return false;
  std::string s = e.data.value("status", "");
  return s == "done" || s == "failed" || s == "cancelled";
}

// Every program the fake logged has ended, and so has everything in its process group (it leads
// one of its own); a zombie waiting for its reaper counts as ended.
bool no_fake_left(ClaudeServe& road) {
  bool any = false;
  for (const auto& rec : road.fake_log()) {
    if (!rec.contains("args") || !rec.contains("pid")) continue;
    any = true;
    pid_t group = rec["pid"].get<pid_t>();
    for (int i = 0; i < 200 && pellakin::testing::live_in_group(group) > 0; ++i) std::this_thread::sleep_for(50ms);
    if (pellakin::testing::live_in_group(group) > 0) return false;
  }
  return any;
}

constexpr std::string_view kAnswerScenario = R"({"session_id": "11111111-2222-4333-8444-555555555555", "runs": [{
  "steps": [
    {"tool": "Bash", "id": "toolu_1", "input": {"command": "ls"}, "result": "a.txt"},
    {"text": "Here is the list.", "chunks": 2},
    {"done": {"input_tokens": 120, "output_tokens": 30, "cache_read_tokens": 10, "cost_usd": 0.0123,
              "model": "claude-opus-4-1", "result": "Here is the list."}}
  ]}]})";

TEST(MainRoad, AMessageRunsThroughClaudeAndEndsDoneWithItsTranscriptUsageAndEvents) {
  ClaudeServe road{std::string(kAnswerScenario)};
  ASSERT_TRUE(road.ready()) << road.why();
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  std::string agent = road.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  int64_t task = road.send(agent, "list the files");
  ASSERT_GT(task, 0);
  ASSERT_TRUE(events.read_until([&](const auto& e) { return is_final_task_event(e, task); }));

  // Events: the queued task, then running, then messages, then the final status, in that order.
  std::vector<std::string> seen;
  for (const auto& e : events.events) {
    if (e.name == "agent://task" && e.data.value("id", int64_t{-1}) == task) seen.push_back("task:" + e.data.value("status", ""));
    if (e.name == "agent://message" && e.data.value("agentId", "") == agent) seen.push_back("message:" + e.data.value("role", ""));
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "message:user");
  EXPECT_EQ(seen.back(), "task:done");
  auto running = std::find(seen.begin(), seen.end(), "task:running");
  auto assistant = std::find(seen.begin(), seen.end(), "message:assistant");
  ASSERT_NE(running, seen.end());
  ASSERT_NE(assistant, seen.end());
  EXPECT_LT(running, assistant);

  auto db = road.db();
  auto roles = db.query("SELECT role, content FROM messages WHERE agent_id = ?1 ORDER BY id", agent).value();
  std::vector<std::string> transcript;
  while (roles.step().value_or(false)) transcript.push_back(roles.text(0) + ":" + roles.text(1));
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.front(), "user:list the files");
  EXPECT_NE(std::find(transcript.begin(), transcript.end(), "assistant:Here is the list."), transcript.end());
  EXPECT_TRUE(std::any_of(transcript.begin(), transcript.end(), [](const auto& m) { return m.starts_with("tool:"); }));

  auto row = db.query("SELECT status, input_tokens, output_tokens, cost_usd, model FROM tasks WHERE id = ?1", task).value();
  ASSERT_TRUE(row.step().value_or(false));
  EXPECT_EQ(row.text(0), "done");
  EXPECT_GT(row.int64(1), 0);
  EXPECT_EQ(row.int64(2), 30);
  EXPECT_GT(row.real(3), 0.0);
  EXPECT_EQ(row.text(4), "claude-opus-4-1");
}

struct EndCase {
  const char* name;
  std::string scenario;
  std::string status;
  bool stop;  // the owner stops the agent once the program runs
};

// A claude turn has no time limit of its own: a program that hangs runs until the owner stops
// the agent (or the goal's iteration timer does). A usage limit parks the task instead
// (failed_turns_test.cpp).
TEST(MainRoad, ACrashAndAHangEachEndTheTaskWithNoChildLeft) {
  EndCase cases[] = {
      {"crash", R"({"steps": [{"text": "half an ans", "chunks": 1}, {"crash": {"partial": true, "signal": "KILL"}}]})",
       "failed", false},
      {"hang", R"({"steps": [{"text": "thinking", "chunks": 1}, {"sleep_ms": 600000}]})", "cancelled", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeServe road{c.scenario};
    ASSERT_TRUE(road.ready()) << road.why();
    EventStream events(road.port(), road.token());
    std::string agent = road.add_agent("Zed");
    int64_t task = road.send(agent, "go");
    ASSERT_GT(task, 0);
    if (c.stop) {
      ASSERT_TRUE(road.wait_fake_record("args"));
      Json stopped = road.rpc_reply("computer_stop", Json{{"agentId", agent}});
      EXPECT_EQ(stopped.value("ok", false), true) << json::write(stopped);
      EXPECT_TRUE(stopped.value("result", Json()).is_null()) << json::write(stopped);
    }
    ASSERT_TRUE(events.read_until([&](const auto& e) { return is_final_task_event(e, task); }));
    EXPECT_EQ(events.events.back().data.value("status", ""), c.status);
    if (!c.stop) {
      auto db = road.db();
      auto notes = db.query_value<int64_t>("SELECT COUNT(*) FROM messages WHERE agent_id = ?1 AND role = 'system'", agent);
      EXPECT_GT(notes.value().value_or(0), 0) << "the owner is told why";
    }
    EXPECT_TRUE(no_fake_left(road));
  }
}

}  // namespace
}  // namespace pellakin::e2e
