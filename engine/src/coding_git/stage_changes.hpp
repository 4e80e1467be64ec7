#pragma once
// Staging a work tree's changes as `git add -A` would, without git looking inside a nested
// repository: its look at a gitlink runs a status there, which reads that repository's own
// configuration (its filters among them). A gitlink takes the nested repository's HEAD as it
// stands, which git reads without running anything of it.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"

namespace pellakin::coding_git {

struct StageRequest {
  std::string folder;
  std::vector<std::string> leading;                          // options before the subcommand
  std::vector<std::pair<std::string, std::string>> env;      // GIT_INDEX_FILE and the like
  std::optional<std::vector<std::string>> paths;             // relative to the top folder; none: all
  std::chrono::milliseconds limit{20000};
  // A nested repository of the checkout at `folder` to stage in instead (nested_checkouts).
  std::optional<NestedCheckout> nested = std::nullopt;
  // The index's `ls-files -s -z` listing as the caller's step already read it with these options,
  // nothing written since: plan_staging takes it rather than asking git again.
  std::optional<std::string> index_listing = std::nullopt;
  // Where set, a file git cannot read is left as the index had it rather than failing the
  // staging (a checkpoint records what it can), and git's complaints about it are added here.
  std::string* unread_errors = nullptr;
};

// A file `git add --ignore-errors` could not take, and why (the system's error, where git said).
struct UnreadFile {
  std::string path;
  std::string why;
};
// The files git's error output names as not indexed, in its order, each once.
std::vector<UnreadFile> unread_files(std::string_view git_errors);
// The options of an `add` that goes on past a file it cannot read (it still ends with 1).
inline constexpr std::string_view kKeepGoingOption = "--ignore-errors";

// The pathspecs go to git on standard input, so any number of paths fits.
rt::Task<Result<void>> stage_changes(StageRequest request);

// What staging a request takes, found by reads alone (no start of the walls): the pathspecs of
// its `git add`, the gitlinks staged from their nested HEAD after it, and the paths below the
// folder that the walls hide from runs.
struct StagingPlan {
  std::string specs;  // NUL-terminated, for git's standard input
  std::vector<std::string> gitlinks;
  std::vector<std::string> hidden;
  std::string index_listing;  // the index's `ls-files -s -z`, as the plan read it
  // Whether one `git add` with kStageAllArgs and `specs` on its standard input stages it all, so
  // that a caller may run it in a step of its own making (git_script_command) with more gits.
  bool one_add() const { return gitlinks.empty() && hidden.empty(); }
};
inline constexpr std::array<std::string_view, 4> kStageAllArgs = {"add", "-A", "--pathspec-from-file=-",
                                                                  "--pathspec-file-nul"};
rt::Task<Result<StagingPlan>> plan_staging(StageRequest request);
// stage_changes is these two in turn.
rt::Task<Result<void>> carry_out_staging(StageRequest request, StagingPlan plan);

// The paths of the gitlinks in `ls-files -s -z` output.
std::vector<std::string> gitlink_paths(std::string_view ls_files_z);

// The gitlinks of `ls-files -s -z` or `ls-tree -r -z` output: each path with its commit.
std::vector<std::pair<std::string, std::string>> gitlink_entries(std::string_view listing_z);

// Whether `path` is one of `chosen` or lies below one of them.
bool chosen_path(std::string_view path, const std::vector<std::string>& chosen);

}  // namespace pellakin::coding_git
