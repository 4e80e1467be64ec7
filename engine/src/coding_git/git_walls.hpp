#pragma once
// Where the engine's own git runs: as its own step under the write walls of a sandboxed run that
// may write the folder (git then writes nowhere the run could not, whatever links the run left),
// else as the engine's own child; and where code a run could have written (its hooks) runs. The engine states register at opening; their records say which runs
// may write which folders.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::coding_git {

// Makes the engine state's walls count for the engine's git while the state lives.
void watch_git_walls(const core::CorePtr& core);

// The command that starts `program` in `folder` where a sandboxed run may write it, as `place`
// says (core::GitPlace): as the engine's own step, seeing every file and writing only where that
// run may and in what the place grants (the engine's checkpoint folder, the user's GnuPG folder
// with its agent's socket folder, and the folders of `also`: what the command makes, removes or
// is granted); as a run's step, inside that run's walls with nothing besides. What the place gives
// of the environment (the user's agents among it) is the caller's: give_place_environment.
// Nothing when no watched state has such a run; the reason when nothing must start. With no `program`, only whether such a run is there:
// a stand-in command, no walls built.
Result<std::optional<process::Command>> git_walls_command(const std::string& folder, const std::string& program,
                                                          const core::GitPlace& place,
                                                          const std::vector<std::string>& also = {});
// The same with the layer of the home those walls keep its writes there in (a hook's step says
// what it wrote there).
Result<std::optional<core::GitWalls>> git_walls(const std::string& folder, const std::string& program,
                                                const core::GitPlace& place, const std::vector<std::string>& also = {});

// The existing paths at or below `folder` that the walls of a sandboxed run that may write its
// tree hide from it (core::Core::hidden_from_runs of every watched state): what the engine's
// steps that see every file never hand a run.
Result<std::vector<std::string>> hidden_from_runs(const std::string& folder);

// The checkout the engine's git takes for `folder`: the record of the chosen folder or thread
// worktree that holds it (the innermost), as long as the tree's files still say the same.
// Nothing when no watched state recorded a checkout holding it (git finds the checkout itself).
// The sentence when the tree's git folder is not the recorded one.
Result<std::optional<agent::GitRecord>> recorded_checkout(const std::string& folder);

// Whether `path` lies in the git folder of a checkout the engine recorded when the folder was
// chosen (or made as a thread's worktree): the user's, held from every run's writes.
bool in_users_git_folder(const std::string& path);

// The recorded checkout of `folder` when its own git folder is the user's (recorded when the
// folder was chosen): the user's conditional includes may name it.
std::optional<agent::GitRecord> users_checkout(const std::string& folder);

// `search_path` without the folders that lie in a folder of any agent (a workspace, an extra
// folder, a thread's worktree), whether they exist or not: a run could make one and put a
// program there that the engine would start with the user's authority. Relative and empty
// entries are left out too: they name a folder of the program's working folder.
std::string outside_agent_folders(std::string_view search_path);

// The same over given records, for tests and the lookup above.
Result<std::optional<agent::GitRecord>> checkout_from_records(const std::string& folder,
                                                              const std::vector<agent::FolderGit>& records);

}  // namespace pellakin::coding_git
