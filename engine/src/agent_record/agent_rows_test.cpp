#include "engine/src/agent_record/agent_rows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/engine_db_test.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::agent {
namespace {

Agent fresh(std::string id, int64_t created_at) {
  Agent a;
  a.id = id;
  a.name = "Agent " + id;
  a.provider = "claude";
  a.workspace = "/work/" + id;
  a.access = "edit";
  a.status = "idle";
  a.created_at = created_at;
  a.avatar_seed = id;
  a.context_window = 200000;
  return a;
}

struct AgentRows : testing::EngineDbTest {
  void SetUp() override {
    EngineDbTest::SetUp();
    EXPECT_TRUE(db.exec(
        "INSERT INTO mcp_servers (id, name, kind, enabled_by_default, created_at) VALUES "
        "('s2', 'two', 'stdio', 1, 1), ('s1', 'one', 'stdio', 0, 1), ('s0', 'zero', 'stdio', 1, 1)"));
  }
  void insert(const Agent& a) {
    auto r = insert_agent_row(db, a);
    ASSERT_TRUE(r) << r.error().message;
  }
  Agent load(const std::string& id) {
    auto a = load_agent(db, id);
    EXPECT_TRUE(a && *a) << (a ? "no row" : a.error().message);
    return a && *a ? **a : Agent{};
  }
  void set(const std::string& id, const std::string& assignment) {
    auto r = db.exec(fmt::format("UPDATE agents SET {} WHERE id = '{}'", assignment, id));
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string scalar(const std::string& sql) {
    auto v = db.query_value<std::string>(sql);
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : "";
  }
};

TEST_F(AgentRows, InsertStoresTheRecordAtTheEndWithItsDefaultServers) {
  Agent a = fresh("a", 100);
  a.access = "full";
  a.model = "opus";
  a.persona = "Be kind";
  a.collab = true;
  a.effort = "high";
  a.fast_mode = true;
  a.backup_models = BackupModels{true, {{"codex", "luna"}}};
  insert(a);
  EXPECT_EQ(scalar("SELECT full_access || ' ' || position || ' ' || backup_models FROM agents WHERE id = 'a'"),
            R"(1 0 {"automatic":true,"order":[{"provider":"codex","model":"luna"}]})");

  Agent loaded = load("a");
  Agent want = a;
  want.mcp_server_ids = {"s0", "s2"};  // enabled by default, ascending
  EXPECT_EQ(loaded, want);

  for (auto [id, access] : {std::pair{"b", "edit"}, std::pair{"c", "ask"}, std::pair{"d", "readonly"}}) {
    Agent other = fresh(id, 100);
    other.access = access;
    insert(other);
  }
  EXPECT_EQ(scalar("SELECT group_concat(id || full_access || position, ' ') FROM agents"), "a10 b01 c02 d03");
  set("d", "position = 5");
  insert(fresh("e", 50));
  EXPECT_EQ(load("e").position, 6);
  // Positions are never compacted; a later server default does not reach existing agents.
  EXPECT_TRUE(db.exec("UPDATE mcp_servers SET enabled_by_default = 1 WHERE id = 's1'"));
  EXPECT_EQ(load("e").mcp_server_ids, (std::vector<std::string>{"s0", "s2"}));

  auto all = list_agent_rows(db);
  ASSERT_TRUE(all) << all.error().message;
  std::string order;
  for (const auto& x : *all) order += x.id;
  EXPECT_EQ(order, "eabcd");  // oldest first, one millisecond in insertion order

  EXPECT_FALSE(insert_agent_row(db, fresh("a", 1)));  // the id is taken
  auto none = load_agent(db, "zz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(AgentRows, ComputedItemsCountFromTheirTables) {
  insert(fresh("a", 1));
  insert(fresh("b", 2));
  Agent empty = load("a");
  EXPECT_EQ(empty.pending_approvals, 0);
  EXPECT_EQ(empty.unread, 0);
  EXPECT_TRUE(empty.vault_names.empty());
  ASSERT_TRUE(db.exec(
      "INSERT INTO threads (id, agent_id, title, title_source, archived, created_at, updated_at) VALUES "
      "(7, 'a', 't', 'user', 0, 1, 1), (8, 'a', 'old', 'user', 1, 1, 1);"
      "INSERT INTO chat_reads (agent_id, thread_key, unread) VALUES ('a', 0, 2), ('a', 7, 3), ('a', 8, 40), "
      "('b', 0, 5);"
      "INSERT INTO approvals (agent_id, kind, title, detail, status, created_at) VALUES "
      "('a', 'k', 't', 'd', 'pending', 1), ('a', 'k', 't', 'd', 'pending', 1), ('a', 'k', 't', 'd', 'denied', 1), "
      "('b', 'k', 't', 'd', 'pending', 1);"
      "INSERT INTO vault_entries (name, created_at) VALUES ('ZED', 1), ('API', 1);"
      "INSERT INTO agent_vault (agent_id, name) VALUES ('a', 'ZED'), ('a', 'API');"));
  Agent a = load("a");
  EXPECT_EQ(a.pending_approvals, 2);
  EXPECT_EQ(a.unread, 5);  // the archived thread's 40 do not count
  EXPECT_EQ(a.vault_names, (std::vector<std::string>{"API", "ZED"}));
  EXPECT_EQ(load("b").unread, 5);
}

TEST_F(AgentRows, StoredJsonThatDoesNotReadFallsBackSilently) {
  insert(fresh("a", 1));
  struct Case {
    const char* assignment;
    std::function<bool(const Agent&)> holds;
  } cases[] = {
      {"backup_models = '[]'", [](const Agent& a) { return !a.backup_models; }},
      {"backup_models = '[\"opus\"]'", [](const Agent& a) { return !a.backup_models; }},
      {"backup_models = ''", [](const Agent& a) { return !a.backup_models; }},
      {"backup_models = 'null'", [](const Agent& a) { return !a.backup_models; }},
      {"engine_choice = '{}'", [](const Agent& a) { return a.engine_choice == EngineChoice{}; }},
      {"coding_json = '{}'", [](const Agent& a) { return a.coding == default_agent_coding(); }},
      {"coding_json = '{\"enabled\":true,\"enabled\":true}'",
       [](const Agent& a) { return a.coding == default_agent_coding(); }},
      {"coding_json = '{\"enabled\":true,\"shade\":1}'", [](const Agent& a) { return a.coding.enabled; }},
      {"savers_json = 'oops'", [](const Agent& a) { return a.savers == default_agent_savers(); }},
      {"computer_json = '{\"enabled\":\"yes\"}'", [](const Agent& a) { return a.computer == AgentComputer{}; }},
      {"cloud_json = '[]'", [](const Agent& a) { return a.cloud == AgentCloud{}; }},
      {"active_run = '{\"model\":\"x\"}'", [](const Agent& a) { return !a.active_run; }},
      {"usage_limit_return = '{\"provider\":\"claude\",\"cause\":\"limit\"}'",
       [](const Agent& a) { return a.usage_limit_return == UsageLimitReturn{"claude", {}, {}, "limit"}; }},
      {"skills = '[\"a\",2]', extra_dirs = '{}'", [](const Agent& a) { return a.skills.empty() && a.extra_dirs.empty(); }},
      {"skills = '[\"b\",\"a\"]'", [](const Agent& a) { return a.skills == std::vector<std::string>{"b", "a"}; }},
      {"cache_ttl = '1h'", [](const Agent& a) { return a.cache_ttl == "1h"; }},
      {"cache_ttl = '2h'", [](const Agent& a) { return !a.cache_ttl; }},
      {"cache_ttl = '1H'", [](const Agent& a) { return !a.cache_ttl; }},
      {"cache_ttl = ''", [](const Agent& a) { return !a.cache_ttl; }},
  };
  for (const auto& c : cases) {
    set("a", c.assignment);
    EXPECT_TRUE(c.holds(load("a"))) << c.assignment;
  }
  // The stored text stays as it was.
  EXPECT_EQ(scalar("SELECT cloud_json FROM agents WHERE id = 'a'"), "[]");
}

// The narrow read a run's start and end make must say what the whole record says.
TEST_F(AgentRows, RunFactsReadTheirColumnsAsTheWholeRecordDoes) {
  insert(fresh("a", 1));
  for (const char* assignment :
       {"coding_json = '{}', usage_limit_return = NULL", "coding_json = '{\"enabled\":true,\"parallelRuns\":4}'",
        "coding_json = '{\"enabled\":true,\"enabled\":true}'", "coding_json = 'oops'",
        "usage_limit_return = '{\"provider\":\"codex\",\"model\":\"o3\",\"cause\":\"limit\"}'",
        "usage_limit_return = '{\"model\":\"x\"}'"}) {
    set("a", assignment);
    const Agent whole = load("a");
    auto facts = load_agent_run_facts(db, "a");
    ASSERT_TRUE(facts && *facts) << assignment;
    EXPECT_EQ((*facts)->coding, whole.coding) << assignment;
    EXPECT_EQ((*facts)->usage_limit_return, whole.usage_limit_return) << assignment;
  }
  set("a", "coding_json = '{\"enabled\":true,\"parallelRuns\":4}'");
  EXPECT_TRUE((*load_agent_run_facts(db, "a"))->coding.enabled);
  EXPECT_EQ((*load_agent_run_facts(db, "a"))->coding.parallel_runs, 4);
  set("a", "usage_limit_return = '{\"provider\":\"codex\",\"cause\":\"limit\"}'");
  EXPECT_EQ((*load_agent_run_facts(db, "a"))->usage_limit_return, (UsageLimitReturn{"codex", {}, {}, "limit"}));
  auto none = load_agent_run_facts(db, "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  set("a", "coding_json = X'00'");  // a blob where text belongs fails, as the whole row does
  EXPECT_FALSE(load_agent_run_facts(db, "a"));
  EXPECT_FALSE(load_agent(db, "a"));
}

// The folders a sandboxed run keeps other agents out of must be those their whole records name.
TEST_F(AgentRows, AgentFolderRowsReadTheirColumnsAsTheWholeListDoes) {
  insert(fresh("b", 2));
  insert(fresh("a", 1));
  for (const char* assignment : {"extra_dirs = '[\"/x\",\"/y z\"]'", "extra_dirs = '{}'", "extra_dirs = '[\"/x\",2]'",
                                 "workspace = '', extra_dirs = '[]'"}) {
    set("a", assignment);
    auto whole = list_agent_rows(db);
    auto folders = list_agent_folder_rows(db);
    ASSERT_TRUE(whole && folders) << assignment;
    ASSERT_EQ(folders->size(), whole->size()) << assignment;
    for (std::size_t i = 0; i < whole->size(); ++i) {
      EXPECT_EQ((*folders)[i].id, (*whole)[i].id) << assignment;
      EXPECT_EQ((*folders)[i].workspace, (*whole)[i].workspace) << assignment;
      EXPECT_EQ((*folders)[i].extra_dirs, (*whole)[i].extra_dirs) << assignment;
    }
  }
  set("a", "extra_dirs = '[\"/x\"]'");
  EXPECT_EQ((*list_agent_folder_rows(db))[0].extra_dirs, std::vector<std::string>{"/x"});
  set("b", "workspace = X'00'");  // a blob where text belongs fails, as the whole list does
  EXPECT_FALSE(list_agent_folder_rows(db));
  EXPECT_FALSE(list_agent_rows(db));
}

TEST_F(AgentRows, AColumnOfTheWrongTypeFailsTheRowAndTheWholeList) {
  insert(fresh("a", 1));
  insert(fresh("b", 2));
  for (const char* assignment : {"input_tokens = 'many'", "name = CAST(X'FF' AS TEXT)", "section_id = 'x'",
                                 "cost_usd = 'free'", "collab = 1.5"}) {
    set("b", assignment);
    auto one = load_agent(db, "b");
    EXPECT_FALSE(one) << assignment;
    EXPECT_FALSE(list_agent_rows(db)) << assignment;
    EXPECT_TRUE(load_agent(db, "a"));
    set("b", "input_tokens = 0, name = 'B', section_id = NULL, cost_usd = 0, collab = 0");
  }
  set("b", "runs = 'x'");
  EXPECT_EQ(load_agent(db, "b").error().message, "Invalid column type Text at index: 12, name: runs");
  set("b", "runs = 0, cost_usd = 3");  // an integer cost is widened
  EXPECT_EQ(load("b").usage.cost_usd, 3.0);
}

TEST_F(AgentRows, RowReturningUpdatesGoThroughOneStatement) {
  insert(fresh("a", 1));
  auto st = db.prepare(fmt::format("UPDATE agents SET title = ?2 WHERE id = ?1 RETURNING {}", AGENT_COLUMNS));
  ASSERT_TRUE(st);
  auto updated = query_agent_row(*st, "a", "Chief");
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->title, "Chief");
  EXPECT_EQ(updated->mcp_server_ids, (std::vector<std::string>{"s0", "s2"}));
  st->reset();
  auto missing = query_agent_row(*st, "nobody", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_no_rows(missing.error()));
  st->reset();
  auto wrong = query_agent_row(*st, "a");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(is_no_rows(wrong.error()));
  EXPECT_EQ(wrong.error().message, "Wrong number of parameters passed to query. Got 1, needed 2");
}

}  // namespace
}  // namespace pellakin::agent
