#include "engine/src/agent/delete_agent_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/src/approvals/permission.hpp"
#include "engine/src/channels/channel_task_end.hpp"
#include "engine/src/workflows/workflow_steps.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/chat_engine.hpp"
#include "engine/testing/memory_secret_store.hpp"

namespace pellakin::agent {
namespace {

namespace stdfs = std::filesystem;
using pellakin::testing::ChatEngine;
using pellakin::testing::MemorySecretStore;

const std::string kGone = "ffffeeee-0000-4000-8000-000000000001";
const std::string kTwinA = "0123abcd-0000-4000-8000-000000000001";
const std::string kTwinB = "0123abcd-0000-4000-8000-000000000002";

// Three agents, the first with hand-over secrets of its own, a plain secret and another
// agent's hand-over name granted to it.
class DeleteAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine installs these at opening: the channels and the workflow steps hear of the delete.
    channels::install_channel_hooks();
    workflows::install_workflow_hooks();
    for (const auto& id : {kGone, kTwinA, kTwinB}) engine.add_agent(id);
    engine.core().vault.with([&](auto& v) { v = store; });
    for (const char* name : {"CV_FFFFEEEE_TOKEN", "CV_FFFFEEEE_API_KEY", "PLAIN", "CV_0123ABCD_TOKEN"}) {
      store->values[name] = "v";
      engine.exec_args("INSERT INTO vault_entries (name, source, created_at) VALUES (?1, ?2, 1)", std::string(name),
                       std::string(name) == "PLAIN" ? "manual" : "handoff");
    }
    for (const char* name : {"CV_FFFFEEEE_TOKEN", "CV_FFFFEEEE_API_KEY", "PLAIN", "CV_0123ABCD_TOKEN"})
      engine.exec_args("INSERT INTO agent_vault (agent_id, name) VALUES (?1, ?2)", kGone, std::string(name));
    for (const auto& id : {kTwinA, kTwinB})
      engine.exec_args("INSERT INTO agent_vault (agent_id, name) VALUES (?1, 'CV_0123ABCD_TOKEN')", id);
  }
  std::string del(const std::string& id) {
    auto r = engine.call("delete_agent", R"({"id":")" + id + R"("})");
    return r ? *r : "error: " + r.error();
  }
  int64_t count(const std::string& sql) { return engine.value<int64_t>(sql); }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const auto& [k, v] : store->values) out.push_back(k);
    return out;
  }
  ChatEngine engine;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
};

TEST_F(DeleteAgent, RemovesTheAgentWithWhatHangsOnIt) {
  int64_t approval = engine.value<int64_t>(
      "INSERT INTO approvals (agent_id, kind, title, detail, created_at) VALUES ('" + kGone +
      "', 'question', 'Ship?', '', 1) RETURNING id");
  engine.exec("INSERT INTO workflows (id, name, version, nodes_json, edges_json, created_at, updated_at) "
              "VALUES (1, 'w', 1, '[]', '[]', 0, 0)");
  engine.exec("INSERT INTO workflow_runs (id, workflow_id, workflow_version, status, input, created_at, name, "
              "nodes_json, edges_json) VALUES (1, 1, 1, 'waiting', '', 0, 'w', '[]', '[]')");
  engine.add_thread(5, kGone);
  int64_t task = engine.add_task(kGone, 5, "done");
  // A step that waits on the agent's task is failed once the task is gone with it.
  engine.exec_args("INSERT INTO workflow_steps (id, run_id, node_id, status, task_id) VALUES (1, 1, 'n', 'running', ?1)",
                   task);
  engine.exec_args("INSERT INTO messages (agent_id, thread_id, task_id, role, content, created_at) "
                   "VALUES (?1, 5, ?2, 'user', 'hi', 1)", kGone, task);
  // More rows than one batch of the bulk removal, exactly one batch, and another agent's.
  auto rows = [](int n) { return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") "; };
  engine.exec(rows(2001) + "INSERT INTO tasks (agent_id, prompt, status, created_at) SELECT '" + kGone +
              "', 'p', 'done', 0 FROM n");
  engine.exec(rows(1999) + "INSERT INTO messages (agent_id, role, content, created_at) SELECT '" + kGone +
              "', 'user', 'm', 0 FROM n");
  engine.exec(rows(10) + "INSERT INTO messages (agent_id, role, content, created_at) SELECT '" + kTwinA +
              "', 'user', 'm', 0 FROM n");
  engine.exec("INSERT INTO settings (key, value) VALUES ('telegram_agent', '" + kGone +
              "'), ('telegram_enabled', 'true'), ('composio.agent." + kGone + "', 'x')");
  approvals::add_session_grant({std::nullopt, kGone, "ls", "command-prefix"});
  approvals::add_session_grant({std::nullopt, kTwinA, "ls", "command-prefix"});

  // Its attachment folder goes; a link inside it goes without what it points at.
  testing::TempDir outside;
  auto kept = outside.write("kept.txt", "keep");
  auto folder = engine.core().data_dir / "attachments" / kGone;
  stdfs::create_directories(folder);
  std::ofstream(folder / "1-a.txt") << "a";
  stdfs::create_symlink(kept, folder / "2-link");
  // So do its cache layers, with a folder a tool made read-only (Go's module cache).
  auto layers = engine.core().data_dir / "cache-layers" / kGone;
  stdfs::create_directories(layers / "go-pkg-mod/upper/m@v1");
  std::ofstream(layers / "go-pkg-mod/upper/m@v1/m.go") << "m";
  stdfs::create_symlink(kept, layers / "go-pkg-mod/upper/m@v1/link");
  stdfs::permissions(layers / "go-pkg-mod/upper/m@v1", stdfs::perms::owner_read | stdfs::perms::owner_exec);

  EXPECT_EQ(del(kGone), "null");

  for (const char* table : {"agents", "messages", "tasks", "threads", "approvals", "agent_vault"}) {
    std::string key = std::string(table) == "agents" ? "id" : "agent_id";
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE " + key + " = '" + kGone + "'"), 0) << table;
  }
  auto expired = engine.events("agent://approval");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]["id"], approval);
  EXPECT_EQ(expired[0]["status"], "expired");
  EXPECT_EQ(engine.value<std::string>("SELECT status || ' ' || output FROM workflow_steps WHERE id = 1"),
            "failed Agent was deleted");

  // Its own hand-over secrets leave the store and the rows; the rest stays.
  EXPECT_EQ(stored(), (std::vector<std::string>{"CV_0123ABCD_TOKEN", "PLAIN"}));
  EXPECT_EQ(count("SELECT count(*) FROM vault_entries WHERE name LIKE 'CV_FFFFEEEE_%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vault_entries"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM agent_vault"), 2);

  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_FALSE(stdfs::exists(layers));
  EXPECT_EQ(testing::read_file(kept), "keep");
  EXPECT_EQ(engine.setting("telegram_agent"), "");
  EXPECT_EQ(engine.setting("telegram_enabled"), "false");
  EXPECT_EQ(engine.setting("composio.agent." + kGone), std::nullopt);
  EXPECT_FALSE(approvals::session_grant_exists({std::nullopt, kGone, "ls", "command-prefix"}));
  EXPECT_TRUE(approvals::session_grant_exists({std::nullopt, kTwinA, "ls", "command-prefix"}));
  EXPECT_EQ(count("SELECT count(*) FROM agents"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 10);

  // Another agent leaves the Telegram settings as they are; an unknown id changes nothing.
  engine.exec("UPDATE settings SET value = '" + kTwinB + "' WHERE key = 'telegram_agent'");
  EXPECT_EQ(del(kTwinA), "null");
  EXPECT_EQ(engine.setting("telegram_agent"), kTwinB);
  EXPECT_EQ(del("no-such-agent"), "null");
  EXPECT_EQ(count("SELECT count(*) FROM agents"), 1);
  EXPECT_EQ(engine.call("delete_agent", "{}").error(),
            "invalid args `id` for command `delete_agent`: command delete_agent missing required key id");
}

TEST_F(DeleteAgent, AHandOverNameSharedThroughThePrefixStays) {
  // The twins are handed the same names: deleting one must not take the other's secret.
  EXPECT_EQ(del(kTwinA), "null");
  EXPECT_EQ(store->values.count("CV_0123ABCD_TOKEN"), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM vault_entries WHERE name = 'CV_0123ABCD_TOKEN'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM agent_vault WHERE agent_id = '" + kTwinB + "'"), 1);
}

TEST_F(DeleteAgent, AnUnavailableOrFailingStoreStillLosesTheRows) {
  store->available = false;
  EXPECT_EQ(del(kGone), "null");
  EXPECT_EQ(store->values.count("CV_FFFFEEEE_TOKEN"), 1u);  // the store was not asked
  EXPECT_EQ(count("SELECT count(*) FROM vault_entries WHERE name LIKE 'CV_FFFFEEEE_%'"), 0);

  store->available = true;
  store->fail_remove = "locked";
  engine.add_agent("ffffeeee-0000-4000-8000-000000000009");
  engine.exec("INSERT INTO vault_entries (name, source, created_at) VALUES ('CV_FFFFEEEE_NEXT', 'handoff', 1)");
  engine.exec("INSERT INTO agent_vault (agent_id, name) VALUES ('ffffeeee-0000-4000-8000-000000000009', 'CV_FFFFEEEE_NEXT')");
  EXPECT_EQ(del("ffffeeee-0000-4000-8000-000000000009"), "null");
  EXPECT_EQ(count("SELECT count(*) FROM vault_entries WHERE name = 'CV_FFFFEEEE_NEXT'"), 0);
}

TEST_F(DeleteAgent, ItsChannelsStartTheirNextRequest) {
  engine.add_channel(1);
  engine.exec("INSERT INTO channel_members (channel_id, agent_id, position) VALUES (1, '" + kGone + "', 0), (1, '" +
              kTwinA + "', 1)");
  engine.exec("INSERT INTO channel_messages (id, channel_id, author, content, created_at) VALUES (1, 1, 'user', "
              "'@all go', 0)");
  // Two live requests of the deleted agent fill the channel; the other agent's waits.
  for (const char* status : {"running", "queued"}) {
    int64_t t = engine.add_task(kGone, std::nullopt, status);
    engine.exec_args("INSERT INTO channel_tasks (channel_id, agent_id, request_message_id, instruction, state, task_id, "
                     "root_message_id, created_at, updated_at) VALUES (1, ?1, 1, 'go', 'running', ?2, 1, 0, 0)",
                     kGone, t);
  }
  engine.exec("INSERT INTO channel_tasks (channel_id, agent_id, request_message_id, instruction, state, "
              "root_message_id, created_at, updated_at) VALUES (1, '" + kTwinA + "', 1, 'go', 'queued', 1, 0, 0)");
  EXPECT_EQ(del(kGone), "null");
  EXPECT_EQ(count("SELECT count(*) FROM channel_tasks WHERE agent_id = '" + kTwinA + "' AND task_id IS NOT NULL"), 1);
  EXPECT_FALSE(engine.events("agent://channel").empty());
}

}  // namespace
}  // namespace pellakin::agent
