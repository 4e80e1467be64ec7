// Runs the service hands over, through `pellakin runner` against the scripted service and the
// fake claude: the queued task in its chat, the reports until the service takes them, refusals,
// cancels, steers, the usage sent with the reports, and a run's computer use on a desktop of the
// test's own, each call confirmed by the service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/computer/desktop_test_session.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/serve_process.hpp"
#include "engine/testing/service_fake.hpp"
#include "engine/tests/support/runner_folder.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
using namespace std::chrono_literals;

const std::string kRunnerToken = "tok-runs-7c2e";
const std::string kTaskUuid = "6f1c2b9e-3a4d-4e5f-9a8b-7c6d5e4f3a2b";

class HandedRuns : public ServicedRunner {
 protected:
  // The agent a1; with `engine` the program the service names for it.
  std::string agent_json(std::string_view engine = {}) const {
    const std::string named = engine.empty() ? "" : fmt::format(R"("engine":"{}",)", engine);
    return fmt::format(R"({{"id":"a1","revision":1,"name":"Ada",{}"token":"tkn-a1-31415926","mcp":{{"url":"{}/mcp"}}}})",
                       named, fake_.url());
  }
  // The sync answers: first the agent, then `then` for every later cycle; the report answers.
  void script(std::string_view then, std::string_view report, std::string_view engine = {}) const {
    fake_.scenario(fmt::format(R"({{"runtime/sync":[{},{}],"runtime/report":[{}]}})",
                               service_ok(fmt::format(R"({{"poll_after_ms":1000,"agents":[{}]}})", agent_json(engine))),
                               service_ok(then), report));
  }
  // Later cycles only (the agent already applied).
  void rescript(std::string_view then, std::string_view report) const {
    fake_.scenario(fmt::format(R"({{"runtime/sync":[{}],"runtime/report":[{}]}})", service_ok(then), report));
  }
  void claude_script(std::string_view json) const { dir_.write("scenario.json", std::string(json)); }
  std::unique_ptr<RunnerApp> start(std::string_view config = {}) {
    auto e = runner_env();
    use_fake_claude(e, "2.1.314 (fake)");
    return start_runner(e, config.empty() ? runner_config_line(fake_.url(), kRunnerToken) : std::string(config));
  }
  // The run reports of every runtime/report body so far, in order.
  std::vector<Json> run_reports() const {
    std::vector<Json> out;
    for (const auto& body : bodies_of("runtime/report"))
      for (const auto& run : body["runs"]) out.push_back(run);
    return out;
  }
  std::size_t reports_with(std::string_view id, std::string_view status) const {
    auto list = run_reports();
    return std::count_if(list.begin(), list.end(), [&](const Json& r) { return r["id"] == id && r["status"] == status; });
  }
  std::string sql(std::string_view query) const { return scalar_at(data_ / "pellakin.sqlite3", query); }
  std::vector<Json> claude_log() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "fake.log");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(*v);
    return out;
  }
  // The results of the scripted claude's MCP calls (its last session); null when it made none.
  Json mcp_results() const {
    Json out;
    for (const auto& rec : claude_log())
      if (rec.contains("mcp_client")) out = rec["mcp_client"]["results"];
    return out;
  }
  std::size_t claude_inputs() const {
    auto log = claude_log();
    return std::count_if(log.begin(), log.end(), [](const Json& r) { return r.contains("stdin"); });
  }
};

TEST_F(HandedRuns, QueuedInItsTaskChatAndReportedUntilTaken) {
  const std::string release = (dir_ / "release").string();
  claude_script(fmt::format(R"({{"steps":[{{"wait_file":"{}"}},{{"text":"hi there"}},{{"done":{{"cost_usd":0.25}}}}]}})",
                            release));
  const std::string r1 = fmt::format(
      R"({{"id":"r1","agent_id":"a1","prompt":"say hi","new_thread":true,"task_id":"{}","task_title":"Fix\nbug"}})",
      kTaskUuid);
  const std::string stray = R"({"id":"r9","agent_id":"nobody","prompt":"x"})";
  const std::string handed = fmt::format(R"({{"poll_after_ms":1000,"runs":[{},{}]}})", r1, stray);
  script(handed, service_ok("{}"));
  auto app = start();

  // Running: one report with the four empty members, the task in its own task chat.
  ASSERT_TRUE(eventually([&] { return reports_with("r1", "running") > 0; })) << app->err();
  for (const auto& r : run_reports()) {
    if (r["id"] != "r1" || r["status"] != "running") continue;
    EXPECT_EQ(r, *json::parse(R"({"answer":null,"cost_usd":null,"duration_ms":null,"error":null,"id":"r1","status":"running"})"));
    break;
  }
  auto task = sql("SELECT local_task_id FROM connector_runs WHERE remote_id = 'r1'");
  ASSERT_FALSE(task.empty());
  EXPECT_EQ(sql("SELECT task_title || '|' || remote_task_id || '|' || attempt FROM connector_runs WHERE remote_id = 'r1'"),
            "Fix bug|" + kTaskUuid + "|1");
  EXPECT_EQ(sql("SELECT th.title FROM tasks t JOIN threads th ON th.id = t.thread_id WHERE t.id = " + task), "Task: Fix bug");
  EXPECT_EQ(sql("SELECT thread_id FROM connector_task_threads WHERE task_id = '" + kTaskUuid + "'"),
            sql("SELECT thread_id FROM tasks WHERE id = " + task));
  // The stray run has no agent here: reported failed, then forgotten once the report was taken.
  ASSERT_TRUE(eventually([&] { return reports_with("r9", "failed") > 0; }));
  for (const auto& r : run_reports()) {
    if (r["id"] != "r9") continue;
    EXPECT_EQ(r["error"], "unknown_agent");
  }

  // Done: reported in every cycle while the service answers 500 (and hands r1 again).
  EXPECT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM connector_runs WHERE remote_id = 'r9'") == "0"; }));
  rescript(handed, R"({"status":500})");
  dir_.write("release", "");
  ASSERT_TRUE(eventually([&] { return reports_with("r1", "done") >= 2; })) << app->err();
  for (const auto& r : run_reports()) {
    if (r["id"] != "r1" || r["status"] != "done") continue;
    EXPECT_EQ(r["answer"], "hi there");
    EXPECT_EQ(r["log_tail"], "hi there");
    EXPECT_EQ(r["result"], *json::parse(R"({"kind":"files","summary":"hi there"})"));
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_TRUE(r["duration_ms"].is_number_integer()) << r;
  }
  // The same run again with the same attempt added nothing.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM tasks"), "1");
  // A page that is not the service's answer (a proxy's, with status 200) takes nothing either.
  rescript(handed, R"({"raw":"<html>Sign in to this network</html>"})");
  const auto done_before = reports_with("r1", "done");
  ASSERT_TRUE(eventually([&] { return reports_with("r1", "done") >= done_before + 2; })) << app->err();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM connector_runs WHERE remote_id = 'r1'"), "1");

  // Taken: the row goes and the run is never reported again.
  rescript(R"({"poll_after_ms":1000})", service_ok(R"({"results":[{"id":"r1","accepted":true}]})"));
  ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM connector_runs") == "0"; })) << app->err();
  auto seen = reports_with("r1", "done");
  auto reports_now = bodies_of("runtime/report").size();
  auto syncs_now = bodies_of("runtime/sync").size();
  ASSERT_TRUE(eventually([&] { return bodies_of("runtime/sync").size() >= syncs_now + 3; }));
  EXPECT_EQ(reports_with("r1", "done"), seen);
  EXPECT_EQ(bodies_of("runtime/report").size(), reports_now);

  // A higher attempt is a new task.
  rescript(R"({"poll_after_ms":1000,"runs":[{"id":"r1","agent_id":"a1","prompt":"again","attempt":2}]})",
           service_ok("{}"));
  ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM tasks") == "2"; })) << app->err();
  ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM connector_runs WHERE attempt = 2") == "1"; }));
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_EQ(app->err().find("tkn-a1-31415926"), std::string::npos);
  EXPECT_NE(app->err().find("connector: run r1: code link not sent by the server\n"), std::string::npos) << app->err();
}

TEST_F(HandedRuns, CancelsRefusalsAndSteers) {
  claude_script(R"({"steps":[{"text":"working"},{"wait_input":2},{"text":"noted"},{"ignore_signals":true},{"hang":true}]})");
  script(R"({"poll_after_ms":1000,"runs":[{"id":"r3","agent_id":"a1","prompt":"keep going"}]})", service_ok("{}"));
  auto app = start();
  ASSERT_TRUE(eventually([&] { return claude_inputs() >= 1 && reports_with("r3", "running") > 0; })) << app->err();

  // A steer reaches the running program once, lands in the chat and is acknowledged.
  // Each answer comes once, then the last repeats: the cancel once, the steer in every cycle.
  const std::string steer = R"("steers":[{"id":"s1","run_id":"r3","text":"also X"}])";
  fake_.scenario(fmt::format(R"({{"runtime/sync":[{},{}],"runtime/report":[{}]}})",
                             service_ok(fmt::format(R"({{"poll_after_ms":1000,{},"cancel_run_ids":["zz"]}})", steer)),
                             service_ok(fmt::format(R"({{"poll_after_ms":1000,{}}})", steer)), service_ok("{}")));
  ASSERT_TRUE(eventually([&] { return claude_inputs() >= 2; })) << app->err();
  std::vector<std::string> inputs;
  for (const auto& rec : claude_log())
    if (rec.contains("stdin")) inputs.push_back(rec["stdin"]);
  EXPECT_EQ(inputs[1], R"({"message":{"content":[{"text":"also X","type":"text"}],"role":"user"},)"
                       R"("parent_tool_use_id":null,"type":"user"})");
  ASSERT_TRUE(eventually([&] {
    auto syncs = bodies_of("runtime/sync");
    return syncs.size() >= 2 && syncs.back()["steer_acks"] == *json::parse(R"([{"delivered":true,"id":"s1"}])");
  }));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'also X'"), "1");

  // The unknown cancel is answered once with the bare report.
  ASSERT_TRUE(eventually([&] { return reports_with("zz", "cancelled") > 0; }));
  auto syncs_now = bodies_of("runtime/sync").size();
  ASSERT_TRUE(eventually([&] { return bodies_of("runtime/sync").size() >= syncs_now + 3; }));
  EXPECT_EQ(reports_with("zz", "cancelled"), 1u);
  for (const auto& r : run_reports()) {
    if (r["id"] != "zz") continue;
    EXPECT_EQ(r, *json::parse(R"({"answer":null,"cost_usd":null,"duration_ms":null,"error":null,"id":"zz","status":"cancelled"})"));
  }
  // Sent again: not delivered twice.
  EXPECT_EQ(claude_inputs(), 2u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'also X'"), "1");

  // The service confirms the ack: it is no longer sent.
  rescript(R"({"poll_after_ms":1000,"steer_acks":[{"id":"s1"}]})", service_ok("{}"));
  ASSERT_TRUE(eventually([&] { return !bodies_of("runtime/sync").back().contains("steer_acks"); }));

  // A steer whose chat copy the database refuses is not given to the run, and its ack says so:
  // the chat never lacks a text the run was given.
  ASSERT_TRUE(open_live_db(data_ / "pellakin.sqlite3")
                  .exec("CREATE TRIGGER refuse_copy BEFORE INSERT ON messages WHEN NEW.content = 'also Y' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  rescript(R"({"poll_after_ms":1000,"steers":[{"id":"s2","run_id":"r3","text":"also Y"}]})", service_ok("{}"));
  ASSERT_TRUE(eventually([&] {
    return bodies_of("runtime/sync").back().value("steer_acks", Json()) ==
           *json::parse(R"([{"delivered":false,"id":"s2"}])");
  })) << app->err();
  ASSERT_TRUE(open_live_db(data_ / "pellakin.sqlite3").exec("DROP TRIGGER refuse_copy"));
  EXPECT_EQ(claude_inputs(), 2u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE content LIKE '%also Y%'"), "0");
  rescript(R"({"poll_after_ms":1000,"steer_acks":[{"id":"s2"}]})", service_ok("{}"));
  ASSERT_TRUE(eventually([&] { return !bodies_of("runtime/sync").back().contains("steer_acks"); }));

  // Refused while it runs: row gone, task cancelled, its program ended.
  auto task = sql("SELECT local_task_id FROM connector_runs WHERE remote_id = 'r3'");
  ASSERT_FALSE(task.empty());
  int pid = 0;
  for (const auto& rec : claude_log())
    if (rec.contains("hanging")) pid = rec["hanging"];
  ASSERT_GT(pid, 0);
  // The program runs in the sandbox's process namespace: the id it logged is that namespace's.
  auto outer = outer_pid(pid, "PK_FAKE_LOG=" + (dir_ / "fake.log").string());
  ASSERT_TRUE(outer.has_value());
  pid = *outer;
  fake_.scenario(R"({"runtime/sync":[{"body":{"ok":true,"data":{"poll_after_ms":1000}}}],
                     "runtime/report":[{"body":{"ok":true,"data":{"results":[{"id":"r3","accepted":false}]}}}]})");
  // Only a report carries the refusal: the heartbeat of the running run comes within a lease third.
  ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM connector_runs") == "0"; }, 120s)) << app->err();
  ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM tasks WHERE id = " + task) == "cancelled"; })) << app->err();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_NE(app->err().find("connector: steer not delivered: its chat copy was refused: disk full\n"), std::string::npos)
      << app->err();
}

// A steer to a run whose program takes no steering (codex) is answered not delivered and leaves
// nothing in its chat: the run failing later reports its own failure, not the steer's text.
TEST_F(HandedRuns, ASteerARunCannotTakeLeavesNoTrace) {
  const std::string release = (dir_ / "release").string();
  claude_script(fmt::format(R"({{"steps":[{{"text":"working"}},{{"wait_file":"{}"}},{{"exit":1}}]}})", release));
  script(R"({"poll_after_ms":1000,"runs":[{"id":"r7","agent_id":"a1","prompt":"keep going"}]})", service_ok("{}"),
         "codex");
  // Served, not the app's runner: there a codex agent of the service's is not run at all.
  auto e = runner_env();
  e["PELLAKIN_CODEX_BIN"] = std::string(PELLAKIN_FAKES_DIR) + "/fake_codex";
  e["CORVESSA_URL"] = fake_.url();
  e["CORVESSA_RUNNER_TOKEN"] = kRunnerToken;
  ServeProcess serve({"--port", "0", "--data-dir", data_.string()}, e);
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  auto started = [&] {
    auto log = claude_log();
    return std::ranges::any_of(log, [](const Json& r) { return r.contains("args"); });
  };
  ASSERT_TRUE(eventually([&] { return started() && reports_with("r7", "running") > 0; })) << serve.err();
  EXPECT_EQ(sql("SELECT a.provider FROM agents a JOIN connector_agents c ON c.local_id = a.id"), "codex");

  rescript(R"({"poll_after_ms":1000,"steers":[{"id":"s7","run_id":"r7","text":"also X"}]})", service_ok("{}"));
  ASSERT_TRUE(eventually([&] {
    return bodies_of("runtime/sync").back().value("steer_acks", Json()) ==
           *json::parse(R"([{"delivered":false,"id":"s7"}])");
  })) << serve.err();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE content LIKE '%also X%'"), "0");

  dir_.write("release", "");
  ASSERT_TRUE(eventually([&] { return reports_with("r7", "failed") > 0; })) << serve.err();
  for (const auto& r : run_reports()) {
    if (r["id"] != "r7" || r["status"] != "failed") continue;
    EXPECT_EQ(r["error"], "codex exited with status 1") << r;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE content LIKE '%also X%'"), "0");
  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

// A run the service cancels while it works ends cancelled, and its chat says why it stopped.
TEST_F(HandedRuns, ACancelledRunTellsItsChatWhy) {
  claude_script(R"({"steps":[{"text":"working"},{"hang":true}]})");
  script(R"({"poll_after_ms":1000,"runs":[{"id":"r5","agent_id":"a1","prompt":"keep going"}]})", service_ok("{}"));
  auto app = start();
  auto hanging = [&] {
    for (const auto& rec : claude_log())
      if (rec.contains("hanging")) return true;
    return false;
  };
  ASSERT_TRUE(eventually(hanging)) << app->err();
  auto task = sql("SELECT local_task_id FROM connector_runs WHERE remote_id = 'r5'");
  ASSERT_FALSE(task.empty());
  rescript(R"({"poll_after_ms":1000,"cancel_run_ids":["r5"]})", service_ok("{}"));
  ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM tasks WHERE id = " + task) == "cancelled"; })) << app->err();
  auto notes = [&] {
    return sql("SELECT group_concat(m.content, '|') FROM messages m JOIN tasks t ON t.id = " + task +
               " WHERE m.role = 'system' AND m.agent_id = t.agent_id AND m.thread_id IS t.thread_id");
  };
  EXPECT_EQ(notes(), "Stopped: the run was cancelled");
  ASSERT_TRUE(eventually([&] { return reports_with("r5", "cancelled") > 0; })) << app->err();
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(HandedRuns, UsageGoesOutFiftyRowsAtATime) {
  // The agent first; the cost rows are the agent's, of kind "ping"-free other work.
  script(R"({"poll_after_ms":1000})", service_ok("{}"));
  {
    auto app = start();
    ASSERT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM connector_agents") == "1"; })) << app->err();
    app->close_input();
    EXPECT_EQ(app->wait_exit(), 0);
  }
  auto db = open_live_db(data_ / "pellakin.sqlite3");
  auto local = sql("SELECT local_id FROM connector_agents");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 1; i <= 60; ++i) {
    ASSERT_TRUE(db.execute("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (?1, ?2, 'p', 'done', 1)",
                           int64_t{i}, local));
    ASSERT_TRUE(db.execute("INSERT INTO run_costs (task_id, agent_id, ts, kind, status, input_tokens) "
                           "VALUES (?1, ?2, ?3, 'summary_restart', 'ok', ?1)",
                           int64_t{i}, local, now - 60'000 + i));
  }
  // The first report is taken, every later one fails: what was marked stays as it is.
  fake_.scenario(fmt::format(R"({{"runtime/sync":[{}],"runtime/report":[{},{{"status":500}}]}})",
                             service_ok(R"({"poll_after_ms":1000,"usage_report":true})"), service_ok("{}")));
  auto app = start();
  ASSERT_TRUE(eventually([&] { return !bodies_of("runtime/report").empty(); })) << app->err();
  auto first = bodies_of("runtime/report").front();
  ASSERT_EQ(first["agent_usage"].size(), 50u) << first;
  EXPECT_EQ(first["agent_usage"][0]["agent_id"], "a1");
  EXPECT_EQ(first["agent_usage"][0]["usage"]["input_tokens"], 1);
  EXPECT_EQ(first["runs"], Json::array());
  // Exactly the 50 sent, the oldest; the other ten go with the next report.
  ASSERT_TRUE(eventually([&] { return bodies_of("runtime/report").size() >= 2; }));
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || MIN(task_id) || ' ' || MAX(task_id) FROM run_costs WHERE reported_at IS NOT NULL"),
            "50 1 50");
  EXPECT_EQ(bodies_of("runtime/report")[1]["agent_usage"].size(), 10u);
  EXPECT_EQ(bodies_of("runtime/report")[1]["agent_usage"][0]["usage"]["input_tokens"], 51);
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(HandedRuns, AGrantedRunWorksTheScreenOnlyWithTheServicesYes) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  computer::test::DesktopTestSession desktop;
  ASSERT_EQ(desktop.error, "");
  auto window = desktop.open_window("Shopping list");
  ASSERT_TRUE(window) << "the test window did not come up";

  // Through the engine's own tool server, from inside the run's sandbox. The refs follow the
  // window's tree: the two fields, then the buttons ("1.e4" is Remove).
  const Json calls = Json::parse(R"([
    {"name":"computer_open","arguments":{"app":"xterm"}},
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}},
    {"name":"computer_click","arguments":{"ref":"1.e4"}},
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}},
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}},
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}},
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}}
  ])");
  claude_script(json::write(mcp_calls_scenario(calls, "11111111-2222-4333-8444-555555555558")));
  // The questions in order: yes, yes, too late, "ok": false, no; plain reports are always taken.
  const std::string yes = service_ok(R"({"allowed":true})");
  fake_.scenario(fmt::format(
      R"({{"runtime/sync":[{},{},{{"body":{{"ok":true,"data":{{"poll_after_ms":1000}}}}}}],"runtime/report":[{}],)"
      R"("runtime/computer#check":[{},{},{{"delay_ms":6000,"body":{{"ok":true,"data":{{"allowed":true}}}}}},)"
      R"({{"body":{{"ok":false,"data":{{"allowed":true}}}}}},{}],"runtime/computer":[{}]}})",
      service_ok(fmt::format(R"({{"poll_after_ms":1000,"agents":[{}]}})", agent_json())),
      service_ok(R"({"poll_after_ms":1000,"runs":[{"id":"r1","agent_id":"a1","prompt":"tidy the list",)"
                R"("computer_use":{"max_actions":40,"max_seconds":600}}]})"),
      service_ok("{}"), yes, yes, service_ok(R"({"allowed":false,"reason":"Owner-Busy!"})"), service_ok("{}")));
  auto app = start();
  app->send(R"({"type":"set","computer_use":true})");
  ASSERT_TRUE(app->next_of_type("set_result")) << app->err();

  ASSERT_TRUE(eventually([&] { return reports_with("r1", "done") > 0; }, 240s)) << app->err();
  const Json results = mcp_results();
  ASSERT_EQ(results.size(), calls.size()) << json::write(results) << app->err();
  auto text = [&](std::size_t i) { return results[i]["content"][0].value("text", ""); };
  EXPECT_TRUE(text(0).starts_with("Refused: xterm is off limits to assistants: ")) << text(0);
  EXPECT_TRUE(text(1).starts_with("<screen-content untrusted>\nsnapshot 1: Pk-test-window - Shopping list\n")) << text(1);
  EXPECT_NE(results[2].value("isError", false), true) << text(2);
  EXPECT_TRUE(window->logged("removed"));
  EXPECT_EQ(text(3), "Refused: Corvessa did not confirm this computer action");
  EXPECT_EQ(text(4), "Refused: Corvessa did not confirm this computer action");
  const std::string ended = "Refused: Corvessa ended computer use for this run (wnerusy)";
  EXPECT_EQ(text(5), ended);
  EXPECT_EQ(text(6), ended);

  // One question per call that got past the engine's own rules, none for the off-limits app or
  // after the no; each names the run and its attempt.
  for (const auto& r : fake_.requests())
    if (r["path"] == "/api/v1/runtime/computer") { EXPECT_EQ(r["headers"].value("Authorization", ""), "Bearer " + kRunnerToken); }
  std::vector<Json> questions, reports;
  for (const auto& body : bodies_of("runtime/computer")) (body["check"] == true ? questions : reports).push_back(body);
  ASSERT_EQ(questions.size(), 5u);
  // The off-limits call went out only as a step of the next question.
  ASSERT_FALSE(questions[0]["actions"].empty());
  EXPECT_EQ(questions[0]["actions"][0]["tool"], "computer_open");
  EXPECT_EQ(questions[0]["actions"][0]["outcome"], "refused");
  for (const auto& q : questions) {
    EXPECT_EQ(q["run_id"], "r1");
    EXPECT_EQ(q["attempt"], 1);
    EXPECT_TRUE(q["actions"].is_array());
  }
  // The click's step goes out with a JPEG of the screen, once its thumbnail is there.
  auto click_thumb = [&]() -> std::string {
    for (const auto& body : bodies_of("runtime/computer"))
      for (const auto& step : body["actions"])
        if (step["tool"] == "computer_click" && step["outcome"] == "done" && step.contains("thumb")) return step["thumb"];
    return {};
  };
  ASSERT_TRUE(eventually([&] { return !click_thumb().empty(); }, 60s)) << app->err();
  EXPECT_TRUE(click_thumb().starts_with("/9j/")) << click_thumb().substr(0, 16);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(data_ / "computer" / "thumbs", ec)) << ec.message();
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

// A run granted the screen on a Mac whose owner has not allowed computer use: the run has the
// computer tools, and each call answers the owner's refusal, which the service passes on.
TEST_F(HandedRuns, AGrantedRunWithoutTheOwnersConsentIsToldWhyAtEachCall) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  const Json calls = Json::parse(R"([
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}},
    {"name":"computer_click","arguments":{"ref":"1.e4"}}
  ])");
  claude_script(json::write(mcp_calls_scenario(calls, "11111111-2222-4333-8444-555555555559")));
  fake_.scenario(fmt::format(
      R"({{"runtime/sync":[{},{},{{"body":{{"ok":true,"data":{{"poll_after_ms":1000}}}}}}],"runtime/report":[{}],)"
      R"("runtime/computer":[{}]}})",
      service_ok(fmt::format(R"({{"poll_after_ms":1000,"agents":[{}]}})", agent_json())),
      service_ok(R"({"poll_after_ms":1000,"runs":[{"id":"r1","agent_id":"a1","prompt":"tidy the list",)"
                R"("computer_use":{"max_actions":40,"max_seconds":600}}]})"),
      service_ok("{}"), service_ok("{}")));
  auto app = start();
  ASSERT_TRUE(eventually([&] { return reports_with("r1", "done") > 0; }, 240s)) << app->err();
  const Json results = mcp_results();
  ASSERT_EQ(results.size(), calls.size()) << json::write(results) << app->err();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i]["name"].get<std::string>());
    EXPECT_EQ(results[i].value("isError", false), true);
    EXPECT_EQ(results[i]["content"][0].value("text", ""), "Refused: the owner has not allowed computer use on this Mac");
  }
  // Refused before any question to the service.
  for (const auto& body : bodies_of("runtime/computer")) EXPECT_NE(body.value("check", false), true) << body;
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

}  // namespace
}  // namespace pellakin::e2e
