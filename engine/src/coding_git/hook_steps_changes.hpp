#pragma once
// What the user's hooks changed of a Commit, told in its answer: the hooks may run code a run
// left in the agent's layer of the home (a hook framework's cache), so what they stage, amend or
// rewrite after the user looked at the changes is never committed unsaid, sandbox on or off.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.hpp"

namespace pellakin::coding_git {

// A tree's files as git lists them: each path with its mode and object ("100644 <oid>").
using TreeFiles = std::map<std::string, std::string, std::less<>>;

// The files of `git ls-files -s -z` (merged entries only) or of `git ls-tree -r -z`; none when
// the listing is not whole: it reached `cap`, the most of a git's output that is read, or does
// not end its last entry.
std::optional<TreeFiles> index_files(std::string_view ls_files_z, std::size_t cap = process::RunOptions{}.max_output);
std::optional<TreeFiles> tree_files(std::string_view ls_tree_z, std::size_t cap = process::RunOptions{}.max_output);

// What the press commits before any hook runs: the staged index, or of chosen paths (`chosen`,
// as the press was given them) the index's entries under them and HEAD's (`head`) elsewhere, as
// git's commit of paths takes them.
TreeFiles pressed_files(TreeFiles index, const TreeFiles& head, const std::optional<std::vector<std::string>>& chosen);

// The paths whose file differs between the two (added, removed or changed), in path order.
std::vector<std::string> changed_files(const TreeFiles& pressed, const TreeFiles& committed);

// Whether the message the hooks left differs from the user's by more than trailer lines added to
// its last paragraph (a Change-Id, a Signed-off-by: everyday hooks add those), or than the
// spacing git's trailer tools give a line ("Token: value", no blanks at a line's end).
bool message_rewritten(std::string_view users, std::string_view hooked);

// The commit ids of a `git rev-parse` (one a line) or of a `%P` (spaced).
std::vector<std::string> commit_ids(std::string_view listed);

// What the hooks changed of a Commit: the files that differ from what was pressed (none when the
// trees could not be listed whole), and whether they rewrote the message, added or replaced
// commits, or changed the heads a merge joins (git's MERGE_HEAD, which gives the commit its
// parents after the first).
struct ChangesByHooks {
  std::optional<std::vector<std::string>> files;
  bool message = false;
  bool commits = false;
  bool parents = false;
};

// The Commit's sentences for what the hooks changed, none when they changed nothing.
std::optional<std::string> hooks_changed_sentence(const ChangesByHooks& changes);

}  // namespace pellakin::coding_git
