#pragma once
// Putting back what one run changed: every file of the run returns to its state before the run,
// unless the owner changed it again since (then nothing is done without force).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::coding_git {

struct TaskCheckpoints {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::optional<std::string> checkpoint_before;
  std::optional<std::string> checkpoint_after;
};

// The task's agent, chat and checkpoints; "Unknown task" for any failure.
Result<TaskCheckpoints> load_task_checkpoints(core::Core& core, int64_t task_id);

// Path (from the repository top) -> the first letter of git's status, between two revisions; with
// `nested`, in that nested repository of the checkout at `top` (paths from its own top).
using ChangeMap = std::map<std::string, std::string>;
rt::Task<Result<ChangeMap>> checkpoint_name_status(std::string top, std::vector<std::string> leading, std::string from,
                                                   std::string to, std::optional<NestedCheckout> nested = std::nullopt);

// The paths of `since` that `run` holds too, in the order of `since`.
std::vector<std::string> conflicting_paths(const ChangeMap& since, const ChangeMap& run);

// What became of a file the run created.
enum class CreatedPath { removed, kept_folder, left_alone };
// Removes the file the run created at `path` below `top`, and the folders it leaves empty. A
// path through a link or a non-folder is left alone, and so is a folder that stands there now.
CreatedPath remove_created_path(const std::string& top, const std::string& path);

// The sentence of a restore that left some nested repositories' work as the run left it: those
// with no checkpoints of their own (`unrecorded`), and those whose commit the run moved, of
// which only the files came back (`moved`). Empty when there are none.
std::string nested_restore_notice(const std::vector<std::string>& unrecorded, const std::vector<std::string>& moved);

// Each of a run's changed files back as it was before the run, the files inside the nested
// repositories the engine reads included (their own checkpoints, made with the top's); the
// reply's "notice" says what was not given back. `force` puts back files changed again since.
struct CheckpointRestoreRequest {
  int64_t task_id = 0;
  bool force = false;
};
inline constexpr auto checkpoint_restore_args = dispatch::arg_fields<CheckpointRestoreRequest>({
    dispatch::arg<&CheckpointRestoreRequest::task_id>("task_id"),
    dispatch::arg<&CheckpointRestoreRequest::force>("force", dispatch::ArgNeed::optional),
});
rt::Task<dispatch::CommandReply> checkpoint_restore_command(dispatch::CommandContext ctx, CheckpointRestoreRequest r);

}  // namespace pellakin::coding_git
