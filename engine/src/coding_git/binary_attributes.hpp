#pragma once
// A `.gitattributes` line (`*.c -diff`, `binary`) has git show a file's changes as binary: the
// turn's changes, the app's diff and the user's `git diff` then list the file with none of its
// lines, whatever text it holds. A turn that changed a `.gitattributes` has each changed text
// file git so shows named in the chat.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/run/task_changes.hpp"

namespace pellakin::coding_git {

// The paths of `check-attr -z diff` output (`listing`) whose `diff` attribute is unset.
std::vector<std::string> diff_unset_paths(std::string_view listing);

// After a turn in `folder` (git with `leading`) whose `changes` hold a `.gitattributes` made or
// changed: the chat's line naming the other files it changed that git diffs as binary by their
// attributes while they hold text (no NUL in git's first 8000 bytes); none where there are none.
rt::Task<std::optional<std::string>> binary_by_attributes_note(std::string folder, std::vector<std::string> leading,
                                                               std::vector<run::ChangedFile> changes);

}  // namespace pellakin::coding_git
