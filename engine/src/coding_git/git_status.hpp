#pragma once
// The git state of a chat's folder: whether it is a work tree (with the options that keep the
// repository's own content filters from running), and its status record, shared among callers
// that ask within the same second.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/lfs_store.hpp"

namespace pellakin::coding_git {

inline constexpr std::string_view not_a_git_folder =
    "This chat's folder is not a git repository. Changes made in other folders show under Changes.";

struct StatusFile {
  std::string path;
  std::optional<std::string> old_path;
  char index = '.';
  char worktree = '.';
  int64_t add = 0;
  int64_t del = 0;
  bool binary = false;
  // The submodule (a nested repository the top tracks as a gitlink) whose file this is, the path
  // then running through it ("lib/lib.txt" of "lib"); none for the top's own files.
  std::optional<std::string> submodule;
  bool operator==(const StatusFile&) const = default;
};

struct GitStatus {
  bool is_repo = false;
  std::optional<std::string> branch;
  bool detached = false;
  std::optional<std::string> upstream;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<StatusFile> files;
  bool truncated = false;
  bool clean = false;
  bool merging = false;
  // A cherry-pick git stopped in (its CHERRY_PICK_HEAD), which refuses a commit of chosen files;
  // not part of the record.
  bool picking = false;
  // Whether git named where the heads of a merge and a cherry-pick lie, so that `merging` and
  // `picking` say what is there; not part of the record.
  bool heads_known = false;
  // The file where git keeps a merge's other heads, absolute, where git named it; not part of the
  // record.
  std::string merge_head_file;
  bool gh_ready = false;
  std::optional<std::string> head;
  // What a Commit of every file records as a nested repository's commit in place of its files
  // (a gitlink): the index's gitlinks, and the nested repositories among the untracked entries.
  std::vector<std::string> gitlinks;
  // Why git could not be asked (it could not start, or ran too long); not part of the record.
  std::optional<std::string> error;
  bool operator==(const GitStatus&) const = default;
};

inline constexpr std::size_t max_status_files = 500;

// isRepo, branch, detached, upstream, ahead, behind, files, truncated, clean, merging, ghReady, head,
// gitlinks.
Json git_status_json(const GitStatus& status);

// The filter overrides of a folder inside a git work tree, else not_a_git_folder. For a press
// (`look`), also its refusal where git-lfs's store holds a link a run may have left
// (check_lfs_store), the store walked once for both.
rt::Task<Result<std::vector<std::string>>> check_git_folder(std::string folder,
                                                            LfsStoreLook look = LfsStoreLook::reader);
// check_git_folder for a press, with the common git folder (absolute) and the work tree's top
// (canonical) its one question named; the top is empty where git's answer could not be read so
// (a path with a line break), and the press then asks for it.
struct PressFolder {
  std::vector<std::string> leading;
  std::string common_dir;
  std::string top;
};
rt::Task<Result<PressFolder>> check_press_folder(std::string folder);

// The folder's status; the empty record when it is no work tree or git fails (with the error
// when git could not be asked at all). A gitlink whose nested repository's commit is no longer the
// one the index records is one of the files, and so are the changed files inside each nested
// repository the engine reads (nested_checkouts), after the top's. Unless `fresh`, a status computed less than a second ago
// is reused. `leading`: the folder's pins as check_git_folder read them in the same step of the
// engine's, with nothing of a run's or a hook's run since (else they are read again);
// `index_listing`: the index's `ls-files -s -z` in `folder` with them, read in that step with
// nothing written since.
rt::Task<GitStatus> git_status_porcelain(std::string folder, bool fresh,
                                         std::optional<std::vector<std::string>> leading = std::nullopt,
                                         std::optional<std::string> index_listing = std::nullopt);

// The status a press (a Commit, a Push) leaves for the app, after its writes: the pins read again
// (a commit's staging may have changed the index's `.lfsconfig`, a hook the configuration), but
// not where git stands, which no press changes.
rt::Task<GitStatus> status_after_press(std::string folder);

}  // namespace pellakin::coding_git
