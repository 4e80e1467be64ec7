#include "engine/src/turn/launch/git_walls.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/sandbox/check.hpp"

namespace pellakin::turn {

namespace {

std::string shown(const std::optional<agent::GitRecord>& git) { return git ? git->common_dir : "none"; }

}  // namespace

GitWalls git_walls(core::Core& core, const agent::Agent& agent, bool with_notice) {
  GitWalls out;
  auto recorded = core.with_db(
      [&](sqlite::Database& db) { return agent::recorded_git_for_folder(db, agent.id, agent.workspace); });
  if (!recorded) return out;
  std::vector<agent::FolderGit> all{recorded->workspace};
  all.insert(all.end(), recorded->extra_folders.begin(), recorded->extra_folders.end());
  for (const auto& f : all) {
    if (f.git) out.folders.push_back({f.folder, f.git->git_dir, f.git->common_dir});
  }
  if (!with_notice) return out;
  // Only the run's own folder is compared: its git folder is the one a run could have changed.
  const agent::FolderGit& own = recorded->workspace;
  auto now = agent::resolve_git_record(own.folder);
  const bool vouched = std::find(recorded->vouched.begin(), recorded->vouched.end(), own.folder) != recorded->vouched.end();
  if (now == own.git) return out;
  if (sandbox::note_notice_once("git-walls:" + agent.id, own.folder + "\n" + shown(now))) return out;
  // Chosen with none, and now a plain git folder at its top (the user's `git init`, or a run's):
  // the run works in it, and so do the chat's status and Commit, which take it as it stands.
  if (!own.git && !vouched && agent::vouched_git_record(own.folder)) {
    out.notice = fmt::format("{} had no git repository when it was chosen and holds one now ({}): this run works in "
                             "it with its configuration and hooks held, and the chat's status, Commit and Push use "
                             "it as it stands in the folder. To have it recorded as yours (its own work tree and "
                             "layout followed), choose the folder again: a new agent on it, or for an extra folder, "
                             "remove it and add it back.",
                             own.folder, shown(now));
    return out;
  }
  out.notice = vouched ? fmt::format("The git folder of {} was not recorded when the folder was chosen, and the engine "
                                     "cannot vouch for the one it names now ({}): this run gets {}. To use it, choose "
                                     "the folder again: a new agent on it, or for an extra folder, remove it and add it "
                                     "back.",
                                     own.folder, shown(now), own.git ? own.git->common_dir : "no git folder")
                       : fmt::format("The git folder of {} changed since the folder was chosen (now {}, recorded {}): "
                                     "this run gets only the recorded one. If the change is yours, "
                                     "choose the folder again: a new agent on it, or for an extra folder, remove it and "
                                     "add it back.",
                                     own.folder, shown(now), shown(own.git));
  return out;
}

}  // namespace pellakin::turn
