#include "engine/tests/support/runner_folder.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "engine/testing/test_engine.hpp"

namespace pellakin::testing {

EnvChanges RunnerFolder::runner_env() const {
  return {
      {"HOME", home_.string()},
      {"PELLAKIN_KEYCHAIN", "file"},
      {"PELLAKIN_CLAUDE_BIN", (dir_ / "no-claude").string()},
      {"CORVESSA_URL", std::nullopt},
      {"CORVESSA_RUNNER_TOKEN", std::nullopt},
      {"PK_FAKE_LOG", (dir_ / "fake.log").string()},
      {"PK_FAKE_SCENARIO", (dir_ / "scenario.json").string()},
      // A sandboxed run reads its temporary folder, where the fake's files lie, not the rest of
      // /tmp; it writes them through the fake's state server.
      {"TMPDIR", dir_.path().string()},
      {"PK_FAKE_STATE_PORT", std::to_string(fake_state_.port())},
      {"PELLAKIN_TEST_RUNNER_CLOCKS", "30000,3600000,9000"},
  };
}

void RunnerFolder::use_fake_claude(EnvChanges& env, std::string_view version) {
  env["PELLAKIN_CLAUDE_BIN"] = std::string(PELLAKIN_FAKES_DIR) + "/fake_claude";
  env["PK_FAKE_VERSION"] = std::string(version);
}

std::unique_ptr<RunnerApp> RunnerFolder::start_runner(const EnvChanges& env, std::string_view config_line) const {
  auto app = std::make_unique<RunnerApp>(
      std::vector<std::string>{"--data-dir", data_.string(), "--vault-service", "app.test.engine"}, env);
  app->send(config_line);
  EXPECT_EQ(app->next_line(), R"({"protocol":1,"type":"ready","version":"0.1.0"})") << app->err();
  return app;
}

void RunnerFolder::seed_handed_run(bool service_agent) const {
  auto ws = dir_ / "ws";
  std::filesystem::create_directories(ws);
  auto core = open_test_core(data_);
  core->with_db([&](sqlite::Database& db) {
    ASSERT_TRUE(db.execute(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access) "
        "VALUES ('a1', 'Ada', 'claude', ?1, 0, 'idle', 1, 'edit')",
        ws.string()));
    if (service_agent) {
      ASSERT_TRUE(db.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at) VALUES ('ra1', 'a1', 1)"));
    }
    ASSERT_TRUE(db.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (5, 'a1', 'go', 'queued', 1)"));
    ASSERT_TRUE(db.exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) "
                        "VALUES ('run-1', 'ra1', 5, 1)"));
  });
}

std::string service_ok(std::string_view data) { return fmt::format(R"({{"body":{{"ok":true,"data":{}}}}})", data); }

std::vector<Json> ServicedRunner::bodies_of(std::string_view path) const {
  std::vector<Json> out;
  for (auto& r : fake_.requests())
    if (r["path"] == "/api/v1/" + std::string(path)) out.push_back(*json::parse(r["body"].get<std::string>()));
  return out;
}

// A look every tenth of a second, the pace these tests were written against: the approval
// test's scripted answers assume no sync cycle races the insert made right after provisioning.
bool ServicedRunner::eventually(const std::function<bool()>& done, std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace pellakin::testing
