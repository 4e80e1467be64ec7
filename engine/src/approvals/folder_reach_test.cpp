#include "engine/src/approvals/folder_reach.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/src/core/agents.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::approvals {
namespace {

using pellakin::testing::TestEngine;

// A walled run's message starts a walled agent's turn at once only where every folder that agent
// writes lies in one the sender's runs write; a sender working in worktrees writes its chat's
// worktree, not its workspace, and a receiver working in worktrees writes its chats' worktrees;
// an agent's own later turns and a sender the owner already let
// reach further are not asked again.
TEST(WalledFolders, AWalledSenderGainsTheFoldersOfAnAgentWorkingOutsideItsOwn) {
  TestEngine engine;
  const std::string top = engine.dir().path().string();
  struct Folders {
    const char* id;
    std::string workspace;
    std::string extra;  // a JSON list
    const char* mode;
  };
  const Folders agents[] = {
      {"sender", top + "/x", "[\"" + top + "/shared\"]", "project"},
      {"inside", top + "/x/sub", "[]", "project"},
      {"beside", top + "/y", "[]", "project"},
      {"extra-out", top + "/x/sub", "[\"" + top + "/z\"]", "project"},
      {"extra-in", top + "/shared/deep", "[\"" + top + "/x/a\"]", "project"},
      {"looks-alike", top + "/xx", "[]", "project"},
      {"trees", top + "/x", "[]", "worktree"},
      {"trees-inside", top + "/x/sub", "[]", "worktree"},
      {"trees-fresh", top + "/x/sub", "[]", "worktree"},
      {"at-home", std::string(std::getenv("HOME")) + "/proj", "[]", "project"},
  };
  for (const auto& a : agents) {
    engine.add_agent(pellakin::testing::AgentSpec{.id = a.id, .name = a.id});
    engine.exec(std::string("UPDATE agents SET workspace = '") + a.workspace + "', extra_dirs = '" + a.extra +
                "', coding_json = '{\"enabled\":true,\"sandbox\":true,\"workspaceMode\":\"" + a.mode +
                "\"}' WHERE id = '" + a.id + "'");
  }
  // A chat's worktree lies where the engine makes worktrees, outside the sender's folders.
  engine.exec("INSERT INTO threads (agent_id, title, title_source, created_at, updated_at, workspace_state, "
              "worktree_path) VALUES ('trees-inside', 'w', 'user', 1, 1, 'ready', '" + top + "/worktrees/w1')");
  auto agent = [&](const char* id) { return *core::get_agent(*engine.core(), id); };
  const RunReach walled{reads_home | ssh_agent, false};
  auto gained = [&](const char* from, const char* to, RunReach own) {
    const auto sender = agent(from);
    return int{gained_through(*engine.core(), own, &sender, agent(to), walled)};
  };
  struct Case {
    const char* from;
    const char* to;
    int gained;
  };
  const Case cases[] = {{"sender", "inside", 0},
                        {"sender", "beside", other_folders},
                        {"sender", "extra-out", other_folders},
                        {"sender", "extra-in", 0},
                        {"sender", "looks-alike", other_folders},
                        {"sender", "sender", 0},
                        {"trees", "sender", other_folders},
                        {"sender", "trees-inside", other_folders},
                        {"sender", "trees-fresh", 0},
                        {"inside", "sender", other_folders}};
  for (const auto& c : cases) EXPECT_EQ(gained(c.from, c.to, walled), c.gained) << c.from << " -> " << c.to;
  // Walls that write the home on the host write every folder in it.
  EXPECT_EQ(gained("sender", "at-home", walled), int{other_folders});
  EXPECT_EQ(gained("sender", "at-home", RunReach{writes_home | reads_home | ssh_agent, false}), 0);
  EXPECT_EQ(gained("sender", "beside", RunReach{writes_home | reads_home | ssh_agent, false}), int{other_folders});
  // Allowed once, or a sender without walls: nothing more to ask.
  EXPECT_EQ(gained("sender", "beside", RunReach{reads_home | ssh_agent | other_folders, false}), 0);
  EXPECT_EQ(gained("sender", "beside", RunReach{kEveryGrant, false}), 0);
  // A sender that is gone: its folders are unknown.
  EXPECT_EQ(int{gained_through(*engine.core(), walled, nullptr, agent("inside"), walled)}, int{other_folders});
}

}  // namespace
}  // namespace pellakin::approvals
