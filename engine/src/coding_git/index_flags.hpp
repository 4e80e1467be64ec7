#pragma once
// What the index holds that makes git pass over a file's changes in its status, diffs and
// `add -A`, which a run could write to keep a change out of the app's review, the checkpoints, the
// Commit and the user's own `git status`: the `skip-worktree` and `assume-unchanged` flags (a
// turn's new ones are taken back after it and said, one line each), and an entry's stat data,
// which git trusts where it matches the file (checked again after a turn where the turn changed
// the file).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"

namespace pellakin::coding_git {

struct FlaggedPath {
  std::string path;
  bool skip_worktree = false;  // else assume-unchanged
};

// The flags of the entries of an `ls-files -s -z --debug` listing (index_entries'), one for
// each flag an entry holds (both where it holds both).
std::vector<FlaggedPath> flagged_paths_of(std::string_view ls_files_debug);
// The entries of such a listing that hold either flag, in the listing's form with only each one's
// path and flags: what a turn's start keeps of its index where the whole listing is not kept (a
// turn cut off by a stop or crash). A sparse checkout flags most of its entries: their stat data
// is left out, so one whose flag went is put again whole.
std::string flagged_entries_of(std::string_view ls_files_debug);

// Each call below reads or writes the index of the checkout at `folder`, or, with `nested`, of that
// nested repository (git pointed at it by the checkout's walls).

// The index file as a look at it found it: any write since (git's rename of a new index in
// place, or a write into it) gives it a new identity or change time, which no program can set
// back. Taken only where the filesystem keeps change times of this machine's clock. A split
// index's shared files beside it are looked at too: git takes one by its name, never checking
// its content, so one rewritten in place changes the index with the index file as it was.
struct FileStamp {
  unsigned long long device = 0, inode = 0, size = 0;
  long long changed_sec = 0, changed_nsec = 0, modified_sec = 0, modified_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};
struct IndexFileStamp : FileStamp {
  std::vector<std::pair<std::string, FileStamp>> shared;  // by name
  bool operator==(const IndexFileStamp&) const = default;
};
std::optional<IndexFileStamp> index_file_stamp(const std::string& index_file);

// The index as a turn begins: its entries with their stat data and flags (`ls-files -s -z
// --debug`; empty where git cannot say), and the file as it was looked at right before they were
// listed.
struct IndexAtStart {
  std::string entries;
  std::optional<IndexFileStamp> file;
  std::string git_dir;  // the checkout's own git folder (absolute), as the same look named it; empty if none
};
rt::Task<std::string> index_entries(std::string folder, std::vector<std::string> leading,
                                    std::optional<NestedCheckout> nested = std::nullopt);
rt::Task<IndexAtStart> index_at_start(std::string folder, std::vector<std::string> leading,
                                      std::optional<NestedCheckout> nested = std::nullopt);

// The entries of such a listing alone, as `ls-files -s -z` lists them.
std::string plain_index_listing(std::string_view ls_files_debug);

// After a turn, given the index as it began (`at_start`): where the index was written since
// (its file no longer as `at_start` found it; without that look, changed since `since`, seconds;
// always when neither is given), the flags it holds now that `at_start`
// did not are cleared on files the work tree holds (a sparse checkout's skip-worktree entry has
// none), a chat line given for each; then each entry of a file changed since then (the file's
// change time, which no run can set back) or whose stat data differs from `at_start`'s is put
// again with its mode and object alone, so git reads the file once more instead of trusting
// stat data that a run may have copied from a changed file (the turn's, or the user's change from
// before it) onto the old entry. Entries still flagged, intent-to-add ones, conflicts and gitlinks
// are left as they are. What git trusts of the index beyond its entries is then dropped: the
// untracked cache (its listing of a folder's untracked files, which a run can keep from a new file
// by editing the index behind it), the fsmonitor's list of files that need no look (which a user's
// `core.fsmonitor` hook or daemon would trust for a file a run marked clean) and the cache tree (a
// folder's tree, which the Commit and git's status take over the entries: a run's names content
// the status never showed); git makes each again where the user's settings ask. An index the turn
// left as it was holds nothing of the turn's. A nested repository's lines name its paths from the
// checkout's top.
struct SettledIndex {
  std::vector<std::string> lines;  // the chat's, one for each flag taken back or left
  std::optional<std::string> top;  // the work tree's top, as git named it on the way
  std::optional<std::string> pack_folder;  // the repository's packs of objects, so named
  std::optional<std::string> git_dir;  // the checkout's own git folder (absolute), so named
};
rt::Task<SettledIndex> settle_index_after_turn(std::string folder, std::vector<std::string> leading,
                                               std::optional<int64_t> since, IndexAtStart at_start,
                                               std::optional<NestedCheckout> nested = std::nullopt);

// The `update-index -z --index-info` input for the entries of an `ls-files -s -z --debug` listing
// that `changed` (given the path from the top and the entry's stat data as listed) answers true
// for, within those rules.
std::string recheck_info(std::string_view ls_files_debug,
                         const std::function<bool(const std::string& path, std::string_view stat)>& changed);

// The `update-index -z --index-info` input that drops the cache tree of an index whose paths (from
// the top) are `paths`, every entry left as it is: removing a path that no entry has drops the
// record of the folder of that name, with all below it, and marks each folder above it to be made
// again; so one line for each folder at the top, or, where there is none, one for a name no entry
// has. `object_digits`: the length of the repository's object names.
std::string cache_tree_drop_info(const std::vector<std::string>& paths, std::size_t object_digits);

}  // namespace pellakin::coding_git
