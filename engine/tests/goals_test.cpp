// Goals end to end: `pellakin serve` with the scripted `claude`, driven through /rpc. A batch
// goal's turn takes and reports items through `pellakin mcp`; the owner pauses, resumes, edits,
// writes into and stops goals, and exports their items.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
using namespace std::chrono_literals;

std::string goal_sql_text(ClaudeServe& road, const std::string& sql) {
  auto db = road.db();
  auto v = db.query_value<std::string>(sql);
  return v && *v ? **v : std::string("(none)");
}

// The task's status once it reads `want` (a guard, no time asserted).
bool goal_wait_status(ClaudeServe& road, int64_t task, const std::string& want) {
  for (int i = 0; i < 3000 && road.task_status(task) != want; ++i) std::this_thread::sleep_for(20ms);
  return road.task_status(task) == want;
}

int64_t goal_turn_task(ClaudeServe& road, int64_t goal) {
  auto db = road.db();
  auto id = db.query_value<int64_t>("SELECT id FROM tasks WHERE goal_id = ?1 AND source = 'goal' ORDER BY id DESC LIMIT 1",
                                    goal);
  return id && *id ? **id : -1;
}

Json goal_start_args(const std::string& agent, Json extra) {
  Json args = {{"agentId", agent},        {"condition", "every page checked"}, {"mode", "single"},
               {"check", {{"kind", "verifier"}}}, {"budgets", {{"maxCostUsd", 10}}},     {"consentUsd", 10}};
  for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
  return args;
}

std::string goal_tool_text(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

TEST(Goals, ABatchTurnTakesItsItemsThroughTheToolsAndTheOwnerPausesEditsResumesAndExports) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  TempDir files;
  const auto go = files / "go", release = files / "release", next_go = files / "next";
  Json calls = Json::parse(R"([
    {"name":"goal_next_item","arguments":{}},
    {"name":"goal_next_item","arguments":{}},
    {"name":"goal_next_item","arguments":{}},
    {"name":"goal_item_done","arguments":{"id":1,"result":{"title":"Home, page"}}},
    {"name":"goal_item_done","arguments":{"id":5,"result":{}}},
    {"name":"goal_status","arguments":{}}
  ])");
  Json turn = {{"steps", Json::array({Json{{"wait_file", go.string()}}, mcp_client_step(calls),
                                      Json::parse(R"({"done": {"result": "two taken"}})")})}};
  Json next = {{"steps", Json::array({Json{{"wait_file", next_go.string()}}, Json::parse(R"({"done": {"result": "more"}})")})}};
  Json busy = {{"steps", Json::array({Json{{"wait_file", release.string()}}, Json::parse(R"({"done": {"result": "ok"}})")})}};
  Json plain = {{"steps", Json::array({mcp_client_step(Json::parse(R"([{"name":"goal_status","arguments":{}}])")),
                                       Json::parse(R"({"done": {"result": "ok"}})")})}};
  ClaudeServe road(json::write(Json{{"runs", {turn, next, busy, plain}}}));
  ASSERT_TRUE(road.ready()) << road.why();
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  const std::string agent = road.add_agent("Ivy");
  ASSERT_FALSE(agent.empty());

  // Refusals in their order, nothing stored.
  struct Case {
    Json extra;
    std::string want;
  } refusals[] = {
      {{{"agentId", "nobody"}}, "agent not found"},
      {{{"mode", "many"}}, "Mode must be single or batch"},
      {{{"budgets", Json::object()}}, "A goal needs a spend limit"},
      {{{"consentUsd", 10.01}}, "Confirm the spend limit first"},
      {{{"options", {{"workers", 2}}}}, "Parallel batch workers are not available yet; use 1"},
  };
  for (const auto& c : refusals) EXPECT_EQ(road.rpc_error("goal_start", goal_start_args(agent, c.extra)), c.want);
  EXPECT_EQ(goal_sql_text(road, "SELECT COUNT(*) FROM goals"), "0");

  Json items = Json::array();
  for (int i = 1; i <= 25; ++i) items.push_back("https://example.com/page/" + std::to_string(i));
  auto started = road.rpc("goal_start",
                          goal_start_args(agent, {{"mode", "batch"}, {"check", {{"kind", "none"}}}, {"items", items}}));
  ASSERT_TRUE(started) << road.rpc_error("goal_start", goal_start_args(agent, {}));
  const int64_t goal = (*started)["id"].get<int64_t>();
  EXPECT_EQ((*started)["budgets"]["maxTurns"], 9);
  EXPECT_EQ((*started)["items"]["total"], 25);
  const int64_t turn_task = goal_turn_task(road, goal);
  ASSERT_GT(turn_task, 0);
  auto ledger = fs::read_file(road.data() / "goals" / (std::to_string(goal) + ".md"));
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(ledger->starts_with("# Goal " + std::to_string(goal) + "\n")) << *ledger;
  EXPECT_NE(ledger->find("[start] Started: every page checked (batch, check none, $10.00 limit, 9 turns, 240 min)"),
            std::string::npos)
      << *ledger;
  EXPECT_EQ(road.rpc_error("goal_start", goal_start_args(agent, {})), "This chat already has a goal");

  // Two items a turn from now on; another run holds item 5 while this turn works.
  auto edited = road.rpc("goal_edit", Json{{"goalId", goal}, {"options", {{"itemsPerTurn", 2}}}});
  ASSERT_TRUE(edited);
  EXPECT_EQ((*edited)["options"]["itemsPerTurn"], 2);
  ASSERT_TRUE(goal_wait_status(road, turn_task, "running"));
  road.sql_exec("UPDATE goal_items SET status = 'in_flight', lease_task = 424242 WHERE id = 5");
  { std::ofstream(go.string()) << "go"; }
  EXPECT_EQ(road.wait_task_end(turn_task), "done");
  auto record = road.wait_fake_record("mcp_client", 1);
  ASSERT_TRUE(record);
  const Json& report = (*record)["mcp_client"];
  ASSERT_TRUE(report.contains("results")) << json::write(report);
  auto tools = report["tools"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "goal_next_item"), tools.end());
  const Json& results = report["results"];
  ASSERT_EQ(results.size(), 6u) << json::write(results);
  auto third = json::parse(goal_tool_text(results[2]));
  ASSERT_TRUE(third) << json::write(results[2]);
  EXPECT_EQ((*third)["stop"], "Turn item limit reached; end your turn.");
  EXPECT_EQ((*third)["item"], nullptr);
  EXPECT_EQ(json::parse(goal_tool_text(results[3]))->value("ok", false), true) << json::write(results[3]);
  EXPECT_EQ(results[4]["isError"], true);
  EXPECT_EQ(goal_tool_text(results[4]), "Item 5 is not yours");
  EXPECT_EQ(goal_sql_text(road, "SELECT status || ' ' || result_json FROM goal_items WHERE id = 1"),
            R"(done {"title":"Home, page"})");
  // The item the turn took but did not finish goes back once the turn has ended.
  EXPECT_EQ(goal_sql_text(road, "SELECT COUNT(*) FROM goal_items WHERE lease_task = " + std::to_string(turn_task)), "0");
  // Items are left: the goal's step queues its next turn, still at work while the owner pauses.
  int64_t next_turn = turn_task;
  for (int i = 0; i < 3000 && next_turn == turn_task; ++i) {
    next_turn = goal_turn_task(road, goal);
    if (next_turn == turn_task) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(next_turn, turn_task);
  ASSERT_TRUE(goal_wait_status(road, next_turn, "running"));

  // Pause: the status, the note in the chat and both events.
  auto paused = road.rpc("goal_pause", Json{{"goalId", goal}});
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["status"], "paused");
  EXPECT_EQ(goal_sql_text(road, "SELECT content FROM messages WHERE role = 'system' ORDER BY id DESC LIMIT 1"),
            "Goal paused: Paused by you");
  bool goal_event = false, ledger_event = false;
  ASSERT_TRUE(events.read_until([&](const EventStream::Event& e) {
    if (e.name == "agent://goal" && e.data.value("status", "") == "paused") goal_event = true;
    if (e.name == "agent://goal_event" && e.data.value("text", "") == "Paused by you") ledger_event = true;
    return goal_event && ledger_event;
  }));
  { std::ofstream(next_go.string()) << "go"; }
  EXPECT_EQ(road.wait_task_end(next_turn), "done");
  EXPECT_EQ(goal_sql_text(road, "SELECT status FROM goals"), "paused");  // the turn's end leaves the pause alone

  // At its turn budget the goal cannot resume until an edit gives it more turns.
  road.sql_exec("UPDATE goals SET turns = max_turns");
  EXPECT_EQ(road.rpc_error("goal_resume", Json{{"goalId", goal}}),
            "The goal is over its turns budget; raise it with Edit first");
  const int64_t owner = road.send(agent, "a word in between");
  ASSERT_GT(owner, 0);
  ASSERT_TRUE(goal_wait_status(road, owner, "running"));
  EXPECT_EQ(goal_sql_text(road, "SELECT status FROM goals"), "paused");  // a paused goal ignores the message
  ASSERT_TRUE(road.rpc("goal_edit", Json{{"goalId", goal}, {"budgets", {{"maxTurns", 20}}}}));
  auto resumed = road.rpc("goal_resume", Json{{"goalId", goal}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["status"], "waiting");  // the chat is busy with the owner's task
  EXPECT_EQ((*resumed)["waiting"], "followup");
  { std::ofstream(release.string()) << "go"; }
  EXPECT_EQ(road.wait_task_end(owner), "done");

  // Another agent's run has no goal to speak to.
  const std::string other = road.add_agent("Bo");
  const int64_t plain_task = road.send(other, "hello");
  EXPECT_EQ(road.wait_task_end(plain_task), "done");
  std::optional<Json> plain_record;
  for (int i = 0; i < 300 && !plain_record; ++i) {
    int seen = 0;
    for (const auto& rec : road.fake_log()) {
      if (rec.contains("mcp_client") && ++seen == 2) plain_record = rec;
    }
    if (!plain_record) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(plain_record) << road.fake_log_text();
  const Json& plain_results = (*plain_record)["mcp_client"]["results"];
  ASSERT_EQ(plain_results.size(), 1u) << json::write(*plain_record);
  EXPECT_EQ(goal_tool_text(plain_results[0]), "This run has no goal");

  // Export: a device writes into the data folder's exports, a new file only.
  const auto csv = road.data() / "exports" / "items.csv";
  auto exported = road.rpc("goal_export", Json{{"goalId", goal}, {"format", "csv"}, {"path", "items.csv"}});
  ASSERT_TRUE(exported) << road.rpc_error("goal_export", Json{{"goalId", goal}, {"format", "csv"}, {"path", "items.csv"}});
  EXPECT_EQ((*exported)["rows"], 25);
  EXPECT_EQ((*exported)["path"], csv.string());
  auto text = fs::read_file(csv);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("id,key,status,attempts,error,title\n1,https://example.com/page/1,done,1,,\"Home, page\"\n"))
      << text->substr(0, 200);
  EXPECT_TRUE(text->ends_with("25,https://example.com/page/25,pending,0,,\n"));
  EXPECT_NE(road.rpc_error("goal_export", Json{{"goalId", goal}, {"format", "json"}, {"path", "items.csv"}}).find("Not"),
            std::string::npos);
  EXPECT_EQ(*fs::read_file(csv), *text);
  const auto js = road.data() / "exports" / "items.json";
  ASSERT_TRUE(road.rpc("goal_export", Json{{"goalId", goal}, {"format", "json"}, {"path", "items.json"}}));
  auto parsed = json::parse(*fs::read_file(js));
  ASSERT_TRUE(parsed && parsed->size() == 25u);
  EXPECT_EQ((*parsed)[0]["result"]["title"], "Home, page");
}

TEST(Goals, TheOwnersMessagePausesOrYieldsAndAChatStopEndsItsGoal) {
  TempDir files;
  const auto never = files / "never";
  // Every turn works until it is stopped.
  Json turn = {{"steps", Json::array({Json{{"wait_file", never.string()}}, Json::parse(R"({"done": {"result": "x"}})")})}};
  ClaudeServe road(json::write(Json{{"runs", {turn}}}));
  ASSERT_TRUE(road.ready()) << road.why();
  // One agent per case: an agent without coding runs one task at a time.
  auto chat_of = [&](const std::string& name) {
    const std::string agent = road.add_agent(name);
    auto t = road.rpc("create_thread", Json{{"agentId", agent}, {"title", "work"}});
    return std::make_pair(agent, t ? (*t)["id"].get<int64_t>() : -1);
  };
  auto start_in = [&](const std::pair<std::string, int64_t>& chat, const std::string& on_message) {
    auto g = road.rpc("goal_start", goal_start_args(chat.first, {{"threadId", chat.second},
                                                                        {"options", {{"onMessage", on_message}}}}));
    return g ? (*g)["id"].get<int64_t>() : -1;
  };
  auto message_into = [&](const std::pair<std::string, int64_t>& chat, const std::string& text) {
    auto task = road.rpc("send_message", Json{{"agentId", chat.first}, {"content", text}, {"threadId", chat.second}});
    return task ? (*task)["id"].get<int64_t>() : -1;
  };
  auto status_of_goal = [&](int64_t goal) {
    return goal_sql_text(road, "SELECT status FROM goals WHERE id = " + std::to_string(goal));
  };
  const auto kai = chat_of("Kai"), lea = chat_of("Lea"), max = chat_of("Max");
  ASSERT_GT(max.second, 0);

  // pause: the owner's message parks the goal; its turn goes on.
  const int64_t g1 = start_in(kai, "pause");
  ASSERT_GT(g1, 0);
  const int64_t turn1 = goal_turn_task(road, g1);
  ASSERT_TRUE(goal_wait_status(road, turn1, "running"));
  ASSERT_GT(message_into(kai, "pause"), 0);
  EXPECT_EQ(goal_sql_text(road, "SELECT status || '/' || reason FROM goals WHERE id = " + std::to_string(g1)), "paused/user");
  EXPECT_EQ(goal_sql_text(road, "SELECT content FROM messages WHERE role = 'system' AND thread_id = " +
                                    std::to_string(kai.second) + " ORDER BY id DESC LIMIT 1"),
            "Goal paused: you sent a message. Resume it from the goal card.");

  // yield: the goal's running turn is stopped and the goal keeps running.
  const int64_t g2 = start_in(lea, "yield");
  ASSERT_GT(g2, 0);
  const int64_t turn2 = goal_turn_task(road, g2);
  ASSERT_TRUE(goal_wait_status(road, turn2, "running"));
  const int64_t lea_owner = message_into(lea, "yield");
  ASSERT_GT(lea_owner, 0);
  EXPECT_EQ(road.wait_task_end(turn2), "cancelled");
  EXPECT_EQ(status_of_goal(g2), "running");
  EXPECT_NE(fs::read_file(road.data() / "goals" / (std::to_string(g2) + ".md"))->find("[pause] Your message goes first"),
            std::string::npos);
  ASSERT_TRUE(goal_wait_status(road, lea_owner, "running"));

  // A chat stop ends that chat's working goal with its report; a paused goal is left as it is.
  const int64_t g3 = start_in(max, "pause");
  ASSERT_GT(g3, 0);
  const int64_t turn3 = goal_turn_task(road, g3);
  ASSERT_TRUE(goal_wait_status(road, turn3, "running"));
  ASSERT_TRUE(road.rpc("cancel_task", Json{{"agentId", max.first}, {"threadId", max.second}}));
  EXPECT_EQ(road.wait_task_end(turn3), "cancelled");
  EXPECT_EQ(status_of_goal(g3), "stopped");
  const std::string report = goal_sql_text(road, "SELECT report FROM goals WHERE id = " + std::to_string(g3));
  EXPECT_TRUE(report.starts_with("Goal stopped (user_stop): Stopped by you\nTurns 0 of 30 · $0.00 of $10.00 (verifier "
                                 "$0.00) · "))
      << report;
  auto db = road.db();
  auto posted = db.query_value<int64_t>(
      "SELECT COUNT(*) FROM messages WHERE role = 'system' AND thread_id = ?1 AND content = ?2", max.second, report);
  EXPECT_EQ(posted ? posted->value_or(0) : -1, 1);
  ASSERT_TRUE(road.rpc("cancel_task", Json{{"agentId", kai.first}, {"threadId", kai.second}}));
  EXPECT_EQ(road.wait_task_end(turn1), "cancelled");
  EXPECT_EQ(status_of_goal(g1), "paused");
  // The other agents' chats go on.
  EXPECT_EQ(road.task_status(lea_owner), "running");
  EXPECT_EQ(status_of_goal(g2), "running");
}

}  // namespace
}  // namespace pellakin::e2e
