// Deleting an agent and importing a Claude Code session, end to end: `pellakin serve` with the
// scripted fake claude, driven through /rpc, with the file secret store and a fixture home folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "engine/src/vault/file_keychain.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Alive and not a zombie.
bool process_alive(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool gone_within_guard(int64_t pid) {
  for (int i = 0; i < 400 && process_alive(pid); ++i) std::this_thread::sleep_for(50ms);
  return !process_alive(pid);
}

std::string prefix_of(const std::string& agent_id) { return text::ascii_upper(agent_id.substr(0, 8)); }

class DeleteAgentServed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(serve.ready()) << serve.why(); }
  void exec(const std::string& sql) {
    auto db = serve.db();
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  int64_t count(const std::string& sql) {
    auto db = serve.db();
    return db.query_value<int64_t>(sql).value().value_or(-1);
  }
  std::string setting(const std::string& key) {
    auto db = serve.db();
    auto v = db.query_value<std::string>("SELECT value FROM settings WHERE key = ?1", key);
    return v && *v ? **v : "(none)";
  }
  // Secrets in the file store (written while serve is stopped: storing is the desktop's alone),
  // their rows with their source and their grants.
  void seed_vault(const std::map<std::string, std::string>& sources, const std::vector<std::pair<std::string, std::string>>& grants) {
    serve.stop(SIGTERM);
    vault::SecretMap secrets;
    for (const auto& [name, source] : sources) {
      secrets[name] = "secret-" + name;
      exec("INSERT INTO vault_entries (name, source, created_at) VALUES ('" + name + "', '" + source + "', 1)");
    }
    for (const auto& [agent, name] : grants) exec("INSERT INTO agent_vault (agent_id, name) VALUES ('" + agent + "', '" + name + "')");
    std::ofstream(serve.data() / "keychain.bin", std::ios::binary)
        << vault::encode_keychain_file(secrets, master_key(), vault::new_keychain_iv());
    ASSERT_TRUE(serve.restart()) << serve.why();
  }
  std::string master_key() { return std::string(text::trim(read_file(serve.data() / "keychain.key"))); }
  std::set<std::string> store_names() {
    auto map = vault::decode_keychain_file(read_file(serve.data() / "keychain.bin"), master_key());
    std::set<std::string> out;
    if (map)
      for (const auto& [k, v] : *map) out.insert(k);
    return out;
  }
  TempDir dir;
  ClaudeServe serve{json::write(Json{{"steps", Json::array({Json{{"text", "working"}},
                                                            Json{{"wait_file", (dir / "never").string()}}})}}),
                    {{"PELLAKIN_KEYCHAIN", "file"}, {"PELLAKIN_MASTER_KEY", std::nullopt}}};
};

TEST_F(DeleteAgentServed, ARunningAgentGoesWithItsRunsApprovalsSecretsRowsAndFiles) {
  std::string ada = serve.add_agent("Ada");
  std::string bo = serve.add_agent("Bo");
  ASSERT_FALSE(ada.empty());
  ASSERT_FALSE(bo.empty());
  // A third agent whose id begins as Bo's does.
  std::string twin = bo.substr(0, 8) + "-0000-4000-8000-000000000000";
  exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES ('" + twin +
       "', 'Twin', 'claude', '/tmp', 0, 'idle', 0)");
  const std::string own1 = "CV_" + prefix_of(ada) + "_TOKEN", own2 = "CV_" + prefix_of(ada) + "_API_KEY";
  const std::string shared = "CV_" + prefix_of(bo) + "_TOKEN";
  seed_vault({{own1, "handoff"}, {own2, "handoff"}, {shared, "handoff"}, {"PLAIN", "manual"}},
             {{ada, own1}, {ada, own2}, {ada, "PLAIN"}, {bo, shared}, {twin, shared}});
  ASSERT_EQ(store_names(), (std::set<std::string>{own1, own2, shared, "PLAIN"}));
  auto staged = serve.rpc("stage_attachment",
                          Json{{"agentId", ada}, {"name", "a.txt"}, {"mime", "text/plain"}, {"dataBase64", "aGVsbG8="}});
  ASSERT_TRUE(staged) << serve.rpc_error("stage_attachment", Json{{"agentId", ada}});
  ASSERT_TRUE(stdfs::exists(serve.data() / "attachments" / ada));
  exec("INSERT INTO settings (key, value) VALUES ('telegram_agent', '" + ada + "'), ('telegram_enabled', 'true')");

  int64_t task = serve.send(ada, "work on it");
  ASSERT_GT(task, 0);
  auto started = serve.wait_fake_record("args");
  ASSERT_TRUE(started) << serve.fake_log_text();
  int64_t pid = (*started)["pid"].get<int64_t>();
  ASSERT_TRUE(process_alive(pid));
  exec("INSERT INTO approvals (agent_id, kind, title, detail, created_at) VALUES ('" + ada +
       "', 'question', 'Ship?', '', 1)");
  int64_t approval = count("SELECT max(id) FROM approvals");

  ASSERT_EQ(serve.task_status(task), "running");
  EventStream events(serve.port(), serve.token());
  ASSERT_TRUE(events.wait_open());
  auto reply = serve.rpc_reply("delete_agent", Json{{"id", ada}});
  ASSERT_EQ(json::write(reply), R"({"ok":true,"result":null})");

  EXPECT_TRUE(gone_within_guard(pid)) << "the agent program outlived its agent";
  EXPECT_TRUE(events.read_until([&](const EventStream::Event& e) {
    return e.name == "agent://approval" && e.data.value("id", 0) == approval && e.data.value("status", "") == "expired";
  })) << "no expiry event";
  for (const char* table : {"messages", "tasks", "threads", "approvals", "agent_vault"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE agent_id = '" + ada + "'"), 0) << table;
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id = '" + ada + "'"), 0);
  EXPECT_FALSE(stdfs::exists(serve.data() / "attachments" / ada));
  EXPECT_EQ(store_names(), (std::set<std::string>{"PLAIN", shared}));
  EXPECT_EQ(count("SELECT count(*) FROM vault_entries WHERE name IN ('" + own1 + "', '" + own2 + "')"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vault_entries WHERE name IN ('PLAIN', '" + shared + "')"), 2);
  EXPECT_EQ(setting("telegram_agent"), "");
  EXPECT_EQ(setting("telegram_enabled"), "false");

  // The twin's deletion leaves Bo's handed-over secret, and a Telegram bridge bound elsewhere.
  exec("UPDATE settings SET value = '" + bo + "' WHERE key = 'telegram_agent'");
  exec("UPDATE settings SET value = 'true' WHERE key = 'telegram_enabled'");
  ASSERT_TRUE(serve.rpc("delete_agent", Json{{"id", twin}}));
  EXPECT_EQ(store_names(), (std::set<std::string>{"PLAIN", shared}));
  EXPECT_EQ(count("SELECT count(*) FROM agent_vault WHERE agent_id = '" + bo + "' AND name = '" + shared + "'"), 1);
  EXPECT_EQ(setting("telegram_agent"), bo);
  EXPECT_EQ(setting("telegram_enabled"), "true");

  EXPECT_EQ(json::write(serve.rpc_reply("delete_agent", Json{{"id", "no-such-agent"}})), R"({"ok":true,"result":null})");
  EXPECT_EQ(count("SELECT count(*) FROM agents"), 1);

  // The row goes last: a delete that fails (or stops) before it leaves the agent listed with
  // nothing of its files, never its files without the agent, and deleting it again finishes.
  ASSERT_TRUE(serve.rpc("stage_attachment",
                        Json{{"agentId", bo}, {"name", "b.txt"}, {"mime", "text/plain"}, {"dataBase64", "aGVsbG8="}}));
  ASSERT_TRUE(stdfs::exists(serve.data() / "attachments" / bo));
  exec("CREATE TRIGGER keep_bo BEFORE DELETE ON agents WHEN old.id = '" + bo +
       "' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  const Json refused = serve.rpc_reply("delete_agent", Json{{"id", bo}});
  EXPECT_EQ(refused.value("ok", true), false) << json::write(refused);
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id = '" + bo + "'"), 1);
  EXPECT_FALSE(stdfs::exists(serve.data() / "attachments" / bo));
  exec("DROP TRIGGER keep_bo");
  ASSERT_TRUE(serve.rpc("delete_agent", Json{{"id", bo}}));
  EXPECT_EQ(count("SELECT count(*) FROM agents"), 0);
}

// A fixture home folder with one session worked in a real folder.
TEST(ClaudeSessionsServed, ListedThroughRpcImportedOnTheDesktopAndResumedByTheNextRun) {
  TempDir home;
  auto work = home / "app";
  stdfs::create_directories(work);
  const std::string sid = "0b8e6a1c-2f4d-4a5b-9c7e-1d2f3a4b5c6d";
  Json first = {{"type", "user"}, {"timestamp", "2025-06-01T10:00:00Z"}, {"cwd", work.string()},
                {"message", {{"role", "user"}, {"content", "Tidy the build"}}}};
  Json answer = {{"type", "assistant"}, {"timestamp", "2025-06-01T10:00:01Z"},
                 {"message", {{"model", "claude-opus-4"}, {"content", Json::parse(R"([{"type":"text","text":"Done"}])")}}}};
  home.write(".claude/projects/-app/" + sid + ".jsonl", json::write(first) + "\n" + json::write(answer) + "\n");

  ClaudeServe serve(R"({"steps":[{"text":"again"},{"done":{"result":"again"}}]})", {{"HOME", home.path().string()}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  auto listed = serve.rpc("list_claude_sessions", Json::object());
  ASSERT_TRUE(listed) << json::write(serve.rpc_reply("list_claude_sessions", Json::object()));
  EXPECT_EQ(json::write(*listed), R"([{"sessionId":")" + sid + R"(","title":"Tidy the build","cwd":")" + work.string() +
                                      R"(","messages":2,"createdAt":1748772000000,"updatedAt":1748772001000,)"
                                      R"("model":"claude-opus-4"}])");
  // Importing is the desktop's alone.
  EXPECT_EQ(json::write(serve.rpc_reply("import_claude_session", Json{{"sessionId", sid}})),
            R"({"error":"Not allowed remotely"})");

  // The desktop's import, in process on the engine's folder while serve is stopped.
  serve.stop(SIGTERM);
  std::string agent;
  {
    auto core = open_test_core(serve.data());
    core->claude_projects_dir = home / ".claude/projects";
    auto reply = rt::block_on(dispatch::call_command(dispatch::CommandContext{core, nullptr}, "import_claude_session",
                                                     Json{{"sessionId", sid}}));
    ASSERT_TRUE(reply) << reply.error();
    agent = json::parse(*reply).value()["id"].get<std::string>();
  }
  ASSERT_TRUE(serve.restart()) << serve.why();
  auto chat = serve.rpc("list_messages", Json{{"agentId", agent}});
  ASSERT_TRUE(chat) << json::write(serve.rpc_reply("list_messages", Json{{"agentId", agent}}));
  EXPECT_NE(json::write(*chat).find("Tidy the build"), std::string::npos) << json::write(*chat);
  int64_t task = serve.send(agent, "once more");
  ASSERT_GT(task, 0);
  EXPECT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();
  auto started = serve.wait_fake_record("args");
  ASSERT_TRUE(started);
  auto args = (*started)["args"].get<std::vector<std::string>>();
  auto resume = std::find(args.begin(), args.end(), "--resume");
  ASSERT_NE(resume, args.end()) << json::write((*started)["args"]);
  ASSERT_NE(resume + 1, args.end());
  EXPECT_EQ(*(resume + 1), sid);
  EXPECT_EQ((*started)["cwd"], work.string());
}

}  // namespace
}  // namespace pellakin::e2e

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// Gone, or ended and waiting only to be reaped.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0;
}

bool wait_gone(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// `pellakin serve` killed with SIGKILL mid-run: its agent program dies with it, and the next
// start ends what the program had started in its group, so nothing of the old run works on
// beside the next one.
TEST(KilledEngine, ItsAgentProgramEndsWithItAndTheNextStartEndsWhatTheProgramLeft) {
  TempDir marks;
  const std::string release = (marks / "release").string();
  const Json sleeper_step = {{"tool", "Bash"},
                             {"input", {{"command", "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > sleeper.pid"}}},
                             {"run", true}};
  ClaudeServe road(json::write(
      Json{{"steps", Json::array({sleeper_step, Json{{"wait_file", release}}, Json{{"done", Json::object()}}})}}));
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Kim");
  ASSERT_FALSE(agent.empty());
  int64_t task = road.send(agent, "work");
  ASSERT_GT(task, 0);
  const auto pid_file = road.folder("ws-Kim") / "sleeper.pid";
  pid_t sleeper = 0;
  for (int i = 0; i < 3000 && sleeper <= 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> sleeper)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(sleeper, 1) << road.fake_log_text();
  pid_t program = 0;
  for (const auto& rec : road.fake_log())
    if (rec.contains("pid")) program = rec["pid"].get<pid_t>();
  ASSERT_GT(program, 1) << road.fake_log_text();

  EXPECT_EQ(road.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(wait_gone(program)) << "the agent program outlived the engine";
  EXPECT_FALSE(process_gone(sleeper));  // its own child is left in its group until the next start
  ASSERT_TRUE(road.restart()) << road.why();
  EXPECT_TRUE(wait_gone(sleeper)) << "the next start left the old run's program running";
  EXPECT_EQ(road.task_status(task), "failed");
  std::ofstream(release) << "go";
}

}  // namespace
}  // namespace pellakin::e2e
