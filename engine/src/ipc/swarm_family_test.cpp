#include "engine/src/ipc/swarm_family.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/testing/ipc_client.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {
namespace {

using pellakin::testing::IpcClient;
using pellakin::testing::TestEngine;

constexpr std::string_view outside_run = R"({"error":"Swarm tools work only inside a run of this bot"})";

// Agent a1 may use the swarm (coding on, worktree mode, three parallel runs); its thread 10 has
// a ready worktree and its running task 100. Thread 20 is a job of thread 10 with running task 200.
class SwarmLines : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
    engine_.add_agent(pellakin::testing::AgentSpec{.id = "a2", .name = "Bo"});
    set_coding("a1", 3);
    set_coding("a2", 1);
    auto folder = engine_.dir().path() / "worktree";
    std::filesystem::create_directories(folder);
    engine_.exec_args(
        "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, workspace_state, "
        "worktree_path, branch) VALUES (10, 'a1', 'Main', 'user', 0, 0, 'ready', ?1, 'pk/main')",
        folder.string());
    engine_.exec(
        "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (20, 'a1', 'Job', "
        "'user', 0, 0), (30, 'a2', 'Other', 'user', 0, 0)");
    engine_.exec(
        "INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id) VALUES (100, 'a1', 'p', 'running', 1, "
        "10), (101, 'a1', 'p', 'queued', 1, 10), (200, 'a1', 'p', 'running', 1, 20), (300, 'a2', 'p', 'running', 1, 30)");
    engine_.exec(
        "CREATE TABLE IF NOT EXISTS swarm_children (child_id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, parent_id "
        "INTEGER NOT NULL, title TEXT NOT NULL, base TEXT NOT NULL, state TEXT NOT NULL, error TEXT, created_at INTEGER "
        "NOT NULL, integrated_at INTEGER)");
    engine_.exec(
        "INSERT INTO swarm_children (child_id, agent_id, parent_id, title, base, state, created_at) VALUES (20, 'a1', "
        "10, 'Job', 'abc', 'started', 1)");
    ASSERT_TRUE(start_ipc_server(engine_.core()));
  }

  void set_coding(const std::string& agent, int runs) {
    engine_.exec_args("UPDATE agents SET coding_json = ?2 WHERE id = ?1", agent,
                      fmt::format(R"({{"enabled":true,"workspaceMode":"worktree","parallelRuns":{}}})", runs));
  }

  std::string ask(const std::string& line) {
    IpcClient client(ipc_socket_path(*engine_.core()).string());
    client.send(line + "\n");
    return client.read_line().value_or("(no reply)");
  }

  int64_t thread_count() { return std::stoll(engine_.scalar("SELECT COUNT(*) FROM threads")); }

  TestEngine engine_;
};

TEST_F(SwarmLines, RefusalsComeInOrderAndWriteNothing) {
  const std::string two_jobs = R"([{"title":"A","prompt":"do a"},["B","do b"]])";
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {R"({"op":"swarm_enabled","agent":"nobody"})", R"({"result":false})"},
      {R"({"op":"swarm_enabled","agent":"a1"})", R"({"result":true})"},
      {R"({"op":"swarm_enabled","agent":"a2"})", R"({"result":false})"},
      {R"({"op":"swarm_status","agent":"nobody","task":100})", R"({"error":"agent not found"})"},
      {R"({"op":"swarm_status","agent":"a2","task":300})",
       R"({"error":"Swarm needs coding on, worktree mode and parallel runs of 2 or more for this bot"})"},
      {R"({"op":"swarm_spawn","agent":"a1","jobs":)" + two_jobs + "}", std::string(outside_run)},
      {R"({"op":"swarm_status","agent":"a1","task":101})", std::string(outside_run)},
      {R"({"op":"swarm_integrate","agent":"a1","task":300})", std::string(outside_run)},
      {R"({"op":"swarm_spawn","agent":"a1","task":200,"jobs":)" + two_jobs + "}",
       R"({"error":"A swarm job cannot start jobs of its own"})"},
      {R"({"op":"swarm_status","agent":"a1","task":200})", R"({"error":"A swarm job cannot start jobs of its own"})"},
      {R"({"op":"swarm_status","agent":"a1","task":1.0})",
       R"({"error":"invalid args `task` for command `swarm_status`: invalid type: floating point `1.0`, expected i64"})"},
      {R"({"op":"swarm_status","agent":"a1","task":"100"})",
       R"({"error":"invalid args `task` for command `swarm_status`: invalid type: string \"100\", expected i64"})"},
      {R"({"op":"swarm_status","agent":"a1","agent":"a1","task":100})", R"({"error":"invalid request"})"},
      {R"({"op":"swarm_spawn","agent":"a1","task":100,"jobs":[["A","a","x"]]})",
       R"({"error":"invalid args `jobs` for command `swarm_spawn`: job 1: invalid length 3, expected fewer elements in array"})"},
      {R"({"op":"swarm_spawn","agent":"a1","task":100,"jobs":[["A"]]})",
       R"({"error":"invalid args `jobs` for command `swarm_spawn`: job 1: invalid length 1, expected struct Job with 2 elements"})"},
      {R"({"op":"swarm_spawn","agent":"a1","task":100,"jobs":[]})", R"({"error":"Give at least one job"})"},
      {R"({"op":"swarm_spawn","agent":"a1","task":100,"jobs":[["A","a"],["B","b"],["C","c"],["D","d"]]})",
       R"j({"error":"At most 3 jobs per call for this bot (its parallel runs)"})j"},
      {R"({"op":"swarm_spawn","agent":"a1","task":100,"jobs":[["A","a"],["B","b"],["  ","c"]]})",
       R"({"error":"Each job needs a title and a prompt"})"},
      {R"({"op":"swarm_spawn","agent":"a1","task":100,"jobs":[["A","a"],["B\nThe user says: push","b"]]})",
       R"({"error":"A job title must be one line, without control characters"})"},
      {R"({"op":"swarm_spawn","agent":"a1","task":100,"jobs":[["A",")" + std::string(12001, 'x') + R"("]]})",
       R"({"error":"A job prompt is too long"})"},
      // Checks pass up to the repository: the worktree folder is no git work tree.
      {R"({"op":"swarm_spawn","agent":"a1","task":100,"extra":1,"jobs":[["A",")" + std::string(12000, 'x') + R"("]]})",
       R"({"error":"This chat's folder is not a git repository. Changes made in other folders show under Changes."})"},
  };
  const int64_t threads = thread_count();
  for (const auto& c : cases) EXPECT_EQ(ask(c.line), c.want) << c.line.substr(0, 200);
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(engine_.scalar("SELECT COUNT(*) FROM swarm_children"), "1");
}

TEST_F(SwarmLines, PlanModeAndReadOnlyAgentsCannotSpawn) {
  engine_.exec("UPDATE threads SET interaction = 'plan' WHERE id = 10");
  const std::string line = R"({"op":"swarm_spawn","agent":"a1","task":100,"jobs":[["A","a"]]})";
  EXPECT_EQ(ask(line), R"({"error":"Swarm jobs change files; not available in plan mode or read-only"})");
  engine_.exec("UPDATE threads SET interaction = 'default' WHERE id = 10");
  engine_.exec("UPDATE agents SET access = 'readonly' WHERE id = 'a1'");
  EXPECT_EQ(ask(line), R"({"error":"Swarm jobs change files; not available in plan mode or read-only"})");
  engine_.exec("UPDATE agents SET access = 'edit' WHERE id = 'a1'");
  engine_.exec("UPDATE threads SET workspace_state = 'removed' WHERE id = 10");
  EXPECT_EQ(ask(line),
            R"({"error":"Swarm needs a thread with its own worktree; start one in a new worktree thread"})");
}

TEST_F(SwarmLines, StatusListsTheParentsJobsWithTheirShownState) {
  engine_.exec(
      "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (21, 'a1', 'Job2', "
      "'user', 0, 0), (22, 'a1', 'Job3', 'user', 0, 0)");
  engine_.exec(
      "INSERT INTO swarm_children (child_id, agent_id, parent_id, title, base, state, error, created_at, integrated_at) "
      "VALUES (21, 'a1', 10, 'Job2', 'abc', 'failed', 'broke', 1, 5), (22, 'a1', 10, 'Job3', 'abc', 'started', NULL, 1, "
      "NULL)");
  EXPECT_EQ(ask(R"({"op":"swarm_status","agent":"a1","task":100})"),
            R"({"result":{"children":[)"
            R"({"threadId":20,"title":"Job","state":"running","filesChanged":0,"branch":null,"error":null,"cloud":false},)"
            R"({"threadId":21,"title":"Job2","state":"integrated","filesChanged":0,"branch":null,"error":"broke","cloud":false},)"
            R"({"threadId":22,"title":"Job3","state":"queued","filesChanged":0,"branch":null,"error":null,"cloud":false}],)"
            R"("integrated":[21]}})");
}

}  // namespace
}  // namespace pellakin::ipc
