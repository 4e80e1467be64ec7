#pragma once
// The user's stash entries that a sandboxed run dropped. git keeps the stash list as the reflog of
// `refs/stash`, which a run may write (its own `git stash` and `pop` must), so a run's `git stash
// drop` or `clear` takes the user's stashed work out of every list, untold: the commits stay in
// the object store until git's upkeep prunes them, found then by id alone. Nothing is put back (a
// `pop` may be what the user asked for): the chat names each with the command that stores it again.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::coding_git {

struct StashEntry {
  std::string id;       // the stash commit, as the reflog line names it
  std::string message;  // "On main: wip"
  bool operator==(const StashEntry&) const = default;
};

struct StashList {
  std::vector<StashEntry> entries;  // oldest first, as the file keeps them
  // Whether git would write the list where it names it (`logs/` and `logs/refs/` real folders,
  // `refs/stash` no link): a command to store an entry again is offered only then.
  bool plain = true;
};

// Only the lines within this many first bytes of `logs/refs/stash` are read.
inline constexpr std::size_t most_stash_log_bytes = 4 << 20;

// The stash list of the repository whose common git folder is `common_dir`, read from its reflog
// file without starting git and without following a link: empty where there is none, or where
// a link or pipe stands in for the file or its folders (then not plain), or where `refs/stash`
// (loose or packed) names no commit, as git then lists none; nothing without the folder.
std::optional<StashList> stash_list_in(const std::string& common_dir);

// The chat's sentence for the entries of `at_start` that `now` no longer holds; none when it holds
// them all. Entries the run stashed and dropped itself are not at the start, so never named.
std::optional<std::string> dropped_stash_sentence(const StashList& at_start, const StashList& now);

}  // namespace pellakin::coding_git
