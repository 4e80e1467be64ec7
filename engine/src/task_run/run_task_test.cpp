#include "engine/src/task_run/run_task.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/src/chat/post_message.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/testing/run_fixture.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/task_run/run_engine_setup.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/turn/steer_channel.hpp"

namespace pellakin::task_run {
namespace {

using pellakin::testing::RunFixture;

// A stand-in provider turn: answers the scripted words in order, writing an assistant message
// for each, and records what it was given.
struct ScriptedTurn {
  std::vector<std::string> words;
  std::vector<std::string> prompts;
  std::vector<std::optional<std::string>> sessions;
  std::function<void(core::Core&, const run::Task&)> during;
  int expired = 0;

  TurnServices services() {
    TurnServices s;
    s.run_turn = [this](const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                        const turn::TurnInput& input, turn::CancelSignal&) -> rt::Task<std::string> {
      prompts.push_back(input.prompt);
      sessions.push_back(agent.session_id);
      if (during) during(*core, task);
      std::string word = words.empty() ? "done" : words.front();
      if (!words.empty()) words.erase(words.begin());
      if (word == "done") chat::post_agent_message(*core, agent.id, task.thread_id, "assistant", "all set");
      if (word == "failed") chat::post_agent_message(*core, agent.id, task.thread_id, "system", "\n  \nModel broke\nmore");
      co_return word;
    };
    s.note_session_expired = [this](core::Core&, std::string_view, std::optional<int64_t>) { ++expired; };
    return s;
  }
};

struct RunCase {
  RunFixture f;
  ScriptedTurn turn;
  std::vector<std::string> notes;
  std::vector<std::string> queued;

  run::Task claim(int64_t id) {
    f.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(id));
    return f.core().with_db([&](sqlite::Database& db) {
      auto st = db.prepare(std::string("SELECT ") + std::string(run::TASK_COLUMNS) + " FROM tasks WHERE id = ?1");
      return run::query_row_task(*st, id).value();
    });
  }
  void run(int64_t id) {
    auto services = std::make_shared<RunServices>();
    services->turn = turn.services();
    services->hooks.post_message = [this](core::Core& core, std::string_view agent, std::optional<int64_t> thread,
                                          std::string_view role, std::string_view text) {
      notes.emplace_back(text);
      chat::post_agent_message(core, agent, thread, role, text);
    };
    services->hooks.queue_message = [this](core::Core&, std::string_view, std::optional<int64_t>,
                                           std::string_view text) { queued.emplace_back(text); };
    services->hooks.take_undelivered = make_run_engine(TurnServices{}).take_undelivered;
    rt::block_on(run_task(f.ptr(), claim(id), services));
  }
};

TEST(RunTask, AFinishedTurnEndsDoneWithItsAnswerTimingsAndTheAgentIdle) {
  RunCase c;
  c.f.add_agent("a");
  int64_t task = c.f.add_task("a", std::nullopt, "hello");
  c.turn.during = [&](core::Core& core, const run::Task& t) {
    // While the turn runs: the run is registered and the agent marked running.
    EXPECT_TRUE(core.live_turns.with([&](const auto& m) { return m.contains(t.id); }));
    EXPECT_EQ(c.f.count("SELECT status = 'running' FROM agents WHERE id = 'a'"), 1);
    EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM task_timings WHERE claimed_at > 0 AND end_at IS NULL"), 1);
  };
  c.run(task);
  EXPECT_EQ(c.f.status_of(task), "done");
  EXPECT_EQ(c.turn.prompts, std::vector<std::string>{"hello"});
  EXPECT_EQ(c.f.count("SELECT status = 'idle' FROM agents WHERE id = 'a'"), 1);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM task_answers a JOIN messages m ON m.id = a.message_id "
                      "WHERE a.task_id = " + std::to_string(task) + " AND m.content = 'all set'"),
            1);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM task_timings WHERE end_at IS NOT NULL AND total_ms >= 0"), 1);
  EXPECT_FALSE(c.f.core().live_turns.with([&](const auto& m) { return m.contains(task); }));
}

TEST(RunTask, EveryTurnWordEndsInOneOfTheStoredStatuses) {
  struct Row {
    std::vector<std::string> words;
    std::string status;
    int turns;
    int expired;
    std::optional<std::string> error;
  } rows[] = {
      {{"failed"}, "failed", 1, 0, "Model broke"},
      {{"cancelled"}, "cancelled", 1, 0, std::nullopt},
      {{"stale", "done"}, "done", 2, 1, std::nullopt},
      {{"stale", "stale"}, "failed", 2, 1, std::string(session_lost_text)},
      {{"weird"}, "failed", 1, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    RunCase c;
    c.f.add_agent("a");
    int64_t task = c.f.add_task("a");
    c.turn.words = row.words;
    c.run(task);
    SCOPED_TRACE(row.words.back());
    EXPECT_EQ(c.f.status_of(task), row.status);
    EXPECT_EQ(static_cast<int>(c.turn.prompts.size()), row.turns);
    EXPECT_EQ(c.turn.expired, row.expired);
    EXPECT_EQ(run::run_error_of(c.f.core(), task), row.error);
  }
}

TEST(RunTask, AStopDuringTheTurnCancelsEvenAFinishedTurn) {
  RunCase c;
  c.f.add_agent("a");
  int64_t task = c.f.add_task("a");
  c.turn.during = [](core::Core& core, const run::Task& t) {
    core.live_turns.with([&](auto& m) { m[t.id].signal.reset(); });  // what a stop command does
  };
  c.run(task);
  EXPECT_EQ(c.f.status_of(task), "cancelled");
}

TEST(RunTask, TextsThatNeverReachedTheTurnAreQueuedAgainOrAnsweredWhenStopped) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "done");
    RunCase c;
    c.f.add_agent("a");
    int64_t thread = c.f.add_thread("a");
    int64_t task = c.f.add_task("a", thread);
    c.turn.during = [&](core::Core& core, const run::Task& t) {
      // What a turn leaves: its pending inputs, and a steering queue it did not take.
      run::add_pending_inputs(core, t.id, {"also check the tests"});
      core.steer_channels.with([&](auto& m) { m[turn::steer_key("a", t.id)].pending = {"and the docs"}; });
      if (stopped) core.live_turns.with([&](auto& m) { m[t.id].signal.reset(); });
    };
    c.run(task);
    EXPECT_EQ(c.f.status_of(task), stopped ? "cancelled" : "done");
    std::vector<std::string> both{"also check the tests", "and the docs"};
    std::vector<std::string> late;
    for (const auto& n : c.notes) {
      if (n.starts_with("Not delivered")) late.push_back(n);
    }
    if (stopped) {
      EXPECT_TRUE(c.queued.empty());
      EXPECT_EQ(late, (std::vector<std::string>{"Not delivered, the run was cancelled: also check the tests",
                                                "Not delivered, the run was cancelled: and the docs"}));
    } else {
      EXPECT_EQ(c.queued, both);
      EXPECT_TRUE(late.empty());
    }
    EXPECT_TRUE(run::pending_inputs_of(c.f.core(), task).empty());
    EXPECT_TRUE(c.f.core().steer_channels.with([](const auto& m) { return m.empty(); }));
  }
}

TEST(RunTask, NoTurnForARemovedAgentOrAHeldStop) {
  {
    RunCase c;
    c.f.add_agent("a");
    int64_t task = c.f.add_task("a");
    run::Task claimed = c.claim(task);
    c.f.exec("PRAGMA foreign_keys = OFF; DELETE FROM agents WHERE id = 'a'");
    auto services = std::make_shared<RunServices>();
    services->turn = c.turn.services();
    rt::block_on(run_task(c.f.ptr(), claimed, services));
    EXPECT_EQ(c.f.status_of(task), "failed");
    EXPECT_EQ(run::run_error_of(c.f.core(), task), std::string(agent_removed_text));
    EXPECT_TRUE(c.turn.prompts.empty());
  }
  {
    RunCase c;
    c.f.add_agent("a");
    int64_t task = c.f.add_task("a");
    c.f.core().computer.agents.with([](auto& s) { s.insert("a"); });
    c.f.core().computer.stops.agent_until.with(
        [](auto& m) { m["a"] = core::ComputerStops::Clock::now() + std::chrono::hours(1); });
    c.run(task);
    EXPECT_EQ(c.f.status_of(task), "cancelled");
    EXPECT_TRUE(c.turn.prompts.empty());
  }
}

TEST(RunTask, AWritableClaudeAgentGetsTheMessagingSocket) {
  RunCase c;
  c.f.add_agent("a");
  c.f.exec("UPDATE agents SET access = 'edit' WHERE id = 'a'");
  int64_t task = c.f.add_task("a");
  c.turn.during = [&](core::Core& core, const run::Task&) {
    EXPECT_TRUE(std::filesystem::is_socket(core.data_dir / "ipc.sock"));
  };
  c.run(task);
  EXPECT_EQ(c.f.status_of(task), "done");
}

TEST(LoadRunAgent, AChatRunsWithItsOwnSessionAndAPlanChatReadOnly) {
  RunFixture f;
  f.add_agent("a");
  f.exec("UPDATE agents SET session_id = 'main-session', access = 'full' WHERE id = 'a'");
  int64_t plain = f.add_thread("a");
  int64_t plan = f.add_thread("a", std::string("/work/tree"));
  f.exec("UPDATE threads SET interaction = 'plan', session_id = 'chat-session' WHERE id = " + std::to_string(plan));
  run::Task t;
  t.agent_id = "a";
  auto main = load_run_agent(f.core(), t);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->session_id, "main-session");
  t.thread_id = plain;
  auto in_chat = load_run_agent(f.core(), t);
  ASSERT_TRUE(in_chat);
  EXPECT_EQ(in_chat->session_id, std::nullopt);
  EXPECT_EQ(in_chat->access, "full");
  t.thread_id = plan;
  auto planned = load_run_agent(f.core(), t);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->session_id, "chat-session");
  EXPECT_EQ(planned->access, "readonly");
  EXPECT_EQ(planned->workspace, "/work/tree");
  t.agent_id = "gone";
  EXPECT_FALSE(load_run_agent(f.core(), t));
}

}  // namespace
}  // namespace pellakin::task_run
