#include "engine/src/goals/goal_stops.hpp"

#include <gtest/gtest.h>

#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/voice/brain_engine_ports.hpp"
#include "engine/testing/goals_fixture.hpp"

namespace pellakin::goals {
namespace {

class GoalStops : public GoalsTest {
 protected:
  int64_t running_turn() {
    int64_t t = engine.value<int64_t>("SELECT id FROM tasks WHERE source = 'goal' ORDER BY id DESC LIMIT 1");
    engine.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(t));
    return t;
  }
};

TEST_F(GoalStops, TheOwnersMessagePausesOrYields) {
  const int64_t paused_goal = start()["id"].get<int64_t>();
  running_turn();
  auto owner = chat::queue_message_task(*engine.core(), id, "me first", std::nullopt, std::nullopt);
  ASSERT_TRUE(owner);
  EXPECT_EQ(text("SELECT status || '/' || reason FROM goals"), "paused/user");
  EXPECT_EQ(text("SELECT content FROM messages WHERE role = 'system' ORDER BY id DESC LIMIT 1"),
            "Goal paused: you sent a message. Resume it from the goal card.");
  EXPECT_TRUE(goal_tables(*engine.core()).owner_tasks.snapshot().contains(owner->id));
  // A paused goal is left alone by the next message.
  const auto events = count("SELECT COUNT(*) FROM goal_events");
  ASSERT_TRUE(chat::queue_message_task(*engine.core(), id, "again", std::nullopt, std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_events"), events);

  engine.ok("goal_stop", json::write(Json{{"goalId", paused_goal}}));
  engine.exec("UPDATE tasks SET status = 'done'");
  start({{"options", {{"onMessage", "yield"}}}});
  const int64_t turn = running_turn();
  ASSERT_TRUE(chat::queue_message_task(*engine.core(), id, "me first", std::nullopt, std::nullopt));
  EXPECT_EQ(text("SELECT status FROM goals WHERE id > " + std::to_string(paused_goal)), "running");
  EXPECT_EQ(text("SELECT text FROM goal_events ORDER BY id DESC LIMIT 1"), "Your message goes first");
  EXPECT_EQ(goal_tables(*engine.core()).stop_reasons.snapshot().at(turn), "yield");
  auto marks = take_run_goal_marks(*engine.core(), turn);
  EXPECT_EQ(marks.stop_reason, "yield");
  EXPECT_FALSE(marks.owner_task);

  // A spoken request is the owner's message too.
  engine.exec("UPDATE goals SET status = 'stopped'");
  engine.exec("UPDATE tasks SET status = 'done'");
  const int64_t spoken_goal = start()["id"].get<int64_t>();
  running_turn();
  auto spoken = voice::core_brain_engine(engine.core())->post_request(id, "say it first");
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_EQ(text("SELECT status || '/' || reason FROM goals WHERE id = " + std::to_string(spoken_goal)), "paused/user");
  EXPECT_TRUE(goal_tables(*engine.core()).owner_tasks.snapshot().contains(*spoken));
}

TEST_F(GoalStops, StoppingAnAgentEndsOnlyItsWorkingGoalsWithARunningTask) {
  const int64_t g = start()["id"].get<int64_t>();
  running_turn();
  engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (3, '" + id +
              "', 't', 'auto', 1, 1)");
  const int64_t idle = start({{"threadId", 3}})["id"].get<int64_t>();
  engine.exec("UPDATE tasks SET status = 'done' WHERE thread_id = 3");  // no running task in its chat
  agent::stop_agent(*engine.core(), id, "button");
  EXPECT_EQ(text("SELECT status || '/' || reason || '/' || detail FROM goals WHERE id = " + std::to_string(g)),
            "stopped/user_stop/Stopped by you");
  EXPECT_EQ(text("SELECT status FROM goals WHERE id = " + std::to_string(idle)), "running");
  const std::string report = text("SELECT report FROM goals WHERE id = " + std::to_string(g));
  EXPECT_TRUE(report.starts_with("Goal stopped (user_stop): Stopped by you\nTurns 0 of 30 · $0.00 of $10.00 (verifier "
                                 "$0.00) · 0 min · 0 files changed"))
      << report;
  EXPECT_EQ(text("SELECT text FROM goal_events WHERE kind = 'end'"), "stopped: Stopped by you");
  // A goal spared once by a stop survives exactly that one.
  engine.exec("UPDATE tasks SET status = 'running' WHERE thread_id = 3");
  goal_tables(*engine.core()).spare_set.with([&](auto& s) { s.insert(idle); });
  stop_goals(*engine.core(), id, ChatScope::one(3));
  EXPECT_EQ(text("SELECT status FROM goals WHERE id = " + std::to_string(idle)), "running");
  stop_goals(*engine.core(), id, ChatScope::one(3));
  EXPECT_EQ(text("SELECT status FROM goals WHERE id = " + std::to_string(idle)), "stopped");
}

TEST_F(GoalStops, CancellingTheNextTurnPausesTheGoal) {
  start();
  const int64_t own = engine.value<int64_t>("SELECT id FROM tasks WHERE source = 'goal'");
  const int64_t follow = queue("continue");
  ASSERT_TRUE(agent::cancel_queued_task(*engine.core(), own));
  EXPECT_EQ(text("SELECT status || '/' || reason FROM goals"), "paused/user");
  EXPECT_EQ(status(follow), "cancelled");
  EXPECT_EQ(text("SELECT content FROM messages WHERE role = 'system' ORDER BY id DESC LIMIT 1"),
            "Goal paused: you removed its next turn from the queue");

  // So does archiving its chat, which takes the turn out of the queue: the goal does not stay
  // working with no turn to come.
  engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (3, '" + id +
              "', 't', 'auto', 1, 1)");
  const int64_t in_chat = start({{"threadId", 3}})["id"].get<int64_t>();
  engine.ok("archive_thread", R"({"id":3,"archived":true})");
  EXPECT_EQ(text("SELECT group_concat(status) FROM tasks WHERE thread_id = 3"), "cancelled");
  EXPECT_EQ(text("SELECT status || '/' || reason FROM goals WHERE id = " + std::to_string(in_chat)), "paused/user");
}

// A stopped or paused goal's next turn may wait out a usage limit: its hold goes with it, and the
// goal is not paused a second time for its own cancel.
TEST_F(GoalStops, StoppingOrPausingAGoalReleasesItsTurnsUsageHold) {
  struct Case {
    std::string command, goal_row, last_message;
  };
  for (const Case& c : {Case{"goal_stop", "stopped/user_stop", "Goal stopped (user_stop): Stopped by you"},
                        Case{"goal_pause", "paused/user", "Goal paused: Paused by you"}}) {
    SCOPED_TRACE(c.command);
    engine.exec("UPDATE tasks SET status = 'done'");
    const int64_t g = start()["id"].get<int64_t>();
    const int64_t turn = engine.value<int64_t>("SELECT id FROM tasks WHERE source = 'goal' AND status = 'queued'");
    engine.core()->usage_holds.with([&](auto& holds) {
      holds[turn] = core::UsageHold{.agent_id = id, .task_id = turn, .provider = "claude", .reason = "limit", .cause = "limit"};
    });
    engine.clear_events();
    engine.ok(c.command, json::write(Json{{"goalId", g}}));
    EXPECT_EQ(status(turn), "cancelled");
    EXPECT_TRUE(engine.core()->usage_holds.with([](auto& holds) { return holds.empty(); }));
    EXPECT_EQ(engine.events("agent://usage_hold"), std::vector<Json>{Json::array()});
    EXPECT_EQ(engine.events("agent://task").size(), 1u);
    EXPECT_EQ(text("SELECT status || '/' || reason FROM goals WHERE id = " + std::to_string(g)), c.goal_row);
    EXPECT_TRUE(text("SELECT content FROM messages WHERE role = 'system' ORDER BY id DESC LIMIT 1")
                    .starts_with(c.last_message));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE content LIKE '%removed its next turn%'"), 0);
  }
}

TEST_F(GoalStops, ABatchReportListsTheFirstTenFailuresCut) {
  Json items = Json::array();
  for (int i = 0; i < 12; ++i) items.push_back("k" + std::to_string(i));
  const int64_t g = start({{"mode", "batch"}, {"check", {{"kind", "none"}}}, {"items", items}})["id"].get<int64_t>();
  engine.exec("UPDATE goal_items SET status = 'failed', error = 'bad'");
  engine.exec("UPDATE goal_items SET error = '" + std::string(300, 'e') + "' WHERE id = 1");
  engine.exec("UPDATE goals SET verifier_cost_usd = 0.126, cost_usd = 1");
  const std::string report = goal_report_text(*engine.core(), g, std::string("  ship it "));
  EXPECT_NE(report.find("$1.13 of $10.00 (verifier $0.13)"), std::string::npos) << report;
  EXPECT_NE(report.find("\nItems: 0 done, 12 failed, 0 left of 12\n- k0: " + std::string(196, 'e') + "…\n- k1: bad"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("k10"), std::string::npos);
  EXPECT_TRUE(report.ends_with("- k9: bad\nNext steps: ship it")) << report;
}

TEST(GoalText, ExcerptsAndCuts) {
  EXPECT_EQ(first_line_excerpt("  one  \r\ntwo", 10), "one");
  EXPECT_EQ(first_line_excerpt("abcdef", 3), "abc…");
  EXPECT_EQ(first_line_excerpt("äöü", 3), "äöü");
  EXPECT_EQ(tail_bytes("aé", 1), "");  // the cut lands inside é and moves past it
  EXPECT_EQ(tail_bytes("abc", 5), "abc");
  const std::string long_text = std::string(2047, 'a') + "é" + std::string(950, 'b');
  EXPECT_EQ(stored_goal_text(long_text), std::string(2047, 'a'));
}

}  // namespace
}  // namespace pellakin::goals
