#pragma once
// The nested repositories a checkout tracks as gitlinks (its submodules, or a repository a run made
// and staged), and the engine's git pointed at one of them. git's own way in follows the nested
// `.git` wherever it leads; ours takes only a git folder where the user's layout puts one: a `.git`
// folder in place, or the folder of the checkout's own `modules` that a submodule's gitfile names.
// The git folder, the work tree and the repository are named outright, so no `commondir` or
// `core.worktree` there is followed.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/command_output.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

struct NestedCheckout {
  std::string path;       // from the top, as the index names it
  std::string work_tree;  // the top joined with `path`
  std::string git_dir;    // canonical
  std::string common_dir;  // a worktree's repository; empty: git_dir itself
  bool operator==(const NestedCheckout&) const = default;
};

// The gitlinks of `ls_files_z` (`ls-files -s -z` of the checkout at `top`) whose nested repository
// the engine reads: every folder on the way a real one, and its `.git` a folder (not a link) or a
// gitfile naming a folder in the `modules` of one of `git_folders` (the checkout's own git folder
// and its repository's).
std::vector<NestedCheckout> nested_checkouts_of(const std::string& top, const std::vector<std::string>& git_folders,
                                                std::string_view ls_files_z);

// The repositories below `folder` that `git_folders` shows (canonical git folders, as
// made_repositories lists them): each `.git` folder but the folder's own, and each worktree of
// one of them whose checkout lies below `folder` too, in a work tree reached through real folders
// only.
std::vector<NestedCheckout> nested_repositories_in(const std::string& folder, const std::vector<std::string>& git_folders);

// The same as nested_checkouts_of for the checkout at `top` (its top folder), asked of git; `index_z`, when given, is its
// `ls-files -s -z` listing already read.
rt::Task<Result<std::vector<NestedCheckout>>> nested_checkouts(std::string top, std::vector<std::string> leading,
                                                               std::optional<std::string> index_z = std::nullopt);

// `command`, made by the git runner for the checkout at the top (its walls, its refusals), pointed
// at `nested`: its git folder, work tree and repository named, started in its work tree.
void aim_at_nested(process::Command& command, const NestedCheckout& nested);

// The leading options for git in `nested`, as repository_filter_config gives them for a checkout;
// where a run may change the nested folder, every filter driver its own configuration sets
// anything of is off too. Nothing when git could not answer.
rt::Task<std::optional<std::vector<std::string>>> nested_filter_config(std::string top, NestedCheckout nested);

// git_output (a read) in `nested`, with `leading` from nested_filter_config.
rt::Task<Result<process::CommandOutput>> nested_git_output(std::string top, NestedCheckout nested,
                                                           std::vector<std::string> leading,
                                                           std::vector<std::string> args);

}  // namespace pellakin::coding_git
