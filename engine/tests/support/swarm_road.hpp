#pragma once
// The road of the swarm's end-to-end tests: a served engine whose claude agent works in worktree
// threads of a real repository, with the helpers that read its jobs and notes.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::e2e {

// An agent with coding on, worktree mode and three parallel runs, its repository with one
// commit, and a parent thread with a ready worktree.
struct SwarmRoad {
  explicit SwarmRoad(const std::string& scenario, const std::map<std::string, std::optional<std::string>>& env = {})
      : road(scenario, env) {}

  bool set_up(Json extra_coding = Json::object()) {
    if (!road.ready()) return false;
    agent = road.add_agent("Mia");
    repo = testing::make_owner_repo(road.folder("ws-Mia"));
    Json coding = {{"enabled", true}, {"workspaceMode", "worktree"}, {"parallelRuns", 3}, {"setupAsync", false}};
    for (const auto& [k, v] : extra_coding.items()) coding[k] = v;
    if (!road.rpc("set_agent_coding", Json{{"agentId", agent}, {"coding", coding}})) return false;
    auto made = road.rpc("create_thread", Json{{"agentId", agent}, {"title", "Main work"}});
    if (!made) return false;
    parent = (*made)["id"].get<int64_t>();
    auto ws = road.rpc("worktree_create", Json{{"threadId", parent}});
    if (!ws) return false;
    worktree = (*ws)["workspace"]["path"].get<std::string>();
    branch = (*ws)["workspace"]["branch"].get<std::string>();
    return true;
  }

  int64_t send(int64_t thread, const std::string& text) {
    auto task = road.rpc("send_message", Json{{"agentId", agent}, {"content", text}, {"threadId", thread}});
    return task ? (*task)["id"].get<int64_t>() : -1;
  }

  // Asks the parent thread to split its work and waits for that turn: its end state, or "not sent".
  std::string run_split() {
    int64_t task = send(parent, "Split this into two jobs");
    return task > 0 ? road.wait_task_end(task) : "not sent";
  }

  // The spawn tool's answer as the agent got it.
  Json spawn_answer() {
    auto record = road.wait_fake_record("mcp_client");
    if (!record) return Json();
    const Json& results = (*record)["mcp_client"]["results"];
    if (!results.is_array() || results.empty()) return (*record)["mcp_client"];
    auto text = results[0]["content"][0]["text"].get<std::string>();
    return Json{{"isError", results[0].value("isError", false)}, {"text", text}};
  }

  // Waits (a generous guard) until the query's integer answer is `want`; the last answer.
  int64_t wait_value(const std::string& sql, int64_t want) {
    int64_t got = -1;
    auto conn = road.db();
    for (int i = 0; i < 3000 && got != want; ++i) {
      got = testing::ClaudeServe::sql_value(conn, sql);
      if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

  std::vector<int64_t> job_ids() {
    std::vector<int64_t> ids;
    auto db = road.db();
    auto st = db.query("SELECT child_id FROM swarm_children WHERE parent_id = ?1 ORDER BY child_id", parent).value();
    while (st.step().value()) ids.push_back(st.int64(0));
    return ids;
  }

  std::string swarm_integrate_reply() {
    Json reply = road.rpc_reply("swarm_integrate", Json{{"agentId", agent}, {"threadId", parent}});
    return reply.value("ok", false) ? json::write(reply["result"]) : "error: " + reply.value("error", std::string());
  }

  testing::ClaudeServe road;
  std::string agent;
  std::filesystem::path repo;
  int64_t parent = 0;
  std::string worktree;
  std::string branch;
};

}  // namespace pellakin::e2e
