#include "engine/src/turn/launch/hidden_from_runs.hpp"

#include <algorithm>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/sandbox/hidden_paths.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/turn/launch/launch.hpp"

namespace pellakin::turn {

namespace {

bool tree_shared(const std::string& here, const std::string& root) {
  if (root.empty()) return false;
  std::string canonical = sandbox::canonicalize_lenient(root);
  return sandbox::path_within(here, canonical) || sandbox::path_within(canonical, here);
}

// `folder`'s hidden paths under the walls of `agent`'s engine step in `walls_folder`, added.
Status add_hidden(core::Core& core, const agent::Agent& agent, const std::string& walls_folder,
                  const std::string& folder, std::vector<std::string>& out) {
  const std::vector<sandbox::StepWriter> writer = {step_writer(core, agent)};
  auto request = sandbox::engine_step_request(step_env(core), writer, walls_folder);
  if (!request || !*request) return {};
  auto view = sandbox::RunView::of(**request);
  if (!view) return failf("the sandbox's walls could not be read ({})", view.error());
  for (auto& path : view->hidden_below(folder)) out.push_back(std::move(path));
  return {};
}

}  // namespace

Result<std::vector<std::string>> hidden_from_runs(core::Core& core, const std::string& folder,
                                                  const std::string& agent_id) {
  const std::string here = sandbox::canonicalize_lenient(folder);
  auto agents = core.with_db([](sqlite::Database& db) { return agent::list_agent_rows(db); });
  if (!agents) return failf("The agents could not be read ({})", agents.error().message);
  std::vector<std::string> out;
  if (!agent_id.empty()) {
    auto it = std::find_if(agents->begin(), agents->end(), [&](const agent::Agent& a) { return a.id == agent_id; });
    if (it == agents->end()) return out;
    if (auto added = add_hidden(core, *it, sandbox::canonicalize_lenient(it->workspace), here, out); !added)
      return std::unexpected(added.error());
    return out;
  }
  // Thread worktrees: a thread's runs take the worktree as their workspace.
  std::vector<std::pair<std::string, std::string>> worktrees;
  auto listed = core.with_db([&](sqlite::Database& db) -> Status {
    auto st = db.prepare("SELECT agent_id, worktree_path FROM threads WHERE worktree_path IS NOT NULL");
    if (!st) return fail(st.error().message);
    while (true) {
      auto more = st->step();
      if (!more) return fail(more.error().message);
      if (!*more) return {};
      auto owner = st->opt_text(0);
      auto path = st->opt_text(1);
      if (owner && path) worktrees.emplace_back(*owner, *path);
    }
  });
  if (!listed) return failf("The agents could not be read ({})", listed.error());
  for (const auto& agent : *agents) {
    bool shares = tree_shared(here, agent.workspace);
    for (const auto& extra : agent.extra_dirs) shares = shares || tree_shared(here, extra);
    if (shares)
      if (auto added = add_hidden(core, agent, here, here, out); !added) return std::unexpected(added.error());
    for (const auto& [owner, tree] : worktrees) {
      if (owner != agent.id || !tree_shared(here, tree)) continue;
      agent::Agent thread_run = agent;
      thread_run.workspace = sandbox::canonicalize_lenient(tree);
      if (auto added = add_hidden(core, thread_run, thread_run.workspace, here, out); !added)
        return std::unexpected(added.error());
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace pellakin::turn
