#pragma once
// Worktrees a sandboxed run added outside its folders (`git worktree add ../feature`): git writes
// the worktree's record in the repository's own git folder, which the run may write, and the
// worktree itself where the walls keep the run's writes from the user's disk (the agent's own copy
// of the home). The user's git then lists a worktree that is not there, as prunable, and its
// files are nowhere the user looks: the chat says where it went and how to make it here.
#include <cstdint>
#include <optional>
#include <string>

namespace pellakin::coding_git {

// The chat's sentence for the worktree records of `common_dir` changed since `since` (seconds)
// whose worktree is not on the disk; none when there are none.
std::optional<std::string> worktrees_outside_note(const std::string& common_dir, int64_t since);

}  // namespace pellakin::coding_git
