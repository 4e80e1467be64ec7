#include <gtest/gtest.h>

#include <chrono>

#include "base/core/clock.hpp"
#include "engine/testing/admin_engine.hpp"
#include "engine/src/agent/plan_window.hpp"
#include "engine/src/agent/usage_holds.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/pipeline/cooldowns.hpp"
#include "engine/src/run/backup_switch.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/providers/provider_resolution.hpp"

namespace pellakin::agent {
namespace {

using pellakin::testing::AdminEngine;

// Far enough ahead that no return timer fires while a test runs.
const int64_t kWake = now_unix_ms() + 3'600'000;

class UsageHolds : public ::testing::Test {
 protected:
  void SetUp() override {
    id = engine.ok("create_agent", R"({"name":"Ann","provider":"claude","model":"opus"})")["id"].get<std::string>();
    loop = std::make_shared<core::Notify>();
    engine.core()->run_loop_notifiers.with([&](auto& m) { m[id] = loop; });
  }
  int64_t queue() {
    return engine.core()->with_db(
        [&](sqlite::Database& db) { return run::insert_task(db, id, "do it", std::nullopt, std::nullopt, std::nullopt, false).value().id; });
  }
  void hold(int64_t task, std::optional<int64_t> thread = std::nullopt) {
    engine.core()->usage_holds.with([&](auto& holds) {
      holds[task] = core::UsageHold{.agent_id = id, .thread_id = thread, .task_id = task, .provider = "claude",
                                    .model = "opus", .resets_at = kWake, .reason = "five-hour limit",
                                    .cause = "limit", .wake_at_ms = kWake};
    });
  }
  std::string answer(int64_t task, const std::string& rest = "") {
    auto reply = engine.call("answer_usage_hold", R"({"taskId":)" + std::to_string(task) + rest + "}");
    return reply ? *reply : "error: " + reply.error();
  }
  std::set<int64_t> waiting() { return engine.core()->waiting_tasks.snapshot(); }
  bool woken() { return loop->wait_for(std::chrono::milliseconds(0)); }
  Agent agent() { return *core::get_agent(*engine.core(), id); }

  AdminEngine engine;
  std::string id;
  std::shared_ptr<core::Notify> loop;
};

TEST_F(UsageHolds, ListKeepsQueuedTasksWhileTheEventShowsEveryHold) {
  int64_t queued = queue(), running = queue();
  engine.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(running));
  hold(queued);
  hold(running);
  hold(999);  // no such task row
  EXPECT_EQ(*engine.call("list_usage_holds"),
            R"([{"agentId":")" + id + R"(","threadId":null,"taskId":)" + std::to_string(queued) +
                R"(,"provider":"claude","model":"opus","resetsAt":)" + std::to_string(kWake) +
                R"(,"reason":"five-hour limit","waiting":false,"cause":"limit"}])");
  engine.clear_events();
  EXPECT_EQ(answer(queued), "null");
  auto events = engine.events("agent://usage_hold");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size(), 3u);
  engine.core()->usage_holds.with([](auto& holds) { holds.clear(); });
  EXPECT_EQ(*engine.call("list_usage_holds"), "[]");
}

TEST_F(UsageHolds, RefusalsComeInOrderAndChangeNothing) {
  int64_t task = queue();
  hold(task);
  engine.exec("UPDATE agents SET access = 'ask' WHERE id = '" + id + "'");
  pipeline::enter_cooldown(*engine.core(), "claude", "haiku", kWake);
  struct Case {
    std::string args, error;
  };
  const std::string t = std::to_string(task);
  const Case cases[] = {
      {R"({"taskId":"7"})", "invalid args `taskId` for command `answer_usage_hold`: invalid type: string \"7\", expected i64"},
      {R"({"taskId":)" + t + R"(,"choice":{"provider":"claude"}})",
       "invalid args `choice` for command `answer_usage_hold`: missing field `model`"},
      {R"({"taskId":)" + t + R"(,"choice":["claude","opus"],"remember":"yes"})",
       "invalid args `remember` for command `answer_usage_hold`: invalid type: string \"yes\", expected a boolean"},
      {R"({"taskId":12345,"choice":{"provider":"nope","model":""}})", "Unknown hold"},
      {R"({"taskId":)" + t + R"(,"choice":{"provider":" nope ","model":"x"}})", providers::unknown_provider_text()},
      {R"({"taskId":)" + t + R"(,"choice":{"provider":"claude","model":"   "}})", "Unknown model"},
      {R"({"taskId":)" + t + R"(,"choice":{"provider":"claude","model":" -p "}})",
       "Unknown model -p: a model name must not begin with - (a program takes it for an option)"},
      {R"({"taskId":)" + t + R"(,"choice":{"provider":"claude","model":"op\nus"}})",
       R"(Unknown model op\nus: a model name must not hold control characters)"},
      {R"({"taskId":)" + t + R"(,"choice":{"provider":"claude","model":" haiku "}})", "That model has reached its limit"},
      {R"({"taskId":)" + t + R"(,"choice":{"provider":"codex","model":"gpt-6-luna"},"remember":true})",
       "Ask-first is not available for codex"},
  };
  engine.clear_events();
  for (const auto& c : cases) {
    auto reply = engine.call("answer_usage_hold", c.args);
    ASSERT_FALSE(reply) << c.args;
    EXPECT_EQ(reply.error(), c.error) << c.args;
  }
  EXPECT_TRUE(engine.events().empty());
  EXPECT_EQ(engine.core()->usage_holds.snapshot().at(task).waiting, false);
  EXPECT_EQ(agent().backup_models, std::nullopt);
  EXPECT_EQ(agent().model, "opus");
}

TEST_F(UsageHolds, WaitingTakesTheFurtherHeldTasksAlongAndDoesNotWakeTheLoop) {
  int64_t task = queue(), later = queue();
  hold(task);
  engine.core()->held_task_lists.with([&](auto& lists) { lists[id] = {later}; });
  engine.clear_events();
  EXPECT_EQ(answer(task, R"(,"choice":null)"), "null");
  EXPECT_EQ(waiting(), (std::set<int64_t>{task, later}));
  EXPECT_TRUE(engine.core()->usage_holds.snapshot().at(task).waiting);
  EXPECT_EQ(answer(task), "null");  // a second wait publishes again
  auto events = engine.events("agent://usage_hold");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1][0]["waiting"], true);
  EXPECT_EQ(engine.event_names(), (std::vector<std::string>{"agent://usage_hold", "agent://usage_hold"}));
  EXPECT_FALSE(woken());
  EXPECT_EQ(agent().model, "opus");
}

TEST_F(UsageHolds, RememberStoresOnlyTheBackupList) {
  struct Case {
    std::string before, choice, after;
  };
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + R"({"provider":"claude","model":"m)" + std::to_string(i) + R"("})";
  const Case cases[] = {
      // No backups and no choice: automatic on, an empty order; the task still waits.
      {"null", "", R"({"automatic":true,"order":[]})"},
      {R"({"automatic":false,"order":[{"provider":"claude","model":"sonnet"}]})", "",
       R"({"automatic":true,"order":[{"provider":"claude","model":"sonnet"}]})"},
      // Already listed, or a full list: the order stays.
      {R"({"automatic":false,"order":[{"provider":"claude","model":"sonnet"}]})", R"({"provider":"claude","model":"sonnet"})",
       R"({"automatic":true,"order":[{"provider":"claude","model":"sonnet"}]})"},
      {R"({"automatic":false,"order":[)" + eight + "]}", R"({"provider":"claude","model":"sonnet"})",
       R"({"automatic":true,"order":[)" + eight + "]}"},
      {"null", R"({"provider":" claude","model":"sonnet "})",
       R"({"automatic":true,"order":[{"provider":"claude","model":"sonnet"}]})"},
  };
  for (const auto& c : cases) {
    int64_t task = queue();
    hold(task);
    engine.core()->with_db([&](sqlite::Database& db) {
      db.execute("UPDATE agents SET backup_models = ?2, model = 'opus', persona = 'kept' WHERE id = ?1", id, c.before).value();
    });
    engine.clear_events();
    std::string rest = R"(,"remember":true)" + (c.choice.empty() ? std::string() : R"(,"choice":)" + c.choice);
    ASSERT_EQ(answer(task, rest), "null") << c.before << c.choice;
    EXPECT_EQ(engine.value<std::string>("SELECT backup_models FROM agents WHERE id = ?1", id), c.after) << c.before << c.choice;
    EXPECT_EQ(engine.value<std::string>("SELECT persona FROM agents WHERE id = ?1", id), "kept");
    ASSERT_FALSE(engine.events("agent://agent").empty());
    EXPECT_EQ(engine.events("agent://agent")[0]["backupModels"]["automatic"], true);
    engine.core()->usage_holds.with([](auto& holds) { holds.clear(); });
  }
}

TEST_F(UsageHolds, ChoosingAModelOfTheSameProviderSwitchesAtOnce) {
  int64_t task = queue();
  hold(task);
  engine.exec("UPDATE agents SET context_tokens = 5000, effort = 'high', session_id = 's-main' WHERE id = '" + id + "'");
  engine.core()->waiting_tasks.with([&](auto& s) { s.insert(task); });
  engine.clear_events();
  EXPECT_EQ(answer(task, R"(,"choice":{"provider":" claude ","model":" sonnet "})"), "null");
  Agent a = agent();
  EXPECT_EQ(a.provider, "claude");
  EXPECT_EQ(a.model, "sonnet");
  EXPECT_EQ(a.effort, "high");
  EXPECT_EQ(a.context_tokens, 5000);      // same provider: the session goes on
  EXPECT_EQ(a.session_id, "s-main");
  ASSERT_TRUE(a.usage_limit_return);
  EXPECT_EQ(*a.usage_limit_return, (UsageLimitReturn{"claude", "opus", "high", "limit"}));
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM provider_sessions"), 0);
  EXPECT_TRUE(engine.core()->usage_holds.snapshot().empty());
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(engine.core()->return_after.snapshot().at(id), kWake);
  EXPECT_EQ(engine.value<std::string>("SELECT content FROM messages WHERE agent_id = ?1 AND role = 'system'", id),
            "Switched to backup model sonnet: five-hour limit");
  EXPECT_EQ(engine.event_names(),
            (std::vector<std::string>{"agent://agent", "agent://message", "agent://usage_hold"}));
  EXPECT_EQ(engine.events("agent://usage_hold")[0], Json::array());
  EXPECT_TRUE(woken());
}

TEST_F(UsageHolds, ChoosingAnotherProviderHandsTheSessionsOverAndKeepsTheFirstReturn) {
  int64_t task = queue();
  hold(task);
  engine.exec("UPDATE agents SET context_tokens = 5000, session_id = 's-claude' WHERE id = '" + id + "'");
  EXPECT_EQ(answer(task, R"(,"choice":["codex","gpt-6-luna"])"), "null");
  Agent a = agent();
  EXPECT_EQ(a.provider, "codex");
  EXPECT_EQ(a.context_tokens, 0);
  EXPECT_EQ(a.context_window, 272000);
  EXPECT_EQ(a.session_id, std::nullopt);
  EXPECT_EQ(engine.value<std::string>("SELECT session_id FROM provider_sessions WHERE provider = 'claude'"), "s-claude");
  EXPECT_EQ(engine.value<std::string>("SELECT content FROM messages WHERE role = 'system'"),
            "Switched to backup model gpt-6-luna on codex: five-hour limit");

  // Moved on again: the first return record and the first pending return time stay.
  auto again = run::switch_agent_model(engine.core(), a, ModelChoice{"claude", "haiku"}, "error", kWake + 5, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->model, "haiku");
  EXPECT_EQ(again->session_id, "s-claude");  // restored from its saved session
  EXPECT_EQ(*again->usage_limit_return, (UsageLimitReturn{"claude", "opus", std::nullopt, "limit"}));
  EXPECT_EQ(engine.core()->return_after.snapshot().at(id), kWake);

  // A backup stored before names were judged is no model: refused, the agent left as it was.
  auto option = run::switch_agent_model(engine.core(), *again, ModelChoice{"claude", "--yolo"}, "error", std::nullopt,
                                        nullptr);
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error(),
            "Unknown model --yolo: a model name must not begin with - (a program takes it for an option)");
  EXPECT_EQ(agent().model, "haiku");

  // Judged on its copy of the agent, a move to codex meets "ask" set since: refused, nothing moved.
  ASSERT_TRUE(engine.call("update_agent", R"({"id":")" + id + R"(","access":"ask"})"));
  auto asking = run::switch_agent_model(engine.core(), *again, ModelChoice{"codex", "gpt-6-luna"}, "error",
                                        std::nullopt, nullptr);
  ASSERT_FALSE(asking);
  EXPECT_EQ(asking.error(), "Ask-first is not available for codex");
  EXPECT_EQ(agent().provider + " " + *agent().model + " " + *agent().session_id, "claude haiku s-claude");

  engine.exec("DELETE FROM agents WHERE id = '" + id + "'");
  auto gone = run::switch_agent_model(engine.core(), a, ModelChoice{"claude", "haiku"}, "error", std::nullopt, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "agent not found");
}

TEST(BackupSwitchNote, NamesTheProviderOnlyWhenItChanges) {
  EXPECT_EQ(run::backup_switch_note({"codex", "luna"}, "claude", "limit hit"),
            "Switched to backup model luna on codex: limit hit");
  EXPECT_EQ(run::backup_switch_note({"claude", "haiku"}, "claude", "limit hit"),
            "Switched to backup model haiku: limit hit");
}

}  // namespace
}  // namespace pellakin::agent

namespace pellakin::agent {
namespace {

TEST(PlanWindow, TheWindowOrHoldThatResetsLatestHoldsLongWorkBack) {
  const int64_t now = 1'800'000'000'000;
  const int64_t day = 86'400'000, hour = 3'600'000;
  auto window = [](std::optional<double> used, bool blocked, std::optional<int64_t> resets, int64_t seen = 0) {
    return core::UsageWindow{used, blocked, seen, resets};
  };
  auto limit_hold = [](std::string reason, std::optional<int64_t> resets) {
    core::UsageHold h;
    h.cause = "limit";
    h.reason = std::move(reason);
    h.resets_at = resets;
    return h;
  };
  struct Case {
    std::string name;
    std::vector<NamedUsageWindow> windows;
    std::vector<core::UsageHold> holds;
    std::optional<PlanWindow> want;
  } cases[] = {
      {"weekly full beats a blocked five-hour window",
       {{"five_hour", window(std::nullopt, true, now + 2 * hour)}, {"weekly", window(0.995, false, now + 3 * day)}},
       {},
       PlanWindow{"weekly", 99, now + 3 * day}},
      {"98% is not full", {{"weekly", window(0.98, false, now + day)}}, {}, std::nullopt},
      {"a passed reset is ignored even when blocked", {{"five_hour", window(1.0, true, now - 1)}}, {}, std::nullopt},
      {"no reset: 15 minutes after the last report", {{"five_hour", window(0.995, false, std::nullopt, now)}}, {},
       PlanWindow{"five_hour", 99, now + 900'000}},
      {"a weekly limit hold without a reset", {}, {limit_hold("You hit your Weekly limit", std::nullopt)},
       PlanWindow{"weekly", std::nullopt, now + 900'000}},
      {"a hold naming no window, its own reset", {}, {limit_hold("usage limit reached", now + hour)},
       PlanWindow{"plan_window", std::nullopt, now + hour}},
      {"equal resets: the first wins",
       {{"five_hour", window(std::nullopt, true, now + hour)}}, {limit_hold("5-hour limit", now + hour)},
       PlanWindow{"five_hour", std::nullopt, now + hour}},
  };
  for (const auto& c : cases) {
    auto got = plan_window_from(c.windows, c.holds, now);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->name) << c.name;
    EXPECT_EQ(got->percent, c.want->percent) << c.name;
    EXPECT_EQ(got->resets_at, c.want->resets_at) << c.name;
  }
  EXPECT_EQ(parse_window_kind("Five hour window"), "five_hour");
  EXPECT_EQ(parse_window_kind("WEEK"), "weekly");
  EXPECT_EQ(parse_window_kind("daily cap"), std::nullopt);
}

TEST_F(UsageHolds, OnlyLimitHoldsOfStillQueuedTasksBlockAPlanWindow) {
  const int64_t queued = queue(), started = queue();
  hold(queued);
  hold(started);
  engine.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(started));
  engine.core()->usage_windows.claude.with([](auto& m) { m["weekly"] = core::UsageWindow{0.5, false, 0, std::nullopt}; });
  auto state = plan_window_state(*engine.core(), now_unix_ms());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->name, "five_hour");
  EXPECT_EQ(state->resets_at, kWake);
  engine.exec("UPDATE tasks SET status = 'cancelled' WHERE id = " + std::to_string(queued));
  EXPECT_FALSE(plan_window_state(*engine.core(), now_unix_ms()));
}

}  // namespace
}  // namespace pellakin::agent
