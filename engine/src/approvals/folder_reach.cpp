#include "engine/src/approvals/folder_reach.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::approvals {
namespace {

void add_git(const agent::FolderGit& folder, std::vector<std::string>& out) {
  if (!folder.git) return;
  out.push_back(folder.git->git_dir);
  out.push_back(folder.git->common_dir);
}

bool works_in_worktrees(const agent::Agent& agent) {
  return agent.coding.enabled && agent.coding.workspace_mode == "worktree";
}

// The folders the agent's walled runs write on the host, as the engine recorded them; nothing
// where they could not be read. `own_workspace` false leaves the workspace itself out; true
// takes, for an agent working in worktrees, its chats' worktrees too, which its turns write.
std::optional<std::vector<std::string>> run_roots(sqlite::Database& db, const agent::Agent& agent,
                                                  bool own_workspace) {
  auto recorded = agent::recorded_git(db, agent.id);
  if (!recorded) return std::nullopt;
  std::vector<std::string> out;
  if (own_workspace) out.push_back(recorded->workspace.folder);
  add_git(recorded->workspace, out);
  for (const auto& extra : recorded->extra_folders) {
    out.push_back(extra.folder);
    add_git(extra, out);
  }
  if (own_workspace && works_in_worktrees(agent)) {
    auto st = db.query("SELECT worktree_path FROM threads WHERE agent_id = ?1 AND workspace_state = 'ready' AND "
                       "worktree_path IS NOT NULL",
                       agent.id);
    if (!st) return std::nullopt;
    for (;;) {
      auto step = st->step();
      if (!step) return std::nullopt;
      if (!*step) break;
      out.push_back(sandbox::canonicalize_lenient(st->text(0)));
    }
  }
  std::erase_if(out, [](const std::string& root) { return root.empty(); });
  return out;
}

}  // namespace

bool folders_within(sqlite::Database& db, const agent::Agent& sender, bool writes_home, const agent::Agent& receiver) {
  auto outer = run_roots(db, sender, !works_in_worktrees(sender));
  auto inner = run_roots(db, receiver, true);
  if (!outer || !inner) return false;
  if (const char* home = std::getenv("HOME"); writes_home && home && *home)
    outer->push_back(sandbox::canonicalize_lenient(home));
  return std::all_of(inner->begin(), inner->end(), [&](const std::string& root) {
    return std::any_of(outer->begin(), outer->end(),
                       [&](const std::string& folder) { return sandbox::path_within(root, folder); });
  });
}

uint8_t gained_through(core::Core& core, const RunReach& own, const agent::Agent* from,
                       const agent::Agent& receiver, const RunReach& theirs) {
  const uint8_t gained = reach_gained(own, theirs);
  // An agent's own later turns work in its own folders; a sender the owner let reach the
  // receiver's folders, or one without walls, is not asked about them again.
  if (!walled(own) || (own.grants & other_folders) || (gained & other_folders) || (from && from->id == receiver.id))
    return gained;
  const bool writes_home = own.grants & approvals::writes_home;
  const bool within =
      from && core.with_db([&](sqlite::Database& db) { return folders_within(db, *from, writes_home, receiver); });
  return within ? gained : static_cast<uint8_t>(gained | other_folders);
}

}  // namespace pellakin::approvals
