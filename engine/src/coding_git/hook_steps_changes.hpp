#pragma once
// What the user's hooks changed of a Commit, told in its answer: the hooks may run code a run
// left in the agent's layer of the home (a hook framework's cache), so what they stage, amend or
// rewrite after the user looked at the changes is never committed unsaid, sandbox on or off.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::coding_git {

// A tree's files as git lists them: each path with its mode and object ("100644 <oid>").
using TreeFiles = std::map<std::string, std::string, std::less<>>;

// The files of `git ls-files -s -z` (merged entries only) or of `git ls-tree -r -z`.
TreeFiles index_files(std::string_view ls_files_z);
TreeFiles tree_files(std::string_view ls_tree_z);

// What the press commits before any hook runs: the staged index, or of chosen paths (`chosen`,
// as the press was given them) the index's entries under them and HEAD's (`head`) elsewhere, as
// git's commit of paths takes them.
TreeFiles pressed_files(TreeFiles index, const TreeFiles& head, const std::optional<std::vector<std::string>>& chosen);

// The paths whose file differs between the two (added, removed or changed), in path order.
std::vector<std::string> changed_files(const TreeFiles& pressed, const TreeFiles& committed);

// Whether the message the hooks left differs from the user's by more than trailer lines added to
// its last paragraph (a Change-Id, a Signed-off-by: everyday hooks add those).
bool message_rewritten(std::string_view users, std::string_view hooked);

// The Commit's sentence for what the hooks changed, none when they changed nothing.
std::optional<std::string> hooks_changed_sentence(const std::vector<std::string>& files, bool message);

}  // namespace pellakin::coding_git
