#pragma once
// The staging and the commit of a Commit whose hooks of the user's run between the two, where a
// run may write the folder: one engine's step, one start of its walls, started as the press
// begins so they come up while the staging is planned. At its first word the step stages (or
// leaves the staging to the engine's other steps), says how that went, then waits for its second
// word while the hooks run in walls of their own, which cannot reach it (another pid namespace,
// no path to its input); git starts for the commit only at that word, so it reads the index and
// the files as the hooks left them, as git itself would. A word that never comes ends the step
// with the press: it is stopped when dropped, and ends by itself when its input closes.
// With no hook before the commit, the whole Commit (staging, the gitlink check, the commit) is one
// such step, started the same way while the status and the index are read, and told only to commit.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// The text of a step of git_signing_script_command that runs git's own commit with `options`
// (those after "commit"): the commit the engine makes outside the steps below, its author chosen
// as theirs.
std::string commit_script(const std::vector<std::string>& options);

class CommitStep {
 public:
  // The step staging and committing `pathspecs` (every change when empty) in `top`, with the
  // engine's `leading` options; none when its text would not fit one argument (the press then
  // takes steps of its own). A start the walls refuse is their sentence.
  static rt::Task<Result<std::unique_ptr<CommitStep>>> start(std::string top, std::vector<std::string> leading,
                                                             bool amend, std::vector<std::string> pathspecs);
  // The whole Commit as one step (start_whole): the exit that says it staged and stopped at a
  // gitlink the index holds, before any commit.
  static constexpr int stopped_at_gitlink = 100;
  // The step that, at commit(), stages every change in `top` (or the chosen ones, their
  // pathspecs NUL-terminated in the git folder's file `chosen_paths`, written before that
  // word), stops at a gitlink (stopped_at_gitlink) and commits; stage() is not for it.
  static rt::Task<Result<std::unique_ptr<CommitStep>>> start_whole(std::string top, std::vector<std::string> leading,
                                                                   bool amend, std::optional<std::string> chosen_paths);
  CommitStep(const CommitStep&) = delete;
  CommitStep& operator=(const CommitStep&) = delete;
  // Unused, or past its limit: stopped with everything it started.
  ~CommitStep();

  // Stages the chosen changes with one `git add -A` (`add`); else the engine's other steps stage
  // and the step only waits for the commit. The refusal in git's words.
  rt::Task<Status> stage(bool add, std::chrono::milliseconds limit);
  // Commits with `message` on git's input: git's answer as command_output gives it (a step that
  // ended on the way answers what it said). `picking`, for the one-step Commit: whether the
  // press's status, read with nothing run since, found a cherry-pick git stopped in (the author
  // is then taken afresh); where it is not known, and always in the step with hooks, whose hooks
  // run in between, the step asks git itself.
  rt::Task<Result<process::CommandOutput>> commit(std::string message, std::chrono::milliseconds limit,
                                                  std::optional<bool> picking = std::nullopt);

  struct State;

 private:
  explicit CommitStep(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pellakin::coding_git
