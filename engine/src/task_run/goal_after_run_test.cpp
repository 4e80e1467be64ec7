#include "engine/src/task_run/goal_after_run.hpp"

#include <gtest/gtest.h>

#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/task_run/scripted_run_test.hpp"

namespace pellakin::task_run {
namespace {

using namespace test;

// A batch goal on the main chat with one item leased to its turn task.
struct GoalRun {
  RunCase c;
  pellakin::testing::TempDir ws;
  int64_t task = 0;
  GoalRun() {
    c.f.add_agent("a");
    c.f.exec("UPDATE agents SET provider = 'codex', workspace = '" + ws.path().string() + "' WHERE id = 'a'");
    c.f.exec("INSERT INTO goals (id, agent_id, condition, mode, check_kind, status, max_turns, max_wall_ms, "
             "stall_after, iteration_ms, created_at) VALUES (1, 'a', 'all items', 'batch', 'none', 'running', 10, "
             "3600000, 3, 3600000, 1)");
    task = c.f.add_task("a", std::nullopt, "goal turn");
    c.f.exec("UPDATE tasks SET source = 'goal', goal_id = 1 WHERE id = " + std::to_string(task));
    c.f.exec("INSERT INTO goal_items (goal_id, key, input, status, attempts, lease_task, updated_at) "
             "VALUES (1, 'k', 'x', 'in_flight', 1, " + std::to_string(task) + ", 1)");
  }
  std::string goal_text(const std::string& column) {
    return c.f.core().with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT COALESCE(" + column + ", '') FROM goals WHERE id = 1")
          .value()
          .value_or("");
    });
  }
  std::vector<std::string> ledger() {
    return c.f.core().with_db([&](sqlite::Database& db) {
      std::vector<std::string> out;
      auto st = db.query("SELECT text FROM goal_events WHERE goal_id = 1 ORDER BY id").value();
      while (st.step().value_or(false)) out.push_back(st.text(0));
      return out;
    });
  }
};

TEST(GoalAfterRun, AReportedItemIsDoneAndTheTurnIsCountedInTheLedger) {
  GoalRun g;
  g.c.turn.answer = "Worked on it.\n  [[item-done]] 42  \n[[goal-note]] noted";
  g.c.run(g.task);
  EXPECT_EQ(g.c.f.count("SELECT COUNT(*) FROM goal_items WHERE status = 'done' AND result_json = '{\"value\":42}'"), 1);
  auto lines = g.ledger();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "noted"), lines.end());
  // The reply's note keeps what the run reached; the engine's own lines keep none.
  core::Core& core = g.c.f.core();
  EXPECT_EQ(g.c.f.count("SELECT writer_reach FROM goal_events WHERE text = 'noted'"),
            approvals::start_run_reach(core, *core::get_agent(core, "a")));
  EXPECT_EQ(g.c.f.count("SELECT COUNT(*) FROM goal_events WHERE writer_reach IS NULL AND text LIKE 'Turn 1 ended%'"), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Turn 1 ended: done, 0 tool calls"), lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(g.c.f.count("SELECT turns FROM goals WHERE id = 1"), 1);
  EXPECT_EQ(g.c.f.count("SELECT stall FROM goals WHERE id = 1"), 0);  // progress never stalls
}

// The reason a reply gives for a failed item is the run's words and keeps what it reached; the
// engine's own reason for a reply that gave none keeps nothing.
TEST(GoalAfterRun, AnItemsFailureReasonKeepsWhoWroteIt) {
  for (const bool told : {true, false}) {
    GoalRun g;
    g.c.turn.answer = told ? "Tried.\n[[item-failed]] broke" : "Tried.";
    g.c.run(g.task);
    core::Core& core = g.c.f.core();
    const std::string reach = g.c.f.core().with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT IFNULL(writer_reach, '-') FROM goal_events WHERE text LIKE 'Item %'")
          .value()
          .value_or("no line");
    });
    EXPECT_EQ(reach, told ? std::to_string(approvals::start_run_reach(core, *core::get_agent(core, "a"))) : "-") << told;
  }
}

TEST(GoalAfterRun, AFailedRunPausesTheGoalAndGivesItsItemBack) {
  GoalRun g;
  g.c.turn.words = {"failed"};
  g.c.run(g.task);
  EXPECT_EQ(g.goal_text("status"), "paused");
  EXPECT_EQ(g.goal_text("reason"), "error");
  EXPECT_EQ(system_notes(g.c.f).back(), "Goal paused: its run failed. Resume it from the goal card.");
  auto lines = g.ledger();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Run failed: ")) << lines.back();
  EXPECT_EQ(g.c.f.count("SELECT COUNT(*) FROM goal_items WHERE status = 'pending' AND lease_task IS NULL"), 1);

  // The pause refused: told as not paused, never as paused.
  GoalRun refused;
  refused.c.f.exec("CREATE TRIGGER refuse BEFORE UPDATE OF status ON goals WHEN NEW.status = 'paused' "
                   "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  refused.c.turn.words = {"failed"};
  refused.c.run(refused.task);
  EXPECT_EQ(refused.goal_text("status"), "running");
  const std::string told = system_notes(refused.c.f).back();
  EXPECT_TRUE(told.starts_with("Goal could not be paused (disk I/O error): its run failed (")) << told;
  EXPECT_EQ(refused.ledger().back(), told);
}

// The user stops the goal while its run's end is being settled (here as its turn is counted):
// neither a failed run nor a refused count pauses it again, which would bring an ended goal back.
TEST(GoalAfterRun, AGoalStoppedAsItsRunEndsStaysStopped) {
  const std::string stop = "UPDATE goals SET status = 'stopped', reason = 'user_stop' WHERE id = NEW.id;";
  struct Case {
    std::string name, word, trigger;
  } cases[] = {
      {"run failed", "failed", "AFTER UPDATE OF turns ON goals BEGIN " + stop + " END"},
      {"count refused", "done",
       "BEFORE UPDATE OF turns ON goals BEGIN " + stop + " SELECT RAISE(FAIL, 'disk I/O error'); END"},
  };
  for (const auto& c : cases) {
    GoalRun g;
    g.c.f.exec("CREATE TRIGGER user_stops " + c.trigger);
    g.c.turn.words = {c.word};
    g.c.run(g.task);
    EXPECT_EQ(g.goal_text("status || '/' || reason"), "stopped/user_stop") << c.name;
    for (const auto& note : system_notes(g.c.f)) EXPECT_FALSE(note.starts_with("Goal paused")) << c.name << ": " << note;
  }
}

TEST(GoalAfterRun, ARunStoppedByTheWallTimerEndsTheGoalOnItsBudgetWithAWrapUp) {
  GoalRun g;
  goals::goal_tables(g.c.f.core()).stop_reasons.with([&](auto& map) { map[g.task] = "wall"; });
  g.c.turn.words = {"cancelled"};
  g.c.run(g.task);
  EXPECT_EQ(g.goal_text("status || '/' || reason || '/' || detail"), "budget/wall/its wall budget is used up");
  EXPECT_EQ(g.c.f.count("SELECT COUNT(*) FROM tasks t JOIN goals g ON g.wrap_up = t.id WHERE t.status = 'queued' AND "
                        "t.source = 'goal'"),
            1);
  auto lines = g.ledger();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "budget: its wall budget is used up"), lines.end())
      << ::testing::PrintToString(lines);
}

TEST(GoalAfterRun, ReplyMarkersReadLineByLine) {
  auto m = parse_reply_markers("[[item-done]] all good\n[[item-failed]] broke\n[[goal-note]]   \n[[goal-note]] " +
                               std::string(600, 'n'));
  ASSERT_TRUE(m.item_done);
  EXPECT_EQ((*m.item_done)["text"], "all good");
  EXPECT_EQ(m.item_failed, "broke");
  ASSERT_EQ(m.notes.size(), 1u);
  EXPECT_EQ(m.notes[0].size(), 500u);
  EXPECT_EQ(parse_reply_markers("[[item-done]] {\"a\":1}").item_done, *json::parse(R"({"a":1})"));
}

}  // namespace
}  // namespace pellakin::task_run
