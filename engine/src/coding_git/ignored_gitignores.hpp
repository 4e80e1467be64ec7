#pragma once
// A `.gitignore` that git ignores by its own lines (`*` in a new folder's) keeps itself and all
// beside it out of git's status, of a turn's checkpoints and change list and of the user's
// Commit: no change of the tree shows that it is there. A turn's new one is told in the chat.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// After a turn: the chat's line naming the ignored `.gitignore` files of the checkout at `folder`
// (its work tree's top `top`) whose change time is `since` (seconds) or later; none where there
// is none. Folders ignored by other lines are not looked into: nothing there shows anyway.
rt::Task<std::optional<std::string>> ignored_gitignores_note(std::string folder, std::vector<std::string> leading,
                                                             std::string top, int64_t since);

}  // namespace pellakin::coding_git
