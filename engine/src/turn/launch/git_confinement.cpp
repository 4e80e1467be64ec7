#include "engine/src/turn/launch/git_confinement.hpp"

#include <fmt/format.h>

#include <map>
#include <variant>
#include <vector>

#include "engine/src/core/agents.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/turn/launch/launch.hpp"

namespace pellakin::turn {

namespace {

// Agent id -> the worktrees its threads work in.
std::map<std::string, std::vector<std::string>> thread_worktrees(core::Core& core) {
  return core.with_reader([](sqlite::Database& db) {
    std::map<std::string, std::vector<std::string>> out;
    auto st = db.prepare("SELECT agent_id, worktree_path FROM threads WHERE worktree_path IS NOT NULL");
    if (!st) return out;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      auto agent = st->opt_text(0);
      auto path = st->opt_text(1);
      if (agent && path) out[*agent].push_back(*path);
    }
    return out;
  });
}

// Whether a run may write somewhere git in `folder` reads or writes: a root that holds the
// folder, or one inside it (git's walk of the work tree reaches what the run left there).
bool shares_tree(const std::string& folder, const std::string& root) {
  if (root.empty()) return false;
  std::string canonical = sandbox::canonicalize_lenient(root);
  return sandbox::path_within(folder, canonical) || sandbox::path_within(canonical, folder);
}

}  // namespace

Result<std::optional<process::Command>> git_confinement(core::Core& core, const std::string& folder,
                                                        const std::string& program,
                                                        const std::vector<std::string>& also) {
  const std::string here = sandbox::canonicalize_lenient(folder);
  auto agents = core::list_agents_locked(core);
  // Without the records nothing says which runs may write here: git does not start.
  if (!agents) return failf("The agents could not be read ({}): git was not run", agents.error());
  std::map<std::string, std::vector<std::string>> worktrees;
  bool worktrees_read = false;
  for (const auto& agent : *agents) {
    bool writes = shares_tree(here, agent.workspace);
    for (const auto& extra : agent.extra_dirs) writes = writes || shares_tree(here, extra);
    if (!writes) {
      if (!worktrees_read) worktrees = thread_worktrees(core), worktrees_read = true;
      if (auto it = worktrees.find(agent.id); it != worktrees.end())
        for (const auto& w : it->second) writes = writes || shares_tree(here, w);
    }
    if (!writes) continue;
    agent::Agent walled = agent;
    walled.extra_dirs.insert(walled.extra_dirs.end(), also.begin(), also.end());
    sandbox::WallVerdict verdict;
    auto placement = script_sandbox(core, walled, here, &verdict);
    if (auto* inside = std::get_if<sandbox::Sandboxed>(&placement)) {
      process::Command command = sandbox::sandbox_command(inside->program, program, inside->profile);
      // The ssh agent reaches git where it reaches the agent's own runs: not in home-folder mode.
      if (verdict.kind == sandbox::WallVerdict::Kind::Connector && verdict.mode == 4) command.env_remove("SSH_AUTH_SOCK");
      return command;
    }
    if (auto* blocked = std::get_if<sandbox::Blocked>(&placement))
      return failf("sandbox unavailable ({}): git was not run", blocked->text);
  }
  return std::optional<process::Command>{};
}

}  // namespace pellakin::turn
