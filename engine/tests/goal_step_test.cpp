// What follows a goal's run and an ordinary chat's answer, end to end: `pellakin serve` with the
// scripted `claude` for the turns and for the one-shot reviewer, driven through /rpc. The goal
// ends met only with evidence from the engine's facts, pauses on an unreadable or silent
// reviewer, ends on its budgets or its stall with a wrap-up, parks while its chat is busy; a
// chat's answer that only asks whether to go on is continued a few times in a row.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
using namespace std::chrono_literals;

const Json kJudgeMatch = Json::array({"--no-session-persistence", "--permission-mode", "plan", "--tools", ""});

Json step_turn(const std::string& answer, Json steps = Json::array(), double cost = 0.01) {
  steps.push_back(Json{{"text", answer}});
  steps.push_back(Json{{"done", {{"result", answer}, {"cost_usd", cost}}}});
  return Json{{"match", Json::array({"stream-json"})}, {"steps", steps}};
}

Json step_judge(Json steps) { return Json{{"match", kJudgeMatch}, {"steps", steps}}; }

Json judge_says(const std::string& result, double cost = 0.05) {
  return Json{{"judge", {{"result", result}, {"total_cost_usd", cost}, {"usage", {{"input_tokens", 30}, {"output_tokens", 12}}}}}};
}

class StepRoad {
 public:
  explicit StepRoad(const Json& runs, const std::map<std::string, std::optional<std::string>>& env = {})
      : road(json::write(Json{{"runs", runs}}), env) {}
  ClaudeServe road;

  std::string sql_text(const std::string& sql) {
    auto db = road.db();
    auto v = db.query_value<std::string>(sql);
    return v && *v ? **v : std::string("(none)");
  }
  std::vector<std::string> sql_column(const std::string& sql) {
    auto db = road.db();
    std::vector<std::string> out;
    auto st = db.query(sql);
    if (!st) return out;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->text(0));
    }
    return out;
  }
  // A guard, no time asserted: the goal reads `want` (one of the statuses joined by "|").
  bool wait_goal(int64_t goal, const std::string& want) {
    const std::string sql = "SELECT status FROM goals WHERE id = " + std::to_string(goal);
    for (int i = 0; i < 3000; ++i) {
      const std::string now = sql_text(sql);
      if (("|" + want + "|").find("|" + now + "|") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool wait_sql(const std::string& sql, const std::string& want) {
    for (int i = 0; i < 3000 && sql_text(sql) != want; ++i) std::this_thread::sleep_for(20ms);
    return sql_text(sql) == want;
  }
  int64_t start_goal(const std::string& agent, Json extra) {
    Json args = {{"agentId", agent},         {"condition", "every page checked"},   {"mode", "single"},
                 {"check", {{"kind", "verifier"}}}, {"budgets", {{"maxCostUsd", 10}}}, {"consentUsd", 10}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    auto g = road.rpc("goal_start", args);
    EXPECT_TRUE(g) << road.rpc_error("goal_start", args);
    return g ? (*g)["id"].get<int64_t>() : -1;
  }
  std::vector<std::string> ledger(int64_t goal, const std::string& kind) {
    return sql_column("SELECT text FROM goal_events WHERE goal_id = " + std::to_string(goal) + " AND kind = '" + kind +
                      "' ORDER BY id");
  }
  std::string last_system(const std::string& agent) {
    return sql_text("SELECT content FROM messages WHERE role = 'system' AND agent_id = '" + agent +
                    "' ORDER BY id DESC LIMIT 1");
  }
  // The chat's newest system message once it reads `want` (posts come last in a goal's end).
  bool wait_system(const std::string& agent, const std::string& want) {
    for (int i = 0; i < 3000 && last_system(agent) != want; ++i) std::this_thread::sleep_for(20ms);
    return last_system(agent) == want;
  }
  // Other work runs in the agent's main chat and the goal's wait for it is refused; `release`
  // then lets the goal's turn or review end. Whether the goal paused, saying why.
  bool refused_wait_pauses(const std::string& agent, int64_t goal, const std::filesystem::path& release) {
    road.sql_exec("INSERT INTO tasks (agent_id, prompt, status, created_at, source) VALUES ('" + agent +
                  "', 'other', 'running', 1, 'routine')");
    road.sql_exec("CREATE TRIGGER refuse BEFORE UPDATE OF waiting ON goals WHEN NEW.waiting = 'followup' "
                  "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    { std::ofstream(release.string()) << "go"; }
    const bool told = wait_system(agent, "Goal paused: it could not wait for the chat's other work (disk I/O error)");
    road.sql_exec("DROP TRIGGER refuse");
    return told && sql_text("SELECT status || '/' || reason FROM goals WHERE id = " + std::to_string(goal)) ==
                       "paused/error";
  }
  std::vector<Json> judge_starts() {
    std::vector<Json> out;
    for (const auto& rec : road.fake_log()) {
      if (rec.contains("args") && rec["args"].size() > 7 && rec["args"][7] == "") out.push_back(rec);
    }
    return out;
  }
};

TEST(GoalStep, TheVerifierEndsAGoalOnlyWithEvidenceFromTheFacts) {
  StepRoad r(Json::array({step_turn("All pages are checked."),
                          step_judge({judge_says(R"({"verdict":"met","reason":"done","evidence":"foo bar"})")}),
                          step_judge({judge_says("Having read it all:\n{\"verdict\":\"MET\",\"reason\":\"done\","
                                                 "\"evidence\":\"Iteration 2 (run status done)\"}")}),
                          step_judge({judge_says(R"({"verdict":"not_met","reason":"page 9 is missing"})")})}));
  auto& road = r.road;
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string ivy = road.add_agent("Ivy");
  const int64_t g = r.start_goal(ivy, Json::object());
  ASSERT_TRUE(r.wait_goal(g, "met")) << r.sql_text("SELECT status FROM goals");
  ASSERT_TRUE(r.wait_sql("SELECT COUNT(*) FROM messages WHERE content LIKE 'Goal met (met): done%'", "1"));
  // The first "met" named nothing the engine saw: not counted, and the next turn ran.
  EXPECT_EQ(r.ledger(g, "verdict"), (std::vector<std::string>{"met (no evidence from the facts: not counted): done",
                                                              "met: done"}));
  EXPECT_EQ(r.ledger(g, "end"), std::vector<std::string>{"met: done"});
  EXPECT_EQ(r.sql_text("SELECT COUNT(*) FROM tasks WHERE source = 'goal' AND goal_id = " + std::to_string(g)), "2");
  EXPECT_EQ(r.sql_text("SELECT reason || '/' || detail || '/' || turns || '/' || ROUND(verifier_cost_usd, 2) || '/' "
                       "|| verifier_tokens FROM goals WHERE id = " + std::to_string(g)),
            "met/done/2/0.1/84");
  const std::string report = r.sql_text("SELECT report FROM goals WHERE id = " + std::to_string(g));
  EXPECT_TRUE(report.starts_with("Goal met (met): done\nTurns 2 of ")) << report;
  EXPECT_EQ(r.last_system(ivy), report);
  // The reviewer saw the condition, the engine's facts and the claim, in the data folder.
  auto starts = r.judge_starts();
  ASSERT_EQ(starts.size(), 2u) << road.fake_log_text();
  EXPECT_EQ(starts[0]["cwd"], road.data().string());
  const auto prompts = [&] {
    std::vector<std::string> out;
    for (const auto& rec : road.fake_log()) {
      if (rec.contains("judge_stdin")) out.push_back(rec["judge_stdin"].get<std::string>());
    }
    return out;
  }();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[1].starts_with("You check whether a goal is met.")) << prompts[1];
  EXPECT_NE(prompts[1].find("GOAL CONDITION (set by the user):\nevery page checked\n\nFACTS (gathered by the app):\n"
                            "Iteration 2 (run status done). Tool calls: 0\n"),
            std::string::npos)
      << prompts[1];
  EXPECT_NE(prompts[1].find("- [verdict] met (no evidence from the facts: not counted): done"), std::string::npos);
  EXPECT_NE(prompts[1].find("AGENT CLAIM (not evidence):\nAll pages are checked.\n"), std::string::npos);

  // At its turn budget the goal ends "budget" and a wrap-up turn writes the report.
  const std::string bo = road.add_agent("Bo");
  const int64_t b = r.start_goal(bo, {{"budgets", {{"maxCostUsd", 10}, {"maxTurns", 1}}}});
  ASSERT_TRUE(r.wait_goal(b, "budget"));
  EXPECT_EQ(r.sql_text("SELECT reason || '/' || detail FROM goals WHERE id = " + std::to_string(b)),
            "turns/its turns budget is used up");
  ASSERT_TRUE(r.wait_sql("SELECT COUNT(*) FROM goal_events WHERE kind = 'end' AND text = 'Wrap-up written' AND goal_id = " +
                             std::to_string(b),
                         "1"));
  EXPECT_EQ(r.sql_text("SELECT t.prompt FROM tasks t JOIN goals g ON g.wrap_up = t.id WHERE g.id = " + std::to_string(b)),
            "Stop new work. Summarize progress, what is left, blockers and next steps in under 200 words.");
  const std::string wrapped = r.sql_text("SELECT report FROM goals WHERE id = " + std::to_string(b));
  EXPECT_TRUE(wrapped.starts_with("Goal budget (turns): its turns budget is used up\n")) << wrapped;
  EXPECT_TRUE(wrapped.ends_with("\nNext steps: All pages are checked.")) << wrapped;
  EXPECT_TRUE(r.wait_system(bo, wrapped));
}

TEST(GoalStep, AReviewerUnreadableThreeTimesInARowPausesTheGoal) {
  StepRoad r(Json::array({step_turn("Working on it."), step_judge({Json{{"garbage", "I think so, yes"}}}),
                          step_judge({Json{{"garbage", "{not json"}}}), step_judge({Json{{"garbage", ""}}})}));
  auto& road = r.road;
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string ivy = road.add_agent("Ivy");
  const int64_t g = r.start_goal(ivy, Json::object());
  ASSERT_TRUE(r.wait_goal(g, "paused"));
  EXPECT_EQ(r.ledger(g, "verdict"), std::vector<std::string>(3, "unreadable: verifier unreadable"));
  EXPECT_EQ(r.sql_text("SELECT reason || '/' || unreadable || '/' || verifier_cost_usd FROM goals WHERE id = " +
                       std::to_string(g)),
            "verifier/3/0.0");
  EXPECT_TRUE(r.wait_system(ivy, "Goal paused: the verifier could not be read three times in a row"));

  // A review or a turn whose count the database refuses pauses the goal saying why, rather than
  // letting it go on blind to its spend and streaks; a refused verdict keeps none of its parts.
  struct Case {
    std::string name, trigger, told;
    std::size_t reviews;
  } cases[] = {
      {"Bo", "BEFORE UPDATE OF verifier_cost_usd ON goals",
       "Goal paused: its verdict could not be stored (disk I/O error)", 1},
      {"Cy", "BEFORE INSERT ON goal_events WHEN NEW.kind = 'verdict'",
       "Goal paused: its verdict could not be stored (disk I/O error)", 1},
      {"Dee", "BEFORE UPDATE OF turns ON goals", "Goal paused: its turn's spend could not be counted (disk I/O error)",
       0},
  };
  for (const auto& c : cases) {
    const std::size_t before = r.judge_starts().size();
    road.sql_exec("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    const std::string agent = road.add_agent(c.name);
    const int64_t goal = r.start_goal(agent, Json::object());
    EXPECT_TRUE(r.wait_system(agent, c.told)) << c.name << ": " << r.last_system(agent);
    road.sql_exec("DROP TRIGGER refuse");
    EXPECT_EQ(r.sql_text("SELECT status || '/' || reason || '/' || unreadable || '/' || verifier_tokens FROM goals "
                         "WHERE id = " + std::to_string(goal)),
              "paused/error/0/0")
        << c.name;
    EXPECT_TRUE(r.ledger(goal, "verdict").empty()) << c.name;
    EXPECT_EQ(r.judge_starts().size() - before, c.reviews) << c.name;
    EXPECT_EQ(r.sql_text("SELECT COUNT(*) FROM tasks WHERE goal_id = " + std::to_string(goal)), "1") << c.name;
  }
}

TEST(GoalStep, ASilentReviewerIsKilledWithItsGroupAtItsDeadline) {
  StepRoad r(Json::array({step_turn("Working on it."), step_judge({Json{{"hang", true}}})}),
             {{"PELLAKIN_TEST_GOAL_VERIFIER_MS", "1500"}});
  auto& road = r.road;
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string bo = road.add_agent("Bo");
  const int64_t b = r.start_goal(bo, Json::object());
  // The verdict line is written before the goal's detail and streak.
  ASSERT_TRUE(r.wait_sql("SELECT detail || '/' || unreadable FROM goals WHERE id = " + std::to_string(b),
                         "The goal verifier timed out/1"));
  EXPECT_EQ(r.ledger(b, "verdict"), std::vector<std::string>{"unreadable: The goal verifier timed out"});
  ASSERT_TRUE(r.wait_goal(b, "paused"));  // three silent reviews in a row
  auto starts = r.judge_starts();
  ASSERT_EQ(starts.size(), 3u) << road.fake_log_text();
  for (const auto& rec : starts) EXPECT_NE(::kill(static_cast<pid_t>(rec["pid"].get<int64_t>()), 0), 0) << rec;
}

TEST(GoalStep, BudgetsStallAndABusyChatDecideAfterTheReview) {
  TempDir files;
  const auto release = files / "release";
  const auto release_refused = files / "release-refused";
  // Turns in the order they run: the stalled goal's turn and its wrap-up, then one turn each.
  StepRoad r(Json::array({step_turn("Still going."), step_turn("Wrapped up."),
                          step_turn("Spent a lot.", Json::array(), 5.0), step_turn("Still going."),
                          step_judge({judge_says(R"({"verdict":"not_met","reason":"no"})")}),
                          step_judge({Json{{"wait_file", release.string()}},
                                      judge_says(R"({"verdict":"not_met","reason":"not yet"})")}),
                          step_judge({Json{{"wait_file", release_refused.string()}},
                                      judge_says(R"({"verdict":"not_met","reason":"not yet"})")})}));
  auto& road = r.road;
  ASSERT_TRUE(road.ready()) << road.why();

  // A batch goal whose item is never taken stalls at its limit and gets a wrap-up.
  const std::string ivy = road.add_agent("Ivy");
  const int64_t s = r.start_goal(ivy, {{"mode", "batch"}, {"check", {{"kind", "none"}}}, {"items", {"p1"}},
                                       {"budgets", {{"maxCostUsd", 10}, {"stallAfter", 1}}}});
  ASSERT_TRUE(r.wait_goal(s, "stalled"));
  EXPECT_EQ(r.sql_text("SELECT reason || '/' || detail FROM goals WHERE id = " + std::to_string(s)),
            "stall/no progress in 1 turns in a row");
  ASSERT_TRUE(r.wait_sql("SELECT wrap_up IS NOT NULL FROM goals WHERE id = " + std::to_string(s), "1"));
  ASSERT_TRUE(r.wait_sql("SELECT COUNT(*) FROM goal_events WHERE text = 'Wrap-up written' AND goal_id = " +
                             std::to_string(s),
                         "1"));

  // Spend far above the limit ends "cost" without a wrap-up turn.
  const std::string bo = road.add_agent("Bo");
  const int64_t c = r.start_goal(bo, {{"budgets", {{"maxCostUsd", 2}}}, {"consentUsd", 2}});
  ASSERT_TRUE(r.wait_goal(c, "budget"));
  EXPECT_EQ(r.sql_text("SELECT reason || '/' || detail FROM goals WHERE id = " + std::to_string(c)),
            "cost/its cost budget is used up");
  EXPECT_EQ(r.ledger(c, "verdict"), std::vector<std::string>{"not met: no"});

  // Other work in the chat while the reviewer reads: the goal waits for it.
  const std::string cy = road.add_agent("Cy");
  const int64_t w = r.start_goal(cy, Json::object());
  for (int i = 0; i < 3000 && r.judge_starts().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(r.judge_starts().size(), 2u) << road.fake_log_text();
  {
    auto db = road.db();
    ASSERT_TRUE(db.execute("INSERT INTO tasks (agent_id, prompt, status, created_at, source) VALUES (?1, 'other', "
                           "'running', 1, 'routine')",
                           cy));
  }
  { std::ofstream(release.string()) << "go"; }
  ASSERT_TRUE(r.wait_goal(w, "waiting"));
  EXPECT_EQ(r.sql_text("SELECT waiting FROM goals WHERE id = " + std::to_string(w)), "followup");
  EXPECT_EQ(r.ledger(w, "verdict"), std::vector<std::string>{"not met: not yet"});
  EXPECT_EQ(r.sql_text("SELECT COUNT(*) FROM tasks WHERE goal_id = " + std::to_string(w)), "1");
  // The same with the wait refused: the goal pauses saying why rather than stay running with no
  // turn that would ever take it up again.
  const std::string dee = road.add_agent("Dee");
  const int64_t d = r.start_goal(dee, Json::object());
  for (int i = 0; i < 3000 && r.judge_starts().size() < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(r.judge_starts().size(), 3u) << road.fake_log_text();
  EXPECT_TRUE(r.refused_wait_pauses(dee, d, release_refused)) << r.last_system(dee);
  EXPECT_EQ(r.ledger(d, "verdict"), std::vector<std::string>{"not met: not yet"});
  // Long after its end, the goal over its spend still has no wrap-up turn.
  EXPECT_EQ(r.sql_text("SELECT COUNT(*) || '/' || (SELECT wrap_up IS NULL FROM goals WHERE id = " + std::to_string(c) +
                       ") FROM tasks WHERE goal_id = " + std::to_string(c)),
            "1/1");
}

TEST(GoalStep, AGoalWhoseChatStartedSwarmJobsWaitsForThem) {
  TempDir files;
  const auto release = files / "release";
  StepRoad r(Json::array({step_turn("Jobs started.", Json::array({Json{{"wait_file", release.string()}}}))}));
  auto& road = r.road;
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string dee = road.add_agent("Dee");
  auto chat = road.rpc("create_thread", Json{{"agentId", dee}, {"title", "Split work"}});
  auto job = road.rpc("create_thread", Json{{"agentId", dee}, {"title", "A job"}});
  ASSERT_TRUE(chat && job);
  const int64_t thread = (*chat)["id"].get<int64_t>();
  const int64_t g = r.start_goal(dee, {{"threadId", thread}});
  ASSERT_TRUE(r.wait_sql("SELECT COUNT(*) FROM tasks WHERE status = 'running' AND goal_id = " + std::to_string(g), "1"));
  // The turn started a job whose own turn is still running.
  const int64_t child = (*job)["id"].get<int64_t>();
  road.sql_exec(
      "CREATE TABLE IF NOT EXISTS swarm_children (child_id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, parent_id "
      "INTEGER NOT NULL, title TEXT NOT NULL, base TEXT NOT NULL, state TEXT NOT NULL, error TEXT, created_at INTEGER "
      "NOT NULL, integrated_at INTEGER)");
  road.sql_exec(fmt::format("INSERT INTO swarm_children (child_id, agent_id, parent_id, title, base, state, created_at) "
                            "VALUES ({}, '{}', {}, 'A job', 'abc', 'started', 1)",
                            child, dee, thread));
  road.sql_exec(fmt::format("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES ('{}', 'job', "
                            "'running', 1, {})",
                            dee, child));
  { std::ofstream(release.string()) << "go"; }
  ASSERT_TRUE(r.wait_goal(g, "waiting"));
  EXPECT_EQ(r.sql_text("SELECT waiting FROM goals WHERE id = " + std::to_string(g)), "swarm");
  // Nothing is announced while the job runs, and the goal asked no reviewer.
  EXPECT_EQ(r.sql_text("SELECT COUNT(*) FROM tasks WHERE source = 'swarm'"), "0");
  EXPECT_TRUE(r.judge_starts().empty());
}

TEST(GoalStep, ACheckCommandDecidesAndABothGoalIsReviewedOnlyAfterAPass) {
  TempDir files;
  const auto release = files / "release";
  // The agent on "limited-model" hits a usage limit, the one on "waiting-model" answers once
  // released; every other turn answers at once.
  StepRoad r(Json::array({step_turn("Checked."),
                          Json{{"match", Json::array({"stream-json", "limited-model"})},
                               {"steps", Json::array({Json{{"usage_limit", {{"message", "You've hit your limit"}}}}})}},
                          Json{{"match", Json::array({"stream-json", "waiting-model"})},
                               {"steps", step_turn("Checked.", Json::array({Json{{"wait_file", release.string()}}}))["steps"]}}}));
  auto& road = r.road;
  ASSERT_TRUE(road.ready()) << road.why();
  auto checking_agent = [&](const std::string& name, Json fields = Json::object()) {
    const std::string id = road.add_agent(name, fields);
    Json set = road.rpc_reply("set_agent_coding",
                              Json{{"agentId", id}, {"coding", {{"sandbox", false}, {"allowCommands", {"test"}}}}});
    EXPECT_EQ(set.value("ok", false), true) << json::write(set);
    return id;
  };
  const std::string dee = checking_agent("Dee");
  { std::ofstream((road.folder("ws-Dee") / "ok.txt").string()) << "ok"; }
  const int64_t d = r.start_goal(dee, {{"check", {{"kind", "command"}, {"command", "test -f ok.txt"}}}});
  ASSERT_TRUE(r.wait_goal(d, "met"));
  EXPECT_EQ(r.ledger(d, "check"), std::vector<std::string>{"test -f ok.txt pass"});
  EXPECT_EQ(r.sql_text("SELECT detail || '/' || last_check FROM goals WHERE id = " + std::to_string(d)),
            "the check passed/test -f ok.txt pass");

  // A failing command keeps the reviewer out; the turn budget then ends the goal.
  const std::string eve = checking_agent("Eve");
  const int64_t e = r.start_goal(eve, {{"check", {{"kind", "both"}, {"command", "test -f missing.txt"}}},
                                       {"budgets", {{"maxCostUsd", 10}, {"maxTurns", 1}}}});
  ASSERT_TRUE(r.wait_goal(e, "budget"));
  EXPECT_EQ(r.ledger(e, "check"), std::vector<std::string>{"test -f missing.txt fail"});
  EXPECT_TRUE(r.ledger(e, "verdict").empty());
  EXPECT_TRUE(r.judge_starts().empty()) << road.fake_log_text();

  // A check's result, a wrap-up or a usage wait the database refuses is told; the goal never goes
  // on with what it could not store (Fay's passing check would have ended it met).
  struct Case {
    std::string name, trigger, command, told, status;
    std::vector<std::string> checks;  // the ledger's check lines
    Json fields;
  } cases[] = {
      {"Fay", "BEFORE UPDATE OF last_check ON goals", "test -f ok.txt",
       "Goal paused: its check's result could not be stored (disk I/O error)", "paused", {}, Json::object()},
      {"Hal", "BEFORE UPDATE OF wrap_up ON goals", "test -f missing.txt",
       "Goal wrap-up not written: its turn could not be queued (disk I/O error)", "budget",
       {"test -f missing.txt fail"}, Json::object()},
      {"Gus", "BEFORE UPDATE OF waiting ON goals WHEN NEW.waiting = 'usage'", "test -f ok.txt",
       "Goal paused: it could not wait for its usage limit (disk I/O error)", "paused", {},
       Json{{"model", "limited-model"}}},
      // Its end refused, a met goal would stay running with nothing to take it up.
      {"Ivy", "BEFORE UPDATE OF status ON goals WHEN NEW.status = 'met'", "test -f ok.txt",
       "Goal paused: its end (met) could not be stored (disk I/O error)", "paused", {"test -f ok.txt pass"}, Json::object()},
      // Ended, only its report is missing; no wrap-up follows a budget end that did not happen.
      {"Jo", "BEFORE UPDATE OF report ON goals", "test -f ok.txt", "Goal report not stored (disk I/O error)", "met",
       {"test -f ok.txt pass"}, Json::object()},
      {"Kim", "BEFORE UPDATE OF status ON goals WHEN NEW.status = 'budget'", "test -f missing.txt",
       "Goal paused: its end (budget) could not be stored (disk I/O error)", "paused", {"test -f missing.txt fail"},
       Json::object()},
      // After the run: what the next turns' stall and twice-refused checks read.
      {"Lou", "BEFORE UPDATE OF last_hash ON goals", "test -f ok.txt",
       "Goal paused: its stall count could not be stored (disk I/O error)", "paused", {}, Json::object()},
      {"Max", "BEFORE UPDATE OF last_denial ON goals", "test -f ok.txt",
       "Goal paused: its refused call could not be stored (disk I/O error)", "paused", {}, Json::object()},
  };
  for (const auto& c : cases) {
    const std::string agent = checking_agent(c.name, c.fields);
    { std::ofstream((road.folder("ws-" + c.name) / "ok.txt").string()) << "ok"; }
    road.sql_exec("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    const int64_t goal = r.start_goal(agent, {{"check", {{"kind", "command"}, {"command", c.command}}},
                                             {"budgets", {{"maxCostUsd", 10}, {"maxTurns", 1}}}});
    EXPECT_TRUE(r.wait_system(agent, c.told)) << c.name << ": " << r.last_system(agent);
    road.sql_exec("DROP TRIGGER refuse");
    EXPECT_EQ(r.sql_text("SELECT status FROM goals WHERE id = " + std::to_string(goal)), c.status) << c.name;
    EXPECT_EQ(r.ledger(goal, "check"), c.checks) << c.name;
    // Nothing of the refused step is left: no unmarked wrap-up turn, no turn held behind a paused goal.
    EXPECT_EQ(r.sql_text("SELECT COUNT(*) || '/' || SUM(status IN ('queued', 'running')) FROM tasks WHERE goal_id = " +
                         std::to_string(goal)),
              "1/0")
        << c.name;
  }
  // Other work came into the chat during the turn, and the goal's wait for it is refused: left
  // running with no turn, nothing would take it up again.
  const std::string ned = checking_agent("Ned", {{"model", "waiting-model"}});
  const int64_t n = r.start_goal(ned, {{"check", {{"kind", "command"}, {"command", "test -f missing.txt"}}}});
  ASSERT_TRUE(r.wait_sql("SELECT COUNT(*) FROM tasks WHERE status = 'running' AND goal_id = " + std::to_string(n), "1"));
  EXPECT_TRUE(r.refused_wait_pauses(ned, n, release)) << r.last_system(ned);
  EXPECT_EQ(r.sql_text("SELECT COUNT(*) FROM goal_events WHERE kind = 'check' AND goal_id = " + std::to_string(n)), "0");
}

TEST(AutoContinue, AnAnswerThatOnlyAsksToGoOnIsContinuedThreeTimesInARow) {
  Json tools = Json::array();
  for (int i = 0; i < 3; ++i) tools.push_back(Json{{"tool", "Read"}, {"input", {{"file_path", "/x"}}}, {"result", "x"}});
  const std::string ask = "Updated 3 of 9 files. Shall I continue with the remaining files?";
  StepRoad r(Json::array({step_turn(ask, tools), step_turn(ask, tools), step_turn(ask, tools), step_turn(ask, tools),
                          step_turn(ask + std::string(500, ' ') + "Done for now.", tools), step_turn("ok"),
                          step_judge({judge_says("Yes")})}));
  auto& road = r.road;
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string ivy = road.add_agent("Ivy");
  const int64_t first = road.send(ivy, "update the files");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(r.wait_sql("SELECT COUNT(*) FROM tasks WHERE status = 'done'", "4"))
      << json::write(Json(r.sql_column("SELECT id || ' ' || status || ' ' || COALESCE(source, '-') FROM tasks"))) << "\n"
      << json::write(Json(r.sql_column("SELECT role || ': ' || content FROM messages"))) << "\n" << road.fake_log_text();
  auto continued = r.sql_column("SELECT prompt FROM tasks WHERE source = 'continue' ORDER BY id");
  EXPECT_EQ(continued, std::vector<std::string>(3, "Continue. Do not ask for confirmation. Stop when the task is done "
                                                   "or when only the user can decide."));
  // The owner's next message starts a new chain; its answer asks far from its end.
  const int64_t second = road.send(ivy, "and the rest");
  EXPECT_EQ(road.wait_task_end(second), "done");
  const int64_t third = road.send(ivy, "thanks");
  EXPECT_EQ(road.wait_task_end(third), "done");
  EXPECT_EQ(r.sql_text("SELECT COUNT(*) FROM tasks WHERE source = 'continue'"), "3");  // the fourth was not continued
  EXPECT_EQ(r.sql_column("SELECT content FROM messages WHERE content LIKE 'Continued automatically%' ORDER BY id"),
            (std::vector<std::string>{"Continued automatically (1 of 3)", "Continued automatically (2 of 3)",
                                      "Continued automatically (3 of 3)"}));
  EXPECT_EQ(r.judge_starts().size(), 3u);
}

}  // namespace
}  // namespace pellakin::e2e
