// Workflows end to end: `pellakin serve` driven through /rpc with a paired device's token, the
// agent steps run by the scripted fake claude, the notification by a recording notifier.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

Json wf_node(const std::string& id, const std::string& kind, Json config) {
  return Json{{"id", id}, {"kind", kind}, {"config", std::move(config)}};
}
Json wf_edge(const std::string& from, const std::string& to, const std::string& label = "") {
  return Json{{"id", from + to}, {"from", from}, {"to", to}, {"label", label}};
}

// The run once its status is no longer `running` (a generous guard, no time asserted).
Json wf_settled(ClaudeServe& road, int64_t run) {
  Json got;
  for (int i = 0; i < 1200; ++i) {
    got = road.rpc("get_workflow_run", Json{{"id", run}}).value_or(Json());
    if (got.is_object() && got["run"]["status"] != "running") return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

TEST(Workflows, SavedGraphsRunThroughConditionsMessagesAndAgents) {
  TempDir bin;
  const auto args_file = bin / "notify-args";
  bin.write("notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + args_file.string() + "\"\n",
            0755);
  const char* path = std::getenv("PATH");
  ClaudeServe road(R"({"steps": [{"text": "looked at it"}, {"done": {}}]})",
                   {{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Mia");
  ASSERT_FALSE(agent.empty());

  // A refusal stores nothing.
  EXPECT_EQ(road.rpc_error("save_workflow", Json{{"name", "w"}, {"enabled", true}, {"nodes", Json::object()},
                                                 {"edges", Json::array()}}),
            "Workflow needs exactly one trigger");

  Json nodes = Json::array({wf_node("t", "trigger", {{"mode", "manual"}}),
                            wf_node("c", "condition", {{"mode", "contains"}, {"value", ""}, {"source", "prev"}}),
                            wf_node("m", "message", {{"target", "notify"}, {"text", "Hi {{ input }}"}})});
  auto saved = road.rpc("save_workflow", Json{{"name", "w"}, {"enabled", true}, {"nodes", nodes},
                                              {"edges", Json::array({wf_edge("t", "c"), wf_edge("c", "m", "yes")})}});
  ASSERT_TRUE(saved);
  auto started = road.rpc("run_workflow", Json{{"id", (*saved)["id"]}, {"input", "bob"}});
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["status"], "running");
  Json run = wf_settled(road, (*started)["id"].get<int64_t>());
  EXPECT_EQ(run["run"]["status"], "completed") << json::write(run);
  ASSERT_EQ(run["steps"].size(), 3u);
  EXPECT_EQ(run["steps"][0]["output"], "bob");
  EXPECT_EQ(run["steps"][1]["output"], "yes");
  EXPECT_EQ(run["steps"][2]["output"], "Hi bob");
  std::string notified;
  for (int i = 0; i < 200 && notified.find("Workflow w") == std::string::npos; ++i) {
    std::ifstream in(args_file);
    notified.assign(std::istreambuf_iterator<char>(in), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(notified.find("Workflow w"), std::string::npos) << notified;

  // An agent step runs through the fake claude in the run's hidden chat.
  Json agent_nodes = Json::array({wf_node("t", "trigger", {{"mode", "manual"}}),
                                  wf_node("g", "agent", {{"agentId", agent}, {"prompt", "Check {{input}}"}})});
  auto flow = road.rpc("save_workflow", Json{{"name", "w"}, {"enabled", true}, {"nodes", agent_nodes},
                                             {"edges", Json::array({wf_edge("t", "g")})}});
  ASSERT_TRUE(flow);
  auto agent_run = road.rpc("run_workflow", Json{{"id", (*flow)["id"]}, {"input", "the logs"}});
  ASSERT_TRUE(agent_run);
  const int64_t run_id = (*agent_run)["id"].get<int64_t>();
  Json done = wf_settled(road, run_id);
  EXPECT_EQ(done["run"]["status"], "completed") << json::write(done) << road.fake_log_text();
  ASSERT_EQ(done["steps"].size(), 2u);
  EXPECT_EQ(done["steps"][1]["status"], "done");
  EXPECT_EQ(done["steps"][1]["output"], "looked at it");
  auto db = road.db();
  EXPECT_EQ(db.query_value<std::string>("SELECT prev FROM workflow_runs WHERE id = ?1", run_id).value().value_or(""),
            "looked at it");
  EXPECT_EQ(db.query_value<std::string>("SELECT title FROM threads WHERE workflow_run_id = ?1 AND hidden = 1", run_id)
                .value()
                .value_or(""),
            "workflow w #" + std::to_string(run_id));
  EXPECT_EQ(road.rpc_error("cancel_workflow_run", Json{{"id", run_id}}), "Run is not active");
}

int64_t wf_scalar(ClaudeServe& road, const std::string& sql) {
  auto db = road.db();
  (void)db.exec("PRAGMA busy_timeout = 5000");
  auto v = db.query_value<int64_t>(sql);
  return v && *v ? **v : -1;
}

TEST(Workflows, ApprovalsAndDelaysAcrossARestart) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  Json nodes = Json::array({wf_node("t", "trigger", {{"mode", "manual"}}),
                            wf_node("p", "approval", {{"agentId", agent}, {"title", "Go on?"}}),
                            wf_node("d", "delay", {{"minutes", 1}})});
  auto saved = road.rpc("save_workflow", Json{{"name", "w"}, {"enabled", true}, {"nodes", nodes},
                                              {"edges", Json::array({wf_edge("t", "p"), wf_edge("p", "d")})}});
  ASSERT_TRUE(saved);
  const Json id = (*saved)["id"];
  auto start = [&] { return road.rpc("run_workflow", Json{{"id", id}}).value_or(Json())["id"].get<int64_t>(); };
  auto status = [&](int64_t run) {
    return road.rpc("get_workflow_run", Json{{"id", run}}).value_or(Json())["run"]["status"].get<std::string>();
  };
  auto approval = [&](int64_t run) {
    return wf_scalar(road, "SELECT approval_id FROM workflow_steps WHERE node_id = 'p' AND run_id = " + std::to_string(run));
  };
  const int64_t approved = start(), rejected = start(), left = start();
  EXPECT_EQ(status(approved), "waiting");
  EXPECT_EQ(road.rpc_error("run_workflow", Json{{"id", id}}), "Too many runs");

  // "Approve" drives the run on within the answer's own call; "Reject" ends it.
  ASSERT_TRUE(road.rpc("answer_approval", Json{{"id", approval(approved)}, {"decision", "answer"}, {"answer", "Approve"}}));
  EXPECT_EQ(wf_scalar(road, "SELECT COUNT(*) FROM workflow_steps WHERE node_id = 'd' AND status = 'waiting' AND run_id = " +
                                std::to_string(approved)),
            1);
  ASSERT_TRUE(road.rpc("answer_approval", Json{{"id", approval(rejected)}, {"decision", "answer"}, {"answer", "Reject"}}));
  EXPECT_EQ(status(rejected), "rejected");

  // While the engine is stopped the delay's minute passes; the waiting approval cannot survive.
  road.stop(SIGTERM);
  {
    auto db = road.db();
    ASSERT_TRUE(db.execute("UPDATE workflow_steps SET wake_at = wake_at - 60000 WHERE node_id = 'd'"));
  }
  ASSERT_TRUE(road.restart()) << road.why();
  Json expired = road.rpc("get_workflow_run", Json{{"id", left}}).value_or(Json());
  EXPECT_EQ(expired["run"]["status"], "failed");
  EXPECT_EQ(expired["run"]["error"], "Approval expired");
  // The woken delay runs the rest of the run: it passes through "running" on its way.
  std::string after;
  for (int i = 0; i < 1200 && ((after = status(approved)) == "waiting" || after == "running"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(after, "completed");
}

TEST(Workflows, AModelConditionIsJudgedByAOneShotCall) {
  const Json reply = {{"type", "result"},        {"subtype", "success"}, {"is_error", false},
                      {"result", ""},            {"structured_output", {{"answer", "no"}}},
                      {"usage", {{"input_tokens", 40}, {"output_tokens", 2}}},
                      {"total_cost_usd", 0.001}, {"modelUsage", {{"claude-judge", Json::object()}}}};
  ClaudeServe road(json::write(Json{{"runs", Json::array({Json{{"match", {"--json-schema"}}, {"steps", {{{"line", reply}}}}},
                                                           Json{{"steps", Json::array()}}})}}));
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Judy");
  ASSERT_FALSE(agent.empty());
  Json nodes = Json::array(
      {wf_node("t", "trigger", {{"mode", "manual"}}),
       wf_node("c", "condition", {{"mode", "model"}, {"value", "Is this urgent?"}, {"source", "prev"}, {"agentId", agent}}),
       wf_node("y", "message", {{"target", "notify"}, {"text", "urgent"}}),
       wf_node("n", "message", {{"target", "notify"}, {"text", "calm"}})});
  auto saved = road.rpc("save_workflow", Json{{"name", "w"}, {"enabled", true}, {"nodes", nodes},
                                              {"edges", Json::array({wf_edge("t", "c"), wf_edge("c", "y", "yes"),
                                                                     wf_edge("c", "n", "no")})}});
  ASSERT_TRUE(saved);
  auto started = road.rpc("run_workflow", Json{{"id", (*saved)["id"]}, {"input", "lunch menu"}});
  ASSERT_TRUE(started);
  // The answer is applied by the scheduler's next tick.
  Json run;
  for (int i = 0; i < 1200; ++i) {
    run = road.rpc("get_workflow_run", Json{{"id", (*started)["id"]}}).value_or(Json());
    if (run.is_object() && run["run"]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(run["run"]["status"], "completed") << json::write(run);
  ASSERT_EQ(run["steps"].size(), 3u);
  EXPECT_EQ(run["steps"][1]["output"], "no");
  EXPECT_EQ(run["steps"][2]["nodeId"], "n");
  EXPECT_EQ(wf_scalar(road, "SELECT COUNT(*) FROM usage_extra WHERE source = 'workflow_condition' AND input_tokens = 40 "
                            "AND agent_id = '" + agent + "'"),
            1);
  auto call = road.wait_fake_record("stdin");
  ASSERT_TRUE(call);
  bool saw_args = false;
  for (const auto& rec : road.fake_log()) {
    if (!rec.contains("args")) continue;
    const Json& args = rec["args"];
    auto tools = std::find(args.begin(), args.end(), "--tools");
    if (tools != args.end() && tools + 1 != args.end() && *(tools + 1) == "" &&
        std::find(args.begin(), args.end(), "--json-schema") != args.end())
      saw_args = true;
  }
  EXPECT_TRUE(saw_args) << road.fake_log_text();
}

}  // namespace
}  // namespace pellakin::e2e
