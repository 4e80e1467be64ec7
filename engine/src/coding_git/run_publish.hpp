#pragma once
// Landing a handed-over run's work on GitHub: the workspace is committed and pushed to its
// branch; a branch that moved on is rebased onto; work that conflicts goes to a side branch. A
// run that did not finish or pass its check keeps its commit here for a later run to push. The
// work counts as pushed when the origin holds it after the push, whatever git answered; work that
// did not get there is told in one sentence naming the branch and the repository.
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"
#include "engine/src/run/task_changes.hpp"

namespace pellakin::coding_git {

struct PublishResult {
  std::optional<run::RunLanding> landing;  // none when the work could not even be committed
  std::vector<std::string> notes;          // the sync notes of the task, redacted; the first is
                                           // "Not pushed: …" when work to land did not
};

// Publishes `folder` to `repo` (its web address) with commit `message`. With `hold`, the work is
// committed and not pushed, and `hold` is the result. Takes the repository lock; never throws.
rt::Task<PublishResult> publish_workspace(std::string folder, std::string repo, std::string message,
                                          std::optional<std::string> hold);

// HEAD pushed to `branch` of origin by the engine's own git (its walls, the user's credential).
rt::Task<Result<process::CommandOutput>> push_workspace_head(std::string folder, GitOverrides overrides,
                                                             std::string branch);

// Whether a push was refused because the branch on the remote moved on.
bool push_rejected_as_behind(std::string_view output);

}  // namespace pellakin::coding_git
