#pragma once
// Repositories a run makes below its folder. While the turn that makes one runs, nothing holds
// its configuration, so the run may name programs there (`core.fsmonitor`, a filter, a pager)
// that the user's own `git status`, `git diff` or `git add -A` in the workspace would start
// outside the walls: git looks into a nested repository it tracks as a gitlink, and into the
// top's own. After each turn the engine takes those keys out of the configuration of every git
// folder the turn made, and says so in the chat.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// The git folders below `root` at any depth (the root's own `.git` among them), with those inside
// them (their submodules' under `modules`, their worktrees' under `worktrees`), canonical.
std::vector<std::string> git_folders_below(const std::string& root);
// The same, its search promised at once to every walls of `root` built until its run starts and
// carried out by the first to ask (this listing when awaited, or those walls): the listing may
// run beside steps that build those walls.
rt::Task<Result<std::vector<std::string>>> listing_git_folders_below(const std::string& root);

// The git folders inside `listed` (their submodules', their worktrees') as a turn's start had
// them, for a start stored without them: those there now but one made since `since` (seconds,
// the turn's start; where the file system keeps no birth time, or with no `since`, every one).
std::vector<std::string> inner_git_folders_at_start(const std::vector<std::string>& listed,
                                                    std::optional<int64_t> since);

struct MadeRepositories {
  std::vector<std::string> lines;        // the chat's
  std::vector<std::string> git_folders;  // the git folders made, canonical
};

// For every git folder below `root` that `before` (git_folders_below at the turn's start) did not
// hold (also one a gitfile below `root` names, or its `commondir`, where git would take it for a
// git folder) and whose configuration is none of the user's own: the keys
// sandbox::program_naming_key and sandbox::hiding_key take, taken out of its `config` and
// `config.worktree` (rewritten beneath `root`, never through a link, and a link in their place
// removed; `scratch` is a private folder of the engine's for the copy git edits). The chat's line
// for each repository that had any, and for one whose `info/exclude` or `info/attributes` holds
// lines (which no tracked file shows). The same of a worktree the turn added to a repository of
// `before` (its `config.worktree`, which git reads where the user's configuration turns worktree
// settings on), from `since` (seconds, the turn's start) where given. A git folder outside `root`
// that a gitfile below it names is held so too where it was made since within `run_roots` (the
// run's, in an extra folder of its own, the agent's extra folders); an older one, or one made
// elsewhere (the user's clone meanwhile), whose configuration changed since is told.
rt::Task<MadeRepositories> hold_made_repositories(std::string root, std::vector<std::string> before,
                                                  std::filesystem::path scratch,
                                                  std::optional<int64_t> since = std::nullopt,
                                                  std::vector<std::string> run_roots = {});

}  // namespace pellakin::coding_git
