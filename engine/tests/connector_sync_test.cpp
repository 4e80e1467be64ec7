// The service connector as the desktop app and `pellakin serve` run it, against the scripted
// service: the sync request, its pacing and back-off, unreadable and refused answers, the leaving
// sync at the stop and the runs dropped when their lease lapsed in sleep.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/serve_process.hpp"
#include "engine/testing/service_fake.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/tests/support/runner_app.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
using namespace std::chrono_literals;

const std::string kToken = "tok-e2e-5d1c";

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ConnectorSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    data_ = dir_ / "data";
    std::filesystem::create_directories(dir_ / "home");
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {
        {"HOME", (dir_ / "home").string()},
        {"PELLAKIN_KEYCHAIN", "file"},
        {"PELLAKIN_CLAUDE_BIN", (dir_ / "no-claude").string()},
        {"CORVESSA_URL", std::nullopt},
        {"CORVESSA_RUNNER_TOKEN", std::nullopt},
        {"PK_FAKE_LOG", (dir_ / "fake.log").string()},
        {"PK_FAKE_SCENARIO", (dir_ / "scenario.json").string()},
        {"PELLAKIN_TEST_CONNECTOR_SKEW_FILE", (dir_ / "skew").string()},
        {"PELLAKIN_TEST_RUNNER_CLOCKS", "30000,3600000,9000"},
    };
  }
  std::unique_ptr<RunnerApp> start(std::map<std::string, std::optional<std::string>> e, std::string url = "") {
    auto app = std::make_unique<RunnerApp>(
        std::vector<std::string>{"--data-dir", data_.string(), "--vault-service", "app.test.engine"}, e);
    app->send(runner_config_line(url.empty() ? fake_.url() : url, kToken));
    EXPECT_EQ(app->next_line(), R"({"protocol":1,"type":"ready","version":"0.1.0"})") << app->err();
    return app;
  }
  std::vector<Json> syncs() const {
    std::vector<Json> out;
    for (auto& r : fake_.requests())
      if (r["path"] == "/api/v1/runtime/sync") out.push_back(r);
    return out;
  }
  // The sync requests once there are `n` of them (nothing when the time ran out first).
  std::vector<Json> wait_for_syncs(std::size_t n, std::chrono::seconds limit = 90s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = syncs();
      if (list.size() >= n) return list;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  static Json body_of(const Json& request) { return *json::parse(request["body"].get<std::string>()); }
  static double gap(const std::vector<Json>& r, std::size_t i) {
    return r[i + 1]["at"].get<double>() - r[i]["at"].get<double>();
  }
  static std::optional<Json> status_in(RunnerApp& app, std::string_view state) {
    return app.status_where([&](const Json& s) { return s["state"] == state; }, 90s);
  }

  TempDir dir_;
  std::filesystem::path data_;
  ServiceFake fake_;
};

TEST_F(ConnectorSync, RequestStatusesAndPacing) {
  fake_.scenario(R"({"runtime/sync":[
      {"body":{"ok":true,"data":{}}},
      {"body":{"ok":true,"data":{"poll_after_ms":500}}},
      {"body":{"ok":true,"data":{"long_poll":true}}},
      {"body":{"ok":true,"data":{}}}]})");
  auto app = start(env());
  auto first = app->next_of_type("status");
  ASSERT_TRUE(first) << app->err();
  EXPECT_EQ((*first)["state"], "starting");
  ASSERT_TRUE(status_in(*app, "online")) << app->err();

  auto requests = wait_for_syncs(5);
  ASSERT_EQ(requests.size() >= 5, true) << app->err();
  const auto& request = requests[0];
  EXPECT_EQ(request["headers"]["Authorization"], "Bearer " + kToken);
  std::string text = request["body"];
  auto body = body_of(request);
  EXPECT_EQ(text, json::write_sorted(body));
  EXPECT_EQ(body["runner_version"], "0.1.0");
  EXPECT_EQ(body["jobs"], true);
  EXPECT_EQ(body["secret_acks"], Json::array());
  EXPECT_EQ(body["agents"], Json::array());
  EXPECT_EQ(body["active_run_ids"], Json::array());
  EXPECT_EQ(body["capabilities"]["code_link"], 1);
  EXPECT_FALSE(body.contains("wait_ms"));

  // {} waits 3 s, poll_after_ms 500 one; the long poll is asked for once and then waits one.
  EXPECT_GE(gap(requests, 0), 2.9);
  EXPECT_GE(gap(requests, 1), 0.9);
  EXPECT_FALSE(body_of(requests[2]).contains("wait_ms"));
  EXPECT_EQ(body_of(requests[3])["wait_ms"], 20000);
  EXPECT_FALSE(body_of(requests[4]).contains("wait_ms"));

  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_EQ(app->err().find(kToken), std::string::npos);
}

TEST_F(ConnectorSync, FailuresBackOffAndRecover) {
  fake_.scenario(R"({"runtime/sync":[
      {"body":{"ok":true,"data":{}}},
      {"status":500,"body":{"ok":false,"error":{"message":"boom"}}},
      {"status":500,"body":{"ok":false,"error":{"message":"boom"}}},
      {"status":500,"body":{"ok":false,"error":{"message":"boom"}}},
      {"body":{"ok":true,"data":{}}}]})");
  auto app = start(env());
  ASSERT_TRUE(status_in(*app, "online")) << app->err();
  ASSERT_TRUE(status_in(*app, "error")) << app->err();
  ASSERT_TRUE(app->wait_for_err("connector: syncing again\n", 90s)) << app->err();
  ASSERT_TRUE(status_in(*app, "online")) << app->err();
  EXPECT_EQ(count_of(app->err(), "connector: sync failed: HTTP 500 boom\n"), 1u) << app->err();

  auto requests = wait_for_syncs(5);
  ASSERT_GE(requests.size(), 5u);
  EXPECT_GE(gap(requests, 1), 2.0);
  EXPECT_GE(gap(requests, 2), 4.0);
  EXPECT_GE(gap(requests, 3), 8.0);
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(ConnectorSync, NoServiceIsOffline) {
  auto app = start(env(), "http://127.0.0.1:1");
  ASSERT_TRUE(status_in(*app, "offline")) << app->err();
  EXPECT_TRUE(app->wait_for_err("connector: sync failed: could not reach the server: curl: (7)"));
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(ConnectorSync, UnreadableAnswersAndALargeRequest) {
  // 300 provisioned agents with long ids make a body of more than 300 KB; one id carries byte 0x7F.
  {
    auto core = open_test_core(data_);
    core->with_db([](sqlite::Database& db) {
      ASSERT_TRUE(db.exec("BEGIN"));
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(db.execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                               "VALUES (?1, ?1, 'claude', '/tmp', 0, 'idle', 1)",
                               "l" + std::to_string(i)));
        std::string id = std::string(996, 'r') + std::to_string(1000 + i) + (i == 0 ? "\x7f" : "");
        ASSERT_TRUE(db.execute("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) "
                               "VALUES (?1, ?2, 1, 1)",
                               id, "l" + std::to_string(i)));
      }
      ASSERT_TRUE(db.exec("COMMIT"));
    });
  }
  fake_.scenario(R"({"runtime/sync":[
      {"body":{"ok":true,"data":{"agents":null}}},
      {"body":{"ok":true,"data":{}}},
      {"body":{"ok":false,"data":{}}},
      {"body":{"ok":true,"data":{}}},
      {"repeat":"x","times":9000000},
      {"body":{"ok":true,"data":{}}}]})");
  auto app = start(env());
  for (const char* line : {"connector: sync failed: unreadable sync reply: invalid type: null, expected a sequence\n",
                           "connector: sync failed: the server answered ok: false\n",
                           "connector: sync failed: the reply is too long\n"}) {
    EXPECT_TRUE(app->wait_for_err(line, 90s)) << line << app->err();
  }
  auto requests = syncs();
  ASSERT_FALSE(requests.empty());
  EXPECT_GT(requests[0]["body"].get<std::string>().size(), 300'000u);
  auto agents = body_of(requests[0])["agents"];
  ASSERT_EQ(agents.size(), 300u);
  EXPECT_EQ(agents[0]["id"], std::string(996, 'r') + "1000\x7f");
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_EQ(app->err().find(kToken), std::string::npos);
}

TEST_F(ConnectorSync, RefusedTokenEndsTheRunner) {
  fake_.scenario(R"({"runtime/sync":[{"status":401,"body":{"ok":false}}]})");
  auto app = start(env());
  auto refused = status_in(*app, "unauthorized");
  ASSERT_TRUE(refused) << app->err();
  EXPECT_EQ(app->next_line(),
            R"({"code":"unauthorized","message":"The runner was switched off on Corvessa.","type":"fatal"})");
  EXPECT_EQ(app->wait_exit(), 4);
  EXPECT_TRUE(app->err().find("connector: the server refused the runner token (HTTP 401)\n") != std::string::npos)
      << app->err();
  for (const auto& r : syncs()) EXPECT_FALSE(body_of(r).contains("leaving"));
}

TEST_F(ConnectorSync, StopSendsTheLeavingSync) {
  auto app = start(env());
  ASSERT_TRUE(status_in(*app, "online")) << app->err();
  app->send(R"({"type":"stop"})");
  EXPECT_EQ(app->wait_exit(), 0);
  auto requests = syncs();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back()["body"],
            R"({"active_run_ids":[],"agents":[],"capacity":0,"leaving":true,"runner_version":"0.1.0"})");
  EXPECT_EQ(app->err().find("leaving sync"), std::string::npos) << app->err();
}

TEST_F(ConnectorSync, LeavingSyncHeldTooLong) {
  fake_.scenario(R"({"runtime/sync":[{"body":{"ok":true,"data":{"poll_after_ms":60000}}},{"delay_ms":5000}]})");
  auto app = start(env());
  ASSERT_TRUE(status_in(*app, "online")) << app->err();
  app->send(R"({"type":"stop"})");
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_NE(app->err().find("connector: the leaving sync was not answered in time\n"), std::string::npos) << app->err();
  EXPECT_TRUE(body_of(syncs().back()).contains("leaving"));
}

TEST_F(ConnectorSync, RunsWhoseLeaseLapsedInSleepAreDropped) {
  auto ws = dir_ / "ws";
  std::filesystem::create_directories(ws);
  {
    auto core = open_test_core(data_);
    core->with_db([&](sqlite::Database& db) {
      ASSERT_TRUE(db.execute(
          "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access) "
          "VALUES ('a1', 'Ada', 'claude', ?1, 0, 'idle', 1, 'edit')",
          ws.string()));
      ASSERT_TRUE(db.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (5, 'a1', 'go', 'queued', 1)"));
      ASSERT_TRUE(db.exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) "
                          "VALUES ('run-1', 'ra1', 5, 1)"));
    });
  }
  // The agent program never ends on its own: only the dropped lease stops the run.
  dir_.write("scenario.json", R"({"runs": [{"read_input": false, "steps": [{"sleep_ms": 600000}]}]})");
  auto e = env();
  e["PELLAKIN_CLAUDE_BIN"] = std::string(PELLAKIN_FAKES_DIR) + "/fake_claude";
  e["PK_FAKE_VERSION"] = "2.1.314 (fake)";
  auto app = start(e);
  ASSERT_TRUE(status_in(*app, "online")) << app->err();
  // The wall clock runs 200 s ahead of the monotonic one, as after a sleep.
  dir_.write("skew", "200000");
  ASSERT_TRUE(app->wait_for_err(
      "connector: 1 run(s) lost their lease while this computer slept or was cut off: stopped and dropped\n", 90s))
      << app->err();
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
  auto db = data_ / "pellakin.sqlite3";
  EXPECT_EQ(scalar_at(db, "SELECT COUNT(*) FROM connector_runs"), "0");
  auto status = scalar_at(db, "SELECT status FROM tasks WHERE id = 5");
  EXPECT_TRUE(status == "cancelled" || status == "failed") << status;
}

TEST_F(ConnectorSync, ServeRetriesARefusedTokenEveryFiveMinutes) {
  fake_.scenario(R"({"runtime/sync":[{"status":401,"body":{"ok":false}}]})");
  auto e = env();
  e["CORVESSA_URL"] = fake_.url();
  e["CORVESSA_RUNNER_TOKEN"] = kToken;
  ServeProcess serve({"--port", "0", "--data-dir", data_.string()}, e);
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  ASSERT_EQ(wait_for_syncs(1).size(), 1u);
  // The refusal is logged right after its answer; give the log line a moment before the stop.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  EXPECT_EQ(count_of(serve.err(), "connector: the server refused the runner token (HTTP 401), stopped polling, "
                                  "retrying every 5 minutes\n"),
            1u)
      << serve.err();
  // Refused: no leaving sync.
  EXPECT_EQ(syncs().size(), 1u);
  EXPECT_EQ(serve.err().find(kToken), std::string::npos);
}

TEST_F(ConnectorSync, ServiceAgentsAndTheirSecrets) {
  const std::string ada = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
  auto agent = [&](std::string_view extra) {
    return fmt::format(R"({{"id":"{}","revision":3,"name":"Ada","kind":"coding","coding_mode":"worktree",
        "mcp":{{"name":"My Server!","url":"{}/mcp"}}{}}})", ada, fake_.url(), extra);
  };
  auto answer = [](std::string_view data) { return fmt::format(R"({{"body":{{"ok":true,"data":{}}}}})", data); };
  const std::string a2 = R"({"id":"a2","revision":1,"name":"Bo"})";
  const std::string a3 = R"({"id":"a3","revision":1,"token":"tkn-a3-777777","mcp":{"url":"http://10.0.0.5/x"}})";
  const std::string secrets = fmt::format(
      R"([{{"id":"x1","agent_id":"{0}","name":"API_KEY","value":"v-123456789"}},
          {{"id":"x2","agent_id":"{0}","name":"api_key","value":"v-987654321"}}])", ada);
  const std::string later = answer(fmt::format(R"({{"poll_after_ms":1000,"agents":[{},{}]}})", agent(""), a2));
  fake_.scenario(fmt::format(
      R"({{"runtime/sync":[{},{},{},{},{},{}]}})",
      answer(fmt::format(R"({{"poll_after_ms":1000,"agents":[{},{},{}],"secrets":{}}})",
                         agent(R"(,"token":"tkn-0123456789")"), a2, a3, secrets)),
      later, later,
      answer(fmt::format(R"({{"poll_after_ms":1000,"agents":[{}],"secret_acks":["x1"]}})", a2)),
      answer(fmt::format(R"({{"poll_after_ms":1000,"agents":[{{"id":"{}","revision":3,"deleted":true}}]}})", ada)),
      answer(R"({"poll_after_ms":1000})")));
  auto app = start(env());
  auto requests = wait_for_syncs(4);
  ASSERT_GE(requests.size(), 4u) << app->err();
  auto db = data_ / "pellakin.sqlite3";

  // Provisioned: the row, the agent in worktree coding, its server with the header's value kept
  // out of the database, and the revision reported back.
  EXPECT_EQ(scalar_at(db, "SELECT revision || ' ' || token_received || ' ' || kind || ' ' || coding_mode "
                          "FROM connector_agents WHERE remote_id = '" + ada + "'"),
            "3 1 coding worktree");
  auto coding = json::parse(scalar_at(db, "SELECT coding_json FROM agents WHERE name = 'Ada'"));
  ASSERT_TRUE(coding);
  EXPECT_EQ((*coding)["enabled"], true);
  EXPECT_EQ((*coding)["workspaceMode"], "worktree");
  EXPECT_EQ(scalar_at(db, "SELECT name || ' ' || headers_json FROM mcp_servers WHERE url LIKE '%/mcp'"),
            R"(MyServer-3fa85f64 {"Authorization":""})");
  EXPECT_EQ(scalar_at(db, "SELECT COUNT(*) FROM agent_mcp"), "1");
  auto second = body_of(requests[1]);
  EXPECT_EQ(second["agents"], *json::parse(fmt::format(R"([{{"id":"{}","revision":3,"token_received":true}}])", ada)));

  // The secret: stored under the agent's scoped name with one grant, acknowledged; the
  // lower-case name refused.
  auto scoped = scalar_at(db, "SELECT name FROM vault_entries WHERE source = 'handoff'");
  EXPECT_TRUE(scoped.size() == 19 && scoped.starts_with("CV_") && scoped.ends_with("_API_KEY")) << scoped;
  for (char c : scoped.substr(3, 8)) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << scoped;
  EXPECT_EQ(scalar_at(db, "SELECT COUNT(*) FROM agent_vault WHERE name = '" + scoped + "'"), "1");
  EXPECT_EQ(second["secret_acks"], *json::parse(R"(["x1"])"));

  // Confirmed by the answer to the fourth request: the fifth carries none. Then the deletion:
  // no history, so agent, server and row are gone.
  requests = wait_for_syncs(7);
  ASSERT_GE(requests.size(), 7u) << app->err();
  EXPECT_EQ(body_of(requests[4])["secret_acks"], Json::array());
  EXPECT_EQ(scalar_at(db, "SELECT COUNT(*) FROM agents WHERE name = 'Ada'"), "0");
  EXPECT_EQ(scalar_at(db, "SELECT COUNT(*) FROM mcp_servers WHERE url LIKE '%/mcp'"), "0");
  EXPECT_EQ(scalar_at(db, "SELECT COUNT(*) FROM connector_agents WHERE remote_id = '" + ada + "'"), "0");
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);

  const auto& err = app->err();
  EXPECT_EQ(count_of(err, "connector: agent a2 revision 1: a new agent came without its token, skipped\n"), 1u) << err;
  EXPECT_EQ(count_of(err, "connector: agent a3 revision 1: a new token came without a usable MCP address\n"), 1u) << err;
  EXPECT_EQ(count_of(err, "connector: secret not stored: id x2: invalid name\n"), 1u) << err;
  for (auto secret : {"tkn-0123456789", "tkn-a3-777777", "v-123456789", "v-987654321", kToken.c_str()})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  for (auto path : {db, data_ / "pellakin.sqlite3-wal"}) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("tkn-0123456789"), std::string::npos) << path;
  }
}

TEST_F(ConnectorSync, ServeGivesFullAccessOnlyWhenAllowed) {
  fake_.scenario(fmt::format(
      R"({{"runtime/sync":[{{"body":{{"ok":true,"data":{{"poll_after_ms":1000,"agents":[{{"id":"f1","revision":1,
          "name":"Fay","access":"full","token":"tkn-f1-424242","mcp":{{"url":"{}/mcp"}}}}]}}}}}}]}})",
      fake_.url()));
  for (auto [allow, want] : {std::pair{" 1 ", "full"}, std::pair{"yes", "edit"}}) {
    std::filesystem::remove_all(data_);
    auto e = env();
    e["CORVESSA_URL"] = fake_.url();
    e["CORVESSA_RUNNER_TOKEN"] = kToken;
    e["PELLAKIN_CONNECTOR_ALLOW_FULL"] = allow;
    ServeProcess serve({"--port", "0", "--data-dir", data_.string()}, e);
    ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
    auto seen = syncs().size();
    // Two more requests: the first answer was applied before the second request was built.
    ASSERT_GE(wait_for_syncs(seen + 2).size(), seen + 2) << serve.err();
    EXPECT_EQ(scalar_at(data_ / "pellakin.sqlite3", "SELECT access FROM agents WHERE name = 'Fay'"), want) << allow;
    EXPECT_EQ(serve.stop(SIGTERM), 0);
    EXPECT_EQ(serve.err().find("tkn-f1-424242"), std::string::npos);
  }
}

}  // namespace
}  // namespace pellakin::e2e
